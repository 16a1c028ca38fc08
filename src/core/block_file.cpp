#include "block_file.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "chunk_pool.hpp"
#include "errors.hpp"
#include "file_output.hpp"
#include "tree_shape.hpp"

namespace tavok {

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::uint8_t kInternalTag = 'I';
constexpr std::uint8_t kPixelTag = 'B';
constexpr std::uint8_t kConstantTag = 'C';
constexpr std::uint8_t kEmptyTag = 'E';

// A file name is handed to the C library, which would stop at an embedded NUL and open a
// different file than the one named.
void checkFileName(const std::string& filename) {
    if (filename.find('\0') != std::string::npos)
        throw InvalidParameters("File name contains a null byte");
}

// Collects the stream in a large buffer and hands it on in big pieces.
class BufferedOutput {
public:
    using Sink = std::function<void(const std::uint8_t*, std::size_t)>;
    explicit BufferedOutput(Sink sink) : sink_(std::move(sink)), buffer_(std::size_t{1} << 20) {}

    void put(std::uint8_t byte) {
        if (used_ == buffer_.size()) flush();
        buffer_[used_++] = byte;
    }
    // The buffer goes out only when full, so every piece but the last covers whole pages of
    // the file: a piece ending inside a page would make the next one rewrite it.
    void write(const std::uint8_t* bytes, std::size_t count) {
        while (count > buffer_.size() - used_) {
            const std::size_t room = buffer_.size() - used_;
            std::memcpy(buffer_.data() + used_, bytes, room);
            used_ += room;
            bytes += room;
            count -= room;
            flush();
        }
        std::memcpy(buffer_.data() + used_, bytes, count);
        used_ += count;
    }
    void putUint32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) put(static_cast<std::uint8_t>(value >> shift));
    }
    void flush() {
        if (used_ != 0) sink_(buffer_.data(), used_);
        used_ = 0;
    }

private:
    Sink sink_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};

void writeBlock(const BlockImage& node, BufferedOutput& out) {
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

void writeBlockFile(const BlockImage& root, BufferedOutput& out) {
    out.putUint32(root.getResolution());
    out.putUint32(root.getChannels());
    out.putUint32(root.getPixelsPerBlock());
    out.putUint32(root.getBlocksPerBlock());
    writeBlock(root, out);
    out.flush();
}

std::uint32_t readUint32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Reads the records in pre-order, checking each against the rest of the file before it
// allocates anything, so a small file can only claim what it could hold.
class BlockReader {
public:
    BlockReader(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source)
        : bytes_(bytes), size_(size), source_(source) {}

    BlockImage read() {
        if (size_ < kHeaderBytes)
            fail("the header needs 16 bytes, the file has " + std::to_string(size_));
        const std::uint8_t* header = bytes_.get();
        const std::uint32_t resolution = readUint32(header);
        channels_ = readUint32(header + 4);
        pixelsPerBlock_ = readUint32(header + 8);
        blocksPerBlock_ = readUint32(header + 12);
        pixelBlockFits_ = pixelBlockFits(channels_, pixelsPerBlock_);
        pixelBlockBytes_ = std::uint64_t{channels_} * pixelsPerBlock_ * pixelsPerBlock_;
        position_ = kHeaderBytes;
        BlockImage root = readBlock(resolution, 0);
        if (position_ != size_)
            fail(std::to_string(size_ - position_) + " bytes left after the last record");
        return root;
    }

private:
    BlockImage readBlock(std::uint32_t resolution, std::size_t depth) {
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
                    fail("constant top block under pixels per block " + std::to_string(pixelsPerBlock_),
                         tagOffset);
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
            if (childrenArePixelSized && pixelBlockBytes_ < size_ - position_ &&
                bytes_.get()[position_] == kPixelTag) {
                std::shared_ptr<std::uint8_t[]> pixels(bytes_, bytes_.get() + position_ + 1);
                position_ += 1 + static_cast<std::size_t>(pixelBlockBytes_);
                children.get()[i] = BlockImage::pixelBlock(channels_, pixelsPerBlock_, blocksPerBlock_, std::move(pixels));
            } else {
                children.get()[i] = readBlock(childSide, depth + 1);
            }
        }
        return BlockImage::internalBlock(resolution, channels_, pixelsPerBlock_, blocksPerBlock_,
                                         std::move(children));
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
    std::uint32_t channels_ = 0;
    std::uint32_t pixelsPerBlock_ = 0;
    std::uint32_t blocksPerBlock_ = 0;
    bool pixelBlockFits_ = false;
    std::uint64_t pixelBlockBytes_ = 0;
    // records_[d] holds the children of depth-d blocks. A run never holds records of two depths:
    // a record holding its own run through its children would never be freed.
    std::vector<ChunkPool<BlockImage>> records_;
};

}  // namespace

std::vector<std::uint8_t> encodeBlockFile(const BlockImage& root) {
    std::vector<std::uint8_t> encoded;
    BufferedOutput out([&encoded](const std::uint8_t* bytes, std::size_t count) {
        encoded.insert(encoded.end(), bytes, bytes + count);
    });
    writeBlockFile(root, out);
    return encoded;
}

BlockImage decodeBlockFile(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size,
                           const std::string& source) {
    return BlockReader(bytes, size, source).read();
}

void saveBlockFile(const BlockImage& root, const std::string& filename) {
    checkFileName(filename);
    OutputFile file(filename);
    BufferedOutput out([&file](const std::uint8_t* bytes, std::size_t count) { file.write(bytes, count); });
    writeBlockFile(root, out);
    file.commit();
}

BlockImage loadBlockFile(const std::string& filename, const WaitCheck& whileWaiting) {
    checkFileName(filename);
    const FileBytes file = readBlockFileBytes(filename, whileWaiting);
    return decodeBlockFile(file.bytes, file.size, filename);
}

}  // namespace tavok
