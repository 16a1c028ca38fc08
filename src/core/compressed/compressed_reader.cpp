#include "compressed/compressed_reader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/parallel.hpp"

namespace tavok {

namespace {

constexpr std::size_t kCachedFrames = 8;

struct FrameWorker {
    ZstdDecompressor zstd;
    FrameScratch scratch;
};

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

}  // namespace

std::vector<std::uint8_t> decompressBlockFile(const std::uint8_t* compressed, std::size_t size,
                                              const std::string& name, unsigned threads) {
    const ViewByteSource file(compressed, size);
    const CompressedLayout layout = readCompressedLayout(file, name);
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(layout.plainSize));
    for (const PlainPiece& piece : layout.pieces)
        copyKeptPiece(layout, piece, piece.plainBegin, piece.plainEnd, plain.data() + piece.plainBegin);
    const ThreadShare share(threadsFor(threads, layout.frames.size()));
    std::vector<std::unique_ptr<FrameWorker>> workers(share.threads());
    runTasks(layout.frames.size(), share.threads(), [&](std::size_t index, unsigned worker) {
        if (!workers[worker]) workers[worker] = std::make_unique<FrameWorker>();
        const CompressedFrame& frame = layout.frames[index];
        decodeCheckedFrame(layout, index, compressed + frame.entry.offset, plain.data() + frame.plainOffset,
                           workers[worker]->zstd, workers[worker]->scratch, name);
    });
    return plain;
}

CompressedByteSource::CompressedByteSource(std::unique_ptr<ByteSource> compressed, std::string name)
    : compressed_(std::move(compressed)), name_(std::move(name)), layout_(readCompressedLayout(*compressed_, name_)) {}

std::uint64_t CompressedByteSource::framesDecompressed() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return decompressed_;
}

std::shared_ptr<const std::vector<std::uint8_t>> CompressedByteSource::frame(std::size_t index) const {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it)
            if (it->index == index) {
                cache_.splice(cache_.begin(), cache_, it);
                return cache_.front().bytes;
            }
    }
    // Decoded outside the lock, so that threads decode different frames side by side.
    const CompressedFrame& entry = layout_.frames[index];
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(entry.entry.compressedLength));
    compressed_->read(entry.entry.offset, packed.data(), packed.size());
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(entry.entry.plainLength));
    ZstdDecompressor zstd;
    FrameScratch scratch;
    decodeCheckedFrame(layout_, index, packed.data(), bytes->data(), zstd, scratch, name_);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++decompressed_;
    cache_.push_front(CachedFrame{index, bytes});
    if (cache_.size() > kCachedFrames) cache_.pop_back();
    return bytes;
}

void CompressedByteSource::readRange(std::uint64_t begin, std::uint64_t end, std::uint8_t* into) const {
    const std::vector<PlainPiece>& pieces = layout_.pieces;
    auto piece = std::upper_bound(pieces.begin(), pieces.end(), begin,
                                  [](std::uint64_t offset, const PlainPiece& p) { return offset < p.plainEnd; });
    while (begin < end) {
        const std::uint64_t stop = std::min(end, piece->plainEnd);
        if (piece->from == PlainPiece::From::frame) {
            const auto bytes = frame(static_cast<std::size_t>(piece->at));
            std::memcpy(into, bytes->data() + (begin - piece->plainBegin), static_cast<std::size_t>(stop - begin));
        } else {
            copyKeptPiece(layout_, *piece, begin, stop, into);
        }
        into += stop - begin;
        begin = stop;
        ++piece;
    }
}

void CompressedByteSource::read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const {
    for (const ByteRange& range : ranges) {
        readRange(range.begin, range.end, into);
        into += range.length();
    }
}

}  // namespace tavok
