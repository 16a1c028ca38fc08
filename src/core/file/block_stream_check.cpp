/*
 * Checks a block file while it arrives in chunks cut at any place, keeping no record bytes, only
 * where in the format the next byte falls. The bytes pass through header, then tags and payloads,
 * then an optional trailer; a compressed file leaves this path right after the header and is only
 * measured against a size limit. A stack of open internal blocks gives the side the next block
 * must have and tells when the last record has ended. The caller feeds chunks in file order and
 * calls finish once at the end, since only then can missing bytes be noticed.
 */
#include "file/block_stream_check.hpp"

#include <algorithm>
#include <cstdio>

#include "file/block_format.hpp"
#include "file/file_kind.hpp"
#include "platform/errors.hpp"
#include "tree/tree_shape.hpp"

namespace tavok {

void BlockStreamCheck::consume(const std::uint8_t* bytes, std::size_t count) {
    const std::uint8_t* const end = bytes + count;
    while (bytes != end) {
        if (compressed_) {
            takeCompressed(bytes, static_cast<std::size_t>(end - bytes));
            return;
        }
        // Payload bytes may hold any value, so they are skipped by count, across as many chunks as
        // they take. The minimum is taken in 64 bits, before the narrowing to size_t.
        if (payloadLeft_ != 0) {
            const auto taken = static_cast<std::size_t>(
                std::min<std::uint64_t>(payloadLeft_, static_cast<std::uint64_t>(end - bytes)));
            bytes += taken;
            offset_ += taken;
            payloadLeft_ -= taken;
            if (payloadLeft_ == 0) recordDone();
            continue;
        }
        if (done_) {
            // Tested before the store, so the index stays inside trailer_.
            if (trailing_ == kImageTrailerBytes) failTrailingBytes();
            trailer_[trailing_++] = *bytes;
            ++bytes;
            ++offset_;
            continue;
        }
        if (offset_ < kHeaderBytes) {
            readHeaderByte(*bytes);
        } else if (offset_ == kHeaderBytes && beginsCompressed(*bytes)) {
            // Byte 16 is not consumed here: takeCompressed gets it again and counts it in offset_.
            compressed_ = true;
            takeCompressed(bytes, static_cast<std::size_t>(end - bytes));
            return;
        } else {
            readTag(*bytes);
        }
        // Moved on only after the byte is read, so that offset_ still names that byte in
        // readHeaderByte and in the messages of readTag.
        ++bytes;
        ++offset_;
    }
}

bool BlockStreamCheck::beginsCompressed(std::uint8_t byte16) const noexcept {
    std::array<std::uint8_t, kHeaderBytes + 1> start{};
    std::copy(header_, header_ + kHeaderBytes, start.begin());
    start[kHeaderBytes] = byte16;
    return isCompressedBlockFile(start.data(), start.size());
}

// A compressed file holds at most twice the bytes of the fullest plain file of its canvas
// (every leaf a pixel block, a tag per node, a trailer) and a MiB of frame tables: more is
// refused as it comes.
void BlockStreamCheck::takeCompressed(const std::uint8_t* bytes, std::size_t count) {
    // The plain header is the last 16 bytes of the compressed one.
    constexpr std::uint64_t kPlainHeaderAt = kCompressedHeaderBytes - kHeaderBytes;
    for (; offset_ < kCompressedHeaderBytes && count != 0; ++offset_, ++bytes, --count)
        if (offset_ >= kPlainHeaderAt) plainHeader_[offset_ - kPlainHeaderAt] = *bytes;
    // Zero means not yet computed; a computed limit is at least 1 MiB, so this runs once.
    if (offset_ == kCompressedHeaderBytes && compressedLimit_ == 0) {
        const BlockFileHeader header = parseHeader(plainHeader_);
        const std::uint64_t area = std::uint64_t{header.resolution} * header.resolution;
        const std::uint64_t perPixel = 2 * (std::uint64_t{header.channels} + 2);
        const std::uint64_t most = std::uint64_t{1} << 20;
        // Side 1024 with 3 channels gives 1048576 * 10 + 1048576 = 11534336 bytes. A product past
        // 64 bits becomes the largest value instead of wrapping to a small limit.
        compressedLimit_ =
            area != 0 && perPixel > (~std::uint64_t{0} - most) / area ? ~std::uint64_t{0} : area * perPixel + most;
    }
    offset_ += count;
    if (compressedLimit_ != 0 && offset_ > compressedLimit_)
        fail("a compressed file of side " + std::to_string(parseHeader(plainHeader_).resolution) + " holds at most " +
             std::to_string(compressedLimit_) + " bytes, the input has more");
}

void BlockStreamCheck::finish() const {
    if (compressed_) {
        if (offset_ < kCompressedHeaderBytes)
            fail("the header of a compressed file needs " + std::to_string(kCompressedHeaderBytes) +
                 " bytes, the file has " + std::to_string(offset_));
        return;
    }
    if (offset_ < kHeaderBytes) fail("the header needs 16 bytes, the file has " + std::to_string(offset_));
    // Comes before the test of done_, which is also false inside a payload, so that the message
    // can say how many bytes came.
    if (payloadLeft_ != 0)
        fail(std::string(payloadName_) + " needs " + std::to_string(payloadLength_) + " bytes but only " +
             std::to_string(payloadLength_ - payloadLeft_) + " follow at offset " + std::to_string(payloadTagOffset_));
    if (!done_) fail("a record is missing at the end of the file");
    if (trailing_ == 0) return;
    if (trailing_ != kImageTrailerBytes || !carriesTrailerMark(trailer_.data())) failTrailingBytes();
    readImageTrailer(trailer_.data(), parseHeader(header_), source_);
}

void BlockStreamCheck::failTrailingBytes() const {
    // Both counters grow together past the last record, so the difference is the offset of the
    // first byte after it.
    fail("a byte follows the last record at offset " + std::to_string(offset_ - trailing_));
}

void BlockStreamCheck::readHeaderByte(std::uint8_t byte) {
    header_[offset_] = byte;
    if (offset_ + 1 < kHeaderBytes) return;
    const BlockFileHeader header = parseHeader(header_);
    topSide_ = header.resolution;
    channels_ = header.channels;
    pixelsPerBlock_ = header.pixelsPerBlock;
    blocksPerBlock_ = header.blocksPerBlock;
}

void BlockStreamCheck::readTag(std::uint8_t tag) {
    const std::uint32_t side = open_.empty() ? topSide_ : open_.back().childSide;
    const std::string at = " at offset " + std::to_string(offset_);
    switch (tag) {
        case 'I': {
            // With at least 2 per side every level shrinks the side, which bounds the depth of
            // open_.
            if (blocksPerBlock_ < 2)
                fail("internal block under blocks per block " + std::to_string(blocksPerBlock_) + at);
            // Side 12 split by 2 gives 6, then 3, which is refused. Zero needs its own test
            // because its remainder is 0.
            if (side == 0 || side % blocksPerBlock_ != 0)
                fail("internal block of side " + std::to_string(side) + " does not split into " +
                     std::to_string(blocksPerBlock_) + " x " + std::to_string(blocksPerBlock_) + " children" + at);
            // Side 64 with 4 blocks per block opens 16 children of side 16. Nothing is done yet:
            // the parent counts this block once its last child ends.
            open_.push_back({std::uint64_t{blocksPerBlock_} * blocksPerBlock_, side / blocksPerBlock_});
            return;
        }
        case 'B':
            if (pixelsPerBlock_ == 0) fail("pixel block under pixels per block 0" + at);
            if (side != pixelsPerBlock_)
                fail("pixel block of side " + std::to_string(pixelsPerBlock_) + " in a region of side " +
                     std::to_string(side) + at);
            // Must precede the product below, which this keeps from overflowing.
            if (!pixelBlockFits(channels_, pixelsPerBlock_)) fail("pixel block of 2^32 bytes or more" + at);
            payloadName_ = "pixel block";
            payloadLength_ = std::uint64_t{channels_} * pixelsPerBlock_ * pixelsPerBlock_;
            break;
        case 'C':
            if (open_.empty() && pixelsPerBlock_ != 0)
                fail("constant top block under pixels per block " + std::to_string(pixelsPerBlock_) + at);
            payloadName_ = "constant block";
            payloadLength_ = channels_;
            break;
        case 'E':
            if (pixelsPerBlock_ == 0) fail("empty block under pixels per block 0" + at);
            payloadLength_ = 0;
            break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(tag));
            fail(std::string("unknown block tag ") + hex + at);
        }
    }
    payloadTagOffset_ = offset_;
    payloadLeft_ = payloadLength_;
    // Without payload bytes consume would never close the record, so an empty block is closed
    // here.
    if (payloadLeft_ == 0) recordDone();
}

// A leaf or a whole internal block has been read: it counts as one child of its parent.
void BlockStreamCheck::recordDone() {
    // One leaf can end several levels: the last leaf of a last child closes both blocks. Once the
    // stack is empty, or was from the start with a lone top leaf, the records are complete.
    while (!open_.empty()) {
        if (--open_.back().childrenLeft != 0) return;
        open_.pop_back();
    }
    done_ = true;
}

void BlockStreamCheck::fail(const std::string& fault) const {
    throw BlockFileError("Invalid block file " + source_ + ": " + fault);
}

}  // namespace tavok
