// The map of a compressed block file (compressed_format.hpp), read and checked from its
// footer, table and upper stream: where each byte of the plain file comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compressed/compressed_format.hpp"
#include "compressed/frame_codec.hpp"
#include "compressed/frame_summary.hpp"
#include "file/byte_source.hpp"
#include "file/image_trailer.hpp"

namespace tavok {

struct CompressedFrame {
    FrameRoot root;
    StreamEntry entry;
    std::uint64_t plainOffset;
    FrameSummary summary;
};

// A run of the plain file's bytes that comes from one place.
struct PlainPiece {
    enum class From : std::uint8_t { header, upper, frame, trailer };
    std::uint64_t plainBegin;
    std::uint64_t plainEnd;
    From from;
    std::uint64_t at;  // the offset in the upper stream, or the frame's index
};

struct CompressedLayout {
    BlockFileHeader header;
    std::uint8_t plainHeader[kHeaderBytes];
    std::vector<std::uint8_t> upper;
    std::vector<CompressedFrame> frames;
    std::vector<PlainPiece> pieces;  // in plain order, covering the plain file
    std::uint8_t trailer[kImageTrailerBytes];
    std::uint32_t trailerBytes;
    std::uint64_t plainSize;
};

// Reads and checks the layout of the compressed file in source, named source in refusals
// (BlockFileError "Invalid block file NAME: ..."), the frames' summaries included. Every length
// it keeps is no more than the canvas's squares allow; frames are not read.
CompressedLayout readCompressedLayout(const ByteSource& file, const std::string& source);

// Checks a frame's compressed bytes against the table's checksum, then decodes it into
// frame.entry.plainLength bytes at into, and checks its records against its summary.
void decodeCheckedFrame(const CompressedLayout& layout, std::size_t index, const std::uint8_t* compressed,
                        std::uint8_t* into, ZstdDecompressor& zstd, FrameScratch& scratch, const std::string& source);

// Bytes in memory that the caller keeps alive, seen as a source.
class ViewByteSource : public ByteSource {
public:
    ViewByteSource(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    std::uint64_t size() const override { return size_; }
    void read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const override;
    using ByteSource::read;

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
};

}  // namespace tavok
