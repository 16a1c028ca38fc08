#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "file/block_file.hpp"
#include "file/block_format.hpp"
#include "file/block_reader.hpp"
#include "file/image_trailer.hpp"
#include "file/sharing_sizes.hpp"
#include "file/subtree_scout.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tavok {

namespace {

// The subtrees of a file as a scout finds them, handed out to the threads that read them.
class FoundSubtrees {
public:
    // Called by the scout for each subtree, in order; false once the work has stopped.
    bool add(const RecordSpan& span) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (stopped_) return false;
            spans_.push_back(span);
            subtrees_.emplace_back();
        }
        changed_.notify_all();
        return true;
    }
    // Called once the scout has found every subtree (complete) or given up.
    void finish(bool complete) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            finished_ = true;
            complete_ = complete;
        }
        changed_.notify_all();
    }
    void stop() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

    // Waits for the next subtree nobody has claimed; false when there will be none.
    bool claim(RecordSpan& span, BlockImage*& subtree) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return stopped_ || finished_ || claimed_ < spans_.size(); });
        if (stopped_ || claimed_ == spans_.size()) return false;
        span = spans_[claimed_];
        subtree = &subtrees_[claimed_];  // a deque keeps its elements in place as it grows
        ++claimed_;
        return true;
    }

    // Called by each thread once it has read its last subtree.
    void addMemory(std::shared_ptr<TreeMemory> memory) {
        const std::lock_guard<std::mutex> hold(lock_);
        memories_.push_back(std::move(memory));
    }

    bool complete() const noexcept { return complete_ && !stopped_; }
    const std::vector<RecordSpan>& spans() const noexcept { return spans_; }
    std::deque<BlockImage>& subtrees() noexcept { return subtrees_; }
    const std::vector<std::shared_ptr<TreeMemory>>& memories() const noexcept { return memories_; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<RecordSpan> spans_;
    std::deque<BlockImage> subtrees_;
    std::vector<std::shared_ptr<TreeMemory>> memories_;  // where the subtrees live
    std::size_t claimed_ = 0;
    bool finished_ = false;
    bool complete_ = false;
    bool stopped_ = false;
};

// Several threads read the subtrees at one depth, starting as soon as a scout running ahead of
// them has found each; the levels above are then read on the calling thread, taking those
// subtrees in place of their records. Any fault found on the way leaves the file to the
// one-thread reader, which reports it exactly as it always does.
std::optional<BlockTree> decodeShared(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size,
                                      const std::string& source, unsigned threads) {
    BlockReader scout(bytes, size, source);
    scout.readHeader();
    const std::uint32_t perSide = scout.header().blocksPerBlock;
    if (perSide < 2) return std::nullopt;
    // The subtrees lie above the pixel blocks, whose records readInternal takes itself.
    std::size_t depth = pieceDepth(std::size_t{perSide} * perSide, size, threads);
    std::uint32_t subtreeSide = scout.header().resolution;
    for (std::size_t level = 0; level < depth; ++level) subtreeSide /= perSide;
    for (; depth > 0 && subtreeSide <= scout.header().pixelsPerBlock; --depth) subtreeSide *= perSide;
    if (depth == 0) return std::nullopt;
    FoundSubtrees found;
    try {
        runTasks(threads, threads, [&](std::size_t task, unsigned) {
            try {
                // The first task, always claimed by a running thread, scouts before it reads.
                if (task == 0)
                    found.finish(findSubtrees(bytes.get(), size, scout.header(), depth,
                                              [&](const RecordSpan& span) { return found.add(span); }));
                RecordSpan span{};
                BlockImage* subtree = nullptr;
                BlockReader reader(bytes, size, source);
                reader.readHeader();
                while (found.claim(span, subtree)) *subtree = reader.readSubtree(span, subtreeSide, depth);
                found.addMemory(reader.memory());
            } catch (...) {
                found.stop();
                found.finish(false);
                throw;
            }
        });
    } catch (...) {
        return std::nullopt;
    }
    if (!found.complete()) return std::nullopt;
    BlockReader top(bytes, size, source);
    top.takeSubtrees(depth, found.spans(), found.subtrees(), found.memories());
    return top.read();
}

// The records alone, without a trailer.
BlockTree decodeRecords(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source,
                        unsigned threads) {
    const ThreadShare share(size < fileSharingSizes().sharedFrom ? 1 : threadsFor(threads, size));
    if (share.threads() > 1)
        if (std::optional<BlockTree> tree = decodeShared(bytes, size, source, share.threads())) return std::move(*tree);
    return BlockReader(bytes, size, source).read();
}

}  // namespace

DecodedBlockFile decodeBlockFileWithImage(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size,
                                          const std::string& source, unsigned threads) {
    // Records that end just before a trailer's mark leave it a trailer, sound or not; anything
    // else after the last record is refused by the plain read, as ever.
    if (endsWithTrailerMark(bytes.get(), size)) {
        const std::size_t recordBytes = size - kImageTrailerBytes;
        std::optional<BlockTree> tree;
        try {
            tree = decodeRecords(bytes, recordBytes, source, threads);
        } catch (const BlockFileError&) {
        }
        if (tree)
            return {std::move(*tree), readImageTrailer(bytes.get() + recordBytes, parseHeader(bytes.get()), source)};
    }
    return {decodeRecords(bytes, size, source, threads), std::nullopt};
}

BlockTree decodeBlockFile(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source,
                          unsigned threads) {
    return decodeBlockFileWithImage(bytes, size, source, threads).tree;
}

DecodedBlockFile loadBlockFileWithImage(const std::string& filename, const WaitCheck& whileWaiting, unsigned threads) {
    checkFileName(filename);
    const FileBytes file = readBlockFileBytes(filename, whileWaiting, threads);
    return decodeBlockFileWithImage(file.bytes, file.size, filename, threads);
}

BlockTree loadBlockFile(const std::string& filename, const WaitCheck& whileWaiting, unsigned threads) {
    return loadBlockFileWithImage(filename, whileWaiting, threads).tree;
}

}  // namespace tavok
