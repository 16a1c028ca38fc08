// Writes the compressed form (compressed_format.hpp) of a plain block file as its bytes arrive,
// in any pieces, header first: frames are cut as the records are parsed and compressed a batch
// at a time on several threads, so that it holds a batch of frames, the upper stream and the
// frames' summaries, never the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compressed/compressed_format.hpp"
#include "compressed/frame_codec.hpp"

namespace tavok {

class CompressedWriter {
public:
    using Sink = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

    // sink receives the compressed file in order. threads as for threadsFor (0: every CPU).
    // source names the plain file in the refusals of records that load would refuse.
    CompressedWriter(Sink sink, unsigned threads, std::string source = "being compressed");
    ~CompressedWriter();
    CompressedWriter(const CompressedWriter&) = delete;
    CompressedWriter& operator=(const CompressedWriter&) = delete;

    // Takes the next count bytes of the plain file. Throws BlockFileError for a header or record
    // that load would refuse, or bytes after the last record beyond a trailer's 25.
    void write(const std::uint8_t* bytes, std::size_t count);
    // Forgets every byte written so far: the next write starts a new file from its header, and
    // the sink's owner is expected to drop what it received, as the sink is sent it again.
    void restart();
    // Writes the rest of the file. Throws BlockFileError when the plain file is cut short.
    void finish();

private:
    struct PendingFrame {
        FrameRoot root;
        std::size_t begin;
        std::size_t end;
    };
    struct Worker;

    void takeHeader(const std::uint8_t*& bytes, std::size_t& count);
    void takeTag(std::uint8_t tag);
    void completeNode();
    void compressBatch();
    void emit(const std::uint8_t* bytes, std::size_t count);

    Sink sink_;
    unsigned threads_;
    unsigned batchThreads_;
    std::string source_;
    std::vector<std::unique_ptr<Worker>> workers_;

    std::uint8_t plainHeader_[kHeaderBytes];
    std::size_t headerBytes_ = 0;
    BlockFileHeader header_{};
    FrameDepth frameDepth_{};
    std::uint32_t sides_[34] = {};
    // Children still to come of each internal block open above the next record.
    std::vector<std::uint64_t> openChildren_;
    std::uint64_t payloadLeft_ = 0;
    bool inFrame_ = false;
    std::size_t frameRootDepth_ = 0;
    bool recordsDone_ = false;
    std::uint64_t plainOffset_ = 0;
    std::uint8_t trailer_[25] = {};
    std::uint64_t trailerBytes_ = 0;

    std::vector<std::uint8_t> upper_;
    std::vector<std::uint8_t> batch_;
    std::vector<PendingFrame> pending_;
    std::vector<StreamEntry> table_;
    std::vector<std::uint8_t> summaries_;  // of the frames written so far
    std::uint64_t written_ = 0;
};

// The compressed form of the plain block file of size bytes.
std::vector<std::uint8_t> compressBlockFile(const std::uint8_t* plain, std::size_t size, unsigned threads);

}  // namespace tavok
