#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "file/block_file.hpp"
#include "file/block_format.hpp"
#include "file/file_output.hpp"
#include "file/image_trailer.hpp"
#include "file/ordered_stream.hpp"
#include "file/sharing_sizes.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tavok {

namespace {

// A photograph's stream takes about this fraction of encodedSizeBound.
constexpr std::uint64_t kLooseBoundFactor = 4;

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

// Fills a buffer of a known size, refusing to run past it.
class BoundedOutput {
public:
    BoundedOutput(std::uint8_t* out, std::size_t size) noexcept : next_(out), left_(size) {}

    void put(std::uint8_t byte) {
        reserve(1);
        *next_++ = byte;
    }
    void write(const std::uint8_t* bytes, std::size_t count) {
        reserve(count);
        if (count != 0) std::memcpy(next_, bytes, count);
        next_ += count;
    }
    std::size_t left() const noexcept { return left_; }

private:
    void reserve(std::size_t count) {
        if (count > left_) throw InvalidParameters("the records run past the room given for them");
        left_ -= count;
    }

    std::uint8_t* next_;
    std::size_t left_;
};

template <class Output>
void writeBlock(const BlockImage& node, Output& out) {
    switch (node.kind()) {
        case NodeKind::Internal: {
            out.put(kInternalTag);
            const BlockImage* children = node.getChildren();
            for (std::size_t i = 0, count = node.childCount(); i < count; ++i) writeBlock(children[i], out);
            return;
        }
        case NodeKind::Constant: out.put(kConstantTag); break;
        case NodeKind::Pixel: out.put(kPixelTag); break;
        case NodeKind::Empty: out.put(kEmptyTag); return;
    }
    out.write(node.getPixels(), node.byteCount());
}

// No tree that load accepts or construction makes encodes to more: a pixel block is its
// square, and every node's tag takes less room than two bytes per pixel of its square.
std::uint64_t encodedSizeBound(const BlockImage& root) {
    const std::uint64_t pixels = std::uint64_t{root.getResolution()} * root.getResolution();
    return pixels * (std::uint64_t{root.getChannels()} + 2);
}

// The bound is loose: sharing out the work is planned on about what a photograph's tree takes.
std::uint64_t estimatedStreamBytes(const BlockImage& root) { return encodedSizeBound(root) / kLooseBoundFactor; }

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
        const BlockImage* children = node.getChildren();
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
        pieces.size(), threads, fileSharingSizes().writeChunk,
        [&](std::size_t index, ChunkWriter& piece) {
            for (std::size_t tag = 0; tag < pieces[index].tagsBefore; ++tag) piece.put(kInternalTag);
            writeBlock(*pieces[index].node, piece);
        },
        [&](const std::uint8_t* bytes, std::size_t count) { out.handOn(bytes, count); });
}

void writeBlockFile(const BlockImage& root, BufferedOutput& out, unsigned threads,
                    const std::optional<SourceImage>& image) {
    const auto header =
        encodeHeader(root.getResolution(), root.getChannels(), root.getPixelsPerBlock(), root.getBlocksPerBlock());
    out.write(header.data(), header.size());
    const bool large = root.kind() == NodeKind::Internal && estimatedStreamBytes(root) >= fileSharingSizes().sharedFrom;
    const unsigned wanted = large ? threadsFor(threads, root.childCount()) : 1;
    // Written on the caller's thread alone, the records take no share of the CPUs: the sink they
    // go to may share out work of its own (a compressed save's frames), which would otherwise
    // find this thread counted as another call's.
    std::optional<ThreadShare> share;
    if (wanted > 1) share.emplace(wanted);
    if (share && share->threads() > 1) writeStreamShared(root, share->threads(), out);
    else writeBlock(root, out);
    if (image) {
        const auto trailer = encodeImageTrailer(*image);
        out.write(trailer.data(), trailer.size());
    }
    out.flush();
}

// A trailer whose image the tree's canvas does not hold would make a file that load refuses.
void checkImageFits(const BlockImage& root, const std::optional<SourceImage>& image) {
    if (!image) return;
    const BlockFileHeader header{
        root.getResolution(), root.getChannels(), root.getPixelsPerBlock(), root.getBlocksPerBlock(), false, 0};
    if (!imageFitsCanvas(image->rows, image->columns, header))
        throw InvalidParameters("An image of " + std::to_string(image->rows) + " x " + std::to_string(image->columns) +
                                " pixels does not fit the canvas of side " + std::to_string(root.getResolution()));
}

}  // namespace

std::vector<std::uint8_t> encodeBlockFile(const BlockImage& root, unsigned threads,
                                          const std::optional<SourceImage>& image) {
    checkImageFits(root, image);
    std::vector<std::uint8_t> encoded;
    BufferedOutput out([&encoded](const std::uint8_t* bytes, std::size_t count) {
        encoded.insert(encoded.end(), bytes, bytes + count);
    });
    writeBlockFile(root, out, threads, image);
    return encoded;
}

void streamBlockFile(const BlockImage& root, const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                     unsigned threads, const std::optional<SourceImage>& image) {
    checkImageFits(root, image);
    BufferedOutput out(sink);
    writeBlockFile(root, out, threads, image);
}

void encodeRecords(const BlockImage& node, std::uint8_t* out, std::size_t size) {
    BoundedOutput bounded(out, size);
    writeBlock(node, bounded);
    if (bounded.left() != 0) throw InvalidParameters("the records fall short of the room given for them");
}

void saveBlockFile(const BlockImage& root, const std::string& filename, unsigned threads,
                   const std::optional<SourceImage>& image) {
    checkFileName(filename);
    checkImageFits(root, image);
    OutputFile file(filename);
    BufferedOutput out([&file](const std::uint8_t* bytes, std::size_t count) { file.write(bytes, count); });
    writeBlockFile(root, out, threads, image);
    file.commit();
}

}  // namespace tavok
