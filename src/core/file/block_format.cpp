/*
 * Turns the file's 16 header bytes into counts and back, picks the tree depth at which a stream is
 * split among threads, and refuses file names with embedded NULs.
 */
#include "file/block_format.hpp"

#include <algorithm>

#include "file/sharing_sizes.hpp"
#include "platform/errors.hpp"
#include "tree/tree_shape.hpp"

namespace tavok {

namespace {

// Shared out, the stream is cut into pieces of about this size, at least this many per thread.
constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 18;
constexpr std::size_t kPiecesPerThread = 8;

}  // namespace

BlockFileHeader parseHeader(const std::uint8_t* bytes) {
    BlockFileHeader header{};
    header.resolution = loadUint32(bytes);
    header.channels = loadUint32(bytes + 4);
    header.pixelsPerBlock = loadUint32(bytes + 8);
    header.blocksPerBlock = loadUint32(bytes + 12);
    header.pixelBlockFits = pixelBlockFits(header.channels, header.pixelsPerBlock);
    // Three 32-bit counts can multiply past 64 bits and wrap, so this size is to be used only
    // where pixelBlockFits holds, as pixelGroups does.
    header.pixelBlockBytes = std::uint64_t{header.channels} * header.pixelsPerBlock * header.pixelsPerBlock;
    return header;
}

std::array<std::uint8_t, kHeaderBytes> encodeHeader(std::uint32_t resolution, std::uint32_t channels,
                                                    std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock) {
    std::array<std::uint8_t, kHeaderBytes> header{};
    // The offsets 0, 4, 8 and 12 must stay those parseHeader reads.
    storeUint32(header.data(), resolution);
    storeUint32(header.data() + 4, channels);
    storeUint32(header.data() + 8, pixelsPerBlock);
    storeUint32(header.data() + 12, blocksPerBlock);
    return header;
}

std::size_t pieceDepth(std::size_t perLevel, std::uint64_t streamBytes, unsigned threads) {
    const std::uint64_t wanted =
        std::max<std::uint64_t>(std::uint64_t{threads} * kPiecesPerThread, streamBytes / kPieceBytes);
    std::size_t depth = 1;
    // With perLevel 4 and wanted 100, pieces goes 4, 16, 64 and stops at depth 3, since 64 > 100 /
    // 4: another level would overshoot. That bound also keeps the product from overflowing, and
    // perLevel > 1, tested before the division, rules out dividing by 0 and looping forever on 1.
    for (std::uint64_t pieces = perLevel; pieces < wanted && perLevel > 1 && pieces <= wanted / perLevel;
         pieces *= perLevel)
        ++depth;
    return depth;
}

#if defined(TAVOK_FUZZ_FILE_SHARING)
FileSharingSizes& fileSharingSizes() {
    static FileSharingSizes sizes;
    return sizes;
}
#endif

void checkFileName(const std::string& filename) {
    if (filename.find('\0') != std::string::npos) throw InvalidParameters("File name contains a null byte");
}

}  // namespace tavok
