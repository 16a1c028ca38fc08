// Follows a block file byte by byte as it arrives, for inputs whose length is not known in
// advance (pipes, devices): the first byte that no block file could hold at its place is
// refused at once, before anything more is read. A compressed file, which can only be checked
// once its table at the end has come, is taken whole up to the most bytes that its canvas
// allows, and checked when it is decompressed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/image_trailer.hpp"

namespace tavok {

class BlockStreamCheck {
public:
    // source names the input in error messages.
    explicit BlockStreamCheck(std::string source) : source_(std::move(source)) {}

    // Takes the next bytes of the input; throws BlockFileError at the first one that cannot
    // belong to a block file, including any byte after the last record but those of an image
    // trailer.
    void consume(const std::uint8_t* bytes, std::size_t count);

    // The input ended; throws BlockFileError unless it ended right after the last record or
    // after a sound image trailer.
    void finish() const;

private:
    struct OpenInternal {
        std::uint64_t childrenLeft;
        std::uint32_t childSide;
    };

    void readHeaderByte(std::uint8_t byte);
    bool beginsCompressed(std::uint8_t byte16) const noexcept;
    void takeCompressed(const std::uint8_t* bytes, std::size_t count);
    void readTag(std::uint8_t tag);
    void recordDone();
    [[noreturn]] void failTrailingBytes() const;
    [[noreturn]] void fail(const std::string& fault) const;

    std::string source_;
    std::uint64_t offset_ = 0;  // of the next byte
    std::uint8_t header_[kHeaderBytes] = {};
    // For a compressed file: whether its first bytes are the magic (known at byte 16), and the
    // most bytes it may have (known once its plain header has come).
    bool compressed_ = false;
    std::uint8_t plainHeader_[kHeaderBytes] = {};
    std::uint64_t compressedLimit_ = 0;
    std::uint32_t channels_ = 0;
    std::uint32_t pixelsPerBlock_ = 0;
    std::uint32_t blocksPerBlock_ = 0;
    std::uint32_t topSide_ = 0;
    std::uint64_t payloadLeft_ = 0;
    std::uint64_t payloadLength_ = 0;
    const char* payloadName_ = nullptr;
    std::uint64_t payloadTagOffset_ = 0;
    bool done_ = false;
    // Bytes after the last record, kept while they may be an image trailer.
    std::size_t trailing_ = 0;
    std::array<std::uint8_t, kImageTrailerBytes> trailer_{};
    // The internal blocks whose children are still being read, outermost first; at most 32,
    // since every level divides the side by at least 2.
    std::vector<OpenInternal> open_;
};

}  // namespace tavok
