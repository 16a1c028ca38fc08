/*
 * Checks a block tree in three ways, each giving a fault text that is empty when nothing is wrong.
 * treeFault walks the structure and measures every block against the root's parameters.
 * renderFault draws the tree whole and in strips, then compares the result with a plain
 * pixel-by-pixel painter. roundTripFault encodes the tree, decodes it through decodeBytes, puts
 * the copy through treeFault and encodes it again. The walker and the painter gather state as they
 * go, so a new one is made for each call.
 */
#include "tree_check.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "draw/render.hpp"
#include "file/block_file.hpp"
#include "platform/errors.hpp"

namespace tavok::testing {

namespace {

using Area = unsigned __int128;  // a side of up to 2^32 - 1 squares to nearly 2^64

// Keeps the root's parameters as the yardstick for every descendant, and stops at the first fault.
class InvariantWalk {
public:
    InvariantWalk(const BlockImage& root, TreeSource source)
        : source_(source),
          channels_(root.getChannels()),
          pixelsPerBlock_(root.getPixelsPerBlock()),
          blocksPerBlock_(root.getBlocksPerBlock()) {}

    std::string run(const BlockImage& root) {
        visit(root, root.getResolution(), 0);
        // The area is compared only after a complete walk, since an early stop leaves the sum
        // short. For side 128 with 64 leaves of side 16, 64 * 256 = 16384 = 128 * 128. Widening
        // one factor first keeps the product from wrapping in 32 bits.
        if (fault_.empty() && leafArea_ != Area{root.getResolution()} * root.getResolution())
            fault_ = "the leaves do not cover the root's square exactly once";
        return fault_;
    }

private:
    void visit(const BlockImage& node, std::uint32_t side, std::size_t depth) {
        // After a failure the remaining siblings return here at once, so the first fault is
        // neither overwritten nor followed by errors it caused.
        if (!fault_.empty()) return;
        const std::string where = " (depth " + std::to_string(depth) + ")";
        if (node.getChannels() != channels_) return fail("channels differ from the root's" + where);
        if (node.getBlocksPerBlock() != blocksPerBlock_) return fail("blocksPerBlock differs from the root's" + where);
        if (node.getResolution() != side)
            return fail("side " + std::to_string(node.getResolution()) + " where " + std::to_string(side) +
                        " was expected" + where);
        const NodeKind kind = node.kind();
        // A constant block is exempt: its single colour fills any side, so its pixelsPerBlock is
        // not compared.
        if (kind != NodeKind::Constant && node.getPixelsPerBlock() != pixelsPerBlock_)
            return fail("pixelsPerBlock differs from the root's" + where);
        switch (kind) {
            case NodeKind::Internal: {
                if (node.getPixels()) return fail("internal block with bytes" + where);
                // This must come before the remainder and division below: 0 would divide by zero,
                // and 1 would give children as large as their parent.
                if (blocksPerBlock_ < 2) return fail("internal block under blocksPerBlock below 2" + where);
                if (side == 0 || side % blocksPerBlock_ != 0)
                    return fail("internal block whose side does not split evenly" + where);
                const BlockImage* children = node.getChildren();
                // The product is taken in size_t because 65536 * 65536 wraps to 0 in 32 bits, and
                // the loop would then visit no child.
                for (std::size_t i = 0; i < std::size_t{blocksPerBlock_} * blocksPerBlock_; ++i)
                    visit(children[i], side / blocksPerBlock_, depth + 1);
                return;
            }
            case NodeKind::Constant:
                if (!node.getPixels()) return fail("constant block without its colour" + where);
                break;
            case NodeKind::Pixel:
                if (side != pixelsPerBlock_) return fail("pixel block whose side is not pixelsPerBlock" + where);
                if (node.byteCount() >> 32 != 0) return fail("pixel block of 2^32 bytes or more" + where);
                break;
            case NodeKind::Empty:
                // Empty blocks are tolerated only in decoded trees, where they still count towards
                // the covered area.
                if (source_ == TreeSource::Built) return fail("empty block in a built tree" + where);
                break;
        }
        // Only leaves get here, as internal blocks return above; their area is counted through
        // their descendants.
        leafArea_ += Area{side} * side;
    }

    void fail(const std::string& fault) { fault_ = fault; }

    const TreeSource source_;
    const std::uint32_t channels_;
    const std::uint32_t pixelsPerBlock_;
    const std::uint32_t blocksPerBlock_;
    Area leafArea_ = 0;
    std::string fault_;
};

// Favours obviousness over speed, so that it can serve as the standard for the real renderers. An
// object paints once: paint moves its buffer out.
class ReferencePainter {
public:
    explicit ReferencePainter(const BlockImage& root)
        : side_(root.getResolution()),
          channels_(root.getChannels()),
          out_(static_cast<std::size_t>(std::uint64_t{side_} * side_ * channels_)) {}

    std::vector<std::uint8_t> paint(const BlockImage& root) {
        // A square of no bytes (channels 0) can still be 2^32 - 1 pixels on a side.
        if (!out_.empty()) paintNode(root, 0, 0);
        return std::move(out_);
    }

private:
    // Row and column are the block's top left corner on the whole canvas, not within its parent.
    void paintNode(const BlockImage& node, std::uint64_t row, std::uint64_t column) {
        const std::uint32_t side = node.getResolution();
        switch (node.kind()) {
            case NodeKind::Internal:
                forEachChild(node, row, column,
                             [this](const BlockImage& child, std::uint64_t childRow, std::uint64_t childColumn) {
                                 paintNode(child, childRow, childColumn);
                             });
                return;
            case NodeKind::Constant:
                // A constant block stores one byte per channel, repeated for each pixel of its
                // square.
                for (std::uint64_t y = 0; y < side; ++y)
                    for (std::uint64_t x = 0; x < side; ++x)
                        for (std::uint32_t k = 0; k < channels_; ++k) at(row + y, column + x, k) = node.getPixels()[k];
                return;
            case NodeKind::Pixel: {
                // Held in 64 bits so that the index below is computed without wrapping. Bytes run
                // row by row with channels interleaved: for 16 pixels and 3 channels, y 1, x 2, k
                // 1 is byte (16 + 2) * 3 + 1 = 55.
                const std::uint64_t pixelsPerBlock = node.getPixelsPerBlock();
                for (std::uint64_t y = 0; y < pixelsPerBlock; ++y)
                    for (std::uint64_t x = 0; x < pixelsPerBlock; ++x)
                        for (std::uint32_t k = 0; k < channels_; ++k)
                            at(row + y, column + x, k) =
                                node.getPixels()[static_cast<std::size_t>((y * pixelsPerBlock + x) * channels_ + k)];
                return;
            }
            case NodeKind::Empty:
                // The buffer already starts as zeros; writing them states the rule that an empty
                // block is drawn as 0 in every channel.
                for (std::uint64_t y = 0; y < side; ++y)
                    for (std::uint64_t x = 0; x < side; ++x)
                        for (std::uint32_t k = 0; k < channels_; ++k) at(row + y, column + x, k) = 0;
                return;
        }
    }

    // vector::at throws on an index past the end, so a block reaching below the canvas raises an
    // exception instead of corrupting memory.
    std::uint8_t& at(std::uint64_t row, std::uint64_t column, std::uint32_t channel) {
        return out_.at(static_cast<std::size_t>((row * side_ + column) * channels_ + channel));
    }

    // These two must stay declared before out_: members are initialised in declaration order, and
    // the size of out_ is computed from them.
    const std::uint64_t side_;
    const std::uint32_t channels_;
    std::vector<std::uint8_t> out_;
};

// Both buffers must hold at least size bytes. Equal buffers, or a size of 0, give an empty string.
std::string firstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    const auto mismatch = std::mismatch(a, a + size, b);
    return mismatch.first == a + size ? std::string() : "byte " + std::to_string(mismatch.first - a);
}

}  // namespace

std::string treeFault(const BlockImage& root, TreeSource source) { return InvariantWalk(root, source).run(root); }

std::vector<std::uint8_t> referenceRender(const BlockImage& root) { return ReferencePainter(root).paint(root); }

std::string renderFault(const BlockImage& root) {
    const std::size_t size = renderedSize(root);
    // Exactly sized heap buffers, so that a sanitizer reports any write past the square. The
    // second is drawn strip by strip, with strips a few bytes wide, starting at an odd address.
    std::unique_ptr<std::uint8_t[]> first(new std::uint8_t[size]);
    // The extra byte in front shifts the drawing to an odd address and also acts as a guard,
    // checked after the strips are drawn.
    std::unique_ptr<std::uint8_t[]> second(new std::uint8_t[size + 1]);
    // The two fills differ so that a byte neither renderer writes stays 0x00 in one buffer and
    // 0xFF in the other, and shows up in the comparison.
    std::memset(first.get(), 0x00, size);
    std::memset(second.get(), 0xFF, size + 1);
    render(root, first.get(), size);
    renderInStrips(root, second.get() + 1, size, kTinyStripBudget);
    if (second[0] != 0xFF) return "rendering in strips wrote before the buffer";
    const std::string unwritten = firstDifference(first.get(), second.get() + 1, size);
    if (!unwritten.empty()) return "render left " + unwritten + " unwritten, or strips drew other bytes";
    // The two drawings are known to be equal by now, so comparing the first with the reference
    // covers both.
    const std::vector<std::uint8_t> expected = referenceRender(root);
    const std::string wrong = firstDifference(first.get(), expected.data(), size);
    if (!wrong.empty()) return "render differs from the reference at " + wrong;
    return {};
}

BlockTree decodeBytes(const std::vector<std::uint8_t>& bytes) {
    // The copy has exactly the size of the file, so a sanitizer can notice a read past its end,
    // and the decoded tree never refers to the caller's vector.
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    return decodeBlockFile(buffer, bytes.size(), "test bytes");
}

std::string roundTripFault(const BlockImage& root) {
    const std::vector<std::uint8_t> encoded = encodeBlockFile(root);
    try {
        const BlockTree decoded = decodeBytes(encoded);
        // The decoded tree is held to the decoded rules, under which empty blocks are allowed.
        const std::string fault = treeFault(decoded, TreeSource::Decoded);
        if (!fault.empty()) return "decoded tree: " + fault;
        // Comparing encodings avoids a separate comparison of trees: a decoded tree that lost or
        // changed something encoded would give other bytes.
        if (encodeBlockFile(decoded) != encoded) return "decoded tree encodes to other bytes";
    } catch (const BlockFileError& error) {
        // A refusal by the decoder becomes a fault text, so the caller can report it with the name
        // of its sample. The first encoding is made outside the try, and an exception from it
        // passes through.
        return std::string("its own encoding is refused: ") + error.what();
    }
    return {};
}

}  // namespace tavok::testing
