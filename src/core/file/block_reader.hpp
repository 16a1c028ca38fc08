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
    // The leaves read point into bytes, which the memory of what is read keeps.
    BlockReader(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source)
        : bytes_(bytes.get()), size_(size), source_(source), memory_(std::make_shared<TreeMemory>()) {
        memory_->keep(bytes);
    }

    BlockTree read() {
        readHeader();
        const BlockImage root = readBlock(header_.resolution, 0);
        if (position_ != size_) failBytesLeft(source_, size_ - position_);
        return BlockTree(root, memory_);
    }

    void readHeader() {
        if (size_ < kHeaderBytes) failShortHeader(source_, size_);
        header_ = parseHeader(bytes_);
        position_ = kHeaderBytes;
    }

    const BlockFileHeader& header() const noexcept { return header_; }

    // The subtree of the record at start, at depth, whose side is resolution. It lives in memory().
    BlockImage readSubtree(const RecordSpan& record, std::uint32_t resolution, std::size_t depth) {
        position_ = record.begin;
        BlockImage node = readBlock(resolution, depth);
        if (position_ != record.end) failBlockFile(source_, "records out of step");
        return node;
    }

    // read takes the records at depth from here, in order, instead of reading them; they live in
    // the memories given.
    void takeSubtrees(std::size_t depth, const std::vector<RecordSpan>& spans, std::deque<BlockImage>& subtrees,
                      const std::vector<std::shared_ptr<TreeMemory>>& memories) {
        subtreeDepth_ = depth;
        spans_ = &spans;
        subtrees_ = &subtrees;
        for (const std::shared_ptr<TreeMemory>& memory : memories) memory_->keep(memory);
    }

    const std::shared_ptr<TreeMemory>& memory() const noexcept { return memory_; }

private:
    BlockImage readBlock(std::uint32_t resolution, std::size_t depth) {
        if (subtrees_ && depth == subtreeDepth_) {
            position_ = (*spans_)[nextSubtree_].end;
            return (*subtrees_)[nextSubtree_++];
        }
        if (position_ == size_) failMissingRecord(source_);
        const std::size_t tagOffset = position_;
        const std::uint8_t tag = bytes_[position_++];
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
        while (records_.size() <= depth)
            records_.emplace_back(*memory_, (16 + childCount - 1) / childCount * childCount);
        BlockImage* const children = records_[depth].allocate(childCount);
        const std::uint32_t childSide = resolution / header_.blocksPerBlock;
        const bool childrenArePixelSized = childSide == header_.pixelsPerBlock && header_.pixelBlockFits;
        for (std::size_t i = 0; i < childCount; ++i) {
            // Whole pixel blocks are most records: read here, without a call. Anything else,
            // faults included, goes through readBlock.
            if (childrenArePixelSized && header_.pixelBlockBytes < size_ - position_ &&
                bytes_[position_] == kPixelTag) {
                children[i] = BlockImage::pixelBlock(header_.channels, header_.pixelsPerBlock, header_.blocksPerBlock,
                                                     bytes_ + position_ + 1);
                position_ += 1 + static_cast<std::size_t>(header_.pixelBlockBytes);
            } else {
                children[i] = readBlock(childSide, depth + 1);
            }
        }
        return BlockImage::internalBlock(resolution, header_.channels, header_.pixelsPerBlock, header_.blocksPerBlock,
                                         children);
    }

    // The payload stays where it is in the file's buffer.
    const std::uint8_t* takePayload(std::uint64_t length) {
        const std::uint8_t* const payload = bytes_ + position_;
        position_ += static_cast<std::size_t>(length);
        return payload;
    }

    const std::uint8_t* const bytes_;
    const std::size_t size_;
    const std::string& source_;
    std::size_t position_ = 0;
    BlockFileHeader header_{};
    std::shared_ptr<TreeMemory> memory_;
    // records_[d] holds the children of depth-d blocks: every array of one depth has the same length.
    std::vector<ChunkPool<BlockImage>> records_;
    std::size_t subtreeDepth_ = 0;
    const std::vector<RecordSpan>* spans_ = nullptr;
    std::deque<BlockImage>* subtrees_ = nullptr;
    std::size_t nextSubtree_ = 0;
};

}  // namespace tavok
