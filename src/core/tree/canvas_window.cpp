/*
 * Turns a requested rectangle, given in signed 64-bit numbers, into a CanvasWindow that lies
 * within the canvas. Starts are checked first, because the extents and their defaults are computed
 * from them, and a bad value throws InvalidParameters before anything is narrowed to 32 bits.
 */
#include "tree/canvas_window.hpp"

#include <string>

#include "platform/errors.hpp"

namespace tavok {

namespace {

void checkStart(const char* name, std::int64_t value, std::uint32_t canvasSide) {
    if (value < 0) throw InvalidParameters(std::string(name) + " must not be negative, got " + std::to_string(value));
    // A start equal to the side is accepted; it leaves room only for an empty window.
    if (value > std::int64_t{canvasSide})
        throw InvalidParameters(std::string(name) + " " + std::to_string(value) + " lies outside the canvas of side " +
                                std::to_string(canvasSide));
}

std::uint32_t checkExtent(const char* name, const char* start, std::int64_t from, std::int64_t extent,
                          std::uint32_t canvasSide) {
    if (extent < 0) throw InvalidParameters(std::string(name) + " must not be negative, got " + std::to_string(extent));
    // Subtracting from the side avoids the signed overflow that from + extent could cause for a
    // huge extent. It relies on from having passed checkStart. The message adds the two as
    // unsigned numbers for the same reason.
    if (extent > std::int64_t{canvasSide} - from)
        throw InvalidParameters(std::string("the window's ") + name + " " + std::to_string(from) + " to " +
                                std::to_string(static_cast<std::uint64_t>(from) + static_cast<std::uint64_t>(extent)) +
                                " (" + start + " + " + name + ") reach past the canvas of side " +
                                std::to_string(canvasSide));
    return static_cast<std::uint32_t>(extent);
}

}  // namespace

CanvasWindow windowWithin(std::uint32_t canvasSide, std::int64_t top, std::int64_t left,
                          std::optional<std::int64_t> rows, std::optional<std::int64_t> columns) {
    checkStart("top", top, canvasSide);
    checkStart("left", left, canvasSide);
    CanvasWindow window;
    window.top = static_cast<std::uint32_t>(top);
    window.left = static_cast<std::uint32_t>(left);
    // Without a given extent the window runs to the edge: side 256 and top 200 leave 56 rows.
    window.rows = checkExtent("rows", "top", top, rows.value_or(std::int64_t{canvasSide} - top), canvasSide);
    window.columns =
        checkExtent("columns", "left", left, columns.value_or(std::int64_t{canvasSide} - left), canvasSide);
    return window;
}

}  // namespace tavok
