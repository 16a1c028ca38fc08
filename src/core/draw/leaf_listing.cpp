/*
 * Lists the leaves of a tree that overlap a window by walking it twice, once to size the caller's
 * arrays and once to fill them.
 */
#include "draw/leaf_listing.hpp"

namespace tavok {

std::uint8_t leafTag(const BlockImage& leaf) noexcept {
    switch (leaf.kind()) {
        case NodeKind::Constant: return 'C';
        case NodeKind::Pixel: return 'B';
        // An internal node would also get 'E', so pass only leaves.
        default: return 'E';
    }
}

std::size_t countLeavesIn(const BlockImage& root, const CanvasWindow& window) {
    std::size_t count = 0;
    forEachLeafIn(root, window, [&count](const LeafPatch&) { ++count; });
    return count;
}

void listLeavesIn(const BlockImage& root, const CanvasWindow& window, const LeafColumns& out) {
    // Nothing bounds i: the arrays must hold an entry for each visited leaf.
    std::size_t i = 0;
    forEachLeafIn(root, window, [&](const LeafPatch& patch) {
        out.kind[i] = leafTag(patch.leaf);
        out.row[i] = static_cast<std::int64_t>(patch.leafRow);
        out.column[i] = static_cast<std::int64_t>(patch.leafColumn);
        out.side[i] = patch.leaf.getResolution();
        ++i;
    });
}

}  // namespace tavok
