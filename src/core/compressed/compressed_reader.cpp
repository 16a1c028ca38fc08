/*
 * Gives the plain bytes of a compressed block file, either all at once in memory or by ranges on
 * demand. Both ways start from readCompressedLayout, whose pieces tell whether a plain offset
 * comes from bytes the layout keeps or from a frame to decode. For the whole file, the frames are
 * decoded in parallel straight into their places and the kept pieces are copied in afterwards.
 * CompressedByteSource finds the frames that a read reaches, takes them from its cache or decodes
 * them, and copies out the parts asked for. One mutex guards its cache, idle workers and counter,
 * and is not held while frames are decoded.
 */
#include "compressed/compressed_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/parallel.hpp"
#include "platform/run_memory.hpp"

namespace tavok {

namespace {

// What the cache is cut back to after a fetch, unless that fetch decoded more. One that decodes 20
// frames leaves 20 cached; if the next decodes 3, the 23 are cut to 16.
constexpr std::size_t kCachedFrames = 16;

// Decoding state that is reused from frame to frame. It is changed by decoding, so two threads
// must not share one.
struct FrameWorker {
    ZstdDecompressor zstd;
    FrameScratch scratch;
};

// begin and end are plain offsets inside the piece. For an upper piece that begins at plain offset
// 100 with at 40, a begin of 110 reads from offset 50 of the upper stream. Frame pieces copy
// nothing, as their bytes are not in the layout.
void copyKeptPiece(const CompressedLayout& layout, const PlainPiece& piece, std::uint64_t begin, std::uint64_t end,
                   std::uint8_t* into) {
    const std::size_t count = static_cast<std::size_t>(end - begin);
    const std::uint64_t within = begin - piece.plainBegin;
    switch (piece.from) {
        case PlainPiece::From::header: std::memcpy(into, layout.plainHeader + within, count); break;
        case PlainPiece::From::upper: std::memcpy(into, layout.upper.data() + piece.at + within, count); break;
        case PlainPiece::From::trailer: std::memcpy(into, layout.trailer + within, count); break;
        case PlainPiece::From::frame: break;
    }
}

// Writes the plain file of layout at plain: the frames first, on their threads, then the kept
// pieces between them.
void decompressInto(const CompressedLayout& layout, const std::uint8_t* compressed, std::uint8_t* plain,
                    const std::string& name, unsigned threads) {
    const ThreadShare share(threadsFor(threads, layout.frames.size()));
    // One slot for each thread that runTasks is given, filled when that worker takes its first
    // frame.
    std::vector<std::unique_ptr<FrameWorker>> workers(share.threads());
    runTasks(layout.frames.size(), share.threads(), [&](std::size_t index, unsigned worker) {
        if (!workers[worker]) workers[worker] = std::make_unique<FrameWorker>();
        const CompressedFrame& frame = layout.frames[index];
        // Frames have separate places in the plain file, so the threads write side by side without
        // a lock.
        decodeCheckedFrame(layout, index, compressed + frame.entry.offset, plain + frame.plainOffset,
                           workers[worker]->zstd, workers[worker]->scratch, name);
    });
    for (const PlainPiece& piece : layout.pieces)
        copyKeptPiece(layout, piece, piece.plainBegin, piece.plainEnd, plain + piece.plainBegin);
}

}  // namespace

std::vector<std::uint8_t> decompressBlockFile(const std::uint8_t* compressed, std::size_t size, const std::string& name,
                                              unsigned threads) {
    const CompressedLayout layout = readCompressedLayout(ViewByteSource(compressed, size), name);
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(layout.plainSize));
    decompressInto(layout, compressed, plain.data(), name, threads);
    return plain;
}

FileBytes decompressedBlockFile(const std::uint8_t* compressed, std::size_t size, const std::string& name,
                                unsigned threads) {
    const CompressedLayout layout = readCompressedLayout(ViewByteSource(compressed, size), name);
    const auto plainSize = static_cast<std::size_t>(layout.plainSize);
    // malloc leaves the bytes unset, which relies on the pieces covering the whole plain file. It
    // may return null for a size of 0, which would look like a failure, hence at least 1 byte.
    // What malloc gives must go back through free.
    std::shared_ptr<std::uint8_t[]> plain(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(plainSize, 1))),
                                          std::free);
    if (!plain) throw std::bad_alloc();
    adviseHugePagesInside(plain.get(), plainSize);
    decompressInto(layout, compressed, plain.get(), name, threads);
    return {std::move(plain), plainSize};
}

// A decoder of the frames of a lazy file, with room for a frame's compressed bytes.
struct CompressedByteSource::Worker : FrameWorker {
    // Resized for each frame it decodes; the vector keeps its capacity, so a smaller frame after a
    // larger one allocates nothing here.
    std::vector<std::uint8_t> packed;
};

// The layout is read through the members, as the parameters have been moved from by then. Members
// are initialised in the order of their declaration, so compressed_ and name_ must be declared
// before layout_.
CompressedByteSource::CompressedByteSource(std::unique_ptr<ByteSource> compressed, std::string name)
    : compressed_(std::move(compressed)), name_(std::move(name)), layout_(readCompressedLayout(*compressed_, name_)) {}

// Defined here, where Worker is complete, since destroying the idle workers needs its full type.
CompressedByteSource::~CompressedByteSource() = default;

std::uint64_t CompressedByteSource::framesDecompressed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counts decodings, not distinct frames: a frame that has left the cache and is decoded again
    // counts twice.
    return decompressed_;
}

std::unique_ptr<CompressedByteSource::Worker> CompressedByteSource::takeWorker() const {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idleWorkers_.empty()) {
            std::unique_ptr<Worker> worker = std::move(idleWorkers_.back());
            idleWorkers_.pop_back();
            return worker;
        }
    }
    // Made after the lock is released, so other readers do not wait for it.
    return std::make_unique<Worker>();
}

void CompressedByteSource::giveBack(std::unique_ptr<Worker> worker) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    idleWorkers_.push_back(std::move(worker));
}

// Runs without the lock and on several threads at once: it changes nothing but the worker it is
// given, and compressed_ has to allow reads side by side.
CompressedByteSource::FrameBytes CompressedByteSource::decode(std::size_t index, Worker& worker) const {
    const CompressedFrame& entry = layout_.frames[index];
    worker.packed.resize(static_cast<std::size_t>(entry.entry.compressedLength));
    compressed_->read(entry.entry.offset, worker.packed.data(), worker.packed.size());
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(entry.entry.plainLength));
    decodeCheckedFrame(layout_, index, worker.packed.data(), bytes->data(), worker.zstd, worker.scratch, name_);
    return bytes;
}

// Returns the frames in the order of indices. An index given twice and not cached would be decoded
// twice, so read passes each one once.
std::vector<CompressedByteSource::FrameBytes> CompressedByteSource::frames(
    const std::vector<std::size_t>& indices) const {
    std::vector<FrameBytes> found(indices.size());
    std::vector<std::size_t> missing;  // places in indices
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t k = 0; k < indices.size(); ++k) {
            const auto cached = std::find_if(cache_.begin(), cache_.end(),
                                             [&](const CachedFrame& frame) { return frame.index == indices[k]; });
            if (cached == cache_.end()) {
                missing.push_back(k);
                continue;
            }
            // Moves the entry to the front without copying it, so the list runs from the latest
            // used to the longest unused, and the back is what gets dropped.
            cache_.splice(cache_.begin(), cache_, cached);
            found[k] = cache_.front().bytes;
        }
    }
    // Decoded outside the lock, those of one read side by side: a window often reaches several.
    const ThreadShare share(threadsFor(0, missing.size()));
    std::vector<std::unique_ptr<Worker>> workers(share.threads());
    runTasks(missing.size(), share.threads(), [&](std::size_t task, unsigned worker) {
        if (!workers[worker]) workers[worker] = takeWorker();
        // Each task writes its own element of found, so no lock is needed here.
        found[missing[task]] = decode(indices[missing[task]], *workers[worker]);
    });
    // Slots whose worker got no task are empty. If runTasks throws, the workers are destroyed with
    // the vector instead of being given back.
    for (std::unique_ptr<Worker>& worker : workers)
        if (worker) giveBack(std::move(worker));
    const std::lock_guard<std::mutex> lock(mutex_);
    // Two threads that miss the same frame at once both decode it and both add it; later searches
    // take the copy nearer the front.
    for (const std::size_t k : missing) {
        ++decompressed_;
        cache_.push_front(CachedFrame{indices[k], found[k]});
    }
    while (cache_.size() > std::max(kCachedFrames, missing.size())) cache_.pop_back();
    // The pointers share ownership, so frames dropped from the cache stay alive for this caller.
    return found;
}

void CompressedByteSource::read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const {
    const std::vector<PlainPiece>& pieces = layout_.pieces;
    // The piece that holds a plain offset: the first one whose end lies beyond it. With pieces 0
    // to 10, 10 to 25 and 25 to 40, offset 10 gives the second.
    const auto firstPiece = [&](std::uint64_t begin) {
        return std::upper_bound(pieces.begin(), pieces.end(), begin,
                                [](std::uint64_t offset, const PlainPiece& p) { return offset < p.plainEnd; });
    };
    // The frames that the ranges reach, in plain order, fetched at once.
    std::vector<std::size_t> reached;
    for (const ByteRange& range : ranges)
        for (auto piece = firstPiece(range.begin); piece != pieces.end() && piece->plainBegin < range.end; ++piece)
            if (piece->from == PlainPiece::From::frame) reached.push_back(static_cast<std::size_t>(piece->at));
    // Ranges may come in any order and share frames. Sorting brings repeats together for unique,
    // and the lower_bound below needs the order too.
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    const std::vector<FrameBytes> bytes = frames(reached);
    for (const ByteRange& range : ranges) {
        std::uint64_t begin = range.begin;
        // Cuts the range at the pieces' ends: with those same pieces, 5 to 30 is copied as 5 to
        // 10, 10 to 25 and 25 to 30. An empty range copies nothing.
        for (auto piece = firstPiece(begin); begin < range.end; ++piece) {
            const std::uint64_t stop = std::min(range.end, piece->plainEnd);
            if (piece->from == PlainPiece::From::frame) {
                // The search finds the frame itself, because the first pass over the same ranges
                // put it in reached; its position there is its position in bytes.
                const auto place =
                    std::lower_bound(reached.begin(), reached.end(), static_cast<std::size_t>(piece->at));
                const std::vector<std::uint8_t>& frame = *bytes[static_cast<std::size_t>(place - reached.begin())];
                std::memcpy(into, frame.data() + (begin - piece->plainBegin), static_cast<std::size_t>(stop - begin));
            } else {
                copyKeptPiece(layout_, *piece, begin, stop, into);
            }
            // Runs on across ranges, so their bytes lie back to back in the order given.
            into += stop - begin;
            begin = stop;
        }
    }
}

}  // namespace tavok
