// A block file read where it is looked at: windows of its canvas drawn from the subtrees they
// overlap, and overviews summed from its index, without loading its tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/block_index.hpp"
#include "file/byte_source.hpp"
#include "file/record_walk.hpp"
#include "lazy/subtree_reads.hpp"
#include "tree/canvas_window.hpp"

namespace tavok {

// An overview averages at most this many canvas pixels into one, so that its sums stay in 64 bits.
constexpr std::uint64_t kLargestOverviewStep = std::uint64_t{1} << 28;

class LazyBlockFile {
public:
    // source holds the file that index was made of; name names it in messages. savedIndexName
    // names the saved index that index was taken from, empty when it was made from the file.
    LazyBlockFile(std::unique_ptr<ByteSource> source, std::string name, BlockIndex index,
                  std::string savedIndexName = {})
        : source_(std::move(source)),
          name_(std::move(name)),
          index_(std::move(index)),
          savedIndexName_(std::move(savedIndexName)) {}

    const BlockIndex& index() const noexcept { return index_; }
    const ByteSource& source() const noexcept { return *source_; }
    const std::string& name() const noexcept { return name_; }
    std::uint32_t side() const noexcept { return index_.header.resolution; }
    std::uint32_t channels() const noexcept { return index_.header.channels; }

    // Writes every byte of out, a C-ordered (rows, columns, channels) buffer of outSize bytes,
    // with the window's pixels, exactly as renderWindow draws them from the loaded tree; reads
    // only the subtrees that overlap the window, each checked against what the index says of
    // its node (BlockFileError where they differ). The window must lie within the canvas;
    // std::length_error when outSize is not its size. Safe from several threads at once.
    void window(const CanvasWindow& window, std::uint8_t* out, std::size_t outSize) const;

    // The leaves whose squares meet the window, in the tree's order (as listLeavesIn lists them
    // from the loaded tree), each with its whole square; payloads are left out.
    std::vector<LeafRecord> leaves(const CanvasWindow& window) const;

    // The side of the overview shrunk by step: the canvas's side divided by step, rounded up.
    std::uint32_t overviewSide(std::uint32_t step) const;

    // Writes the window (in the overview's pixels) of the canvas shrunk by step: the pixel at
    // (i, j) is the mean of the canvas pixels in rows i x step to (i + 1) x step and the same
    // columns, as far as the canvas reaches, rounded half up. Whole nodes come from the
    // index's sums without reading them. InvalidParameters for a step of 0, or one above
    // kLargestOverviewStep on a canvas larger than that.
    void overview(std::uint32_t step, const CanvasWindow& window, std::uint8_t* out, std::size_t outSize) const;

private:
    // Calls leaf(LeafRecord) for every leaf that meets the window, in the file's order.
    template <class Leaf>
    void forEachLeafIn(const CanvasWindow& window, Leaf&& leaf) const;
    // Reads the nodes' records and calls leaf(LeafRecord) for every leaf among them that meets
    // the window; BlockFileError unless each node's subtree fills the bytes the index gives it
    // and its record is of the kind (a constant block of the colour) the index gives it.
    template <class Leaf>
    void readNodes(const std::vector<SubtreeRead>& nodes, const CanvasWindow& window, Leaf&& leaf) const;
    void checkNodeRecord(const SubtreeRead& node, const SubtreeRecords& records) const;
    // BlockFileError: the file is not what the index says at a node.
    [[noreturn]] void failIndexMismatch(const std::string& fault) const;
    void overviewBand(std::uint32_t step, const CanvasWindow& cells, std::uint8_t* out) const;

    std::unique_ptr<ByteSource> source_;
    std::string name_;
    BlockIndex index_;
    std::string savedIndexName_;
};

}  // namespace tavok
