// Decodes a frame (compressed_format.hpp): decompresses its sections, walks its tags in
// pre-order writing the records and painting the square, then decodes the pixel blocks' pixels
// in raster order and copies them into their records.
#include <algorithm>
#include <cstring>

#include "compressed/compressed_format.hpp"
#include "compressed/frame_codec.hpp"
#include "compressed/frame_painting.hpp"
#include "file/record_checks.hpp"
#include "platform/small_copy.hpp"

namespace tavok {

namespace {

// Rebuilds a frame's records in pre-order from three cursors: at_ into the output, tagAt_ into the
// tags and colourAt_ into the colours, while in_ tracks the residuals. A painted frame needs
// walkChildren, then finishPainting, then finish, since pixel records are only reserved during the
// walk. Scratch, painting, header, source and the residual input are held by reference and must
// outlive the decoder.
class FrameDecoder {
public:
    FrameDecoder(const BlockFileHeader& header, FrameCoding coding, std::uint8_t* into, std::size_t plainLength,
                 FrameScratch& scratch, const Painting& painting, ResidualInput& in, const std::string& source,
                 std::size_t index)
        : header_(header),
          coding_(coding),
          into_(into),
          plainLength_(plainLength),
          scratch_(scratch),
          painting_(painting),
          in_(in),
          source_(source),
          index_(index) {}

    [[noreturn]] void fail(const std::string& fault) const {
        failBlockFile(source_, "frame " + std::to_string(index_) + " " + fault);
    }

    // Room for count more bytes of records, which the table's plain length must leave.
    std::uint8_t* take(std::uint64_t count) {
        // at_ stays at or below plainLength_, so the subtraction cannot wrap, and the 64-bit count
        // is compared before it is narrowed. With a length of 10 and at_ at 8, a count of 3 fails
        // because only 2 bytes are left.
        if (count > plainLength_ - at_)
            fail("decompresses to more than the " + std::to_string(plainLength_) + " bytes that the table gives it");
        std::uint8_t* place = into_ + at_;
        at_ += static_cast<std::size_t>(count);
        return place;
    }

    void walk(std::uint32_t side, std::size_t top, std::size_t left) {
        // Each call consumes one tag and writes it as the first byte of its record, so running out
        // of tags must stop the walk before the read.
        if (tagAt_ == scratch_.tags.size()) fail("has fewer tags than its records need");
        const std::uint8_t tag = scratch_.tags[tagAt_++];
        const unsigned channels = header_.channels;
        *take(1) = tag;
        switch (tag) {
            case kInternalTag:
                // Checked before walkChildren divides: zero blocks a side would divide by zero,
                // and one would recurse without shrinking the side. With 4 blocks a side, a side
                // of 12 gives children of side 3, where a further internal block is refused.
                if (header_.blocksPerBlock < 2 || side % header_.blocksPerBlock != 0)
                    fail("has an internal block that does not fit its square");
                walkChildren(side, top, left);
                break;
            case kPixelTag:
                if (side != header_.pixelsPerBlock) fail("has a pixel block that does not fit its square");
                takePixelBlock(top, left);
                break;
            case kConstantTag: {
                // Compares with the colours left rather than adding to colourAt_, and comes before
                // the copy so that it cannot read past the buffer.
                if (channels > scratch_.colours.size() - colourAt_) fail("has fewer colours than its records need");
                std::uint8_t* colour = take(channels);
                if (channels != 0) std::memcpy(colour, scratch_.colours.data() + colourAt_, channels);
                colourAt_ += channels;
                // Undoes the encoder's steps in reverse: it subtracted the previous colour and
                // then applied forwardColour, so the transform is inverted first and the previous
                // colour added after.
                inverseColour(colour, channels);
                std::uint8_t* previous = scratch_.previousColour.data();
                // The sum wraps modulo 256, matching the encoder's subtraction: after 250, a
                // colour of 4 is stored as 10, and 10 + 250 gives 4 again. The result also becomes
                // the base for the next constant block in pre-order, wherever that lies in the
                // tree.
                for (unsigned k = 0; k < channels; ++k)
                    previous[k] = colour[k] = static_cast<std::uint8_t>(colour[k] + previous[k]);
                paintColour(painting_, top, left, side, colour, channels);
                break;
            }
            case kEmptyTag: paintColour(painting_, top, left, side, nullptr, channels); break;
            default: fail("has an unknown tag");
        }
    }

    void walkChildren(std::uint32_t side, std::size_t top, std::size_t left) {
        const std::uint32_t perSide = header_.blocksPerBlock;
        const std::uint32_t child = side / perSide;
        // Children come row by row, as in the encoder. The tags carry no positions, so both sides
        // must keep this order. A side of 8 with 2 blocks a side visits (0,0), (0,4), (4,0) and
        // (4,4).
        for (std::uint32_t row = 0; row < perSide; ++row)
            for (std::uint32_t column = 0; column < perSide; ++column)
                walk(child, top + std::size_t{row} * child, left + std::size_t{column} * child);
    }

    // Marks a pixel block for the raster pass, or decodes it now as its own square.
    void takePixelBlock(std::size_t top, std::size_t left) {
        // The space is reserved now even if the pixels come later, which keeps the records in
        // pre-order while the residuals follow raster order.
        std::uint8_t* record = take(header_.pixelBlockBytes);
        const std::uint32_t ppb = header_.pixelsPerBlock;
        // Without a painted square the record itself serves as the square, its rows packed
        // tightly, and its residuals are consumed at once in the order of the walk.
        if (!painting_.painted) {
            const PaintedSquare own{record, std::size_t{ppb} * header_.channels};
            codeSquare(own, SquareCells{nullptr, 0, ppb});
            return;
        }
        // Marks the block's cell so the raster pass decodes it. With 8 pixels a block and 4 cells
        // a side, top 16 and left 24 give cell 2 * 4 + 3 = 11.
        painting_.cells[(top / ppb) * painting_.cellsPerSide + left / ppb] = 1;
        // blockRecords and blockCorners grow together: entry b of each describes the same block,
        // by its output pointer and its byte offset in the square.
        scratch_.blockRecords.push_back(record);
        scratch_.blockCorners.push_back(top * painting_.square.rowBytes + left * header_.channels);
    }

    void codeSquare(const PaintedSquare& square, const SquareCells& cells) {
        ResidualOutput unused{};
        if (!codeSquareInOrder<true>(coding_, square, cells, header_.channels, scratch_.zeros.data(), unused, in_))
            fail("has fewer pixel residuals than its records need");
    }

    // Decodes the painted square's pixel blocks and copies them into their records.
    void finishPainting() {
        // A square smaller than a pixel block holds none (see encodeFrame).
        if (!painting_.painted || painting_.cellsPerSide == 0) return;
        const std::uint32_t ppb = header_.pixelsPerBlock;
        // Runs only after the whole walk, when every colour is painted and every pixel cell
        // marked, because the pass crosses block boundaries in raster order.
        codeSquare(painting_.square, SquareCells{painting_.cells, painting_.cellsPerSide, ppb});
        const std::size_t rowBytes = std::size_t{ppb} * header_.channels;
        for (std::size_t b = 0; b < scratch_.blockRecords.size(); ++b) {
            const std::uint8_t* corner = painting_.square.bytes + scratch_.blockCorners[b];
            std::uint8_t* record = scratch_.blockRecords[b];
            for (std::size_t y = 0; y < ppb; ++y)
                copyBytes(record + y * rowBytes, corner + y * painting_.square.rowBytes, rowBytes);
        }
    }

    void finish(std::size_t streamCount) const {
        // take already refuses an excess, so a difference here means too few bytes were written.
        if (at_ != plainLength_)
            fail("decompresses to " + std::to_string(at_) + " bytes where the table says " +
                 std::to_string(plainLength_));
        // Leftover tags, colours, runs or residuals are refused too. A pixel root reads no tags or
        // colours, so both of those sections must then be empty.
        bool allUsed =
            tagAt_ == scratch_.tags.size() && colourAt_ == scratch_.colours.size() && in_.runs == in_.runsEnd;
        for (std::size_t s = 0; s < streamCount; ++s) allUsed = allUsed && in_.next[s] == in_.end[s];
        if (!allUsed) fail("holds more bytes than its records use");
    }

private:
    const BlockFileHeader& header_;
    FrameCoding coding_;
    std::uint8_t* into_;
    std::size_t plainLength_;
    FrameScratch& scratch_;
    const Painting& painting_;
    ResidualInput& in_;
    const std::string& source_;
    std::size_t index_;
    std::size_t at_ = 0;
    std::size_t tagAt_ = 0;
    std::size_t colourAt_ = 0;
};

}  // namespace

void decodeFrame(const FrameRoot& root, const std::uint8_t* compressed, std::size_t compressedCount, std::uint8_t* into,
                 std::size_t plainLength, const BlockFileHeader& header, ZstdDecompressor& zstd, FrameScratch& scratch,
                 const std::string& source, std::size_t index) {
    const unsigned channels = header.channels;
    auto fail = [&](const std::string& fault) {
        failBlockFile(source, "frame " + std::to_string(index) + " " + fault);
    };
    // Must precede the read of the coding byte and the decrement below, which would wrap at zero.
    if (compressedCount == 0) fail("is too short for its sections");
    if (compressed[0] > static_cast<std::uint8_t>(FrameCoding::inPixelOrder)) fail("has an unknown coding");
    const auto coding = static_cast<FrameCoding>(compressed[0]);
    // From here on, offsets and the count leave out the coding byte.
    ++compressed;
    --compressedCount;
    const std::size_t sections = sectionCount(channels, coding);
    const std::size_t streamCount = residualStreams(channels);
    if (compressedCount < kSectionHeaderBytes * sections) fail("is too short for its sections");
    // Every section gives back at most the frame's bytes, so no buffer grows past them whatever
    // a section claims.
    std::uint64_t plainTotal = 0;
    std::size_t at = kSectionHeaderBytes * sections;
    scratch.tags.clear();
    scratch.colours.clear();
    scratch.runs.clear();
    scratch.sorted.clear();
    // Holds one entry more than there are streams, so that stream s ends at starts[s + 1]. These
    // are offsets rather than pointers because sorted may move as sections are appended to it.
    std::size_t starts[kContexts * 4 + 1] = {};
    for (std::size_t s = 0; s < sections; ++s) {
        const std::uint8_t* entry = compressed + kSectionHeaderBytes * s;
        const std::uint64_t plain = loadUint64(entry);
        const std::uint64_t packed = loadUint64(entry + 8);
        // Runs are bounded apart from the other sections and stay out of plainTotal: a plain
        // length of 100 allows 301 bytes of them.
        if (s == 2) {
            // Runs take at most one byte per 255 pixels beyond one per regular pixel or stretch.
            if (plain > 3 * std::uint64_t{plainLength} + 1) fail("has more runs than its pixels allow");
        } else if (plain > plainLength - plainTotal) {
            fail("has sections longer than the table's plain length");
        } else {
            plainTotal += plain;
        }
        // at does not pass compressedCount, so comparing with the remainder avoids the overflow
        // that adding a huge packed length could cause.
        if (packed > compressedCount - at) fail("has a section that runs past its end");
        // Either both lengths are zero or neither is, and the expansion limit is tested before the
        // resize, so a few packed bytes cannot claim a large buffer.
        if ((plain == 0) != (packed == 0) || plain / kMaxZstdExpansion > packed)
            fail("has a section whose lengths do not match");
        std::vector<std::uint8_t>& target = s == 0   ? scratch.tags
                                            : s == 1 ? scratch.colours
                                            : s == 2 ? scratch.runs
                                                     : scratch.sorted;
        const std::size_t first = target.size();
        if (s >= kFixedSections) starts[s - kFixedSections] = first;
        target.resize(first + static_cast<std::size_t>(plain));
        if (plain != 0 && !zstd.decompressExactly(compressed + at, static_cast<std::size_t>(packed),
                                                  target.data() + first, static_cast<std::size_t>(plain)))
            fail("section " + std::to_string(s) + " does not decompress to its length");
        at += static_cast<std::size_t>(packed);
    }
    if (at != compressedCount) fail("has bytes after its sections");
    // Taken before sorted is padded below, so the last stream ends at the real residuals and reads
    // into the padding are detected as a shortage.
    const std::size_t residualBytes = scratch.sorted.size();
    // Streams without a section of their own are empty, at the end of the last one.
    for (std::size_t s = residualSections(channels, coding); s <= streamCount; ++s) starts[s] = residualBytes;
    const Painting painting = startPainting(root, header, scratch);
    // A stretch may read past its streams' ends before it is checked: at most its own pixels.
    const std::size_t widest = widestStretch(painting, root, header, plainLength);
    scratch.sorted.resize(residualBytes + widest * channels);
    scratch.rowKinds.resize(widest);
    ResidualInput in{{}, {}, scratch.runs.data(), scratch.runs.data() + scratch.runs.size(), scratch.rowKinds.data()};
    // Pointers are set only now, after the last resize of sorted, which could have moved its
    // bytes.
    for (std::size_t s = 0; s < streamCount; ++s) {
        in.next[s] = scratch.sorted.data() + starts[s];
        in.end[s] = scratch.sorted.data() + starts[s + 1];
    }
    // A colour or a pixel takes channels bytes of the frame's records: with none there, neither
    // buffer is used, whatever channels the header claims.
    const std::size_t pixelBytes = std::min<std::size_t>(channels, plainLength);
    scratch.previousColour.assign(pixelBytes, 0);
    scratch.zeros.assign(pixelBytes, 0);
    // Scratch is reused, so entries left by an earlier frame would make finishPainting write into
    // that frame's output.
    scratch.blockRecords.clear();
    scratch.blockCorners.clear();
    FrameDecoder decoder(header, coding, into, plainLength, scratch, painting, in, source, index);
    // The root's tag is not among the records, so a pixel root is a single pixel record with no
    // walk, and other roots start at their children.
    if (root.tag == kPixelTag) {
        decoder.takePixelBlock(0, 0);
    } else {
        decoder.walkChildren(root.side, 0, 0);
        decoder.finishPainting();
    }
    decoder.finish(streamCount);
}

}  // namespace tavok
