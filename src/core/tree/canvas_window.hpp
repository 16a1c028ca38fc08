// A rectangle of a tree's square canvas, and the walk that visits the leaves overlapping it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tree/block_image.hpp"

namespace tavok {

struct CanvasWindow {
    std::uint32_t top = 0;
    std::uint32_t left = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;

    std::uint64_t bottom() const noexcept { return std::uint64_t{top} + rows; }
    std::uint64_t right() const noexcept { return std::uint64_t{left} + columns; }
    std::uint64_t pixels() const noexcept { return std::uint64_t{rows} * columns; }
};

// The window of the canvas whose top-left pixel is (top, left); rows and columns default to the
// rest of the canvas. Throws InvalidParameters unless the window lies within the canvas.
CanvasWindow windowWithin(std::uint32_t canvasSide, std::int64_t top, std::int64_t left,
                          std::optional<std::int64_t> rows, std::optional<std::int64_t> columns);

// The part of one leaf that lies inside a window.
struct LeafPatch {
    const BlockImage& leaf;
    std::uint64_t leafRow;  // canvas position of the leaf's top-left pixel
    std::uint64_t leafColumn;
    std::uint32_t firstRow;  // first row and column of the patch within the leaf's square
    std::uint32_t firstColumn;
    std::uint32_t rows;
    std::uint32_t columns;
    std::uint32_t windowRow;  // position of the patch's top-left pixel within the window
    std::uint32_t windowColumn;
};

namespace detail {

// node's square starts at (row, column) and overlaps the window.
template <class Visit>
void visitLeavesIn(const BlockImage& node, std::uint64_t row, std::uint64_t column, const CanvasWindow& window,
                   Visit& visit) {
    const std::uint64_t side = node.getResolution();
    if (node.kind() != NodeKind::Internal) {
        const std::uint64_t fromRow = std::max<std::uint64_t>(row, window.top);
        const std::uint64_t fromColumn = std::max<std::uint64_t>(column, window.left);
        const std::uint64_t toRow = std::min(row + side, window.bottom());
        const std::uint64_t toColumn = std::min(column + side, window.right());
        visit(LeafPatch{node, row, column, static_cast<std::uint32_t>(fromRow - row),
                        static_cast<std::uint32_t>(fromColumn - column), static_cast<std::uint32_t>(toRow - fromRow),
                        static_cast<std::uint32_t>(toColumn - fromColumn),
                        static_cast<std::uint32_t>(fromRow - window.top),
                        static_cast<std::uint32_t>(fromColumn - window.left)});
        return;
    }
    const std::uint64_t perSide = node.getBlocksPerBlock();
    const std::uint64_t childSide = perSide == 0 ? 0 : side / perSide;
    if (childSide == 0) return;
    // Only the children whose squares meet the window: a small window in a large tree costs
    // the depth of the tree, not its size.
    const auto firstChild = [&](std::uint64_t start, std::uint64_t from) {
        return from > start ? (from - start) / childSide : 0;
    };
    const auto endChild = [&](std::uint64_t start, std::uint64_t to) {
        return std::min(perSide, (to - start + childSide - 1) / childSide);
    };
    const std::uint64_t iEnd = endChild(row, window.bottom());
    const std::uint64_t jFirst = firstChild(column, window.left);
    const std::uint64_t jEnd = endChild(column, window.right());
    const BlockImage* children = node.getChildren();
    for (std::uint64_t i = firstChild(row, window.top); i < iEnd; ++i)
        for (std::uint64_t j = jFirst; j < jEnd; ++j)
            visitLeavesIn(children[i * perSide + j], row + i * childSide, column + j * childSide, window, visit);
}

}  // namespace detail

// Calls visit(LeafPatch) for every leaf whose square overlaps the window, in the tree's order.
template <class Visit>
void forEachLeafIn(const BlockImage& root, const CanvasWindow& window, Visit&& visit) {
    if (window.rows == 0 || window.columns == 0 || window.bottom() > root.getResolution() ||
        window.right() > root.getResolution())
        return;
    detail::visitLeavesIn(root, 0, 0, window, visit);
}

}  // namespace tavok
