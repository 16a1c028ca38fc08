/*
 * Packs a SourceImage into the 25 bytes that close a block file and unpacks it again. Encoding
 * stores the fields first, then the checksum over them, then the mark. Reading is in two stages:
 * the mark functions only tell whether a trailer seems to be there, and readImageTrailer, which
 * does not look at the mark, tests the checksum before it decodes a field.
 */
#include "file/image_trailer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/errors.hpp"
#include "tree/tree_shape.hpp"

namespace tavok {

namespace {

constexpr char kMark[] = "TAVOKIMG";
// sizeof counts the terminating null, which is not stored: 9 - 1 = 8, and 13 + 4 + 8 = 25.
constexpr std::size_t kMarkBytes = sizeof kMark - 1;
constexpr std::size_t kFieldBytes = 13;
constexpr std::size_t kChecksumOffset = kFieldBytes;
constexpr std::size_t kMarkOffset = kChecksumOffset + 4;
static_assert(kMarkOffset + kMarkBytes == kImageTrailerBytes);

std::uint32_t crc32(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

std::array<std::uint8_t, kImageTrailerBytes> encodeImageTrailer(const SourceImage& image) {
    std::array<std::uint8_t, kImageTrailerBytes> trailer{};
    storeUint32(trailer.data(), image.rows);
    storeUint32(trailer.data() + 4, image.columns);
    std::uint32_t thresholdBits = 0;
    std::memcpy(&thresholdBits, &image.colorThreshold, sizeof thresholdBits);
    storeUint32(trailer.data() + 8, thresholdBits);
    trailer[12] = static_cast<std::uint8_t>(image.mode);
    // Must follow the four fields, since it covers bytes 0 to 12; the mark stays outside it.
    storeUint32(trailer.data() + kChecksumOffset, crc32(trailer.data(), kFieldBytes));
    std::memcpy(trailer.data() + kMarkOffset, kMark, kMarkBytes);
    return trailer;
}

bool carriesTrailerMark(const std::uint8_t* trailer) {
    return std::memcmp(trailer + kMarkOffset, kMark, kMarkBytes) == 0;
}

bool endsWithTrailerMark(const std::uint8_t* bytes, std::size_t size) {
    // The size test comes first: for a shorter file the subtraction would point before its start.
    return size >= kHeaderBytes + kImageTrailerBytes && carriesTrailerMark(bytes + size - kImageTrailerBytes);
}

// The canvas is square, so only the longer side counts: 600 x 400 is judged as 600. With pixels
// per block the side must match exactly, so an image that would get a smaller canvas is refused
// too.
bool imageFitsCanvas(std::uint32_t rows, std::uint32_t columns, const BlockFileHeader& header) {
    const std::uint32_t largest = std::max(rows, columns);
    if (rows == 0 || columns == 0) return false;
    if (header.pixelsPerBlock == 0) return largest <= header.resolution;
    try {
        return canvasSide(largest, header.channels, header.pixelsPerBlock, header.blocksPerBlock) == header.resolution;
    } catch (const InvalidParameters&) {
        return false;
    }
}

SourceImage readImageTrailer(const std::uint8_t* trailer, const BlockFileHeader& header, const std::string& source) {
    const auto fail = [&source](const std::string& fault) {
        throw BlockFileError("Invalid block file " + source + ": image trailer " + fault);
    };
    if (loadUint32(trailer + kChecksumOffset) != crc32(trailer, kFieldBytes)) fail("checksum does not match");
    SourceImage image;
    image.rows = loadUint32(trailer);
    image.columns = loadUint32(trailer + 4);
    const std::uint32_t thresholdBits = loadUint32(trailer + 8);
    std::memcpy(&image.colorThreshold, &thresholdBits, sizeof thresholdBits);
    // Tested as a raw byte, before the cast, so that mode never holds a value beyond Exact.
    if (trailer[12] > static_cast<std::uint8_t>(SplitMode::Exact))
        fail("names an unknown split mode " + std::to_string(trailer[12]));
    image.mode = static_cast<SplitMode>(trailer[12]);
    // NaN compares false with everything, so the second test alone would let it through; infinity
    // passes both.
    if (std::isnan(image.colorThreshold) || image.colorThreshold < 0.0f)
        fail("holds a colour threshold that is not 0 or more");
    if (!imageFitsCanvas(image.rows, image.columns, header))
        fail("image of " + std::to_string(image.rows) + " x " + std::to_string(image.columns) +
             " pixels does not fit the canvas of side " + std::to_string(header.resolution));
    return image;
}

}  // namespace tavok
