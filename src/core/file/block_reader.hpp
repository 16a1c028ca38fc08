// The one-thread reader of a block file's records, also used by each thread of a shared read
// for the subtrees it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "file/block_format.hpp"
#include "platform/errors.hpp"
#include "tree/block_image.hpp"
#include "tree/chunk_pool.hpp"

namespace tavok {

// Reads the records in pre-order, checking each against the rest of the file before it
// allocates anything, so a small file can only claim what it could hold.
class BlockReader {
public:
    BlockReader(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source)
        : bytes_(bytes), size_(size), source_(source) {}

    BlockImage read() {
        readHeader();
        BlockImage root = readBlock(header_.resolution, 0);
        if (position_ != size_) fail(std::to_string(size_ - position_) + " bytes left after the last record");
        return root;
    }

    void readHeader() {
        if (size_ < kHeaderBytes) fail("the header needs 16 bytes, the file has " + std::to_string(size_));
        header_ = parseHeader(bytes_.get());
        position_ = kHeaderBytes;
    }

    const BlockFileHeader& header() const noexcept { return header_; }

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
                if (header_.pixelsPerBlock == 0) fail("pixel block under pixels per block 0", tagOffset);
                if (resolution != header_.pixelsPerBlock)
                    fail("pixel block of side " + std::to_string(header_.pixelsPerBlock) + " in a region of side " +
                             std::to_string(resolution),
                         tagOffset);
                if (!header_.pixelBlockFits) fail("pixel block of 2^32 bytes or more", tagOffset);
                return BlockImage::pixelBlock(header_.channels, header_.pixelsPerBlock, header_.blocksPerBlock,
                                              takePayload(header_.pixelBlockBytes, "pixel block", tagOffset));
            }
            case kConstantTag:
                // Only a constant top block stores pixels per block 0 in the header; any other
                // value would not save back the same.
                if (depth == 0 && header_.pixelsPerBlock != 0)
                    fail("constant top block under pixels per block " + std::to_string(header_.pixelsPerBlock),
                         tagOffset);
                return BlockImage::constantBlock(resolution, header_.channels, header_.blocksPerBlock,
                                                 takePayload(header_.channels, "constant block", tagOffset));
            case kEmptyTag:
                // Under pixels per block 0 a leaf without bytes would read as a constant block.
                if (header_.pixelsPerBlock == 0) fail("empty block under pixels per block 0", tagOffset);
                return BlockImage::emptyBlock(resolution, header_.channels, header_.pixelsPerBlock,
                                              header_.blocksPerBlock);
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(tag));
                fail(std::string("unknown block tag ") + hex, tagOffset);
            }
        }
    }

    BlockImage readInternal(std::uint32_t resolution, std::size_t depth, std::size_t tagOffset) {
        if (header_.blocksPerBlock < 2)
            fail("internal block under blocks per block " + std::to_string(header_.blocksPerBlock), tagOffset);
        if (resolution == 0 || resolution % header_.blocksPerBlock != 0)
            fail("internal block of side " + std::to_string(resolution) + " does not split into " +
                     std::to_string(header_.blocksPerBlock) + " x " + std::to_string(header_.blocksPerBlock) +
                     " children",
                 tagOffset);
        const std::uint64_t childCount = std::uint64_t{header_.blocksPerBlock} * header_.blocksPerBlock;
        // Every child record takes at least its tag byte.
        if (childCount > size_ - position_)
            fail("internal block needs " + std::to_string(childCount) + " child records but only " +
                     std::to_string(size_ - position_) + " bytes follow",
                 tagOffset);
        // Every children array of a file has the same length: runs of whole arrays waste nothing
        // but the end of the last one at each depth.
        while (records_.size() <= depth) records_.emplace_back((16 + childCount - 1) / childCount * childCount);
        std::shared_ptr<BlockImage[]> children = records_[depth].allocate(childCount);
        const std::uint32_t childSide = resolution / header_.blocksPerBlock;
        const bool childrenArePixelSized = childSide == header_.pixelsPerBlock && header_.pixelBlockFits;
        for (std::size_t i = 0; i < childCount; ++i) {
            // Whole pixel blocks are most records: read here, without a call. Anything else,
            // faults included, goes through readBlock.
            if (childrenArePixelSized && header_.pixelBlockBytes < size_ - position_ &&
                bytes_.get()[position_] == kPixelTag) {
                std::shared_ptr<std::uint8_t[]> pixels(bytes_, bytes_.get() + position_ + 1);
                position_ += 1 + static_cast<std::size_t>(header_.pixelBlockBytes);
                children.get()[i] = BlockImage::pixelBlock(header_.channels, header_.pixelsPerBlock,
                                                           header_.blocksPerBlock, std::move(pixels));
            } else {
                children.get()[i] = readBlock(childSide, depth + 1);
            }
        }
        return BlockImage::internalBlock(resolution, header_.channels, header_.pixelsPerBlock, header_.blocksPerBlock,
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
    BlockFileHeader header_{};
    // records_[d] holds the children of depth-d blocks. A run never holds records of two depths:
    // a record holding its own run through its children would never be freed.
    std::vector<ChunkPool<BlockImage>> records_;
    std::size_t subtreeDepth_ = 0;
    const std::vector<RecordSpan>* spans_ = nullptr;
    std::deque<BlockImage>* subtrees_ = nullptr;
    std::size_t nextSubtree_ = 0;
};

}  // namespace tavok
