#include "draw/render.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/checked_arithmetic.hpp"
#include "platform/parallel.hpp"
#include "platform/small_copy.hpp"
#include "platform/streaming_copy.hpp"

namespace tavok {

namespace {

// Writes rows x side pixels that all have the colour of the first channels bytes of colour.
void fillRows(std::uint8_t* topLeft, std::size_t rows, std::size_t side, std::size_t channels,
              const std::uint8_t* colour, std::size_t rowBytes) {
    const std::size_t squareRowBytes = side * channels;
    if (squareRowBytes == 0 || rows == 0) return;
    if (channels == 1) {
        std::memset(topLeft, colour[0], side);
    } else {
        // Lay one pixel, then double the filled run until the row is full.
        std::memcpy(topLeft, colour, channels);
        for (std::size_t filled = channels; filled < squareRowBytes; filled *= 2)
            std::memcpy(topLeft + filled, topLeft, std::min(filled, squareRowBytes - filled));
    }
    for (std::size_t y = 1; y < rows; ++y) std::memcpy(topLeft + y * rowBytes, topLeft, squareRowBytes);
}

void zeroRows(std::uint8_t* topLeft, std::size_t rows, std::size_t squareRowBytes, std::size_t rowBytes) {
    for (std::size_t y = 0; y < rows; ++y) std::memset(topLeft + y * rowBytes, 0, squareRowBytes);
}

// Copies rows firstRow to firstRow + rows - 1 of a pixel block.
void copyPixelRows(const BlockImage& node, std::size_t firstRow, std::size_t rows, std::uint8_t* topLeft,
                   std::size_t rowBytes) {
    const std::size_t blockRowBytes = std::size_t{node.getPixelsPerBlock()} * node.getChannels();
    const std::uint8_t* source = node.getPixels() + firstRow * blockRowBytes;
    for (std::size_t y = 0; y < rows; ++y, source += blockRowBytes, topLeft += rowBytes)
        copyBytes(topLeft, source, blockRowBytes);
}

// A large output is drawn strip by strip: a strip is a band of tileSide rows across a subtree
// stripSide pixels wide, drawn into a buffer that stays in the cache and then streamed out.
// Within a strip, subtrees tileSide pixels wide are drawn whole, in the tree's order.
struct StripShape {
    std::size_t tileSide = 0;
    std::size_t stripSide = 0;  // 0: no shape fits the budget
};

// Every node of a tree has a side from the chain root, root / b, root / b^2, ... where b is
// the blocks per block: an internal block's children tile its square exactly.
StripShape stripShapeFor(const BlockImage& root, const StripBudget& budget) {
    const std::size_t channels = root.getChannels();
    const std::size_t perSide = root.getBlocksPerBlock();
    std::vector<std::size_t> sides{root.getResolution()};
    while (perSide >= 2 && sides.back() % perSide == 0) sides.push_back(sides.back() / perSide);
    StripShape shape;
    for (std::size_t side : sides) {
        if (side * side * channels <= budget.tileBytes) {
            shape.tileSide = side;
            break;
        }
    }
    if (shape.tileSide == 0) return {};
    for (std::size_t side : sides) {
        if (side >= shape.tileSide && side * channels * shape.tileSide <= budget.stripBytes) {
            shape.stripSide = side;
            break;
        }
    }
    return shape.stripSide == 0 ? StripShape{} : shape;
}

// Renders trees whose pixel blocks are mostly Side x Side pixels of Channels bytes: those are
// copied with the sizes fixed, each row a few plain moves. Side 0 fixes nothing.
template <std::size_t Side, std::size_t Channels>
class Renderer {
public:
    void renderNode(const BlockImage& node, std::uint8_t* topLeft, std::size_t rowBytes) {
        const std::size_t channels = node.getChannels();
        switch (node.kind()) {
            case NodeKind::Internal: {
                const std::size_t perSide = node.getBlocksPerBlock();
                const std::size_t childSide = node.getResolution() / perSide;
                const BlockImage* child = node.getChildren();
                for (std::size_t i = 0; i < perSide; ++i) {
                    std::uint8_t* rowStart = topLeft + i * childSide * rowBytes;
                    for (std::size_t j = 0; j < perSide; ++j, ++child) {
                        // Pixel blocks are most of the leaves: copied here, without a call.
                        if (child->kind() == NodeKind::Pixel)
                            renderPixelBlock(*child, rowStart + j * childSide * channels, rowBytes);
                        else renderNode(*child, rowStart + j * childSide * channels, rowBytes);
                    }
                }
                return;
            }
            case NodeKind::Constant:
                fillRows(topLeft, node.getResolution(), node.getResolution(), channels, node.getPixels(), rowBytes);
                return;
            case NodeKind::Pixel: renderPixelBlock(node, topLeft, rowBytes); return;
            case NodeKind::Empty:
                zeroRows(topLeft, node.getResolution(), std::size_t{node.getResolution()} * channels, rowBytes);
                return;
        }
    }

    // Blocks wider than a strip are walked in place; each subtree as wide as a strip is drawn
    // strip by strip through the stage.
    void renderInStrips(const BlockImage& node, std::uint8_t* topLeft, std::size_t rowBytes, const StripShape& shape,
                        std::uint8_t* stage) {
        const std::size_t side = node.getResolution();
        const std::size_t channels = node.getChannels();
        if (side == shape.stripSide) {
            const std::size_t stripRowBytes = side * channels;
            for (std::size_t firstRow = 0; firstRow < side; firstRow += shape.tileSide) {
                renderRows(node, firstRow, shape.tileSide, stage, stripRowBytes);
                for (std::size_t y = 0; y < shape.tileSide; ++y)
                    streamBytes(topLeft + (firstRow + y) * rowBytes, stage + y * stripRowBytes, stripRowBytes);
            }
            return;
        }
        if (node.kind() != NodeKind::Internal) return renderNode(node, topLeft, rowBytes);
        const std::size_t perSide = node.getBlocksPerBlock();
        const std::size_t childSide = side / perSide;
        const BlockImage* child = node.getChildren();
        for (std::size_t i = 0; i < perSide; ++i)
            for (std::size_t j = 0; j < perSide; ++j, ++child)
                renderInStrips(*child, topLeft + (i * rowBytes + j * channels) * childSide, rowBytes, shape, stage);
    }

private:
    // Draws rows firstRow to firstRow + rows - 1 of the node's square; rows divides every side
    // larger than it, so a band never straddles two rows of children.
    void renderRows(const BlockImage& node, std::size_t firstRow, std::size_t rows, std::uint8_t* topLeft,
                    std::size_t rowBytes) {
        const std::size_t side = node.getResolution();
        const std::size_t channels = node.getChannels();
        if (firstRow == 0 && side == rows) return renderNode(node, topLeft, rowBytes);
        switch (node.kind()) {
            case NodeKind::Internal: {
                const std::size_t perSide = node.getBlocksPerBlock();
                const std::size_t childSide = side / perSide;
                const std::size_t i = firstRow / childSide;
                const BlockImage* child = node.getChildren() + i * perSide;
                for (std::size_t j = 0; j < perSide; ++j)
                    renderRows(child[j], firstRow - i * childSide, rows, topLeft + j * childSide * channels, rowBytes);
                return;
            }
            case NodeKind::Constant: fillRows(topLeft, rows, side, channels, node.getPixels(), rowBytes); return;
            case NodeKind::Pixel: copyPixelRows(node, firstRow, rows, topLeft, rowBytes); return;
            case NodeKind::Empty: zeroRows(topLeft, rows, side * channels, rowBytes); return;
        }
    }

    static void renderPixelBlock(const BlockImage& node, std::uint8_t* topLeft, std::size_t rowBytes) {
        if (Side == 0 || node.getPixelsPerBlock() != Side || node.getChannels() != Channels) {
            copyPixelRows(node, 0, node.getPixelsPerBlock(), topLeft, rowBytes);
            return;
        }
        const std::uint8_t* source = node.getPixels();
        for (std::size_t y = 0; y < Side; ++y, source += Side * Channels, topLeft += rowBytes)
            std::memcpy(topLeft, source, Side * Channels);
    }
};

// Walks the tree with the renderer for the root's pixel block shape, the shape of nearly all
// of them: draw(renderer) does the walk.
template <std::size_t Channels, class Draw>
void withChannels(const BlockImage& root, const Draw& draw) {
    switch (root.getPixelsPerBlock()) {
        case 4: return draw(Renderer<4, Channels>());
        case 8: return draw(Renderer<8, Channels>());
        default: return draw(Renderer<0, 0>());
    }
}

template <class Draw>
void withRenderer(const BlockImage& root, const Draw& draw) {
    switch (root.getChannels()) {
        case 1: return withChannels<1>(root, draw);
        case 2: return withChannels<2>(root, draw);
        case 3: return withChannels<3>(root, draw);
        case 4: return withChannels<4>(root, draw);
        default: return draw(Renderer<0, 0>());
    }
}

void checkRenderBuffer(const BlockImage& root, std::size_t outSize) {
    if (outSize != renderedSize(root)) throw std::length_error("Render buffer has the wrong size");
}

// A subtree drawn by one task, at this byte offset of the output.
struct Piece {
    const BlockImage* node;
    std::size_t offset;
};

// Replaces every internal node among pieces by its children.
std::vector<Piece> childPieces(const std::vector<Piece>& pieces, std::size_t rowBytes, std::size_t channels,
                               bool (*expands)(const BlockImage&, std::size_t), std::size_t stripSide) {
    std::vector<Piece> next;
    for (const Piece& piece : pieces) {
        const BlockImage& node = *piece.node;
        if (!expands(node, stripSide)) {
            next.push_back(piece);
            continue;
        }
        const std::size_t perSide = node.getBlocksPerBlock();
        const std::size_t childSide = node.getResolution() / perSide;
        const BlockImage* child = node.getChildren();
        for (std::size_t i = 0; i < perSide; ++i)
            for (std::size_t j = 0; j < perSide; ++j, ++child)
                next.push_back({child, piece.offset + (i * rowBytes + j * channels) * childSide});
    }
    return next;
}

bool isInternal(const BlockImage& node, std::size_t) { return node.kind() == NodeKind::Internal; }

// renderInStrips walks down to the subtrees as wide as a strip, or to leaves above them.
bool isWiderThanStrip(const BlockImage& node, std::size_t stripSide) {
    return node.kind() == NodeKind::Internal && node.getResolution() != stripSide;
}

// Subtrees small enough that every thread gets a few: whole levels of the tree are split
// until there are enough, or until only leaves are left.
std::vector<Piece> piecesForThreads(const BlockImage& root, std::size_t rowBytes, unsigned threads) {
    std::vector<Piece> pieces{{&root, 0}};
    while (pieces.size() < std::size_t{threads} * kPiecesPerThread) {
        std::vector<Piece> next = childPieces(pieces, rowBytes, root.getChannels(), isInternal, 0);
        if (next.size() == pieces.size()) break;
        pieces = std::move(next);
    }
    return pieces;
}

std::vector<Piece> stripPieces(const BlockImage& root, std::size_t rowBytes, std::size_t stripSide) {
    std::vector<Piece> pieces{{&root, 0}};
    for (;;) {
        std::vector<Piece> next = childPieces(pieces, rowBytes, root.getChannels(), isWiderThanStrip, stripSide);
        if (next.size() == pieces.size()) return pieces;
        pieces = std::move(next);
    }
}

// The pieces in an order that keeps the threads apart: sorted top to bottom, cut into one
// band of rows per thread, and dealt out a piece of each band in turn, so that tasks claimed
// at once lie in different bands. Threads writing next to each other would fault on the same
// fresh pages of the output, and one would wait while the other has the page cleared.
std::vector<Piece> dealtByBands(std::vector<Piece> pieces, unsigned threads) {
    if (threads < 2) return pieces;
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    const std::size_t bandSize = (pieces.size() + threads - 1) / threads;
    std::vector<Piece> dealt;
    dealt.reserve(pieces.size());
    for (std::size_t step = 0; step < bandSize; ++step)
        for (std::size_t index = step; index < pieces.size(); index += bandSize) dealt.push_back(pieces[index]);
    return dealt;
}

unsigned renderThreads(std::size_t outSize, unsigned threads) {
    return outSize < kParallelRenderBytes ? 1 : threadsFor(threads, outSize);
}

void renderInPlace(const BlockImage& root, std::uint8_t* out, std::size_t outSize, unsigned threads) {
    const std::size_t rowBytes = std::size_t{root.getResolution()} * root.getChannels();
    const ThreadShare share(renderThreads(outSize, threads));
    threads = share.threads();
    if (threads == 1) return withRenderer(root, [&](auto renderer) { renderer.renderNode(root, out, rowBytes); });
    const std::vector<Piece> pieces = dealtByBands(piecesForThreads(root, rowBytes, threads), threads);
    // Renderers hold no state: one serves every thread.
    withRenderer(root, [&](auto renderer) {
        runTasks(pieces.size(), threads, [&](std::size_t index, unsigned) {
            renderer.renderNode(*pieces[index].node, out + pieces[index].offset, rowBytes);
        });
    });
}

}  // namespace

std::size_t renderedSize(const BlockImage& root) {
    std::size_t pixels = 0;
    std::size_t bytes = 0;
    if (multiplyOverflows(std::size_t{root.getResolution()}, std::size_t{root.getResolution()}, &pixels) ||
        multiplyOverflows(pixels, std::size_t{root.getChannels()}, &bytes))
        throw std::overflow_error("The rendered image would not fit in memory");
    return bytes;
}

void render(const BlockImage& root, std::uint8_t* out, std::size_t outSize, unsigned threads) {
    // Smaller outputs stay in the cache, where drawing them in place costs nothing extra.
    if (outSize >= kStreamedOutputBytes) return renderInStrips(root, out, outSize, kStripBudget, threads);
    checkRenderBuffer(root, outSize);
    // Without bytes to write there is nothing to walk; a tree of no channels may still claim
    // billions of rows.
    if (outSize == 0) return;
    renderInPlace(root, out, outSize, threads);
}

void renderInStrips(const BlockImage& root, std::uint8_t* out, std::size_t outSize, const StripBudget& budget,
                    unsigned threads) {
    checkRenderBuffer(root, outSize);
    if (outSize == 0) return;
    const StripShape shape = stripShapeFor(root, budget);
    if (shape.stripSide == 0) return renderInPlace(root, out, outSize, threads);
    const std::size_t rowBytes = std::size_t{root.getResolution()} * root.getChannels();
    const std::size_t stageBytes = shape.stripSide * root.getChannels() * shape.tileSide;
    const ThreadShare share(renderThreads(outSize, threads));
    threads = share.threads();
    const std::vector<Piece> pieces = dealtByBands(stripPieces(root, rowBytes, shape.stripSide), threads);
    std::vector<std::unique_ptr<std::uint8_t[]>> stages(threads);
    withRenderer(root, [&](auto renderer) {
        runTasks(pieces.size(), threads, [&](std::size_t index, unsigned worker) {
            if (!stages[worker]) stages[worker].reset(new std::uint8_t[stageBytes]);
            renderer.renderInStrips(*pieces[index].node, out + pieces[index].offset, rowBytes, shape,
                                    stages[worker].get());
            // Each thread's streaming stores are fenced before its work counts as done.
            finishStreaming();
        });
    });
}

}  // namespace tavok
