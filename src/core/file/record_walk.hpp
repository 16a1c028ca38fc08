// Walking the records of one subtree held in memory, for the leaves that meet a window.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "file/block_format.hpp"
#include "file/record_checks.hpp"
#include "tree/canvas_window.hpp"

namespace tavok {

// A leaf found in a file's records, with its square on the canvas.
struct LeafRecord {
    std::uint64_t offset;  // of its tag in the file
    std::uint8_t tag;
    const std::uint8_t* payload;  // a pixel block's pixels, a constant block's colour; null for an empty block
    std::uint32_t side;
    std::uint64_t row;
    std::uint64_t column;
};

// Where a subtree's records lie and what they stand for: bytes[0, size) are the file's bytes
// from offset on, the records of the node at depth whose square of side `side` starts at
// (row, column).
struct SubtreeRecords {
    const std::uint8_t* bytes;
    std::size_t size;
    std::uint64_t offset;
    std::uint32_t side;
    std::size_t depth;
    std::uint64_t row;
    std::uint64_t column;
};

namespace detail {

template <class Visit>
class RecordWalk {
public:
    RecordWalk(const SubtreeRecords& records, const BlockFileHeader& header, const std::string& name,
               const CanvasWindow& window, Visit& visit)
        : records_(records), header_(header), name_(name), window_(window), visit_(visit) {}

    void run() {
        walk(records_.side, records_.depth, records_.row, records_.column);
        if (position_ != records_.size) outOfStep();
    }

private:
    void walk(std::uint32_t side, std::size_t depth, std::uint64_t row, std::uint64_t column) {
        if (position_ == records_.size) outOfStep();
        const std::uint64_t tagOffset = records_.offset + position_;
        const std::uint8_t tag = records_.bytes[position_++];
        const std::uint64_t payload =
            checkRecord(tag, side, depth, records_.size - position_, tagOffset, header_, name_);
        if (tag == kInternalTag) {
            const std::uint32_t perSide = header_.blocksPerBlock;
            const std::uint32_t childSide = side / perSide;
            for (std::uint64_t i = 0; i < perSide; ++i)
                for (std::uint64_t j = 0; j < perSide; ++j)
                    walk(childSide, depth + 1, row + i * childSide, column + j * childSide);
            return;
        }
        const std::uint8_t* bytes = tag == kEmptyTag ? nullptr : records_.bytes + position_;
        position_ += static_cast<std::size_t>(payload);
        if (row < window_.bottom() && row + side > window_.top && column < window_.right() &&
            column + side > window_.left)
            visit_(LeafRecord{tagOffset, tag, bytes, side, row, column});
    }

    [[noreturn]] void outOfStep() const {
        failBlockFile(name_, "the records from offset " + std::to_string(records_.offset) + " to " +
                                 std::to_string(records_.offset + records_.size) +
                                 " no longer make one subtree: the file changed after it was indexed");
    }

    const SubtreeRecords& records_;
    const BlockFileHeader& header_;
    const std::string& name_;
    const CanvasWindow& window_;
    Visit& visit_;
    std::size_t position_ = 0;
};

}  // namespace detail

// Calls visit(LeafRecord) for each leaf of the subtree that meets the window, in the file's
// order. Each record is checked as load checks it: the file may have changed since its index
// was made. BlockFileError when a record fails, or when the records do not fill the bytes.
template <class Visit>
void forEachLeafInRecords(const SubtreeRecords& records, const BlockFileHeader& header, const std::string& name,
                          const CanvasWindow& window, Visit&& visit) {
    detail::RecordWalk<Visit>(records, header, name, window, visit).run();
}

}  // namespace tavok
