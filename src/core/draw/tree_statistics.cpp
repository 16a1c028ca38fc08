/*
 * Walks the tree once, counting nodes by kind and adding up leaf bytes, and derives from those
 * totals the size of the file the tree would be saved as.
 */
#include "draw/tree_statistics.hpp"

#include <algorithm>

namespace tavok {

namespace {

constexpr std::uint64_t kHeaderBytes = 16;

// An internal node returns before the depth update, since its children lie deeper: a lone leaf
// gives 0, and a root with only leaves below it gives 1.
void countNode(const BlockImage& node, std::uint32_t depth, TreeStatistics& statistics) {
    switch (node.kind()) {
        case NodeKind::Internal: {
            ++statistics.internalNodes;
            const BlockImage* children = node.getChildren();
            for (std::size_t i = 0, count = node.childCount(); i < count; ++i)
                countNode(children[i], depth + 1, statistics);
            return;
        }
        case NodeKind::Constant:
            ++statistics.constantNodes;
            statistics.constantBytes += node.byteCount();
            break;
        case NodeKind::Pixel:
            ++statistics.pixelNodes;
            statistics.pixelBytes += node.byteCount();
            break;
        case NodeKind::Empty: ++statistics.emptyNodes; break;
    }
    statistics.depth = std::max(statistics.depth, depth);
}

}  // namespace

TreeStatistics treeStatistics(const BlockImage& root) {
    TreeStatistics statistics;
    statistics.resolution = root.getResolution();
    statistics.channels = root.getChannels();
    statistics.pixelsPerBlock = root.getPixelsPerBlock();
    statistics.blocksPerBlock = root.getBlocksPerBlock();
    countNode(root, 0, statistics);
    // One tag byte per node, and the bytes of every leaf.
    const std::uint64_t nodes =
        statistics.internalNodes + statistics.constantNodes + statistics.pixelNodes + statistics.emptyNodes;
    // An image trailer is not counted. With 3 channels, a root over two constant blocks, one 8 x 8
    // pixel block and one empty block gives 16 + 5 + 6 + 192 = 219.
    statistics.fileBytes = kHeaderBytes + nodes + statistics.constantBytes + statistics.pixelBytes;
    return statistics;
}

}  // namespace tavok
