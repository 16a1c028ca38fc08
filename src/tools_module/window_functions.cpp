/*
 * Offers Python two operations on a rectangular window of a tree's canvas: rendering its pixels
 * and listing the leaves that overlap it. Both first settle the window with windowWithin, passing
 * on rows or columns that were left out as empty optionals, and then work on the tree with the
 * interpreter lock released. Listing goes over the window twice, once to count the leaves and once
 * to fill arrays of that length.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>

#include "arguments.hpp"
#include "draw/leaf_listing.hpp"
#include "draw/window_render.hpp"
#include "registration.hpp"
#include "result_dicts.hpp"
#include "tree/canvas_window.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

py::array renderWindowInto(const HeldTree& held, std::int64_t top, std::int64_t left, std::optional<std::int64_t> rows,
                           std::optional<std::int64_t> columns, const py::object& out) {
    const BlockImage& tree = held.tree;
    const CanvasWindow window = windowWithin(tree.getResolution(), top, left, rows, columns);
    const std::size_t channels = tree.getChannels();
    py::array target;
    // A new array holds unset memory until renderWindow writes it. The shape comes from the
    // settled window, not from the rows and columns arguments, which may be empty.
    if (out.is_none())
        target = py::array_t<std::uint8_t>(
            {py::ssize_t{window.rows}, py::ssize_t{window.columns}, static_cast<py::ssize_t>(channels)});
    else target = outputArgument(out, window.rows, window.columns, channels);
    // Pointer and size are read through the Python array, so this comes before the lock is
    // released. A window of 2 x 3 pixels with 4 channels gives a size of 24 bytes.
    auto* data = static_cast<std::uint8_t*>(target.mutable_data());
    const auto size = static_cast<std::size_t>(target.nbytes());
    {
        // target and the caller's objects stay referenced by this frame while unlocked.
        py::gil_scoped_release unlocked;
        renderWindow(tree, window, data, size);
    }
    return target;
}

py::dict listLeaves(const HeldTree& held, std::int64_t top, std::int64_t left, std::optional<std::int64_t> rows,
                    std::optional<std::int64_t> columns) {
    const BlockImage& tree = held.tree;
    const CanvasWindow window = windowWithin(tree.getResolution(), top, left, rows, columns);
    std::size_t count = 0;
    {
        // Counting comes first because numpy arrays need their length when they are allocated. The
        // lock is back by the end of this block, as leavesDict builds Python objects.
        py::gil_scoped_release unlocked;
        count = countLeavesIn(tree, window);
    }
    // The tree and window must be the ones that were counted: the arrays have exactly count
    // entries, and a listing of more leaves would write past their ends. The lambda captures by
    // reference, so it must not be kept beyond this call.
    return leavesDict(count, [&](const LeafColumns& columns) { listLeavesIn(tree, window, columns); });
}

}  // namespace

// None for rows or columns becomes an empty optional through pybind11/stl.h, and without that
// include these parameters would not convert. The out parameter is a plain object so that None
// reaches the function and selects a new array.
void registerWindowFunctions(py::module_& module) {
    module.def("render_window", &renderWindowInto,
               "Render a window of the tree's canvas, touching only the leaves that overlap it.\n\n"
               "The window starts at row ``top`` and column ``left`` of the square canvas and is ``rows`` x\n"
               "``columns`` pixels (by default up to the canvas's edge); it must lie within the canvas.\n"
               "The result equals ``tree.to_numpy()[top:top + rows, left:left + columns]``. Pass ``out``, a\n"
               "writable C-contiguous uint8 array of shape (rows, columns, channels), to render into it;\n"
               "it is returned.",
               py::arg("tree"), py::arg("top") = 0, py::arg("left") = 0, py::arg("rows") = py::none(),
               py::arg("columns") = py::none(), py::arg("out") = py::none());
    module.def("leaves", &listLeaves,
               "The leaves whose squares overlap a window of the canvas, in the tree's order.\n\n"
               "Returns a dict of one-dimensional arrays: ``kind`` (uint8: ord('B') pixel block,\n"
               "ord('C') constant block, ord('E') empty block) and ``row``, ``column``, ``side`` (int64:\n"
               "the canvas position and side of each leaf's whole square). The window is given as for\n"
               "render_window.",
               py::arg("tree"), py::arg("top") = 0, py::arg("left") = 0, py::arg("rows") = py::none(),
               py::arg("columns") = py::none());
}

}  // namespace tavok::tools
