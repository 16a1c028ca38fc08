#include "numpy_image.hpp"

#include "construction.hpp"
#include "errors.hpp"
#include "render.hpp"

namespace tavok::module {

ImageView viewImage(const ByteArray& array) {
    if (array.ndim() != 3) throw InvalidParameters(kNotAnImage);
    ImageView view;
    view.data = array.data();
    view.rows = static_cast<std::size_t>(array.shape(0));
    view.columns = static_cast<std::size_t>(array.shape(1));
    view.channels = static_cast<std::size_t>(array.shape(2));
    view.rowStride = array.strides(0);
    view.columnStride = array.strides(1);
    view.channelStride = array.strides(2);
    return view;
}

ByteArray renderToArray(const BlockImage& root, unsigned threads) {
    const auto side = static_cast<pybind11::ssize_t>(root.getResolution());
    const auto channels = static_cast<pybind11::ssize_t>(root.getChannels());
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
