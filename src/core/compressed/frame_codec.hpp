// One frame of the compressed block file (compressed_format.hpp): its records coded against
// the square they paint, and decoded back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compressed/compressed_format.hpp"
#include "compressed/zstd_sections.hpp"
#include "file/block_format.hpp"

namespace tavok {

// What a frame's root is: its tag and side.
struct FrameRoot {
    std::uint8_t tag;
    std::uint32_t side;
};

// The buffers one thread reuses from frame to frame.
struct FrameScratch {
    std::vector<std::uint8_t> square;
    std::vector<std::uint8_t> cells;
    std::vector<std::uint8_t> tags;
    std::vector<std::uint8_t> colours;
    std::vector<std::uint8_t> previousColour;
    std::vector<std::uint8_t> zeros;
    std::vector<std::uint8_t> runs;
    std::vector<std::uint8_t> streams[kContexts * 4];
    std::vector<std::uint8_t> sorted;
    std::vector<std::uint8_t> inPixelOrder;
    std::vector<std::uint8_t> otherCoding;
    std::vector<std::uint8_t> rowKinds;
    std::vector<std::uint8_t> rowResiduals;
    std::vector<std::uint8_t*> blockRecords;
    std::vector<std::size_t> blockCorners;
};

// Appends the compressed bytes of the frame whose records (after its root's tag) are the count
// bytes at records, which the caller has checked, to out. The records are left as they were,
// though written over in place.
void encodeFrame(const FrameRoot& root, std::uint8_t* records, std::size_t count, const BlockFileHeader& header,
                 ZstdCompressor& zstd, FrameScratch& scratch, std::vector<std::uint8_t>& out);

// Decodes the frame of compressedCount bytes into exactly plainLength bytes at into. Throws
// BlockFileError "Invalid block file SOURCE: frame INDEX ..." when its bytes do not give back
// records that fit its square, or not exactly plainLength bytes of them.
void decodeFrame(const FrameRoot& root, const std::uint8_t* compressed, std::size_t compressedCount, std::uint8_t* into,
                 std::size_t plainLength, const BlockFileHeader& header, ZstdDecompressor& zstd, FrameScratch& scratch,
                 const std::string& source, std::size_t index);

}  // namespace tavok
