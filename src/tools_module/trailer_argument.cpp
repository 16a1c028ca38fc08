/*
 * Converts the image trailer from its Python tuple to SourceImage and back, in the same field
 * order both ways. Reading checks the number of fields and their ranges before it returns
 * anything, while writing takes the values as they are.
 */
#include "trailer_argument.hpp"

#include <cmath>
#include <cstdint>

namespace py = pybind11;

namespace tavok::tools {

namespace {

// The value goes through long long so that -1, 0 or 4294967296 reaches the range test and gets a
// message naming the field, instead of being narrowed first.
std::uint32_t sizeArgument(const py::handle& value, const char* name) {
    const auto size = py::cast<long long>(value);
    if (size < 1 || size > 0xFFFFFFFFLL)
        throw py::value_error(std::string("the trailer's ") + name + " must lie between 1 and 4294967295");
    return static_cast<std::uint32_t>(size);
}

}  // namespace

std::optional<SourceImage> trailerArgument(const py::object& trailer) {
    if (trailer.is_none()) return std::nullopt;
    // The conversion takes other iterables too, so a list of four values works like a tuple.
    const auto fields = py::cast<py::tuple>(trailer);
    if (fields.size() != 4) throw py::value_error("a trailer is (rows, columns, color_threshold, exact)");
    SourceImage image;
    image.rows = sizeArgument(fields[0], "rows");
    image.columns = sizeArgument(fields[1], "columns");
    image.colorThreshold = py::cast<float>(fields[2]);
    // NaN needs its own test because NaN < 0 is false; infinity passes.
    if (std::isnan(image.colorThreshold) || image.colorThreshold < 0.0f)
        throw py::value_error("the trailer's color_threshold must be 0 or more");
    image.mode = py::cast<bool>(fields[3]) ? SplitMode::Exact : SplitMode::Spread;
    return image;
}

py::object trailerResult(const std::optional<SourceImage>& image) {
    if (!image) return py::none();
    return py::make_tuple(image->rows, image->columns, image->colorThreshold, image->mode == SplitMode::Exact);
}

}  // namespace tavok::tools
