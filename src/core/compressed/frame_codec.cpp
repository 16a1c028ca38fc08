/*
 * Encodes the records of one frame as separately compressed sections, and decodes them again.
 * Tags, constant colours and pixel residuals are split apart, the residuals further by context and
 * channel group, behind a table of section lengths. FrameEncoder and FrameDecoder walk the same
 * tree in the same order and paint the same square, so both predict from the same pixels; a change
 * to the order, the painting or the prediction on one side must be made on the other. The root's
 * tag is not in the frame but comes in FrameRoot. The encoder expects well-formed records, while
 * the decoder checks lengths and tags as it goes.
 */
#include "compressed/frame_codec.hpp"

#include <algorithm>
#include <cstring>

#include "compressed/compressed_format.hpp"
#include "compressed/pixel_prediction.hpp"
#include "file/record_checks.hpp"

namespace tavok {

namespace {

constexpr std::uint8_t kZeros[256] = {};
// Two 64-bit numbers for each section: its plain length, then its compressed length.
constexpr std::size_t kSectionHeaderBytes = 16;

// The tags, the colours, then one section for each context of each channel group.
unsigned sectionCount(unsigned channels) { return 2 + kContexts * channelGroups(channels); }

// Whether the frame's square is painted, and the square that a pixel block is coded against.
struct Painting {
    // When false, square is null: constant blocks have no prediction and each pixel block is coded
    // on its own.
    bool painted;
    PaintedSquare square;
};

// Depends only on the root and the header, so encoder and decoder decide alike. With another
// kMaxPaintedBytes, stored frames whose size lies between the old and the new limit would be
// decoded against the wrong predictions.
Painting startPainting(const FrameRoot& root, const BlockFileHeader& header, FrameScratch& scratch) {
    const std::uint64_t bytes = std::uint64_t{root.side} * root.side * header.channels;
    // A 'B' root is its own square: nothing to paint beside it.
    if (root.tag == kPixelTag || bytes == 0 || bytes > kMaxPaintedBytes) return {false, {nullptr, 0}};
    // The buffer may still hold pixels of an earlier frame, so a pixel means something only once
    // this frame has painted it.
    scratch.square.resize(static_cast<std::size_t>(bytes));
    return {true, {scratch.square.data(), std::size_t{root.side} * header.channels}};
}

// Paints a square of side pixels with colour, or with zeros when colour is nullptr.
void paintColour(const Painting& painting, std::size_t top, std::size_t left, std::uint32_t side,
                 const std::uint8_t* colour, unsigned channels) {
    if (!painting.painted) return;
    for (std::size_t y = 0; y < side; ++y) {
        // With 3 channels and rows of 768 bytes, the square at top 8 and left 16 starts at 8 * 768
        // + 16 * 3 = 6192.
        std::uint8_t* row = painting.square.bytes + (top + y) * painting.square.rowBytes + left * channels;
        // One byte value fills the row when it is all zeros or has a single channel; otherwise
        // whole pixels are repeated.
        if (colour == nullptr || channels == 1) {
            std::memset(row, colour == nullptr ? 0 : colour[0], std::size_t{side} * channels);
        } else {
            for (std::size_t x = 0; x < side; ++x) std::memcpy(row + x * channels, colour, channels);
        }
    }
}

// The colour a constant block is predicted from: the painted pixel west of its corner, else
// north of it; nullptr for zeros.
const std::uint8_t* colourPrediction(const Painting& painting, std::size_t top, std::size_t left, unsigned channels) {
    // The walk goes row by row at each level, so the pixel west of a block's corner, or north of
    // it at the left edge, belongs to a block already visited. The first corner has neither.
    if (!painting.painted || (top == 0 && left == 0)) return nullptr;
    const std::uint8_t* corner = painting.square.bytes + top * painting.square.rowBytes + left * channels;
    return left > 0 ? corner - channels : corner - painting.square.rowBytes;
}

template <bool kDecode, unsigned kChannels>
bool codeBlock(const Painting& painting, std::size_t top, std::size_t left, const BlockFileHeader& header,
               std::uint8_t* record, ResidualStreams& streams) {
    // In the painted square a block is placed at its own position, among its neighbours.
    if (painting.painted)
        return codePixelBlock<kDecode, kChannels>(painting.square, top, left, header.pixelsPerBlock, header.channels,
                                                  record, streams, kZeros);
    // Unpainted, the block is its own square.
    const PaintedSquare own{record, std::size_t{header.pixelsPerBlock} * header.channels};
    // Position 0, 0 in a square of its own: nothing outside the block can serve its prediction.
    return codePixelBlock<kDecode, kChannels>(own, 0, 0, header.pixelsPerBlock, header.channels, record, streams,
                                              kZeros);
}

// Makes the channel count a compile-time constant for 1 to 4 channels. 0 stands for any other
// count, which is then taken from header.channels.
template <bool kDecode>
bool codeBlockOfAnyChannels(const Painting& painting, std::size_t top, std::size_t left,
                            const BlockFileHeader& header, std::uint8_t* record, ResidualStreams& streams) {
    switch (header.channels) {
        case 1: return codeBlock<kDecode, 1>(painting, top, left, header, record, streams);
        case 2: return codeBlock<kDecode, 2>(painting, top, left, header, record, streams);
        case 3: return codeBlock<kDecode, 3>(painting, top, left, header, record, streams);
        case 4: return codeBlock<kDecode, 4>(painting, top, left, header, record, streams);
        default: return codeBlock<kDecode, 0>(painting, top, left, header, record, streams);
    }
}

// Walks the records depth first with at_ as the only cursor, adding to the tags, the colours and
// the residual streams.
class FrameEncoder {
public:
    FrameEncoder(const BlockFileHeader& header, std::uint8_t* records, FrameScratch& scratch,
                 const Painting& painting, ResidualStreams& streams)
        : header_(header), records_(records), scratch_(scratch), painting_(painting), streams_(streams) {}

    // side, top and left are in pixels within the frame. at_ must stand on a tag, and is left just
    // after the node's last byte.
    void walk(std::uint32_t side, std::size_t top, std::size_t left) {
        const std::uint8_t tag = records_[at_++];
        scratch_.tags.push_back(tag);
        const unsigned channels = header_.channels;
        switch (tag) {
            case kInternalTag: walkChildren(side, top, left); break;
            case kPixelTag:
                codeBlockOfAnyChannels<false>(painting_, top, left, header_, records_ + at_,
                                              streams_);
                at_ += header_.pixelBlockBytes;
                break;
            case kConstantTag: {
                const std::uint8_t* colour = records_ + at_;
                const std::uint8_t* predicted = colourPrediction(painting_, top, left, channels);
                // An index and not a pointer, since push_back may move the vector.
                const std::size_t first = scratch_.colours.size();
                // The difference wraps modulo 256: colour 5 predicted from 250 is stored as 11,
                // and the decoder's 11 + 250 = 261 gives 5 again.
                for (unsigned k = 0; k < channels; ++k)
                    scratch_.colours.push_back(static_cast<std::uint8_t>(colour[k] - (predicted ? predicted[k] : 0)));
                forwardColour(scratch_.colours.data() + first, channels);
                // Paints the true colour and not the residual, because that is what the decoder
                // will have when it predicts the next blocks.
                paintColour(painting_, top, left, side, colour, channels);
                at_ += channels;
                break;
            }
            // Empty blocks are painted with zeros, so that later blocks do not predict from
            // leftover pixels.
            default: paintColour(painting_, top, left, side, nullptr, channels); break;
        }
    }

    // Also the entry point for an internal root, whose own tag is not among the records. With side
    // 256 and 4 blocks per side, the child in row 1, column 2 lies 64 below and 128 right of the
    // parent's corner.
    void walkChildren(std::uint32_t side, std::size_t top, std::size_t left) {
        const std::uint32_t perSide = header_.blocksPerBlock;
        const std::uint32_t child = side / perSide;
        for (std::uint32_t row = 0; row < perSide; ++row)
            for (std::uint32_t column = 0; column < perSide; ++column)
                walk(child, top + std::size_t{row} * child, left + std::size_t{column} * child);
    }

private:
    const BlockFileHeader& header_;
    std::uint8_t* records_;
    FrameScratch& scratch_;
    const Painting& painting_;
    ResidualStreams& streams_;
    std::size_t at_ = 0;
};

// headerAt is an offset because compressing into out may move its memory. An empty section stores
// two zeros and adds no bytes, the only case in which the decoder accepts a zero length.
void appendSection(const std::uint8_t* plain, std::size_t plainCount, ZstdCompressor& zstd,
                   std::vector<std::uint8_t>& out, std::size_t headerAt) {
    storeUint64(out.data() + headerAt, plainCount);
    const std::size_t written = plainCount == 0 ? 0 : zstd.compress(plain, plainCount, out);
    storeUint64(out.data() + headerAt + 8, written);
}

}  // namespace

// Appends the frame to out, which may already hold bytes. A pixel root has no tags or colours,
// only residuals.
void encodeFrame(const FrameRoot& root, std::uint8_t* records, std::size_t count, const BlockFileHeader& header,
                 ZstdCompressor& zstd, FrameScratch& scratch, std::vector<std::uint8_t>& out) {
    const unsigned channels = header.channels;
    const std::size_t streamCount = kContexts * channelGroups(channels);
    scratch.tags.clear();
    scratch.colours.clear();
    // The frame's records hold at least as many bytes as its pixel residuals.
    scratch.residuals.resize(count);
    scratch.streamOfResidual.resize(count);
    ResidualStreams streams{scratch.residuals.data(), scratch.streamOfResidual.data(), {}, {}};
    const Painting painting = startPainting(root, header, scratch);
    if (root.tag == kPixelTag) {
        codeBlockOfAnyChannels<false>(painting, 0, 0, header, records, streams);
    } else {
        FrameEncoder encoder(header, records, scratch, painting, streams);
        encoder.walkChildren(root.side, 0, 0);
    }
    // Sorts the residuals into their streams, keeping their order within each.
    const std::size_t residualCount = static_cast<std::size_t>(streams.residuals - scratch.residuals.data());
    // A counting sort. Counts go one place up, so that their running sum gives each stream's
    // start: streams of 3, 0 and 2 residuals start at 0, 3 and 3 and end at 5. The arrays have
    // room for four channel groups.
    std::size_t starts[kContexts * 4 + 1] = {};
    for (std::size_t i = 0; i < residualCount; ++i) ++starts[scratch.streamOfResidual[i] + 1];
    for (std::size_t s = 0; s < streamCount; ++s) starts[s + 1] += starts[s];
    // A copy to advance while placing, because starts is needed again below to bound the sections.
    std::size_t next[kContexts * 4];
    std::copy(starts, starts + streamCount, next);
    scratch.sorted.resize(residualCount);
    // Taking the residuals in order keeps each stream in walk order, which is the order the
    // decoder reads it in.
    for (std::size_t i = 0; i < residualCount; ++i) scratch.sorted[next[scratch.streamOfResidual[i]]++] = scratch.residuals[i];

    const std::size_t headerAt = out.size();
    // Reserves the section table first; each appendSection fills in its entry once the compressed
    // length is known.
    out.resize(headerAt + kSectionHeaderBytes * std::size_t{sectionCount(channels)});
    appendSection(scratch.tags.data(), scratch.tags.size(), zstd, out, headerAt);
    appendSection(scratch.colours.data(), scratch.colours.size(), zstd, out, headerAt + kSectionHeaderBytes);
    for (std::size_t s = 0; s < streamCount; ++s)
        appendSection(scratch.sorted.data() + starts[s], starts[s + 1] - starts[s], zstd, out,
                      headerAt + kSectionHeaderBytes * (2 + s));
}

namespace {

// Rebuilds the records from several cursors at once: tagAt_ and colourAt_ in their sections,
// streams_.next in the residuals, and at_ in the output. Each is checked against its end, and
// finish requires that all of them reached it.
class FrameDecoder {
public:
    FrameDecoder(const BlockFileHeader& header, std::uint8_t* into, std::size_t plainLength, FrameScratch& scratch,
                 const Painting& painting, ResidualStreams& streams, const std::string& source, std::size_t index)
        : header_(header),
          into_(into),
          plainLength_(plainLength),
          scratch_(scratch),
          painting_(painting),
          streams_(streams),
          source_(source),
          index_(index) {}

    [[noreturn]] void fail(const std::string& fault) const {
        failBlockFile(source_, "frame " + std::to_string(index_) + " " + fault);
    }

    // Room for count more bytes of records, which the table's plain length must leave.
    std::uint8_t* take(std::uint64_t count) {
        // at_ never passes plainLength_, so the subtraction cannot wrap, whereas at_ + count
        // could. With 100 bytes in all and 90 used, a request for 11 is refused.
        if (count > plainLength_ - at_) fail("decompresses to more than the " + std::to_string(plainLength_) +
                                             " bytes that the table gives it");
        std::uint8_t* place = into_ + at_;
        at_ += static_cast<std::size_t>(count);
        return place;
    }

    // The mirror of FrameEncoder::walk. Each call uses up a tag, so the number of calls is bounded
    // by the tags in the frame.
    void walk(std::uint32_t side, std::size_t top, std::size_t left) {
        if (tagAt_ == scratch_.tags.size()) fail("has fewer tags than its records need");
        const std::uint8_t tag = scratch_.tags[tagAt_++];
        const unsigned channels = header_.channels;
        *take(1) = tag;
        switch (tag) {
            case kInternalTag:
                // The test for fewer than 2 comes first, so the remainder is never taken by zero,
                // and each level down at least halves a nonzero side.
                if (header_.blocksPerBlock < 2 || side % header_.blocksPerBlock != 0)
                    fail("has an internal block that does not fit its square");
                walkChildren(side, top, left);
                break;
            case kPixelTag:
                // A pixel block has one fixed size; on a smaller side it would reach past its
                // place in the square.
                if (side != header_.pixelsPerBlock) fail("has a pixel block that does not fit its square");
                decodeBlock(top, left, take(header_.pixelBlockBytes));
                break;
            case kConstantTag: {
                if (channels > scratch_.colours.size() - colourAt_) fail("has fewer colours than its records need");
                std::uint8_t* colour = take(channels);
                // Without channels there is nothing to copy, and the colours may have no memory to
                // point at.
                if (channels != 0) std::memcpy(colour, scratch_.colours.data() + colourAt_, channels);
                colourAt_ += channels;
                // Undoes the encoder's steps in reverse: first the colour transform, then the
                // prediction, added modulo 256.
                inverseColour(colour, channels);
                const std::uint8_t* predicted = colourPrediction(painting_, top, left, channels);
                for (unsigned k = 0; k < channels; ++k)
                    colour[k] = static_cast<std::uint8_t>(colour[k] + (predicted ? predicted[k] : 0));
                paintColour(painting_, top, left, side, colour, channels);
                break;
            }
            case kEmptyTag: paintColour(painting_, top, left, side, nullptr, channels); break;
            // The encoder treats any other tag as empty, but here the tags come from the file and
            // must be known ones.
            default: fail("has an unknown tag");
        }
    }

    // Must visit the children in the encoder's order, as neither tags nor residuals carry a
    // position.
    void walkChildren(std::uint32_t side, std::size_t top, std::size_t left) {
        const std::uint32_t perSide = header_.blocksPerBlock;
        const std::uint32_t child = side / perSide;
        for (std::uint32_t row = 0; row < perSide; ++row)
            for (std::uint32_t column = 0; column < perSide; ++column)
                walk(child, top + std::size_t{row} * child, left + std::size_t{column} * child);
    }

    void decodeBlock(std::size_t top, std::size_t left, std::uint8_t* record) {
        if (!codeBlockOfAnyChannels<true>(painting_, top, left, header_, record, streams_))
            fail("has fewer pixel residuals than its records need");
    }

    // Too few bytes are caught during the walk; this catches the opposite, an output not filled or
    // a section not used up.
    void finish(std::size_t streamCount) const {
        if (at_ != plainLength_)
            fail("decompresses to " + std::to_string(at_) + " bytes where the table says " +
                 std::to_string(plainLength_));
        bool allUsed = tagAt_ == scratch_.tags.size() && colourAt_ == scratch_.colours.size();
        for (std::size_t s = 0; s < streamCount; ++s) allUsed = allUsed && streams_.next[s] == streams_.end[s];
        if (!allUsed) fail("holds more bytes than its records use");
    }

private:
    const BlockFileHeader& header_;
    std::uint8_t* into_;
    std::size_t plainLength_;
    FrameScratch& scratch_;
    const Painting& painting_;
    ResidualStreams& streams_;
    const std::string& source_;
    std::size_t index_;
    std::size_t at_ = 0;
    std::size_t tagAt_ = 0;
    std::size_t colourAt_ = 0;
};

}  // namespace

// into must have room for plainLength bytes. Nothing is written there until every section has been
// decompressed and its length checked.
void decodeFrame(const FrameRoot& root, const std::uint8_t* compressed, std::size_t compressedCount,
                 std::uint8_t* into, std::size_t plainLength, const BlockFileHeader& header, ZstdDecompressor& zstd,
                 FrameScratch& scratch, const std::string& source, std::size_t index) {
    const unsigned channels = header.channels;
    const std::size_t sections = sectionCount(channels);
    const std::size_t streamCount = sections - 2;
    auto fail = [&](const std::string& fault) {
        failBlockFile(source, "frame " + std::to_string(index) + " " + fault);
    };
    // The whole section table must be present before its entries are read.
    if (compressedCount < kSectionHeaderBytes * sections) fail("is too short for its sections");
    // Every section gives back at most the frame's bytes, so no buffer grows past them whatever
    // a section claims.
    std::uint64_t plainTotal = 0;
    std::size_t at = kSectionHeaderBytes * sections;
    scratch.tags.clear();
    scratch.colours.clear();
    scratch.sorted.clear();
    std::size_t starts[kContexts * 4 + 1] = {};
    for (std::size_t s = 0; s < sections; ++s) {
        const std::uint8_t* entry = compressed + kSectionHeaderBytes * s;
        const std::uint64_t plain = loadUint64(entry);
        const std::uint64_t packed = loadUint64(entry + 8);
        // Tags, colours and residuals together never exceed the records they came from. The
        // subtraction cannot wrap, as plainTotal stays within plainLength: with 60 of 100 bytes
        // used, a section of 41 is refused.
        if (plain > plainLength - plainTotal) fail("has sections longer than the table's plain length");
        if (packed > compressedCount - at) fail("has a section that runs past its end");
        // A section is empty in both forms or in neither. A plain length beyond what zstd could
        // expand the packed bytes to is refused before memory is set aside for it.
        if ((plain == 0) != (packed == 0) || plain / kMaxZstdExpansion > packed)
            fail("has a section whose lengths do not match");
        plainTotal += plain;
        // The residual streams go end to end into one buffer, as the encoder sorted them.
        std::vector<std::uint8_t>& target = s == 0 ? scratch.tags : s == 1 ? scratch.colours : scratch.sorted;
        const std::size_t first = target.size();
        // An offset, as the buffer may move while later sections are added. The pointers in
        // streams are made only after the last resize.
        if (s >= 2) starts[s - 2] = first;
        target.resize(first + static_cast<std::size_t>(plain));
        if (plain != 0 && !zstd.decompressExactly(compressed + at, static_cast<std::size_t>(packed),
                                                  target.data() + first, static_cast<std::size_t>(plain)))
            fail("section " + std::to_string(s) + " does not decompress to its length");
        at += static_cast<std::size_t>(packed);
    }
    // Closes the last stream, whose end is read from starts[s + 1] like the others.
    starts[streamCount] = scratch.sorted.size();
    if (at != compressedCount) fail("has bytes after its sections");
    ResidualStreams streams{nullptr, nullptr, {}, {}};
    for (std::size_t s = 0; s < streamCount; ++s) {
        streams.next[s] = scratch.sorted.data() + starts[s];
        streams.end[s] = scratch.sorted.data() + starts[s + 1];
    }
    const Painting painting = startPainting(root, header, scratch);
    FrameDecoder decoder(header, into, plainLength, scratch, painting, streams, source, index);
    if (root.tag == kPixelTag) {
        // A pixel root has no tag in the frame, so its pixels start at the first byte of into.
        decoder.decodeBlock(0, 0, decoder.take(header.pixelBlockBytes));
    } else {
        decoder.walkChildren(root.side, 0, 0);
    }
    decoder.finish(streamCount);
}

}  // namespace tavok
