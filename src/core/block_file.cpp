#include "block_file.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "chunk_pool.hpp"
#include "errors.hpp"
#include "file_output.hpp"
#include "ordered_stream.hpp"
#include "parallel.hpp"
#include "tree_shape.hpp"

namespace tavok {

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::uint8_t kInternalTag = 'I';
constexpr std::uint8_t kPixelTag = 'B';
constexpr std::uint8_t kConstantTag = 'C';
constexpr std::uint8_t kEmptyTag = 'E';

// Block files and trees below this many bytes are read and written on the calling thread:
// starting threads would cost more than they save.
constexpr std::uint64_t kParallelFileBytes = std::uint64_t{1} << 20;
// A photograph's stream takes about this fraction of encodedSizeBound.
constexpr std::uint64_t kLooseBoundFactor = 4;
// Shared out, the stream is cut into pieces of about this size, at least this many per thread.
constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 18;
constexpr std::size_t kPiecesPerThread = 8;
// Encoded, the stream goes to the file in chunks of this size.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

// A file name is handed to the C library, which would stop at an embedded NUL and open a
// different file than the one named.
void checkFileName(const std::string& filename) {
    if (filename.find('\0') != std::string::npos) throw InvalidParameters("File name contains a null byte");
}

// Collects the stream in a large buffer and hands it on in big pieces.
class BufferedOutput {
public:
    using Sink = std::function<void(const std::uint8_t*, std::size_t)>;
    explicit BufferedOutput(Sink sink) : sink_(std::move(sink)), buffer_(new std::uint8_t[kSize]) {}

    void put(std::uint8_t byte) {
        if (used_ == kSize) flush();
        buffer_[used_++] = byte;
    }
    // The buffer goes out only when full, so every piece but the last covers whole pages of
    // the file: a piece ending inside a page would make the next one rewrite it.
    void write(const std::uint8_t* bytes, std::size_t count) {
        while (count > kSize - used_) {
            if (used_ == 0) {
                // Whole buffers' worth go out straight from the caller's memory.
                const std::size_t whole = count - count % kSize;
                sink_(bytes, whole);
                bytes += whole;
                count -= whole;
                continue;
            }
            const std::size_t room = kSize - used_;
            std::memcpy(buffer_.get() + used_, bytes, room);
            used_ += room;
            bytes += room;
            count -= room;
            flush();
        }
        std::memcpy(buffer_.get() + used_, bytes, count);
        used_ += count;
    }
    void putUint32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) put(static_cast<std::uint8_t>(value >> shift));
    }
    void flush() {
        if (used_ != 0) sink_(buffer_.get(), used_);
        used_ = 0;
    }
    // Hands bytes that are already gathered in one piece straight to the sink, after what the
    // buffer holds.
    void handOn(const std::uint8_t* bytes, std::size_t count) {
        flush();
        if (count != 0) sink_(bytes, count);
    }

private:
    static constexpr std::size_t kSize = std::size_t{1} << 20;
    Sink sink_;
    // Left uninitialised: only the pages the stream reaches are ever touched.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

template <class Output>
void writeBlock(const BlockImage& node, Output& out) {
    switch (node.kind()) {
        case NodeKind::Internal: {
            out.put(kInternalTag);
            const BlockImage* children = node.getChildren().get();
            for (std::size_t i = 0, count = node.childCount(); i < count; ++i) writeBlock(children[i], out);
            return;
        }
        case NodeKind::Constant: out.put(kConstantTag); break;
        case NodeKind::Pixel: out.put(kPixelTag); break;
        case NodeKind::Empty: out.put(kEmptyTag); return;
    }
    out.write(node.getPixels().get(), node.byteCount());
}

// No tree that load accepts or construction makes encodes to more: a pixel block is its
// square, and every node's tag takes less room than two bytes per pixel of its square.
std::uint64_t encodedSizeBound(const BlockImage& root) {
    const std::uint64_t pixels = std::uint64_t{root.getResolution()} * root.getResolution();
    return pixels * (std::uint64_t{root.getChannels()} + 2);
}

// The bound is loose: sharing out the work is planned on about what a photograph's tree takes.
std::uint64_t estimatedStreamBytes(const BlockImage& root) { return encodedSizeBound(root) / kLooseBoundFactor; }

// The depth whose subtrees, perLevel times as many as at the depth above, give every thread
// several pieces of about kPieceBytes out of a stream of about streamBytes.
std::size_t pieceDepth(std::size_t perLevel, std::uint64_t streamBytes, unsigned threads) {
    const std::uint64_t wanted =
        std::max<std::uint64_t>(std::uint64_t{threads} * kPiecesPerThread, streamBytes / kPieceBytes);
    std::size_t depth = 1;
    for (std::uint64_t pieces = perLevel; pieces < wanted && perLevel > 1 && pieces <= wanted / perLevel;
         pieces *= perLevel)
        ++depth;
    return depth;
}

// The record stream cut into pieces that can be encoded independently, in stream order: each
// a whole subtree, after the tags of the internal blocks above it that open just before it.
struct StreamPiece {
    const BlockImage* node;
    std::size_t tagsBefore;
};

std::vector<StreamPiece> streamPieces(const BlockImage& root, std::size_t depth) {
    std::vector<StreamPiece> pieces;
    std::size_t openTags = 0;
    const std::function<void(const BlockImage&, std::size_t)> cut = [&](const BlockImage& node, std::size_t level) {
        if (level == depth || node.kind() != NodeKind::Internal) {
            pieces.push_back({&node, std::exchange(openTags, 0)});
            return;
        }
        ++openTags;
        const BlockImage* children = node.getChildren().get();
        for (std::size_t i = 0, count = node.childCount(); i < count; ++i) cut(children[i], level + 1);
    };
    cut(root, 0);
    return pieces;
}

// Encodes the pieces on several threads while one thread at a time hands what is encoded, in
// order, to out. The chunks waiting are few and reused, so memory stays bounded whatever the
// tree's size.
void writeStreamShared(const BlockImage& root, unsigned threads, BufferedOutput& out) {
    const std::vector<StreamPiece> pieces =
        streamPieces(root, pieceDepth(root.childCount(), estimatedStreamBytes(root), threads));
    streamInOrder(
        pieces.size(), threads, kChunkBytes,
        [&](std::size_t index, ChunkWriter& piece) {
            for (std::size_t tag = 0; tag < pieces[index].tagsBefore; ++tag) piece.put(kInternalTag);
            writeBlock(*pieces[index].node, piece);
        },
        [&](const std::uint8_t* bytes, std::size_t count) { out.handOn(bytes, count); });
}

void writeBlockFile(const BlockImage& root, BufferedOutput& out, unsigned threads) {
    out.putUint32(root.getResolution());
    out.putUint32(root.getChannels());
    out.putUint32(root.getPixelsPerBlock());
    out.putUint32(root.getBlocksPerBlock());
    const bool large = root.kind() == NodeKind::Internal && estimatedStreamBytes(root) >= kParallelFileBytes;
    threads = large ? threadsFor(threads, root.childCount()) : 1;
    if (threads > 1) writeStreamShared(root, threads, out);
    else writeBlock(root, out);
    out.flush();
}

std::uint32_t readUint32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Where a record, with its whole subtree, begins and ends in the file.
struct RecordSpan {
    std::size_t begin;
    std::size_t end;
};

// Reads the records in pre-order, checking each against the rest of the file before it
// allocates anything, so a small file can only claim what it could hold.
class BlockReader {
public:
    BlockReader(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source)
        : bytes_(bytes), size_(size), source_(source) {}

    BlockImage read() {
        readHeader();
        BlockImage root = readBlock(resolution_, 0);
        if (position_ != size_) fail(std::to_string(size_ - position_) + " bytes left after the last record");
        return root;
    }

    void readHeader() {
        if (size_ < kHeaderBytes) fail("the header needs 16 bytes, the file has " + std::to_string(size_));
        const std::uint8_t* header = bytes_.get();
        resolution_ = readUint32(header);
        channels_ = readUint32(header + 4);
        pixelsPerBlock_ = readUint32(header + 8);
        blocksPerBlock_ = readUint32(header + 12);
        pixelBlockFits_ = pixelBlockFits(channels_, pixelsPerBlock_);
        pixelBlockBytes_ = std::uint64_t{channels_} * pixelsPerBlock_ * pixelsPerBlock_;
        position_ = kHeaderBytes;
    }

    std::uint32_t resolution() const noexcept { return resolution_; }
    std::uint32_t blocksPerBlock() const noexcept { return blocksPerBlock_; }
    std::uint32_t pixelsPerBlock() const noexcept { return pixelsPerBlock_; }

    // Hands found(span) the records at depth wanted, in order, by a quick walk over the stream
    // that allocates nothing per record; found returns false to stop the walk. Returns false,
    // having found too little, on anything a full read could refuse (that read then says what
    // is wrong) or when stopped.
    template <class Found>
    bool findSubtrees(std::size_t wanted, const Found& found) {
        const std::uint8_t* const bytes = bytes_.get();
        // For each depth down to the record being read: the side of its records, how many of
        // them are still to come, and where the open one began.
        std::vector<std::uint32_t> sides{resolution_};
        std::vector<std::size_t> remaining{1};
        std::vector<std::size_t> begins{kHeaderBytes};
        std::size_t depth = 0;
        std::size_t position = kHeaderBytes;
        for (;;) {
            if (position == size_) return false;
            begins[depth] = position;
            switch (bytes[position++]) {
                case kInternalTag: {
                    // The side shrinks at every level, which bounds the depth of the walk.
                    const std::uint32_t side = sides[depth];
                    if (blocksPerBlock_ < 2 || side == 0 || side % blocksPerBlock_ != 0) return false;
                    if (++depth == sides.size()) {
                        sides.push_back(side / blocksPerBlock_);
                        remaining.push_back(0);
                        begins.push_back(0);
                    }
                    remaining[depth] = std::size_t{blocksPerBlock_} * blocksPerBlock_;
                    continue;
                }
                case kPixelTag:
                    if (!pixelBlockFits_ || pixelBlockBytes_ > size_ - position) return false;
                    position += static_cast<std::size_t>(pixelBlockBytes_);
                    break;
                case kConstantTag:
                    if (channels_ > size_ - position) return false;
                    position += channels_;
                    break;
                case kEmptyTag: break;
                default: return false;
            }
            // The record ends here, and with it every block whose last child it is.
            for (;;) {
                if (depth == wanted && !found(RecordSpan{begins[depth], position})) return false;
                if (--remaining[depth] != 0) break;
                if (depth == 0) return position == size_;
                --depth;
            }
        }
    }

    // The subtree of the record at start, at depth, whose side is resolution.
    BlockImage readSubtree(const RecordSpan& record, std::uint32_t resolution, std::size_t depth) {
        position_ = record.begin;
        BlockImage node = readBlock(resolution, depth);
        if (position_ != record.end) fail("records out of step");
        return node;
    }

    // read takes the records at depth from here, in order, instead of reading them.
    void takeSubtrees(std::size_t depth, const std::vector<RecordSpan>& spans, std::deque<BlockImage>& subtrees) {
        subtreeDepth_ = depth;
        spans_ = &spans;
        subtrees_ = &subtrees;
    }

private:
    BlockImage readBlock(std::uint32_t resolution, std::size_t depth) {
        if (subtrees_ && depth == subtreeDepth_) {
            position_ = (*spans_)[nextSubtree_].end;
            return std::move((*subtrees_)[nextSubtree_++]);
        }
        if (position_ == size_) fail("a record is missing at the end of the file");
        const std::size_t tagOffset = position_;
        const std::uint8_t tag = bytes_.get()[position_++];
        switch (tag) {
            case kInternalTag: return readInternal(resolution, depth, tagOffset);
            case kPixelTag: {
                if (pixelsPerBlock_ == 0) fail("pixel block under pixels per block 0", tagOffset);
                if (resolution != pixelsPerBlock_)
                    fail("pixel block of side " + std::to_string(pixelsPerBlock_) + " in a region of side " +
                             std::to_string(resolution),
                         tagOffset);
                if (!pixelBlockFits_) fail("pixel block of 2^32 bytes or more", tagOffset);
                return BlockImage::pixelBlock(channels_, pixelsPerBlock_, blocksPerBlock_,
                                              takePayload(pixelBlockBytes_, "pixel block", tagOffset));
            }
            case kConstantTag:
                // Only a constant top block stores pixels per block 0 in the header; any other
                // value would not save back the same.
                if (depth == 0 && pixelsPerBlock_ != 0)
                    fail("constant top block under pixels per block " + std::to_string(pixelsPerBlock_), tagOffset);
                return BlockImage::constantBlock(resolution, channels_, blocksPerBlock_,
                                                 takePayload(channels_, "constant block", tagOffset));
            case kEmptyTag:
                // Under pixels per block 0 a leaf without bytes would read as a constant block.
                if (pixelsPerBlock_ == 0) fail("empty block under pixels per block 0", tagOffset);
                return BlockImage::emptyBlock(resolution, channels_, pixelsPerBlock_, blocksPerBlock_);
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(tag));
                fail(std::string("unknown block tag ") + hex, tagOffset);
            }
        }
    }

    BlockImage readInternal(std::uint32_t resolution, std::size_t depth, std::size_t tagOffset) {
        if (blocksPerBlock_ < 2)
            fail("internal block under blocks per block " + std::to_string(blocksPerBlock_), tagOffset);
        if (resolution == 0 || resolution % blocksPerBlock_ != 0)
            fail("internal block of side " + std::to_string(resolution) + " does not split into " +
                     std::to_string(blocksPerBlock_) + " x " + std::to_string(blocksPerBlock_) + " children",
                 tagOffset);
        const std::uint64_t childCount = std::uint64_t{blocksPerBlock_} * blocksPerBlock_;
        // Every child record takes at least its tag byte.
        if (childCount > size_ - position_)
            fail("internal block needs " + std::to_string(childCount) + " child records but only " +
                     std::to_string(size_ - position_) + " bytes follow",
                 tagOffset);
        // Every children array of a file has the same length: runs of whole arrays waste nothing
        // but the end of the last one at each depth.
        while (records_.size() <= depth) records_.emplace_back((16 + childCount - 1) / childCount * childCount);
        std::shared_ptr<BlockImage[]> children = records_[depth].allocate(childCount);
        const std::uint32_t childSide = resolution / blocksPerBlock_;
        const bool childrenArePixelSized = childSide == pixelsPerBlock_ && pixelBlockFits_;
        for (std::size_t i = 0; i < childCount; ++i) {
            // Whole pixel blocks are most records: read here, without a call. Anything else,
            // faults included, goes through readBlock.
            if (childrenArePixelSized && pixelBlockBytes_ < size_ - position_ && bytes_.get()[position_] == kPixelTag) {
                std::shared_ptr<std::uint8_t[]> pixels(bytes_, bytes_.get() + position_ + 1);
                position_ += 1 + static_cast<std::size_t>(pixelBlockBytes_);
                children.get()[i] =
                    BlockImage::pixelBlock(channels_, pixelsPerBlock_, blocksPerBlock_, std::move(pixels));
            } else {
                children.get()[i] = readBlock(childSide, depth + 1);
            }
        }
        return BlockImage::internalBlock(resolution, channels_, pixelsPerBlock_, blocksPerBlock_, std::move(children));
    }

    // The payload stays where it is in the file's buffer; the leaf shares that buffer.
    std::shared_ptr<std::uint8_t[]> takePayload(std::uint64_t length, const char* what, std::size_t tagOffset) {
        if (length > size_ - position_)
            fail(std::string(what) + " needs " + std::to_string(length) + " bytes but only " +
                     std::to_string(size_ - position_) + " follow",
                 tagOffset);
        std::shared_ptr<std::uint8_t[]> payload(bytes_, bytes_.get() + position_);
        position_ += static_cast<std::size_t>(length);
        return payload;
    }

    [[noreturn]] void fail(const std::string& fault, std::size_t offset) {
        fail(fault + " at offset " + std::to_string(offset));
    }
    [[noreturn]] void fail(const std::string& fault) {
        throw BlockFileError("Invalid block file " + source_ + ": " + fault);
    }

    const std::shared_ptr<std::uint8_t[]>& bytes_;
    const std::size_t size_;
    const std::string& source_;
    std::size_t position_ = 0;
    std::uint32_t resolution_ = 0;
    std::uint32_t channels_ = 0;
    std::uint32_t pixelsPerBlock_ = 0;
    std::uint32_t blocksPerBlock_ = 0;
    bool pixelBlockFits_ = false;
    std::uint64_t pixelBlockBytes_ = 0;
    // records_[d] holds the children of depth-d blocks. A run never holds records of two depths:
    // a record holding its own run through its children would never be freed.
    std::vector<ChunkPool<BlockImage>> records_;
    std::size_t subtreeDepth_ = 0;
    const std::vector<RecordSpan>* spans_ = nullptr;
    std::deque<BlockImage>* subtrees_ = nullptr;
    std::size_t nextSubtree_ = 0;
};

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

    bool complete() const noexcept { return complete_ && !stopped_; }
    const std::vector<RecordSpan>& spans() const noexcept { return spans_; }
    std::deque<BlockImage>& subtrees() noexcept { return subtrees_; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<RecordSpan> spans_;
    std::deque<BlockImage> subtrees_;
    std::size_t claimed_ = 0;
    bool finished_ = false;
    bool complete_ = false;
    bool stopped_ = false;
};

// Several threads read the subtrees at one depth, starting as soon as a scout running ahead of
// them has found each; the levels above are then read on the calling thread, taking those
// subtrees in place of their records. Any fault found on the way leaves the file to the
// one-thread reader, which reports it exactly as it always does.
std::optional<BlockImage> decodeShared(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size,
                                       const std::string& source, unsigned threads) {
    BlockReader scout(bytes, size, source);
    scout.readHeader();
    const std::uint32_t perSide = scout.blocksPerBlock();
    if (perSide < 2) return std::nullopt;
    // The subtrees lie above the pixel blocks, whose records readInternal takes itself.
    std::size_t depth = pieceDepth(std::size_t{perSide} * perSide, size, threads);
    std::uint32_t subtreeSide = scout.resolution();
    for (std::size_t level = 0; level < depth; ++level) subtreeSide /= perSide;
    for (; depth > 0 && subtreeSide <= scout.pixelsPerBlock(); --depth) subtreeSide *= perSide;
    if (depth == 0) return std::nullopt;
    FoundSubtrees found;
    try {
        runTasks(threads, threads, [&](std::size_t task, unsigned) {
            try {
                // The first task, always claimed by a running thread, scouts before it reads.
                if (task == 0)
                    found.finish(scout.findSubtrees(depth, [&](const RecordSpan& span) { return found.add(span); }));
                RecordSpan span{};
                BlockImage* subtree = nullptr;
                while (found.claim(span, subtree)) {
                    // Each subtree's leaves count their references to the file's buffer on an
                    // owner of their own, so threads do not take turns at one shared count.
                    const std::shared_ptr<std::uint8_t[]> owner(bytes.get(), [keep = bytes](std::uint8_t*) {});
                    BlockReader reader(owner, size, source);
                    reader.readHeader();
                    *subtree = reader.readSubtree(span, subtreeSide, depth);
                }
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
    top.takeSubtrees(depth, found.spans(), found.subtrees());
    return top.read();
}

}  // namespace

std::vector<std::uint8_t> encodeBlockFile(const BlockImage& root, unsigned threads) {
    std::vector<std::uint8_t> encoded;
    BufferedOutput out([&encoded](const std::uint8_t* bytes, std::size_t count) {
        encoded.insert(encoded.end(), bytes, bytes + count);
    });
    writeBlockFile(root, out, threads);
    return encoded;
}

BlockImage decodeBlockFile(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source,
                           unsigned threads) {
    threads = size < kParallelFileBytes ? 1 : threadsFor(threads, size);
    if (threads > 1)
        if (std::optional<BlockImage> tree = decodeShared(bytes, size, source, threads)) return std::move(*tree);
    return BlockReader(bytes, size, source).read();
}

void saveBlockFile(const BlockImage& root, const std::string& filename, unsigned threads) {
    checkFileName(filename);
    OutputFile file(filename);
    BufferedOutput out([&file](const std::uint8_t* bytes, std::size_t count) { file.write(bytes, count); });
    writeBlockFile(root, out, threads);
    file.commit();
}

BlockImage loadBlockFile(const std::string& filename, const WaitCheck& whileWaiting, unsigned threads) {
    checkFileName(filename);
    const FileBytes file = readBlockFileBytes(filename, whileWaiting, threads);
    return decodeBlockFile(file.bytes, file.size, filename, threads);
}

}  // namespace tavok
