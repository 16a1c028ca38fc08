// What a lazy file's index needs of a frame without decoding it (compressed_format.hpp): the
// blocks of each kind among its records, how deep they reach below its root, and the sums of
// the pixels of its square. The writer makes one from the records it compresses; the reader
// makes one from the records it decodes and holds it against the table's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compressed/frame_codec.hpp"
#include "file/block_format.hpp"

namespace tavok {

// The bytes of a summary without its sums.
constexpr std::size_t kFrameSummaryBytes = 33;

struct FrameSummary {
    // Among the records after the root's tag; the root is not counted.
    std::uint64_t internalBlocks = 0;
    std::uint64_t pixelBlocks = 0;
    std::uint64_t constantBlocks = 0;
    std::uint64_t emptyBlocks = 0;
    // The levels below the root of its deepest record: 0 for a pixel block root.
    std::uint8_t levels = 0;
    // Per channel, the sum of the square's pixels; empty when no record of the square holds a
    // colour (summaryHoldsSums), so that a tree of empty blocks claiming billions of channels
    // needs no room for them.
    std::vector<std::uint64_t> sums;

    bool operator==(const FrameSummary& other) const noexcept;
    bool operator!=(const FrameSummary& other) const noexcept { return !(*this == other); }
};

// Whether a frame's summary holds sums: some record of its square, its root included, is a
// pixel block or a constant block, and the file has channels.
bool summaryHoldsSums(const FrameRoot& root, std::uint64_t pixelBlocks, std::uint64_t constantBlocks,
                      std::uint32_t channels) noexcept;

// The summary of the frame whose records (after its root's tag) are the length bytes at
// records: a whole subtree of the root, as the writer checks it and the decoder gives it back.
FrameSummary summarizeFrame(const FrameRoot& root, const std::uint8_t* records, std::size_t length,
                            const BlockFileHeader& header);

// Appends the summary's bytes: four uint64 counts, the levels' byte, then the sums.
void appendFrameSummary(std::vector<std::uint8_t>& out, const FrameSummary& summary);

// Reads the summary of frame `index` (plainLength bytes of records) at `at`, no further than
// end, and moves `at` past it. Throws BlockFileError "Invalid block file SOURCE: frame INDEX
// summary ..." unless it lies whole before end and could be that of a subtree of the root
// filling exactly plainLength bytes: its counts make such a tree, its levels fit the square, it
// holds sums where summaryHoldsSums says, and none is more than 255 per pixel.
FrameSummary readFrameSummary(const std::uint8_t*& at, const std::uint8_t* end, const FrameRoot& root,
                              std::uint64_t plainLength, const BlockFileHeader& header, const std::string& source,
                              std::size_t index);

}  // namespace tavok
