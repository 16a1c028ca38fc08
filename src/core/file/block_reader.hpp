// The one-thread reader of a block file's records, also used by each thread of a shared read
// for the subtrees it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "file/block_format.hpp"
#include "file/record_checks.hpp"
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
        if (position_ != size_) failBytesLeft(source_, size_ - position_);
        return root;
    }

    void readHeader() {
        if (size_ < kHeaderBytes) failShortHeader(source_, size_);
        header_ = parseHeader(bytes_.get());
        position_ = kHeaderBytes;
    }

    const BlockFileHeader& header() const noexcept { return header_; }

    // The subtree of the record at start, at depth, whose side is resolution.
    BlockImage readSubtree(const RecordSpan& record, std::uint32_t resolution, std::size_t depth) {
        position_ = record.begin;
        BlockImage node = readBlock(resolution, depth);
        if (position_ != record.end) failBlockFile(source_, "records out of step");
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
        if (position_ == size_) failMissingRecord(source_);
        const std::size_t tagOffset = position_;
        const std::uint8_t tag = bytes_.get()[position_++];
        const std::uint64_t payload =
            checkRecord(tag, resolution, depth, size_ - position_, tagOffset, header_, source_);
        switch (tag) {
            case kInternalTag: return readInternal(resolution, depth);
            case kPixelTag:
                return BlockImage::pixelBlock(header_.channels, header_.pixelsPerBlock, header_.blocksPerBlock,
                                              takePayload(payload));
            case kConstantTag:
                return BlockImage::constantBlock(resolution, header_.channels, header_.blocksPerBlock,
                                                 takePayload(payload));
            default:
                return BlockImage::emptyBlock(resolution, header_.channels, header_.pixelsPerBlock,
                                              header_.blocksPerBlock);
        }
    }

    // The tag has been checked: the children fit in the rest of the file.
    BlockImage readInternal(std::uint32_t resolution, std::size_t depth) {
        const std::uint64_t childCount = std::uint64_t{header_.blocksPerBlock} * header_.blocksPerBlock;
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
    std::shared_ptr<std::uint8_t[]> takePayload(std::uint64_t length) {
        std::shared_ptr<std::uint8_t[]> payload(bytes_, bytes_.get() + position_);
        position_ += static_cast<std::size_t>(length);
        return payload;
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
