/*
 * Gives Python the building, rendering, saving and loading of trees with a chosen number of
 * threads. The calls share one shape: whatever needs Python objects is done under the interpreter
 * lock, then the lock is released for the long work, and results become Python objects only after
 * it is held again. Each thread count passes through cappedThreads first, so 64 asked for on 8
 * CPUs becomes 8, while 0 stays 0. Both loading functions accept plain and compressed files
 * through the same reader.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "arguments.hpp"
#include "compressed/either_kind.hpp"
#include "construction/construction.hpp"
#include "file/block_file.hpp"
#include "numpy_image.hpp"
#include "platform/parallel.hpp"
#include "registration.hpp"
#include "signal_check.hpp"
#include "trailer_argument.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

// As the tavok module's calls: never more threads than the CPUs the process may run on, however
// many were asked for (each costs a stack and its scratch), and 0 for all of them.
unsigned cappedThreads(unsigned requested) { return std::min(requested, affinityCpus()); }

BlockTree build(const module::ByteArray& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                float colorThreshold, unsigned threads, bool exact) {
    // The view is taken from the array before the lock is released, since that step works on a
    // Python object; the build then reads only the view.
    const ImageView view = module::viewImage(image);
    py::gil_scoped_release unlocked;
    return buildFromImage(view, pixelsPerBlock, blocksPerBlock, colorThreshold, cappedThreads(threads),
                          exact ? SplitMode::Exact : SplitMode::Spread);
}

void save(const HeldTree& held, const std::string& path, unsigned threads, const py::object& trailer, bool compress) {
    // Converted first because it reads a Python object, and so that an unfit trailer raises before
    // the file at path is touched.
    const std::optional<SourceImage> image = trailerArgument(trailer);
    py::gil_scoped_release unlocked;
    if (compress) saveCompressedBlockFile(held.tree, path, cappedThreads(threads), image);
    else saveBlockFile(held.tree, path, cappedThreads(threads), image);
}

BlockTree load(const std::string& path, unsigned threads) {
    py::gil_scoped_release unlocked;
    // Only the tree is kept; a trailer in the file is read and dropped. checkSignals is called
    // from inside the load, at a time when this function has given up the lock.
    return loadEitherBlockFile(path, module::checkSignals, cappedThreads(threads)).tree;
}

py::tuple loadBlockFile(const std::string& path, unsigned threads) {
    // Declared outside the inner block so that it outlives the unlocked part: the lock must be
    // back before the tuple is made.
    DecodedBlockFile file;
    {
        py::gil_scoped_release unlocked;
        file = loadEitherBlockFile(path, module::checkSignals, cappedThreads(threads));
    }
    // The tree is moved into its Python object, which spares a copy; file.tree is not to be used
    // afterwards.
    return py::make_tuple(py::cast(std::move(file.tree)), trailerResult(file.image));
}

}  // namespace

void registerThreadFunctions(py::module_& module) {
    module.def("build", &build,
               "tavok.bim(image, pixels_per_block, blocks_per_block, color_threshold) on at most ``threads``\n"
               "threads (0: every CPU the process may run on).\n\n"
               "With ``exact`` a region stays one block only when all its pixels, the black margin\n"
               "included, are the same in every channel, so that the tree renders back the canvas\n"
               "exactly; the threshold then plays no part (it must still be valid).",
               py::arg("image"), py::arg("pixels_per_block"), py::arg("blocks_per_block") = 2,
               py::arg("color_threshold") = 0.0, py::arg("threads") = 0, py::arg("exact") = false);
    // Unlike the other calls, this one enters renderToArray with the lock still held, as that
    // function makes a Python array.
    module.def(
        "render",
        [](const HeldTree& held, unsigned threads) { return module::renderToArray(held.tree, cappedThreads(threads)); },
        "tree.to_numpy() on at most ``threads`` threads (0: every CPU the process may run on).", py::arg("tree"),
        py::arg("threads") = 0);
    module.def("save", &save,
               "tree.save(path) on at most ``threads`` threads (0: every CPU the process may run on), followed\n"
               "by the image trailer ``(rows, columns, color_threshold, exact)`` when one is given; with\n"
               "``compress``, the compressed block file of the same tree.",
               py::arg("tree"), py::arg("path"), py::arg("threads") = 0, py::arg("trailer") = py::none(),
               py::arg("compress") = false);
    module.def("load", &load,
               "tavok.load(path) on at most ``threads`` threads (0: every CPU the process may run on), of a\n"
               "plain or a compressed block file.",
               py::arg("path"), py::arg("threads") = 0);
    module.def("load_block_file", &loadBlockFile,
               "load(path, threads) and the file's image trailer ``(rows, columns, color_threshold, exact)``,\n"
               "or None when it has none.",
               py::arg("path"), py::arg("threads") = 0);
}

}  // namespace tavok::tools
