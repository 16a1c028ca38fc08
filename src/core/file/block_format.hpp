// What the writer, the reader and the scout share about the block file's layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavok {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::uint8_t kInternalTag = 'I';
constexpr std::uint8_t kPixelTag = 'B';
constexpr std::uint8_t kConstantTag = 'C';
constexpr std::uint8_t kEmptyTag = 'E';

// Numbers in the file are little-endian whatever the machine.
inline void storeUint32(std::uint8_t* out, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t loadUint32(const std::uint8_t* in) noexcept {
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

// The header's four counts, and what follows from them for every pixel block.
struct BlockFileHeader {
    std::uint32_t resolution;
    std::uint32_t channels;
    std::uint32_t pixelsPerBlock;
    std::uint32_t blocksPerBlock;
    bool pixelBlockFits;
    std::uint64_t pixelBlockBytes;
};

// Reads the kHeaderBytes that bytes points to.
BlockFileHeader parseHeader(const std::uint8_t* bytes);

// The header of a tree whose root has these counts (pixelsPerBlock 0 for a constant root).
std::array<std::uint8_t, kHeaderBytes> encodeHeader(std::uint32_t resolution, std::uint32_t channels,
                                                    std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock);

// Where a record, with its whole subtree, begins and ends in the file.
struct RecordSpan {
    std::size_t begin;
    std::size_t end;
};

// The depth whose subtrees, perLevel times as many as at the depth above, give every thread
// several pieces of a quarter MiB or so out of a stream of about streamBytes.
std::size_t pieceDepth(std::size_t perLevel, std::uint64_t streamBytes, unsigned threads);

// A file name is handed to the C library, which would stop at an embedded NUL and open a
// different file than the one named.
void checkFileName(const std::string& filename);

}  // namespace tavok
