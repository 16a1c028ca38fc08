/*
 * Registers the layout and the piece summary as Python classes and pickles both as plain tuples. A
 * layout travels as its six arguments and is computed again on arrival, while a summary travels
 * field by field. Each pair of state functions relies on the same tuple order, so a change to one
 * side must be made in the other and in the tuple type.
 */
#include "piece_types.hpp"

#include <pybind11/stl.h>

#include <string>
#include <tuple>

#include "registration.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

using LayoutState = std::tuple<std::size_t, std::size_t, std::size_t, std::uint32_t, std::uint32_t, float>;

// Only the arguments are saved. The order is that of LayoutArguments, which layoutFromState fills
// by position.
LayoutState layoutState(const HeldLayout& held) {
    const LayoutArguments& a = held.arguments;
    return {a.rows, a.columns, a.channels, a.pixelsPerBlock, a.blocksPerBlock, a.colorThreshold};
}

// Goes through the normal constructor, so an unpickled layout is derived just as a new one is.
HeldLayout layoutFromState(const LayoutState& state) {
    return HeldLayout({std::get<0>(state), std::get<1>(state), std::get<2>(state), std::get<3>(state),
                       std::get<4>(state), std::get<5>(state)});
}

// The plan keeps the root's side apart from the sides below it; joined here, the index in the list
// is the depth, with the canvas side at index 0.
std::vector<std::uint32_t> sidesOf(const HeldLayout& held) {
    std::vector<std::uint32_t> sides{held.layout.plan().side};
    sides.insert(sides.end(), held.layout.plan().childSides.begin(), held.layout.plan().childSides.end());
    return sides;
}

using Counts =
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>;
using PieceState = std::tuple<float, float, bool, bool, std::vector<std::uint64_t>, std::vector<std::uint64_t>,
                              std::uint64_t, std::vector<std::uint64_t>, Counts>;

// Leaves out the resolution, the channels, the block parameters and fileBytes of the statistics.
// FileRecords takes the first ones from its own layout and works out the file size from the
// counts, so an unpickled piece joins like a fresh one.
PieceState pieceState(const PieceResult& piece) {
    const PieceSummary& s = piece.summary;
    const TreeStatistics& t = piece.statistics;
    return {s.range.low,
            s.range.high,
            s.split,
            s.measured,
            s.moments.sums,
            s.moments.squares,
            s.moments.pixels,
            piece.error,
            {t.internalNodes, t.constantNodes, t.pixelNodes, t.emptyNodes, t.constantBytes, t.pixelBytes, t.depth}};
}

PieceResult pieceFromState(const PieceState& state) {
    PieceResult piece;
    PieceSummary& s = piece.summary;
    s.range = {std::get<0>(state), std::get<1>(state)};
    s.split = std::get<2>(state);
    s.measured = std::get<3>(state);
    s.moments.sums = std::get<4>(state);
    s.moments.squares = std::get<5>(state);
    s.moments.pixels = std::get<6>(state);
    piece.error = std::get<7>(state);
    // The moments hold one sum and one square per channel, so their lengths must agree. A measured
    // piece must also have as many errors: 3 sums and 3 squares with 4 errors are refused with
    // ValueError. An unmeasured piece is not held to that, so its error may be longer than its
    // moments.
    if (s.moments.squares.size() != s.moments.sums.size() ||
        (s.measured && piece.error.size() != s.moments.sums.size()))
        throw py::value_error("not the state of a piece summary");
    TreeStatistics& t = piece.statistics;
    // Unpacks by position, so the names must stand in the order in which pieceState lists them.
    // Several neighbours share one type, and the compiler would not notice a swap.
    std::tie(t.internalNodes, t.constantNodes, t.pixelNodes, t.emptyNodes, t.constantBytes, t.pixelBytes, t.depth) =
        std::get<8>(state);
    return piece;
}

}  // namespace

// Called before the functions that take or return these classes are registered, so that their
// generated signatures can show the Python names.
void registerPieceTypes(py::module_& module) {
    py::class_<HeldLayout>(module, "PieceLayout",
                           "The tree of an image of some shape under some parameters, without its pixels: its "
                           "levels and\nthe memory that building a piece of each takes.")
        .def(py::init([](std::size_t rows, std::size_t columns, std::size_t channels, std::uint32_t pixelsPerBlock,
                         std::uint32_t blocksPerBlock, float colorThreshold) {
                 return HeldLayout({rows, columns, channels, pixelsPerBlock, blocksPerBlock, colorThreshold});
             }),
             py::arg("rows"), py::arg("columns"), py::arg("channels"), py::arg("pixels_per_block"),
             py::arg("blocks_per_block"), py::arg("color_threshold"))
        .def_property_readonly(
            "canvas_side", [](const HeldLayout& held) { return held.layout.plan().side; },
            "The side of the square canvas.")
        .def_property_readonly(
            "channels", [](const HeldLayout& held) { return held.layout.channels(); }, "The image's channels.")
        .def_property_readonly("sides", &sidesOf, "The side of the regions at each depth, the root's first.")
        .def(
            "piece_bytes", [](const HeldLayout& held, std::uint32_t side) { return held.layout.pieceBytes(side); },
            "The most memory that building a piece of this side takes: its pixels, its tree and its records.",
            py::arg("side"))
        .def(py::pickle(&layoutState, &layoutFromState));
    // No constructor is bound: Python code gets a summary from build_piece or by unpickling one.
    py::class_<PieceResult>(module, "PieceSummary",
                            "What the levels above a built piece need to know of it: its energy range, its channel "
                            "moments,\nwhether it split, and then its statistics and error.")
        .def_property_readonly(
            "split", [](const PieceResult& piece) { return piece.summary.split; },
            "Whether the piece split: its records follow it into the file.")
        .def(py::pickle(&pieceState, &pieceFromState));
}

}  // namespace tavok::tools
