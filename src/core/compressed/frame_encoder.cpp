// Encodes a frame (compressed_format.hpp): walks its records in pre-order, painting its square,
// then codes the pixel blocks' pixels in raster order, their residuals straight into streams.
#include <algorithm>
#include <cstring>

#include "compressed/compressed_format.hpp"
#include "compressed/frame_codec.hpp"
#include "compressed/frame_painting.hpp"
#include "platform/small_copy.hpp"

namespace tavok {

namespace {

class FrameEncoder {
public:
    FrameEncoder(const BlockFileHeader& header, const std::uint8_t* records, FrameScratch& scratch,
                 const Painting& painting, ResidualOutput& out)
        : header_(header), records_(records), scratch_(scratch), painting_(painting), out_(out) {}

    void walk(std::uint32_t side, std::size_t top, std::size_t left) {
        const std::uint8_t tag = records_[at_++];
        scratch_.tags.push_back(tag);
        const unsigned channels = header_.channels;
        switch (tag) {
            case kInternalTag: walkChildren(side, top, left); break;
            case kPixelTag: takePixelBlock(records_ + at_, top, left); break;
            case kConstantTag: {
                const std::uint8_t* colour = records_ + at_;
                std::uint8_t* previous = scratch_.previousColour.data();
                const std::size_t first = scratch_.colours.size();
                for (unsigned k = 0; k < channels; ++k)
                    scratch_.colours.push_back(static_cast<std::uint8_t>(colour[k] - previous[k]));
                forwardColour(scratch_.colours.data() + first, channels);
                if (channels != 0) std::memcpy(previous, colour, channels);
                paintColour(painting_, top, left, side, colour, channels);
                at_ += channels;
                break;
            }
            default: paintColour(painting_, top, left, side, nullptr, channels); break;
        }
    }

    void walkChildren(std::uint32_t side, std::size_t top, std::size_t left) {
        const std::uint32_t perSide = header_.blocksPerBlock;
        const std::uint32_t child = side / perSide;
        for (std::uint32_t row = 0; row < perSide; ++row)
            for (std::uint32_t column = 0; column < perSide; ++column)
                walk(child, top + std::size_t{row} * child, left + std::size_t{column} * child);
    }

    // Paints a pixel block into the square, or codes it now as its own square.
    void takePixelBlock(const std::uint8_t* record, std::size_t top, std::size_t left) {
        const std::uint32_t ppb = header_.pixelsPerBlock;
        const std::size_t rowBytes = std::size_t{ppb} * header_.channels;
        at_ += header_.pixelBlockBytes;
        if (!painting_.painted) {
            codeOwnSquare(scratch_, header_, record, out_);
            return;
        }
        std::uint8_t* corner = painting_.square.bytes + top * painting_.square.rowBytes + left * header_.channels;
        for (std::size_t y = 0; y < ppb; ++y)
            copyBytes(corner + y * painting_.square.rowBytes, record + y * rowBytes, rowBytes);
        painting_.cells[(top / ppb) * painting_.cellsPerSide + left / ppb] = 1;
    }

    static void codeOwnSquare(FrameScratch& scratch, const BlockFileHeader& header, const std::uint8_t* record,
                              ResidualOutput& out) {
        const std::uint32_t ppb = header.pixelsPerBlock;
        // The encoder only reads the square.
        const PaintedSquare own{const_cast<std::uint8_t*>(record), std::size_t{ppb} * header.channels};
        ResidualInput unused{};
        codeSquareOfAnyChannels<false, false>(own, SquareCells{nullptr, 0, ppb}, header.channels, scratch.zeros.data(),
                                              out, unused);
    }

private:
    const BlockFileHeader& header_;
    const std::uint8_t* records_;
    FrameScratch& scratch_;
    const Painting& painting_;
    ResidualOutput& out_;
    std::size_t at_ = 0;
};

// Sections this short cost little to code twice.
constexpr std::size_t kAlwaysRetried = 16384;
// The fewest residual bytes in pixel order whose shallow compression decides on a deep one.
constexpr std::size_t kLeastSample = 16384;

// Residuals are coded without matches first; when that shrinks them well they are regular
// enough for matches to pay too (flat art, text), and the smaller of the two is kept.
std::size_t compressResiduals(const std::uint8_t* plain, std::size_t plainCount, ZstdCompressor& zstd,
                              std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    const std::size_t literal = zstd.compressResiduals(plain, plainCount, out);
    if (literal * 3 > plainCount && plainCount > kAlwaysRetried) return literal;
    std::vector<std::uint8_t>& matched = zstd.spare();
    matched.clear();
    const std::size_t withMatches = zstd.compress(plain, plainCount, matched);
    if (withMatches >= literal) return literal;
    out.resize(start);
    out.insert(out.end(), matched.begin(), matched.end());
    return withMatches;
}

// What a section holds, for the zstd settings that suit it.
enum class ResidualCoding { none, byContext, searched };

void appendSection(const std::uint8_t* plain, std::size_t plainCount, ZstdCompressor& zstd,
                   std::vector<std::uint8_t>& out, std::size_t headerAt,
                   ResidualCoding residuals = ResidualCoding::none) {
    storeUint64(out.data() + headerAt, plainCount);
    std::size_t written = 0;
    if (plainCount != 0) {
        switch (residuals) {
            case ResidualCoding::none: written = zstd.compress(plain, plainCount, out); break;
            case ResidualCoding::byContext: written = compressResiduals(plain, plainCount, zstd, out); break;
            case ResidualCoding::searched: written = zstd.compressWithSearch(plain, plainCount, out); break;
        }
    }
    storeUint64(out.data() + headerAt + 8, written);
}

// Appends the frame's coding byte and sections, from the tags, colours and runs of scratch and
// the residual streams of residuals; returns the compressed bytes of its residual sections.
// In pixel order, the one residual section is the inOrderBytes at scratch.inPixelOrder,
// compressed with a deep search for matches.
std::size_t appendFrame(FrameCoding coding, FrameScratch& scratch, const ResidualOutput& residuals, unsigned channels,
                        ZstdCompressor& zstd, std::vector<std::uint8_t>& out, std::size_t inOrderBytes = 0) {
    out.push_back(static_cast<std::uint8_t>(coding));
    const std::size_t headerAt = out.size();
    out.resize(headerAt + kSectionHeaderBytes * sectionCount(channels, coding));
    const std::size_t runBytes = static_cast<std::size_t>(residuals.runs - scratch.runs.data());
    appendSection(scratch.tags.data(), scratch.tags.size(), zstd, out, headerAt);
    appendSection(scratch.colours.data(), scratch.colours.size(), zstd, out, headerAt + kSectionHeaderBytes);
    appendSection(scratch.runs.data(), runBytes, zstd, out, headerAt + 2 * kSectionHeaderBytes);
    const std::size_t residualsAt = out.size();
    if (coding == FrameCoding::inPixelOrder) {
        appendSection(scratch.inPixelOrder.data(), inOrderBytes, zstd, out,
                      headerAt + kSectionHeaderBytes * kFixedSections, ResidualCoding::searched);
    } else {
        for (std::size_t s = 0; s < residualStreams(channels); ++s)
            appendSection(scratch.streams[s].data(), residuals.used[s], zstd, out,
                          headerAt + kSectionHeaderBytes * (kFixedSections + s), ResidualCoding::byContext);
    }
    return out.size() - residualsAt;
}

}  // namespace

void encodeFrame(const FrameRoot& root, std::uint8_t* records, std::size_t count, const BlockFileHeader& header,
                 ZstdCompressor& zstd, FrameScratch& scratch, std::vector<std::uint8_t>& out) {
    const unsigned channels = header.channels;
    scratch.tags.clear();
    scratch.colours.clear();
    // A colour or a pixel takes channels bytes of the frame's records: with none there, neither
    // buffer is used, whatever channels the header claims.
    const std::size_t pixelBytes = std::min<std::size_t>(channels, count);
    scratch.previousColour.assign(pixelBytes, 0);
    scratch.zeros.assign(pixelBytes, 0);
    // The frame's records hold at least as many bytes as its pixels; each run takes at most one
    // byte per 255 pixels beyond the one that a regular pixel or a stretch allows it.
    const std::size_t pixels = channels == 0 ? 0 : count / channels;
    scratch.runs.resize(2 * pixels + pixels / 255 + 1);
    const Painting painting = startPainting(root, header, scratch);
    const std::size_t width = widestStretch(painting, root, header, count);
    scratch.rowKinds.resize(width);
    scratch.rowResiduals.resize(width * channels);
    ResidualOutput residuals{
        scratch.streams, {}, scratch.runs.data(), scratch.rowKinds.data(), scratch.rowResiduals.data(), nullptr};
    if (root.tag == kPixelTag) {
        FrameEncoder::codeOwnSquare(scratch, header, records, residuals);
    } else {
        FrameEncoder encoder(header, records, scratch, painting, residuals);
        encoder.walkChildren(root.side, 0, 0);
        ResidualInput unused{};
        // A square smaller than a pixel block holds none: cells of none a side would read as
        // the square of one pixel block.
        if (painting.painted && painting.cellsPerSide != 0) {
            // Regular pixels lie in pixel blocks, whose bytes the frame's records hold.
            scratch.inPixelOrder.resize(std::min(scratch.square.size(), count));
            residuals.inOrder = scratch.inPixelOrder.data();
            codeSquareOfAnyChannels<false, false>(
                painting.square, SquareCells{painting.cells, painting.cellsPerSide, header.pixelsPerBlock}, channels,
                scratch.zeros.data(), residuals, unused);
        }
    }
    const std::size_t frameStart = out.size();
    const std::size_t shrunk = appendFrame(FrameCoding::byContext, scratch, residuals, channels, zstd, out);
    if (residuals.inOrder == nullptr) return;
    // Residuals that shrink well may repeat: in pixel order, where runs of them stay together,
    // a deep search for matches finds more of them in smooth gradients and drawn art. A sample
    // compressed with shallow matches, when it shrinks a tenth more than the frame by context
    // did, tells that the search is worth its time.
    const std::size_t inOrderBytes = static_cast<std::size_t>(residuals.inOrder - scratch.inPixelOrder.data());
    if (shrunk * 3 > inOrderBytes) return;
    const std::size_t sample = std::min(inOrderBytes, std::max(inOrderBytes / 8, kLeastSample));
    std::vector<std::uint8_t>& other = scratch.otherCoding;
    other.clear();
    const std::size_t sampled = zstd.compress(scratch.inPixelOrder.data(), sample, other);
    // Sizes are within the painted square's 64 MiB, so the products fit.
    if (std::uint64_t{sampled} * inOrderBytes * 10 > std::uint64_t{shrunk} * sample * 9) return;
    other.clear();
    appendFrame(FrameCoding::inPixelOrder, scratch, residuals, channels, zstd, other, inOrderBytes);
    if (other.size() >= out.size() - frameStart) return;
    out.resize(frameStart);
    out.insert(out.end(), other.begin(), other.end());
}

}  // namespace tavok
