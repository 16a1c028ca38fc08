/*
 * Parses a plain block file as it streams in and sends out its compressed form. write moves
 * through the header, tags, payloads and trailer, and keeps its place in members, so a piece may
 * end at any byte. Records above the frames collect in upper_, those inside them in batch_, which
 * compressBatch encodes in parallel and emits in file order. finish must come last: it flushes the
 * last batch, then writes the upper stream, the summaries, the table, the footer and the trailer.
 * Offsets in the table come from written_, so output has to go through emit.
 */
#include "compressed/compressed_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "compressed/frame_summary.hpp"
#include "compressed/zstd_sections.hpp"
#include "file/checksum.hpp"
#include "file/image_trailer.hpp"
#include "file/record_checks.hpp"
#include "platform/parallel.hpp"

namespace tavok {

namespace {

constexpr int kZstdLevel = 1;
// A batch is compressed once it holds this many frames or bytes per thread.
constexpr std::size_t kBatchFramesPerThread = 4;
constexpr std::size_t kBatchBytesPerThread = std::size_t{4} << 20;

}  // namespace

// What one thread needs to encode frames. It is kept in workers_ from batch to batch, so the
// compressor and the buffers are reused.
struct CompressedWriter::Worker {
    ZstdCompressor zstd{kZstdLevel};
    FrameScratch scratch;
};

// batchThreads_ is the thread count for an unlimited number of tasks and only sizes the batches.
// threads_ keeps the request as given, because compressBatch resolves it again for the frames it
// really has.
CompressedWriter::CompressedWriter(Sink sink, unsigned threads, std::string source)
    : sink_(std::move(sink)),
      threads_(threads),
      batchThreads_(threadsFor(threads, std::numeric_limits<std::size_t>::max())),
      source_(std::move(source)) {}

// Defined here because destroying workers_ needs the complete Worker, which the header only
// declares.
CompressedWriter::~CompressedWriter() = default;

// Keeps written_ equal to the offset of the next byte in the compressed file. Stream entries read
// it just before their bytes are emitted.
void CompressedWriter::emit(const std::uint8_t* bytes, std::size_t count) {
    sink_(bytes, count);
    written_ += count;
}

// header_, frameDepth_ and sides_ need no reset, as takeHeader sets them before a record is
// parsed. The workers stay for the next file.
void CompressedWriter::restart() {
    headerBytes_ = 0;
    openChildren_.clear();
    payloadLeft_ = 0;
    inFrame_ = false;
    recordsDone_ = false;
    plainOffset_ = 0;
    trailerBytes_ = 0;
    upper_.clear();
    batch_.clear();
    pending_.clear();
    table_.clear();
    summaries_.clear();
    written_ = 0;
}

// Advances the caller's bytes and count past what it takes. The header may arrive in pieces, and
// it is parsed before the first emit, so a refused header sends nothing to the sink.
void CompressedWriter::takeHeader(const std::uint8_t*& bytes, std::size_t& count) {
    const std::size_t taken = std::min(count, kHeaderBytes - headerBytes_);
    std::memcpy(plainHeader_ + headerBytes_, bytes, taken);
    headerBytes_ += taken;
    bytes += taken;
    count -= taken;
    plainOffset_ += taken;
    if (headerBytes_ < kHeaderBytes) return;
    header_ = parseHeader(plainHeader_);
    frameDepth_ = frameDepthOf(header_);
    // An internal block divides its side by at least 2, so records lie at most 32 deep.
    sides_[0] = header_.resolution;
    // The side of a record at each depth: a resolution of 4096 with 4 blocks per side gives 4096,
    // 1024, 256 and so on. Below 2 blocks per side the deeper entries are 0, which also avoids
    // dividing by zero.
    for (std::size_t depth = 1; depth < std::size(sides_); ++depth)
        sides_[depth] = header_.blocksPerBlock >= 2 ? sides_[depth - 1] / header_.blocksPerBlock : 0;
    emit(kCompressedMagic.data(), kCompressedMagic.size());
    emit(&kCompressedVersion, 1);
    emit(plainHeader_, kHeaderBytes);
}

// Handles one tag and sets payloadLeft_ to the bytes that follow it. A payload that never arrives
// in full is found by finish, not here.
void CompressedWriter::takeTag(std::uint8_t tag) {
    const std::size_t depth = openChildren_.size();
    const std::uint32_t side = sides_[depth];
    payloadLeft_ =
        checkRecord(tag, side, depth, std::numeric_limits<std::uint64_t>::max(), plainOffset_, header_, source_);
    // Counted only after checkRecord, which is given the offset of the tag itself.
    ++plainOffset_;
    if (inFrame_) {
        batch_.push_back(tag);
    } else {
        // A frame root's tag goes to the upper stream, and the frame holds only what follows it.
        // The tag and side are kept in FrameRoot, as the codec needs both. The end set here is
        // provisional until completeNode closes the frame.
        upper_.push_back(tag);
        if (isFrameRoot(tag, depth, frameDepth_, header_)) {
            inFrame_ = true;
            frameRootDepth_ = depth;
            pending_.push_back(PendingFrame{FrameRoot{tag, side}, batch_.size(), batch_.size()});
        }
    }
    // An internal block is complete only after all its children: with 4 blocks per side, 16 are
    // awaited. A record without a payload is complete at once; one with a payload is completed by
    // write.
    if (tag == kInternalTag) {
        openChildren_.push_back(std::uint64_t{header_.blocksPerBlock} * header_.blocksPerBlock);
    } else if (payloadLeft_ == 0) {
        completeNode();
    }
}

// Closes the node just finished and then each ancestor whose last child it was. With 2 blocks per
// side, the fourth child of a fourth child closes two levels in one call.
void CompressedWriter::completeNode() {
    for (;;) {
        // The stack is back at the root's depth only when the frame's root itself is complete,
        // whether it was a leaf or an internal block.
        if (inFrame_ && openChildren_.size() == frameRootDepth_) {
            inFrame_ = false;
            pending_.back().end = batch_.size();
            // Tested only where a frame ends, so a batch holds whole frames. With 8 threads it is
            // compressed at 32 frames or 32 MiB, whichever comes first.
            if (pending_.size() >= kBatchFramesPerThread * batchThreads_ ||
                batch_.size() >= kBatchBytesPerThread * batchThreads_)
                compressBatch();
        }
        if (openChildren_.empty()) {
            recordsDone_ = true;
            return;
        }
        if (--openChildren_.back() != 0) return;
        openChildren_.pop_back();
    }
}

// Each turn uses up at least one byte. Payload is tested before recordsDone_ and the tag case,
// since a byte can be a tag only when no payload is owed.
void CompressedWriter::write(const std::uint8_t* bytes, std::size_t count) {
    while (count != 0) {
        if (headerBytes_ < kHeaderBytes) {
            takeHeader(bytes, count);
        } else if (payloadLeft_ != 0) {
            const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, payloadLeft_));
            std::vector<std::uint8_t>& into = inFrame_ ? batch_ : upper_;
            into.insert(into.end(), bytes, bytes + taken);
            bytes += taken;
            count -= taken;
            plainOffset_ += taken;
            payloadLeft_ -= taken;
            if (payloadLeft_ == 0) completeNode();
        } else if (recordsDone_) {
            // Only a trailer may follow; more is counted for the refusal at the end.
            const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(
                count, kImageTrailerBytes - std::min<std::uint64_t>(trailerBytes_, kImageTrailerBytes)));
            // With 20 trailer bytes held and 10 arriving, 5 are kept and the count becomes 30,
            // which finish refuses.
            std::memcpy(trailer_ + trailerBytes_, bytes, kept);
            trailerBytes_ += count;
            count = 0;
        } else {
            takeTag(*bytes);
            ++bytes;
            --count;
        }
    }
}

// Frames are encoded in any order into slots of their own; the loop after runTasks then emits them
// in file order on the calling thread.
void CompressedWriter::compressBatch() {
    const std::size_t frames = pending_.size();
    if (frames == 0) return;
    const ThreadShare share(threadsFor(threads_, frames));
    while (workers_.size() < share.threads()) workers_.push_back(std::make_unique<Worker>());
    std::vector<std::vector<std::uint8_t>> compressed(frames);
    std::vector<FrameSummary> summaries(frames);
    runTasks(frames, share.threads(), [&](std::size_t index, unsigned worker) {
        const PendingFrame& frame = pending_[index];
        Worker& own = *workers_[worker];
        // Summarized before encodeFrame, which takes the same records as mutable bytes.
        summaries[index] = summarizeFrame(frame.root, batch_.data() + frame.begin, frame.end - frame.begin, header_);
        encodeFrame(frame.root, batch_.data() + frame.begin, frame.end - frame.begin, header_, own.zstd, own.scratch,
                    compressed[index]);
    });
    for (std::size_t index = 0; index < frames; ++index) {
        appendFrameSummary(summaries_, summaries[index]);
        const std::vector<std::uint8_t>& bytes = compressed[index];
        // written_ is still the frame's first byte here, as emit comes after. The checksum covers
        // the compressed bytes.
        table_.push_back(StreamEntry{written_, bytes.size(), pending_[index].end - pending_[index].begin,
                                     checksum64(bytes.data(), bytes.size())});
        emit(bytes.data(), bytes.size());
    }
    // Cleared together, because the pending frames are offsets into batch_.
    pending_.clear();
    batch_.clear();
}

void CompressedWriter::finish() {
    if (headerBytes_ < kHeaderBytes) failShortHeader(source_, headerBytes_);
    if (!recordsDone_) {
        if (payloadLeft_ != 0) failBlockFile(source_, "the last record is cut short at the end of the file");
        failMissingRecord(source_);
    }
    // A reader finds the trailer by its mark, as load does, and checks it as load does.
    if (trailerBytes_ != 0 && (trailerBytes_ != kImageTrailerBytes || !carriesTrailerMark(trailer_)))
        failBytesLeft(source_, trailerBytes_);
    if (trailerBytes_ != 0) readImageTrailer(trailer_, header_, source_);
    // Must precede the upper stream: it completes table_ and summaries_ and moves written_ past
    // the last frame.
    compressBatch();

    // A file without frames has made no worker yet, and the upper stream needs a compressor.
    if (workers_.empty()) workers_.push_back(std::make_unique<Worker>());
    std::vector<std::uint8_t> upper;
    if (!upper_.empty()) workers_[0]->zstd.compress(upper_.data(), upper_.size(), upper);
    const StreamEntry upperEntry{written_, upper.size(), upper_.size(), checksum64(upper.data(), upper.size())};
    emit(upper.data(), upper.size());
    // The summaries are stored uncompressed, so both lengths are the same.
    const StreamEntry summariesEntry{written_, summaries_.size(), summaries_.size(),
                                     checksum64(summaries_.data(), summaries_.size())};
    if (!summaries_.empty()) emit(summaries_.data(), summaries_.size());

    std::vector<std::uint8_t> table;
    appendStreamEntry(table, upperEntry);
    appendStreamEntry(table, summariesEntry);
    for (const StreamEntry& entry : table_) appendStreamEntry(table, entry);
    const std::uint64_t plainSize = plainOffset_ + trailerBytes_;
    // The frame count leaves out the two leading entries, for the upper stream and the summaries.
    // The checksum is taken before the footer joins the same buffer, so it covers the table alone.
    const CompressedFooter footer{written_, table_.size(), plainSize, checksum64(table.data(), table.size()),
                                  static_cast<std::uint32_t>(trailerBytes_)};
    appendFooter(table, footer);
    table.insert(table.end(), trailer_, trailer_ + trailerBytes_);
    emit(table.data(), table.size());
}

std::vector<std::uint8_t> compressBlockFile(const std::uint8_t* plain, std::size_t size, unsigned threads) {
    std::vector<std::uint8_t> out;
    CompressedWriter writer(
        [&](const std::uint8_t* bytes, std::size_t count) { out.insert(out.end(), bytes, bytes + count); }, threads);
    writer.write(plain, size);
    writer.finish();
    return out;
}

}  // namespace tavok
