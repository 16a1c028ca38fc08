// The compressed block file: a lossless transform of the bytes of a plain block file
// (file/block_format.hpp), trailer included, that a reader turns back into them byte for byte,
// or serves at any offset while decompressing only the frames that the bytes lie in.
//
// Little-endian throughout. In file order:
//
//   0   16 bytes  magic "\x89TAVOK-BIMZ\r\n\x1a\n\0\0"
//   16  1 byte    version, 2. A plain file's byte 16 is always a tag letter (B C E I), never 2.
//   17  16 bytes  the plain header: resolution, channels, pixels per block, blocks per block
//   33  frames, one after the other, in the pre-order of their roots
//       the upper stream: one zstd frame
//       the frame summaries (frame_summary.hpp), as they are
//       the table
//       the footer, 44 bytes
//       the plain file's 25-byte image trailer, verbatim, when the plain file ends with one
//
// Frames. The frame depth is the deepest depth whose side is at least kFrameSide (512) pixels
// and that an internal block can reach (each side above it a multiple of blocks per block);
// depth 0, the top block, when the canvas is smaller. Every 'I' node at the frame depth, and
// every 'B' at or above it (above it only when pixels per block exceeds the frame's side) that
// holds bytes (the file has channels), is the root of a frame: the frame holds the records that
// follow its root's tag up to the end of its subtree (a 'B' root's payload); the root's tag
// itself stays in the upper stream. So every frame gives back bytes, and a read of the plain
// file's bytes reaches it.
//
// The upper stream holds every other record byte in file order: the tags of the nodes above
// the frame depth, the tags of the frames' roots, and the tags and colours of 'C' and 'E' nodes
// at or above the frame depth. The plain file is the header, then the upper stream with each
// frame's records put back after its root's tag, then the trailer.
//
// Frame summaries: for each frame in order, four uint64 counts of the internal, pixel, constant
// and empty blocks among its records (its root not counted), one byte of the levels below its
// root of its deepest record, then, when some record of its square holds a colour (its root
// included), one uint64 per channel, the sum of the square's pixels in that channel. A lazy
// file's index is made of them and the upper stream when it stops at or above the frame depth.
//
// Table: the upper stream's entry, the frame summaries' entry (whose plain length is its
// compressed length), then one entry per frame, in order. Each entry is four uint64: offset in
// the file, compressed length, plain length (the bytes it gives back), and the checksum64
// (file/checksum.hpp) of its compressed bytes, checked before they are decompressed.
//
// Footer: uint64 offset of the table, uint64 frame count, uint64 size of the whole plain file,
// uint64 checksum64 of the table, uint32 bytes of image trailer after the footer (0 or 25),
// and the mark "TAVOKBZ1". A file ending with the trailer's mark "TAVOKIMG" has its footer
// just before the trailer's 25 bytes.
//
// A frame's bytes. A frame is coded against the square that its root covers, painted as its
// records are walked in pre-order: pixel blocks with their pixels, constant blocks with their
// colour, empty blocks with zeros. Once the walk is done, the pixels of its pixel blocks are
// coded in raster order: row after row of the square, and in each row its stretches (the pixels
// of pixel blocks that lie side by side) from left to right. Squares over kMaxPaintedBytes, and
// a 'B' root, are not painted: each pixel block is then its own square, coded in raster order
// when the walk reaches it. Both sides predict every byte from bytes already known:
//   - a constant block's colour from the colour of the frame's 'C' record before it (zeros for
//     the first), its residuals (colour minus prediction, mod 256) then transformed as below;
//   - a pixel's byte from the median edge detector (JPEG-LS) of the same channel of the west,
//     north and north-west pixels of the square (west alone on the top row, north alone in the
//     left column, 0 for the square's first pixel);
//   - the residuals (byte minus prediction, mod 256) of a pixel with 3 or 4 channels become
//     G, R-G, B-G (mod 256), alpha as it is;
//   - a pixel's activity is the sum over its first m = min(channels, 3) channels of |N-NW| +
//     |NE-N| in the row above (NE is N in the square's last column; activity 0 on the top
//     row); its context, one of kContexts, counts how many of 2m, 8m and 24m the activity
//     exceeds;
//   - a pixel of activity 0 whose west pixel equals its north pixel in every channel starts a
//     run, unless a run ends just before it: the run's length L is the count of pixels from it
//     to the end of its stretch that equal the west pixel in every channel, and those L pixels
//     are that pixel. L is written as bytes of 255 and then one byte of the rest (below 255).
//     The pixel after a run within its stretch (the run's first pixel when L is 0) is regular;
//   - every other pixel is regular: its residuals go to the streams of its context, or, in a
//     frame coded in pixel order, all of them to one stream, pixel after pixel.
// Pixels without channels hold no bytes. The frame's first byte is its coding: 0 by context,
// 1 in pixel order. Sections follow, each a uint64 plain length and a uint64 compressed length,
// then their compressed bytes (a zstd frame, none when the plain length is 0: level 1 with
// matches of 7 bytes or more; for the residual sections by context level -1000 with
// Huffman-coded literals, or level 1 instead where that is smaller and the section's plain
// length is 16384 or less or the level -1000 frame under a third of it). The writer codes a
// painted frame in pixel order too, its section at level 9, when its residual sections by
// context come under a third of their plain bytes and the first eighth of its residuals in
// pixel order (16384 bytes at least) shrinks at level 1 to at most nine tenths of their share;
// it keeps the smaller frame:
//   section 0        the tags of the frame's records, in pre-order (none for a 'B' root)
//   section 1        the colour residuals of its 'C' records, in pre-order
//   section 2        the run lengths, in the order the runs are coded
//   section 3 + c*G + g   by context: the residuals of the regular pixels of context c and
//                    channel group g, in the order the pixels are coded
//   section 3        in pixel order (none without channels): every regular pixel's residuals,
//                    channel after channel, in the order the pixels are coded
// where G = min(channels, 4) groups: channels 0, 1, 2 and all the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/block_format.hpp"
#include "file/file_kind.hpp"

namespace tavok {

constexpr std::size_t kTableEntryBytes = 32;
constexpr std::size_t kFooterBytes = 44;
constexpr std::array<std::uint8_t, 8> kFooterMark = {'T', 'A', 'V', 'O', 'K', 'B', 'Z', '1'};
constexpr std::uint32_t kFrameSide = 512;
constexpr std::uint64_t kMaxPaintedBytes = std::uint64_t{64} << 20;
constexpr unsigned kContexts = 4;
// zstd gives back at most 32768 times its compressed bytes (an RLE block: 4 bytes for 128 KiB);
// no claim of more is believed.
constexpr std::uint64_t kMaxZstdExpansion = 32768;

// Sums and products of counts that stop at 2^64 - 1 rather than wrap.
constexpr std::uint64_t kSaturated = ~std::uint64_t{0};
inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
    return a > kSaturated - b ? kSaturated : a + b;
}
inline std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) noexcept {
    return b != 0 && a > kSaturated / b ? kSaturated : a * b;
}

// The frame depth of a tree with this header, and the side of its nodes there.
struct FrameDepth {
    std::size_t depth;
    std::uint32_t side;
};
FrameDepth frameDepthOf(const BlockFileHeader& header) noexcept;

// Whether a node of this tag at this depth is the root of a frame.
inline bool isFrameRoot(std::uint8_t tag, std::size_t depth, const FrameDepth& frame,
                        const BlockFileHeader& header) noexcept {
    return (tag == kPixelTag && header.pixelBlockBytes != 0) || (tag == kInternalTag && depth == frame.depth);
}

// The most record bytes that a subtree of a node of this side can hold, its own tag not
// included; saturates at 2^64 - 1.
std::uint64_t maxSubtreeBytes(std::uint32_t side, const BlockFileHeader& header) noexcept;

// Where a stream lies in the compressed file and what it gives back.
struct StreamEntry {
    std::uint64_t offset;
    std::uint64_t compressedLength;
    std::uint64_t plainLength;
    std::uint64_t checksum;
};

struct CompressedFooter {
    std::uint64_t tableOffset;
    std::uint64_t frameCount;
    std::uint64_t plainSize;
    std::uint64_t tableChecksum;
    std::uint32_t trailerBytes;
};

void appendUint32(std::vector<std::uint8_t>& out, std::uint32_t value);
void appendUint64(std::vector<std::uint8_t>& out, std::uint64_t value);
void storeUint64(std::uint8_t* out, std::uint64_t value) noexcept;
std::uint64_t loadUint64(const std::uint8_t* in) noexcept;

void appendStreamEntry(std::vector<std::uint8_t>& out, const StreamEntry& entry);
StreamEntry loadStreamEntry(const std::uint8_t* in) noexcept;
void appendFooter(std::vector<std::uint8_t>& out, const CompressedFooter& footer);

}  // namespace tavok
