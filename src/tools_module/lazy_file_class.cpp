/*
 * Opens a block file through an index and serves windows, overviews and leaf lists from it without
 * loading the tree. Both ways of opening wrap their source so that it yields the plain file's
 * bytes, then share one routine that takes a saved index or builds a new one. The readers check
 * the requested window and prepare the target under the interpreter lock, then read the file with
 * the lock released. An index can be saved as bytes with a stamp and given back at a later
 * opening, which spares the indexing pass.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "arguments.hpp"
#include "compressed/compressed_reader.hpp"
#include "compressed/either_kind.hpp"
#include "file/block_index.hpp"
#include "file/block_index_codec.hpp"
#include "file/byte_source.hpp"
#include "lazy/lazy_block_file.hpp"
#include "new_bytes.hpp"
#include "python_ranges.hpp"
#include "registration.hpp"
#include "result_dicts.hpp"
#include "trailer_argument.hpp"
#include "tree/canvas_window.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

// A lazy block file, and whether its index came from the saved bytes it was given.
struct OpenedBlockFile {
    // Owns the lazy file, which in turn owns its byte source and index; the functions below borrow
    // references from it for the length of a call.
    std::unique_ptr<LazyBlockFile> file;
    // Fixed at opening, and reported to Python as index_was_saved.
    bool indexWasSaved = false;
};

// Takes the saved index (named indexName in messages) when it fits the file, else builds it
// from the file's records.
OpenedBlockFile openSource(std::unique_ptr<ByteSource> source, const std::string& name,
                           std::optional<std::uint64_t> maxIndexBytes, std::string_view savedIndex,
                           const std::string& stamp, const std::string& indexName) {
    // Without a limit from the caller, the budget follows from the size of the source, which for a
    // compressed file is the plain size and not the stored one.
    const std::uint64_t budget = maxIndexBytes.value_or(defaultIndexBytes(source->size()));
    std::optional<BlockIndex> index;
    if (!savedIndex.empty())
        index = decodeBlockIndex(reinterpret_cast<const std::uint8_t*>(savedIndex.data()), savedIndex.size(), stamp,
                                 *source, name);
    // A saved index is kept only if it was made with the very same budget. One saved with 65536
    // bytes is dropped when the file is opened with 131072, and also the other way round, so the
    // caller gets the index that the requested budget gives.
    if (index && index->maxIndexBytes != budget) index.reset();
    // Must be noted before the next line, after which an index is present in both cases.
    const bool indexWasSaved = index.has_value();
    if (!index) index = indexEitherBlockFile(*source, name, budget);
    // The source is moved away last, as decoding and indexing above both read through it. The
    // index name goes along only when the saved index is in use, since errors should not blame a
    // saved index that was rebuilt.
    return {std::make_unique<LazyBlockFile>(std::move(source), name, std::move(*index),
                                            indexWasSaved ? indexName : std::string()),
            indexWasSaved};
}

OpenedBlockFile openPath(const std::string& path, std::optional<std::uint64_t> maxIndexBytes,
                         const py::bytes& savedIndex, const py::bytes& stamp, const std::string& indexName) {
    // The saved index is read in place, without the interpreter: the argument keeps its bytes.
    const auto saved = static_cast<std::string_view>(savedIndex);
    // Copied into a C++ string while the lock is held, so that the unlocked code below deals with
    // no Python object for it.
    const std::string stampBytes = stamp;
    // Stays released until the function returns: opening, checking the saved index and indexing
    // the whole file can take long, and other Python threads run meanwhile.
    py::gil_scoped_release unlocked;
    return openSource(plainSourceOf(openFileSource(path, {}), path), path, maxIndexBytes, saved, stampBytes, indexName);
}

OpenedBlockFile openReader(const py::object& reader, std::uint64_t size, const std::string& name,
                           std::optional<std::uint64_t> maxIndexBytes, const py::bytes& savedIndex,
                           const py::bytes& stamp, const std::string& indexName) {
    const auto saved = static_cast<std::string_view>(savedIndex);
    const std::string stampBytes = stamp;
    // Built while the lock is still held, because it is given a Python object. Its reads, however,
    // start from code that has released the lock, so any call into the reader has to take the lock
    // for itself.
    auto source = std::make_unique<PythonRangeSource>(reader, size, name);
    py::gil_scoped_release unlocked;
    return openSource(plainSourceOf(std::move(source), name), name, maxIndexBytes, saved, stampBytes, indexName);
}

// The size of the file itself, compressed or not.
std::uint64_t storedBytes(const OpenedBlockFile& opened) {
    // The source's size() is that of the plain file even when the file is compressed, so the
    // stored size needs the concrete type. The pointer form of the cast gives null for a plain
    // file, whose two sizes are the same.
    const auto* compressed = dynamic_cast<const CompressedByteSource*>(&opened.file->source());
    return compressed ? compressed->storedSize() : opened.file->source().size();
}

// A new array for the window, or the caller's `out` when it has the window's shape.
py::array windowArray(const py::object& out, const CanvasWindow& window, std::size_t channels) {
    if (!out.is_none()) return outputArgument(out, window.rows, window.columns, channels);
    // The new array's pixels are not set to zero, so the read that follows has to write every byte
    // of it. Its shape is rows, columns, channels: a window of 100 by 200 with 3 channels takes
    // 60000 bytes.
    return py::array_t<std::uint8_t>(
        {py::ssize_t{window.rows}, py::ssize_t{window.columns}, static_cast<py::ssize_t>(channels)});
}

py::array readWindow(const OpenedBlockFile& opened, std::int64_t top, std::int64_t left,
                     std::optional<std::int64_t> rows, std::optional<std::int64_t> columns, const py::object& out) {
    const LazyBlockFile& file = *opened.file;
    // Checked against the canvas side, before an array is allocated or the file is read. Rows and
    // columns may be left out, so the window's own values are used from here on and not the
    // arguments.
    const CanvasWindow window = windowWithin(file.side(), top, left, rows, columns);
    py::array target = windowArray(out, window, file.channels());
    // The pointer and the byte count are taken from the array under the lock, so the unlocked read
    // uses plain memory only. target keeps the array alive meanwhile. A caller's array that is
    // read-only raises here.
    auto* data = static_cast<std::uint8_t*>(target.mutable_data());
    const auto size = static_cast<std::size_t>(target.nbytes());
    {
        py::gil_scoped_release unlocked;
        file.window(window, data, size);
    }
    return target;
}

py::array readOverview(const OpenedBlockFile& opened, std::uint32_t step, std::int64_t top, std::int64_t left,
                       std::optional<std::int64_t> rows, std::optional<std::int64_t> columns, const py::object& out) {
    const LazyBlockFile& file = *opened.file;
    // The window is in pixels of the shrunk canvas, so it is checked against that side: a canvas
    // of side 1000 with step 3 has an overview of side 334, and rows beyond that are outside
    // although the canvas goes on to 1000.
    const CanvasWindow window = windowWithin(file.overviewSide(step), top, left, rows, columns);
    py::array target = windowArray(out, window, file.channels());
    auto* data = static_cast<std::uint8_t*>(target.mutable_data());
    const auto size = static_cast<std::size_t>(target.nbytes());
    {
        py::gil_scoped_release unlocked;
        // Takes the step again, as the window alone does not tell which canvas pixels its pixels
        // cover.
        file.overview(step, window, data, size);
    }
    return target;
}

py::dict listLeaves(const OpenedBlockFile& opened, std::int64_t top, std::int64_t left,
                    std::optional<std::int64_t> rows, std::optional<std::int64_t> columns) {
    const LazyBlockFile& file = *opened.file;
    const CanvasWindow window = windowWithin(file.side(), top, left, rows, columns);
    // Collected in full first, because the dictionary's columns are sized by the number of leaves
    // before they are filled.
    std::vector<LeafRecord> leaves;
    {
        py::gil_scoped_release unlocked;
        leaves = file.leaves(window);
    }
    // The parameter columns hides the function's argument of the same name: inside the lambda it
    // means the output arrays, not the window's width. The lambda writes exactly leaves.size()
    // entries to each, the count passed beside it.
    return leavesDict(leaves.size(), [&](const LeafColumns& columns) {
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            columns.kind[i] = leaves[i].tag;
            // Rows and columns are handed to Python as signed 64-bit values, while the side keeps
            // the type of the record.
            columns.row[i] = static_cast<std::int64_t>(leaves[i].row);
            columns.column[i] = static_cast<std::int64_t>(leaves[i].column);
            columns.side[i] = leaves[i].side;
        }
    });
}

py::bytes savedIndexBytes(const OpenedBlockFile& opened, const py::bytes& stamp) {
    const std::string stampBytes = stamp;
    std::vector<std::uint8_t> encoded;
    {
        py::gil_scoped_release unlocked;
        const LazyBlockFile& file = *opened.file;
        // The checksum is taken from the file now, at saving time, and stored beside the stamp.
        // Computing it reads the source, which may be slow or go through a Python reader, so it
        // belongs in the unlocked scope.
        encoded = encodeBlockIndex(file.index(), stampBytes, sampleChecksum(file.source()));
    }
    return newBytes(encoded.data(), encoded.size());
}

}  // namespace

void registerLazyFile(py::module_& module) {
    // No constructor is registered, so Python gets instances only from open_path and open_reader,
    // and the methods can rely on file being set.
    py::class_<OpenedBlockFile>(module, "IndexedBlockFile",
                                "A block file opened without loading its tree: its index, and windows and\n"
                                "overviews read from the file where they are asked.")
        .def_static("open_path", &openPath,
                    "Open a local block file, reading it once to index it unless ``saved_index`` holds an\n"
                    "index saved with ``stamp`` and the same budget that still fits the file. The index takes at most\n"
                    "``max_index_bytes`` (default 1 % of the file and 64 KiB). Refuses every file that\n"
                    "tavok.load refuses, with its error, but a compressed file whose index stops at or above\n"
                    "its frames, indexed from their summaries: a damaged frame is refused where a read reaches\n"
                    "it. A read that finds the file other than a saved index says raises RuntimeError naming\n"
                    "``index_name``.",
                    py::arg("path"), py::arg("max_index_bytes") = py::none(), py::arg("saved_index") = py::bytes(),
                    py::arg("stamp") = py::bytes(), py::arg("index_name") = "saved index")
        .def_static("open_reader", &openReader,
                    "open_path for a file of ``size`` bytes read through ``reader.read_ranges(starts, ends)``,\n"
                    "which returns the bytes of each range; ``name`` names the file in errors.",
                    py::arg("reader"), py::arg("size"), py::arg("name"), py::arg("max_index_bytes") = py::none(),
                    py::arg("saved_index") = py::bytes(), py::arg("stamp") = py::bytes(),
                    py::arg("index_name") = "saved index")
        .def_property_readonly("name", [](const OpenedBlockFile& opened) { return opened.file->name(); })
        .def_property_readonly("resolution", [](const OpenedBlockFile& opened) { return opened.file->side(); })
        .def_property_readonly("channels", [](const OpenedBlockFile& opened) { return opened.file->channels(); })
        .def_property_readonly("pixels_per_block",
                               [](const OpenedBlockFile& opened) { return opened.file->index().header.pixelsPerBlock; })
        .def_property_readonly("blocks_per_block",
                               [](const OpenedBlockFile& opened) { return opened.file->index().header.blocksPerBlock; })
        .def_property_readonly("file_bytes", [](const OpenedBlockFile& opened) { return storedBytes(opened); })
        .def_property_readonly(
            "plain_bytes", [](const OpenedBlockFile& opened) { return opened.file->source().size(); },
            "The size of the plain block file: file_bytes, or what a compressed file stands for.")
        .def_property_readonly(
            "frames",
            [](const OpenedBlockFile& opened) -> std::optional<std::size_t> {
                // Null for a plain file, which Python then sees as None and not as a count of
                // zero.
                const auto* compressed = dynamic_cast<const CompressedByteSource*>(&opened.file->source());
                if (!compressed) return std::nullopt;
                return compressed->frameCount();
            },
            "The frames of a compressed file, or None for a plain one.")
        .def_property_readonly("trailer",
                               [](const OpenedBlockFile& opened) { return trailerResult(opened.file->index().image); })
        .def_property_readonly(
            "index_bytes", [](const OpenedBlockFile& opened) { return opened.file->index().memoryBytes(); },
            "The memory the index takes.")
        .def_property_readonly(
            "index_side", [](const OpenedBlockFile& opened) { return opened.file->index().levels.back().side; },
            "The side of the smallest nodes the index holds.")
        .def_property_readonly(
            "index_was_saved", [](const OpenedBlockFile& opened) { return opened.indexWasSaved; },
            "Whether the index came from the saved index given at opening.")
        .def(
            "tree_stats", [](const OpenedBlockFile& opened) { return statisticsDict(opened.file->index().statistics); },
            "tavok_tools.tree_stats of the file's tree, from its index.")
        .def("window", &readWindow, "The window of the canvas, exactly as render_window draws it from the loaded tree.",
             py::arg("top") = 0, py::arg("left") = 0, py::arg("rows") = py::none(), py::arg("columns") = py::none(),
             py::arg("out") = py::none())
        .def("leaves", &listLeaves,
             "The leaves whose squares overlap a window of the canvas, in the tree's order, as\n"
             "leaves lists them from the loaded tree.",
             py::arg("top") = 0, py::arg("left") = 0, py::arg("rows") = py::none(), py::arg("columns") = py::none())
        .def(
            "overview_side",
            [](const OpenedBlockFile& opened, std::uint32_t step) { return opened.file->overviewSide(step); },
            "The side of the canvas shrunk by step: the side divided by step, rounded up.", py::arg("step"))
        .def("overview", &readOverview,
             "A window of the canvas shrunk by step, in the overview's pixels: each the mean of the\n"
             "step x step canvas pixels it covers (as far as the canvas reaches), rounded half up.",
             py::arg("step"), py::arg("top") = 0, py::arg("left") = 0, py::arg("rows") = py::none(),
             py::arg("columns") = py::none(), py::arg("out") = py::none())
        .def("saved_index", &savedIndexBytes,
             "The index as bytes to save, with ``stamp`` to check against when it is given back.",
             py::arg("stamp") = py::bytes());
}

}  // namespace tavok::tools
