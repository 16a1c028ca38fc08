#include "file/block_index.hpp"

#include <array>
#include <optional>

#include "file/image_trailer.hpp"
#include "file/index_walk.hpp"
#include "file/record_checks.hpp"
#include "platform/errors.hpp"

namespace tavok {

std::uint64_t defaultIndexBytes(std::uint64_t fileBytes) noexcept {
    return fileBytes / 100 + (std::uint64_t{64} << 10);
}

BlockIndex indexBlockFile(const ByteSource& source, const std::string& name, std::uint64_t maxIndexBytes,
                          std::size_t readBufferBytes) {
    const std::uint64_t size = source.size();
    if (size < kHeaderBytes) failShortHeader(name, size);
    std::array<std::uint8_t, kHeaderBytes> headerBytes{};
    source.read(0, headerBytes.data(), kHeaderBytes);
    const BlockFileHeader header = parseHeader(headerBytes.data());
    // As load reads a file: records that end just before a trailer's mark leave it a trailer,
    // sound or not; anything else after the last record is refused as ever.
    if (size >= kHeaderBytes + kImageTrailerBytes) {
        std::array<std::uint8_t, kImageTrailerBytes> trailer{};
        source.read(size - kImageTrailerBytes, trailer.data(), kImageTrailerBytes);
        if (carriesTrailerMark(trailer.data())) {
            std::optional<BlockIndex> index;
            try {
                index = indexRecords(source, name, size - kImageTrailerBytes, header, maxIndexBytes, readBufferBytes);
            } catch (const BlockFileError&) {
            }
            if (index) {
                index->image = readImageTrailer(trailer.data(), header, name);
                return std::move(*index);
            }
        }
    }
    return indexRecords(source, name, size, header, maxIndexBytes, readBufferBytes);
}

}  // namespace tavok
