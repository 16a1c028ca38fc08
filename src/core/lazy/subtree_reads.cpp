#include "lazy/subtree_reads.hpp"

namespace tavok {

namespace {

// Subtrees this close are read in one range, the bytes between them with them: the constant
// and empty blocks of a window lie a few bytes from one another, and a read of each would cost
// more.
constexpr std::uint64_t kJoinedGapBytes = 256;

}  // namespace

void readSubtrees(const ByteSource& source, const std::vector<SubtreeRead>& subtrees,
                  const std::function<void(const SubtreeRead&, const SubtreeRecords&)>& use, std::size_t batchBytes) {
    std::vector<std::uint8_t> buffer;
    std::vector<ByteRange> ranges;
    std::vector<std::size_t> starts;
    for (std::size_t first = 0; first < subtrees.size();) {
        // One batch: subtrees first to last (not included), their ranges joined where they meet
        // or nearly so; starts[i]: where subtree first + i lies in the buffer.
        std::uint64_t bytes = 0;
        std::size_t last = first;
        ranges.clear();
        starts.clear();
        while (last < subtrees.size()) {
            const ByteRange& records = subtrees[last].records;
            const bool joined = !ranges.empty() && records.begin - ranges.back().end <= kJoinedGapBytes;
            const std::uint64_t added = records.length() + (joined ? records.begin - ranges.back().end : 0);
            if (last != first && bytes + added > batchBytes) break;
            if (joined) ranges.back().end = records.end;
            else ranges.push_back(records);
            starts.push_back(static_cast<std::size_t>(bytes + added - records.length()));
            bytes += added;
            ++last;
        }
        buffer.resize(static_cast<std::size_t>(bytes));
        source.read(ranges, buffer.data());
        for (std::size_t i = 0; first < last; ++first, ++i) {
            const SubtreeRead& subtree = subtrees[first];
            use(subtree,
                SubtreeRecords{buffer.data() + starts[i], static_cast<std::size_t>(subtree.records.length()),
                               subtree.records.begin, subtree.side, subtree.depth, subtree.row, subtree.column});
        }
    }
}

}  // namespace tavok
