// The one place where the compressed block file calls zstd: a compressor and a decompressor
// whose contexts a thread keeps and reuses from one frame to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavok {

class ZstdCompressor {
public:
    explicit ZstdCompressor(int level);
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;

    // Appends the zstd frame of count bytes to out; returns its length.
    std::size_t compress(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out);

    // The same for residuals, which repeat too little to pay for matches: the fastest level,
    // with Huffman-coded literals kept.
    std::size_t compressResiduals(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out);

    // The same for residuals in pixel order, where repeats are worth a deeper search.
    std::size_t compressWithSearch(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out);

    // A buffer the caller may use to hold a second try.
    std::vector<std::uint8_t>& spare() { return spare_; }

private:
    struct Context;
    std::unique_ptr<Context> context_;
    std::unique_ptr<Context> residualContext_;
    std::unique_ptr<Context> searchContext_;
    std::vector<std::uint8_t> spare_;
    int level_;
};

class ZstdDecompressor {
public:
    ZstdDecompressor();
    ~ZstdDecompressor();
    ZstdDecompressor(const ZstdDecompressor&) = delete;
    ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;

    // Decompresses the zstd frame of count bytes into exactly capacity bytes at into; false when
    // the frame is damaged or does not hold exactly capacity bytes.
    bool decompressExactly(const std::uint8_t* bytes, std::size_t count, std::uint8_t* into, std::size_t capacity);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace tavok
