/*
 * Cuts the list of subtrees into consecutive batches, loads each batch with one call into one
 * buffer, then hands that buffer out piece by piece. The next batch reuses the buffer, so the
 * bytes given to use must not be kept after it returns.
 */
#include "lazy/subtree_reads.hpp"

namespace tavok {

void readSubtrees(const ByteSource& source, const std::vector<SubtreeRead>& subtrees,
                  const std::function<void(const SubtreeRecords&)>& use, std::size_t batchBytes) {
    std::vector<std::uint8_t> buffer;
    std::vector<ByteRange> ranges;
    for (std::size_t first = 0; first < subtrees.size();) {
        // One batch: subtrees first to last (not included), their ranges merged where they meet.
        std::uint64_t bytes = 0;
        std::size_t last = first;
        ranges.clear();
        // The first subtree is taken whatever its length, so the outer loop moves on. With
        // batchBytes 100 and lengths 60, 30 and 20, the batch stops at 90 bytes.
        while (last < subtrees.size() && (last == first || bytes + subtrees[last].records.length() <= batchBytes)) {
            const ByteRange& records = subtrees[last].records;
            if (!ranges.empty() && ranges.back().end == records.begin) ranges.back().end = records.end;
            else ranges.push_back(records);
            bytes += records.length();
            ++last;
        }
        buffer.resize(static_cast<std::size_t>(bytes));
        source.read(ranges, buffer.data());
        const std::uint8_t* at = buffer.data();
        for (; first < last; ++first) {
            const SubtreeRead& subtree = subtrees[first];
            const auto size = static_cast<std::size_t>(subtree.records.length());
            use(SubtreeRecords{at, size, subtree.records.begin, subtree.side, subtree.depth, subtree.row,
                               subtree.column});
            // Relies on the ranges being read back to back, merged or not.
            at += size;
        }
    }
}

}  // namespace tavok
