/*
 * Turns a NumPy array into a strided view without copying, and a tree into a newly allocated
 * array. The view borrows the array's memory, so the array must outlive it. Array objects are
 * handled under the interpreter lock; only the drawing, which needs just a pointer and a byte
 * count, runs without it.
 */
#include "numpy_image.hpp"

#include <string>

#include "construction/construction.hpp"
#include "draw/render.hpp"
#include "platform/errors.hpp"

namespace tavok::module {

ImageView viewImage(const ByteArray& array) {
    if (array.ndim() != 3) throw InvalidParameters(kNotAnImage);
    ImageView view;
    view.data = array.data();
    view.rows = static_cast<std::size_t>(array.shape(0));
    view.columns = static_cast<std::size_t>(array.shape(1));
    view.channels = static_cast<std::size_t>(array.shape(2));
    // Strides are signed byte steps, so slices need no copy: reversing rows of 300 bytes gives a
    // rowStride of -300.
    view.rowStride = array.strides(0);
    view.columnStride = array.strides(1);
    view.channelStride = array.strides(2);
    return view;
}

ByteArray renderToArray(const BlockImage& root, unsigned threads) {
    const auto side = static_cast<pybind11::ssize_t>(root.getResolution());
    const auto channels = static_cast<pybind11::ssize_t>(root.getChannels());
    // NumPy calls an array larger than the address space a ValueError; it is memory that is missing.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(root.getResolution()) * root.getResolution() * root.getChannels();
    // Three 32-bit factors can need 96 bits: a side of 2^31 with 4 channels makes 2^64 bytes,
    // which 64-bit arithmetic would wrap to 0.
    if (bytes > static_cast<unsigned __int128>(PY_SSIZE_T_MAX)) {
        const std::string shape =
            "(" + std::to_string(side) + ", " + std::to_string(side) + ", " + std::to_string(channels) + ")";
        PyErr_SetString(PyExc_MemoryError, ("Unable to allocate an array of shape " + shape +
                                            " and data type uint8: more bytes than memory can address")
                                               .c_str());
        // Picks up the Python error set just above, which therefore has to come first.
        throw pybind11::error_already_set();
    }
    ByteArray out({side, side, channels});
    std::uint8_t* const data = out.mutable_data();
    const auto size = static_cast<std::size_t>(out.nbytes());
    {
        // Nothing else can see the new array before it is returned.
        pybind11::gil_scoped_release unlocked;
        render(root, data, size, threads);
    }
    return out;
}

}  // namespace tavok::module
