#include "compressed/zstd_sections.hpp"

#include <zstd.h>

#include <new>

namespace tavok {

struct ZstdCompressor::Context {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ~Context() { ZSTD_freeCCtx(context); }
};

ZstdCompressor::ZstdCompressor(int level) : context_(std::make_unique<Context>()), level_(level) {
    if (context_->context == nullptr) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(context_->context, ZSTD_c_compressionLevel, level_);
    // Residuals repeat in short pieces that cost more as matches than as Huffman literals.
    ZSTD_CCtx_setParameter(context_->context, ZSTD_c_minMatch, 7);
}

ZstdCompressor::~ZstdCompressor() = default;

std::size_t ZstdCompressor::compress(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + ZSTD_compressBound(count));
    const std::size_t written = ZSTD_compress2(context_->context, out.data() + start, out.size() - start, bytes, count);
    // With room for the bound, only a failure to allocate can stop it.
    if (ZSTD_isError(written)) throw std::bad_alloc();
    out.resize(start + written);
    return written;
}

struct ZstdDecompressor::Context {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~Context() { ZSTD_freeDCtx(context); }
};

ZstdDecompressor::ZstdDecompressor() : context_(std::make_unique<Context>()) {
    if (context_->context == nullptr) throw std::bad_alloc();
}

ZstdDecompressor::~ZstdDecompressor() = default;

bool ZstdDecompressor::decompressExactly(const std::uint8_t* bytes, std::size_t count, std::uint8_t* into,
                                         std::size_t capacity) {
    // The frame must end exactly where the section does: one frame, nothing after it.
    if (ZSTD_findFrameCompressedSize(bytes, count) != count) return false;
    const std::size_t written = ZSTD_decompressDCtx(context_->context, into, capacity, bytes, count);
    return !ZSTD_isError(written) && written == capacity;
}

}  // namespace tavok
