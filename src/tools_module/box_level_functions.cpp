/*
 * Gives Python two steps of an image pyramid: adding up 2 x 2 groups of sums into the next level,
 * and dividing a level's sums into mean pixels. Each entry point checks its array, then picks a
 * template instance by item size, since the dtype is known only at run time. The instance wraps
 * the input in a strided view, allocates the result and runs the core loop with the interpreter
 * lock released. No state is kept between calls.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "draw/box_levels.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

// The ndarray sums as a view of Value, which its dtype must be.
template <typename Value>
StridedSums<Value> stridedSums(const py::array& sums) {
    // Reading three axes relies on checkSums having accepted the array first.
    StridedSums<Value> view;
    view.data = static_cast<const Value*>(sums.data());
    view.rows = static_cast<std::size_t>(sums.shape(0));
    view.columns = static_cast<std::size_t>(sums.shape(1));
    view.channels = static_cast<std::size_t>(sums.shape(2));
    // NumPy counts strides in bytes, the view in whole values: packed uint32 sums of 4 columns and
    // 3 channels have strides 48, 12 and 4, which become 12, 3 and 1. A stride of 6 bytes,
    // possible in a view of a packed structured array, has no such form and is refused. Negative
    // multiples pass.
    const auto size = static_cast<py::ssize_t>(sizeof(Value));
    for (py::ssize_t axis = 0; axis < 3; ++axis)
        if (sums.strides(axis) % size) throw py::value_error("the sums' strides are not whole values");
    view.rowStride = sums.strides(0) / size;
    view.columnStride = sums.strides(1) / size;
    view.channelStride = sums.strides(2) / size;
    return view;
}

// The cast to handle selects the py::str constructor that calls Python's str(), which gives names
// such as uint16.
std::string nameOf(const py::dtype& dtype) { return py::str(static_cast<const py::handle&>(dtype)); }

void checkSums(const py::array& sums) {
    if (sums.ndim() != 3)
        throw py::value_error("sums are (rows, columns, channels), not of " + std::to_string(sums.ndim()) +
                              " dimensions");
    // Kind 'u' also limits the item size to 1, 2, 4 or 8 bytes, which the dispatch in means relies
    // on.
    if (sums.dtype().kind() != 'u') throw py::type_error("sums are unsigned integers, not " + nameOf(sums.dtype()));
}

template <typename Value, typename Sum>
py::array halvedAs(const py::array& sums) {
    const StridedSums<Value> view = stridedSums<Value>(sums);
    // Rounded up so that an odd edge keeps its own sums: 5 rows give 3, the last one made from a
    // single row.
    py::array_t<Sum> result({static_cast<py::ssize_t>((view.rows + 1) / 2),
                             static_cast<py::ssize_t>((view.columns + 1) / 2),
                             static_cast<py::ssize_t>(view.channels)});
    Sum* out = result.mutable_data();
    {
        // sums stays referenced by the caller's arguments while unlocked.
        py::gil_scoped_release unlocked;
        halveSums(view, out);
    }
    return std::move(result);
}

py::array halved(const py::array& sums, const py::dtype& dtype) {
    checkSums(sums);
    const auto in = sums.itemsize();
    // Another kind of dtype counts as size 0, which matches no pair below and so ends in the type
    // error.
    const auto out = dtype.kind() == 'u' ? dtype.itemsize() : 0;
    // Bytes must widen at once, as four of them can reach 1020. Later the caller chooses when to
    // widen: from uint8 pixels, level 4 sums reach at most 255 x 256 = 65280 and still fit 16
    // bits, while level 5 can reach 261120.
    if (in == 1 && out == 2) return halvedAs<std::uint8_t, std::uint16_t>(sums);
    if (in == 2 && out == 2) return halvedAs<std::uint16_t, std::uint16_t>(sums);
    if (in == 2 && out == 4) return halvedAs<std::uint16_t, std::uint32_t>(sums);
    if (in == 4 && out == 4) return halvedAs<std::uint32_t, std::uint32_t>(sums);
    if (in == 4 && out == 8) return halvedAs<std::uint32_t, std::uint64_t>(sums);
    if (in == 8 && out == 8) return halvedAs<std::uint64_t, std::uint64_t>(sums);
    throw py::type_error("sums of " + nameOf(sums.dtype()) + " are not halved into " + nameOf(dtype));
}

template <typename Value>
py::array meansOf(const py::array& sums, const LevelPlace& place) {
    const StridedSums<Value> view = stridedSums<Value>(sums);
    // One mean for each sum, so the result has the shape of the input.
    py::array_t<std::uint8_t> result({static_cast<py::ssize_t>(view.rows), static_cast<py::ssize_t>(view.columns),
                                      static_cast<py::ssize_t>(view.channels)});
    std::uint8_t* out = result.mutable_data();
    {
        py::gil_scoped_release unlocked;
        boxMeans(view, place, out);
    }
    return std::move(result);
}

py::array means(const py::array& sums, std::tuple<std::uint64_t, std::uint64_t> origin,
                std::tuple<std::uint64_t, std::uint64_t> imageShape, unsigned level) {
    checkSums(sums);
    // Keeps the shifts of the 32-bit 1u below defined.
    if (level > 31) throw py::value_error("level " + std::to_string(level) + " is above 31");
    const LevelPlace place{level, std::get<0>(origin), std::get<1>(origin), std::get<0>(imageShape),
                           std::get<1>(imageShape)};
    // A level has the image's size divided by 2^level, rounded up: 5 rows at level 1 give (5 + 1)
    // >> 1 = 3. One row of sums at origin row 2 just fits, two would end at 4 and are refused, as
    // a sum beyond the edge has no image pixels to be divided by.
    if (place.row + static_cast<std::uint64_t>(sums.shape(0)) > (place.imageRows + (1u << level) - 1) >> level ||
        place.column + static_cast<std::uint64_t>(sums.shape(1)) > (place.imageColumns + (1u << level) - 1) >> level)
        throw py::value_error("the sums reach past the image's level " + std::to_string(level));
    switch (sums.itemsize()) {
        case 1: return meansOf<std::uint8_t>(sums, place);
        case 2: return meansOf<std::uint16_t>(sums, place);
        case 4: return meansOf<std::uint32_t>(sums, place);
        default: return meansOf<std::uint64_t>(sums, place);
    }
}

}  // namespace

void registerBoxLevelFunctions(py::module_& module) {
    module.def("halved", &halved,
               "The sums of the next level up of a (rows, columns, channels) array of sums (or of pixels):\n"
               "each the sum of the 2 x 2 values under it, fewer at an odd bottom or right edge, of unsigned\n"
               "``dtype``, at least as wide as the sums and at least 16 bits.",
               py::arg("sums"), py::arg("dtype"));
    module.def("means", &means,
               "The uint8 pixels of ``level`` from their sums, ``origin`` the (row, column) of the first one\n"
               "in that level and ``image_shape`` the image's (rows, columns): each sum divided by the count\n"
               "of image pixels under it, rounded half up.",
               py::arg("sums"), py::arg("origin"), py::arg("image_shape"), py::arg("level"));
}

}  // namespace tavok::tools
