// Reading a compressed block file (compressed_format.hpp): back into the plain file's bytes at
// once, or as a source of the plain file's bytes at any offset, decompressing only the frames
// that the bytes asked for lie in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compressed/compressed_layout.hpp"
#include "file/byte_source.hpp"
#include "file/file_input.hpp"

namespace tavok {

// The plain block file whose compressed form is the size bytes at compressed, every frame
// decompressed on up to threads threads (0: every CPU) into its place. Throws BlockFileError
// "Invalid block file NAME: ..." for a file that is not sound: a fault of the footer, the
// table, the upper stream or a frame, which it names. The records themselves are checked no
// further than the frames need; the plain reader checks the rest.
std::vector<std::uint8_t> decompressBlockFile(const std::uint8_t* compressed, std::size_t size, const std::string& name,
                                              unsigned threads);

// The same into fresh memory from malloc, which the threads fault in as they write their
// frames (huge pages where the system has them): a cleared buffer would be faulted in by one
// thread before them.
FileBytes decompressedBlockFile(const std::uint8_t* compressed, std::size_t size, const std::string& name,
                                unsigned threads);

// The plain file's bytes served from a compressed source: the header, the upper stream and
// the trailer are kept from the opening; a frame is decompressed when a read reaches it, and
// the last few stay cached. Safe to read from several threads at once.
class CompressedByteSource : public ByteSource {
public:
    // Reads and checks the layout now (readCompressedLayout); frames are checked when read.
    CompressedByteSource(std::unique_ptr<ByteSource> compressed, std::string name);
    ~CompressedByteSource() override;
    std::uint64_t size() const override { return layout_.plainSize; }
    void read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const override;
    using ByteSource::read;

    // Frames decompressed so far, cache hits not counted.
    std::uint64_t framesDecompressed() const;
    // The compressed file's own size, and its frames.
    std::uint64_t storedSize() const { return compressed_->size(); }
    std::size_t frameCount() const noexcept { return layout_.frames.size(); }
    // What was read at the opening: the header, the upper stream, the table and the summaries.
    const CompressedLayout& layout() const noexcept { return layout_; }

private:
    using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    struct CachedFrame {
        std::size_t index;
        FrameBytes bytes;
    };
    struct Worker;

    // The bytes of each frame listed, from the cache or decoded, several side by side.
    std::vector<FrameBytes> frames(const std::vector<std::size_t>& indices) const;
    FrameBytes decode(std::size_t index, Worker& worker) const;
    std::unique_ptr<Worker> takeWorker() const;
    void giveBack(std::unique_ptr<Worker> worker) const;

    std::unique_ptr<ByteSource> compressed_;
    std::string name_;
    CompressedLayout layout_;
    mutable std::mutex mutex_;
    mutable std::list<CachedFrame> cache_;                      // most recently used first
    mutable std::vector<std::unique_ptr<Worker>> idleWorkers_;  // decoders kept with their scratch
    mutable std::uint64_t decompressed_ = 0;
};

}  // namespace tavok
