/*
 * Measures a finished tree for Python: its node and byte counts, or its squared error against an
 * image. Both functions follow the same path: arguments are read with the interpreter lock held,
 * the counting runs with it released so that other Python threads can work, and the dict is built
 * once the lock is back.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "arguments.hpp"
#include "draw/squared_error.hpp"
#include "draw/tree_statistics.hpp"
#include "registration.hpp"
#include "result_dicts.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

py::dict statisticsOf(const HeldTree& held) {
    const BlockImage& tree = held.tree;
    // Declared outside the inner block so that the result outlives it; the lock is taken again
    // where that block ends, before any dict is made.
    TreeStatistics statistics;
    {
        py::gil_scoped_release unlocked;
        statistics = treeStatistics(tree);
    }
    return statisticsDict(statistics);
}

py::dict errorAgainst(const HeldTree& held, const py::object& image, std::int64_t top, std::int64_t left) {
    const BlockImage& tree = held.tree;
    // Reads a Python object, so it must come before the lock is released. The view does not keep
    // the pixels alive by itself.
    const ImageView view = imageArgument(image, "image");
    std::vector<std::uint64_t> sums;
    {
        // The image stays referenced by the caller's arguments while unlocked.
        py::gil_scoped_release unlocked;
        sums = squaredError(tree, view, top, left);
    }
    // The means are taken over the image's pixels, not the canvas: 100 rows by 200 columns give
    // 20000. Widening rows first keeps the product in 64 bits.
    return errorDict(sums, std::uint64_t{view.rows} * view.columns);
}

}  // namespace

void registerMeasureFunctions(py::module_& module) {
    module.def("tree_stats", &statisticsOf,
               "Statistics of a tree, counted without rendering it.\n\n"
               "Returns a dict: ``resolution``, ``channels``, ``pixels_per_block``, ``blocks_per_block``,\n"
               "``depth`` (levels below the root down to the deepest leaf), ``file_bytes`` (the size of the\n"
               "block file that save writes), ``nodes`` (a dict of counts: ``internal``, ``constant``,\n"
               "``pixel``, ``empty``) and ``bytes`` (the bytes the leaves hold: ``constant``, ``pixel``).",
               py::arg("tree"));
    // With the default top and left of 0 the image's corner lies on the canvas's corner.
    module.def("squared_error", &errorAgainst,
               "The error of a tree's canvas against an image laid over it, summed in integers.\n\n"
               "``image`` is a uint8 array (rows, columns, channels) with the tree's channels whose top-left\n"
               "pixel lies at row ``top`` and column ``left`` of the canvas; it must lie within the canvas.\n"
               "Returns a dict: ``sse`` (per channel) and ``sse_total``, ints; ``pixels`` (rows x columns);\n"
               "``mse`` (per channel, over rows x columns) and ``mse_total`` (over rows x columns x\n"
               "channels); ``psnr`` and ``psnr_total``, 10 log10(255^2 / mse) in dB, inf when exact.",
               py::arg("tree"), py::arg("image"), py::arg("top") = 0, py::arg("left") = 0);
}

}  // namespace tavok::tools
