#include "compressed/zstd_sections.hpp"

// For ZSTD_c_literalCompressionMode, which the shared library has taken since 1.4.5.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <new>

namespace tavok {

// The fastest level that zstd takes (ZSTD_minCLevel is -131072): barely any matches are tried.
constexpr int kResidualLevel = -1000;
// Deep enough for the repeats of gradients and drawn art, still at tens of MB/s.
constexpr int kSearchLevel = 9;

struct ZstdCompressor::Context {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ~Context() { ZSTD_freeCCtx(context); }
};

namespace {

std::size_t compressWith(ZSTD_CCtx* context, const std::uint8_t* bytes, std::size_t count,
                         std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + ZSTD_compressBound(count));
    const std::size_t written = ZSTD_compress2(context, out.data() + start, out.size() - start, bytes, count);
    // With room for the bound, only a failure to allocate can stop it.
    if (ZSTD_isError(written)) throw std::bad_alloc();
    out.resize(start + written);
    return written;
}

}  // namespace

ZstdCompressor::ZstdCompressor(int level)
    : context_(std::make_unique<Context>()),
      residualContext_(std::make_unique<Context>()),
      searchContext_(std::make_unique<Context>()),
      level_(level) {
    if (context_->context == nullptr || residualContext_->context == nullptr || searchContext_->context == nullptr)
        throw std::bad_alloc();
    ZSTD_CCtx_setParameter(context_->context, ZSTD_c_compressionLevel, level_);
    // Short repeats cost more as matches than as Huffman literals.
    ZSTD_CCtx_setParameter(context_->context, ZSTD_c_minMatch, 7);
    ZSTD_CCtx_setParameter(residualContext_->context, ZSTD_c_compressionLevel, kResidualLevel);
    ZSTD_CCtx_setParameter(residualContext_->context, ZSTD_c_minMatch, 7);
    ZSTD_CCtx_setParameter(residualContext_->context, ZSTD_c_literalCompressionMode, ZSTD_ps_enable);
    ZSTD_CCtx_setParameter(searchContext_->context, ZSTD_c_compressionLevel, kSearchLevel);
}

ZstdCompressor::~ZstdCompressor() = default;

std::size_t ZstdCompressor::compress(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& out) {
    return compressWith(context_->context, bytes, count, out);
}

std::size_t ZstdCompressor::compressResiduals(const std::uint8_t* bytes, std::size_t count,
                                              std::vector<std::uint8_t>& out) {
    return compressWith(residualContext_->context, bytes, count, out);
}

std::size_t ZstdCompressor::compressWithSearch(const std::uint8_t* bytes, std::size_t count,
                                               std::vector<std::uint8_t>& out) {
    return compressWith(searchContext_->context, bytes, count, out);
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
