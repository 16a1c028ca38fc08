/*
 * Builds one region of a larger tree for Python and returns what the levels above need of it. The
 * Python arguments are read first, under the interpreter lock; the tree, its statistics and its
 * error are then computed with the lock released. The lock is taken again to allocate the bytes
 * object, and released once more while the records are encoded into it. A region that does not
 * split skips this second half.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <tuple>

#include "arguments.hpp"
#include "construction/piece_builder.hpp"
#include "draw/squared_error.hpp"
#include "draw/tree_statistics.hpp"
#include "file/block_file.hpp"
#include "file/block_format.hpp"
#include "new_bytes.hpp"
#include "piece_types.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

// The summary of the piece at region and, when it splits, its records.
std::tuple<PieceResult, std::optional<py::bytes>> buildOnePiece(
    const HeldLayout& held, std::tuple<std::uint64_t, std::uint64_t, std::uint32_t> at, const py::object& pixels,
    bool measureSplit) {
    const Region region{std::get<0>(at), std::get<1>(at), std::get<2>(at)};
    const ImageView view = imageArgument(pixels, "pixels");
    PieceResult result;
    BuiltPiece built;
    {
        // The pixels stay referenced by the caller's arguments while unlocked.
        py::gil_scoped_release unlocked;
        built = buildPiece(held.layout, region, view, measureSplit);
        result.summary = std::move(built.summary);
        // One zero per channel, so a piece that does not split still returns an error vector of
        // the image's length.
        result.error.assign(view.channels, 0);
        if (result.summary.split) {
            result.statistics = treeStatistics(built.node);
            const ImageWindow window = held.layout.windowOf(region);
            // The placement turns the window's image row into a canvas row, and subtracting the
            // region's row leaves where the pixels start inside the piece: a margin of 3, window
            // row 5 and region row 8 give 0.
            const auto top = static_cast<std::int64_t>(held.layout.placement().top() + window.row - region.row);
            const auto left = static_cast<std::int64_t>(held.layout.placement().left() + window.column - region.column);
            result.error = builtTreeError(built.node, view, top, left);
        }
    }
    if (!result.summary.split) return {std::move(result), std::nullopt};
    // fileBytes counts a file header too, which the records of a piece do not have.
    const std::uint64_t size = result.statistics.fileBytes - kHeaderBytes;
    py::bytes records = newBytes(nullptr, static_cast<std::size_t>(size));
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(records.ptr()));
    {
        // Nothing else holds the new bytes object yet.
        py::gil_scoped_release unlocked;
        encodeRecords(built.node, out, static_cast<std::size_t>(size));
        // Emptying the tree here frees its memory while other Python threads can still run.
        built.node = BlockTree();
    }
    return {std::move(result), std::move(records)};
}

}  // namespace

void registerPieceFunctions(py::module_& module) {
    module.def("build_piece", &buildOnePiece,
               "One piece of the tree of a large image: the region ``(row, column, side)`` of the canvas, built\n"
               "from ``pixels``, the part of the image inside it (uint8, rows x columns x channels), exactly as\n"
               "the whole image's build would. Returns its PieceSummary and, when it splits, its records.\n\n"
               "The moments of a piece that splits are measured only when ``measure_split`` asks: the joiner\n"
               "needs them while its ``split_pieces_need_moments`` says so.",
               py::arg("layout"), py::arg("region"), py::arg("pixels"), py::arg("measure_split") = true);
}

}  // namespace tavok::tools
