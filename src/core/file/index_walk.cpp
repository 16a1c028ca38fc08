#include "file/index_walk.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "file/channel_sums.hpp"
#include "file/record_checks.hpp"
#include "file/sequential_reader.hpp"
#include "platform/errors.hpp"

namespace tavok {

namespace {

std::size_t pixelGroups(const BlockFileHeader& header) noexcept {
    const std::uint64_t groupBytes = std::uint64_t{16} * header.channels;
    const bool fits = header.channels >= 1 && header.channels <= LaneSums::kMostChannels && header.pixelBlockFits &&
                      header.pixelBlockBytes % groupBytes == 0 &&
                      header.pixelBlockBytes / groupBytes <= LaneSums::kMostGroups;
    return fits ? static_cast<std::size_t>(header.pixelBlockBytes / groupBytes) : 0;
}

std::uint64_t pixelParentSide(const BlockFileHeader& header, std::size_t pixelGroups) noexcept {
    const std::uint64_t children = std::uint64_t{header.blocksPerBlock} * header.blocksPerBlock;
    const bool fits = pixelGroups != 0 && header.blocksPerBlock >= 2 && children * pixelGroups <= LaneSums::kMostGroups;
    return fits ? std::uint64_t{header.pixelsPerBlock} * header.blocksPerBlock : 0;
}

// How the walk gives up the deepest levels: only when the index outgrows its bytes, or also
// early on, at the pace of the records read so far.
enum class LevelsGivenUp { whenFull, earlyAsWell };

// Where an early judgement of the levels is made: a share of the records large enough to
// stand for them all.
std::uint64_t earlyJudgementOffset(std::uint64_t recordsEnd) noexcept {
    const std::uint64_t records = recordsEnd - kHeaderBytes;
    return kHeaderBytes + std::max<std::uint64_t>(records / 256, std::uint64_t{1} << 20);
}

// One pass over the records between the header and recordsEnd.
class IndexWalk {
public:
    IndexWalk(const ByteSource& source, const std::string& name, std::uint64_t recordsEnd,
              const BlockFileHeader& header, std::uint64_t maxIndexBytes, std::size_t readBufferBytes,
              LevelsGivenUp givenUp)
        : name_(name),
          reader_(source, kHeaderBytes, recordsEnd, readBufferBytes),
          header_(header),
          maxIndexBytes_(maxIndexBytes),
          judgeAt_(givenUp == LevelsGivenUp::earlyAsWell ? earlyJudgementOffset(recordsEnd)
                                                         : std::numeric_limits<std::uint64_t>::max()) {
        index_.start(header, source.size(), recordsEnd, maxIndexBytes);
    }

    // The index, or nothing when a level given up early would have fit after all.
    std::optional<BlockIndex> run() && {
        walkRecord(header_.resolution, 0, 0);
        if (reader_.left() != 0) failBytesLeft(name_, reader_.left());
        if (gaveUpEarly_ && nextLevelFits()) return std::nullopt;
        for (IndexLevel& level : index_.levels) level.finish();
        return std::move(index_);
    }

private:
    // Reads the record at the reader's position and its subtree: a region of side `side` at
    // depth, whose pixel sums go to the accumulator of the indexed node at depth `into` unless
    // the node is indexed itself.
    void walkRecord(std::uint32_t side, std::size_t depth, std::size_t into) {
        if (reader_.left() == 0) failMissingRecord(name_);
        const std::uint64_t tagOffset = reader_.position();
        const std::uint8_t tag = reader_.next();
        const std::uint64_t payload = checkRecord(tag, side, depth, reader_.left(), tagOffset, header_, name_);
        count(tag, depth, payload);
        const std::size_t position = addNode(depth, side, tag, tagOffset);
        const bool indexed = position != kNotIndexed;
        const std::size_t target = indexed ? depth : into;
        if (indexed) clearAccumulator(depth);
        switch (tag) {
            case kInternalTag: walkChildren(side / header_.blocksPerBlock, depth + 1, target); break;
            case kPixelTag: addPixels(payload, target); break;
            case kConstantTag: addColour(side, depth, position, target); return;
            default: break;
        }
        // The level may have been given up while the node's children were read.
        if (!indexed || !sumsStarted_) return;
        lanes_.flush();
        if (depth < index_.levels.size()) {
            NodeSums& sums = index_.levels[depth].sums;
            for (std::uint32_t k = 0; k < header_.channels; ++k)
                sums.set(position * header_.channels + k, accumulators_[depth][k]);
        }
        if (depth != 0)
            for (std::uint32_t k = 0; k < header_.channels; ++k) accumulators_[into][k] += accumulators_[depth][k];
    }

    // The children of an internal block. Below the index, where most of a file's records lie,
    // leaves and internal tags are read here in a loop while their bytes lie in the read
    // buffer, and runs of pixel blocks summed together; anything else, faults included, goes
    // through walkRecord.
    void walkChildren(std::uint32_t side, std::size_t depth, std::size_t into) {
        const std::uint64_t childCount = std::uint64_t{header_.blocksPerBlock} * header_.blocksPerBlock;
        if (depth <= keptDepth_) {
            for (std::uint64_t i = 0; i < childCount; ++i) walkRecord(side, depth, into);
            return;
        }
        TreeStatistics& statistics = index_.statistics;
        const std::uint64_t area = std::uint64_t{side} * side;
        for (std::uint64_t i = 0; i < childCount;) {
            const std::uint8_t* tag = reader_.peek(1);
            const std::uint64_t payload =
                tag ? recordPayload(*tag, side, depth, reader_.left() - 1, header_) : kRecordFault;
            const std::uint8_t* bytes = payload == kRecordFault ? nullptr : reader_.peek(1 + payload);
            if (!bytes) {
                walkRecord(side, depth, into);
                ++i;
                continue;
            }
            if (*tag == kPixelTag && pixelGroups_ != 0) {
                i += addPixelRun(childCount - i, into);
                statistics.depth = std::max(statistics.depth, static_cast<std::uint32_t>(depth));
                continue;
            }
            if (*tag == kInternalTag && side == pixelParentSide_) {
                if (const std::uint64_t run = addPixelParents(childCount - i, depth, into)) {
                    i += run;
                    continue;
                }
            }
            reader_.skip(1 + payload);
            ++i;
            if (*tag == kInternalTag) {
                ++statistics.internalNodes;
                walkChildren(side / header_.blocksPerBlock, depth + 1, into);
                continue;
            }
            statistics.depth = std::max(statistics.depth, static_cast<std::uint32_t>(depth));
            if (*tag == kEmptyTag) {
                ++statistics.emptyNodes;
                continue;
            }
            if (payload != 0) startSums(into);
            std::uint64_t* sums = accumulators_.empty() ? nullptr : accumulators_[into].data();
            if (*tag == kConstantTag) {
                ++statistics.constantNodes;
                statistics.constantBytes += payload;
                for (std::uint32_t k = 0; k < header_.channels; ++k) sums[k] += std::uint64_t{bytes[1 + k]} * area;
                continue;
            }
            ++statistics.pixelNodes;
            statistics.pixelBytes += payload;
            if (payload == 0) continue;
            std::uint32_t channel = 0;
            addChannelSums(bytes + 1, static_cast<std::size_t>(payload), header_.channels, channel, sums);
        }
    }

    // Sums the run of whole pixel block records that starts here, up to `most` of them, all in
    // the read buffer; returns how many there were (at least the first, which is checked).
    std::uint64_t addPixelRun(std::uint64_t most, std::size_t into) {
        const auto record = static_cast<std::size_t>(header_.pixelBlockBytes) + 1;
        most = std::min<std::uint64_t>(most, LaneSums::kMostGroups / pixelGroups_);
        std::uint64_t run = 1;
        // A record is whole when a byte follows its payload within the file: payload < left.
        while (run < most && reader_.left() > (run + 1) * record - 1) {
            const std::uint8_t* bytes = reader_.peek(static_cast<std::size_t>((run + 1) * record));
            if (!bytes || bytes[run * record] != kPixelTag) break;
            ++run;
        }
        sumLanesInto(into);
        const std::uint8_t* bytes = reader_.peek(static_cast<std::size_t>(run * record));
        lanes_.add(bytes + 1, static_cast<std::size_t>(run), record, pixelGroups_);
        reader_.skip(static_cast<std::size_t>(run * record));
        countPixelBlocks(run);
        return run;
    }

    // Sums the run of internal blocks that starts here whose children are all pixel blocks, up
    // to `most` of them, as far as they lie whole in the read buffer; returns how many there
    // were, 0 when the first is not one.
    std::uint64_t addPixelParents(std::uint64_t most, std::size_t depth, std::size_t into) {
        const auto record = static_cast<std::size_t>(header_.pixelBlockBytes) + 1;
        const std::size_t children = std::size_t{header_.blocksPerBlock} * header_.blocksPerBlock;
        const std::size_t family = 1 + children * record;
        std::uint64_t run = 0;
        for (; run < most; ++run) {
            const std::uint8_t* bytes = reader_.peek(family);
            if (!bytes || bytes[0] != kInternalTag) break;
            bool pixels = true;
            for (std::size_t c = 0; c < children; ++c) pixels &= bytes[1 + c * record] == kPixelTag;
            if (!pixels) break;
            if (run == 0) sumLanesInto(into);
            lanes_.add(bytes + 2, children, record, pixelGroups_);
            reader_.skip(family);
        }
        if (run == 0) return 0;
        TreeStatistics& statistics = index_.statistics;
        statistics.internalNodes += run;
        countPixelBlocks(run * children);
        statistics.depth = std::max(statistics.depth, static_cast<std::uint32_t>(depth + 1));
        return run;
    }

    // The pixel sums of runs of pixel blocks go to the accumulator of the indexed node at `into`.
    void sumLanesInto(std::size_t into) {
        startSums(into);
        lanes_.target(accumulators_[into].data());
    }

    void countPixelBlocks(std::uint64_t count) noexcept {
        index_.statistics.pixelNodes += count;
        index_.statistics.pixelBytes += count * header_.pixelBlockBytes;
    }

    void count(std::uint8_t tag, std::size_t depth, std::uint64_t payload) {
        TreeStatistics& statistics = index_.statistics;
        switch (tag) {
            case kInternalTag: ++statistics.internalNodes; return;
            case kPixelTag:
                ++statistics.pixelNodes;
                statistics.pixelBytes += payload;
                break;
            case kConstantTag:
                ++statistics.constantNodes;
                statistics.constantBytes += payload;
                break;
            default: ++statistics.emptyNodes; break;
        }
        statistics.depth = std::max(statistics.depth, static_cast<std::uint32_t>(depth));
    }

    static constexpr std::size_t kNotIndexed = std::numeric_limits<std::size_t>::max();

    // Adds the node to its level's index, if the level is kept; returns its position there.
    std::size_t addNode(std::size_t depth, std::uint32_t side, std::uint8_t tag, std::uint64_t offset) {
        if (depth > keptDepth_) return kNotIndexed;
        const std::size_t position = index_.appendNode(depth, side, tag, offset, sumsStarted_);
        indexBytes_ += indexedNodeBytes(side, header_.channels);
        // The deepest levels go first when the index outgrows its bytes; the root always stays.
        while (indexBytes_ > maxIndexBytes_ && index_.levels.size() > 1) giveUpDeepestLevel();
        if (offset >= judgeAt_) giveUpLevelsEarly(offset);
        return depth < index_.levels.size() ? position : kNotIndexed;
    }

    void giveUpDeepestLevel() {
        std::vector<IndexLevel>& levels = index_.levels;
        indexBytes_ -= indexedNodeBytes(levels.back().side, header_.channels) * levels.back().size();
        levels.pop_back();
        keptDepth_ = levels.size() - 1;
    }

    // A dense tree would fill the index with its deepest level, then the next one, and so on,
    // each given up in turn once full. So the levels whose nodes, at the pace of the records
    // read so far, would take more than twice the index's bytes by the end are given up at
    // once. Whether one of them would have fit after all is known at the end.
    void giveUpLevelsEarly(std::uint64_t offset) {
        judgeAt_ = std::numeric_limits<std::uint64_t>::max();
        const double share =
            static_cast<double>(offset - kHeaderBytes) / static_cast<double>(index_.recordsEnd - kHeaderBytes);
        while (index_.levels.size() > 1 &&
               static_cast<double>(indexBytes_) > 2 * static_cast<double>(maxIndexBytes_) * share) {
            giveUpDeepestLevel();
            gaveUpEarly_ = true;
        }
    }

    // Whether the level below the deepest one kept fits in the index's bytes with the rest: its
    // nodes are the children of that level's internal nodes.
    bool nextLevelFits() const noexcept {
        const IndexLevel& deepest = index_.levels.back();
        const std::uint64_t internals =
            static_cast<std::uint64_t>(std::count(deepest.tags.begin(), deepest.tags.end(), kInternalTag));
        if (internals == 0) return false;
        const std::uint64_t perSide = header_.blocksPerBlock;
        const std::uint64_t nodeBytesBelow = indexedNodeBytes(deepest.side / header_.blocksPerBlock, header_.channels);
        const std::uint64_t room = maxIndexBytes_ - std::min(indexBytes_, maxIndexBytes_);
        return perSide * perSide <= room / nodeBytesBelow / internals;
    }

    // Sums are kept from the first record with a colour on: a file of empty blocks alone may
    // claim more channels than it has bytes, while a colour's channels are bytes of the file.
    // The indexed nodes open at that moment lie at depths 0 to deepest.
    void startSums(std::size_t deepest) {
        if (sumsStarted_) return;
        sumsStarted_ = true;
        for (IndexLevel& level : index_.levels) level.sums.resize(level.size() * header_.channels);
        accumulators_.resize(deepest + 1);
        for (std::vector<std::uint64_t>& sums : accumulators_) sums.assign(header_.channels, 0);
    }

    void clearAccumulator(std::size_t depth) {
        if (!sumsStarted_) return;
        lanes_.flush();
        if (accumulators_.size() <= depth) accumulators_.resize(depth + 1);
        accumulators_[depth].assign(header_.channels, 0);
    }

    void addPixels(std::uint64_t payload, std::size_t target) {
        if (payload == 0) return;
        startSums(target);
        std::uint64_t* sums = accumulators_[target].data();
        std::uint32_t channel = 0;
        reader_.take(payload, [&](const std::uint8_t* bytes, std::size_t length) {
            addChannelSums(bytes, length, header_.channels, channel, sums);
        });
    }

    // A constant block's colour goes into its own slot when it is indexed; its sum, colour x
    // side^2, goes to the node above it that keeps sums.
    void addColour(std::uint32_t side, std::size_t depth, std::size_t position, std::size_t target) {
        if (header_.channels == 0) return;
        startSums(target);
        const std::uint64_t area = std::uint64_t{side} * side;
        const bool ownSlot = position != kNotIndexed;
        // Every level above an indexed node is indexed: the parent of one takes its sum.
        const std::size_t receiver = ownSlot ? (depth == 0 ? kNotIndexed : depth - 1) : target;
        std::uint32_t channel = 0;
        reader_.take(header_.channels, [&](const std::uint8_t* bytes, std::size_t length) {
            for (std::size_t i = 0; i < length; ++i, ++channel) {
                if (ownSlot) index_.levels[depth].sums.set(position * header_.channels + channel, bytes[i]);
                if (receiver != kNotIndexed) accumulators_[receiver][channel] += std::uint64_t{bytes[i]} * area;
            }
        });
    }

    const std::string& name_;
    SequentialReader reader_;
    BlockFileHeader header_;
    std::uint64_t maxIndexBytes_;
    std::uint64_t indexBytes_ = 0;
    // The offset at which the levels are judged early, if they are still to be.
    std::uint64_t judgeAt_;
    bool gaveUpEarly_ = false;
    std::size_t keptDepth_ = std::numeric_limits<std::size_t>::max();
    bool sumsStarted_ = false;
    // Pixel sums on their way to one accumulator; flushed before any accumulator is read or cleared.
    LaneSums lanes_{header_.channels};
    // The lane groups of one pixel block, or 0 where its pixels are summed one by one.
    std::size_t pixelGroups_ = pixelGroups(header_);
    // The side of an internal block whose children are pixel blocks, where whole families of
    // them are summed at once; 0 where they are not.
    std::uint64_t pixelParentSide_ = pixelParentSide(header_, pixelGroups_);
    // accumulators_[d]: the sums of the indexed node open at depth d, per channel.
    std::vector<std::vector<std::uint64_t>> accumulators_;
    BlockIndex index_;
};

}  // namespace

BlockIndex indexRecords(const ByteSource& source, const std::string& name, std::uint64_t recordsEnd,
                        const BlockFileHeader& header, std::uint64_t maxIndexBytes, std::size_t readBufferBytes) {
    std::optional<BlockIndex> index =
        IndexWalk(source, name, recordsEnd, header, maxIndexBytes, readBufferBytes, LevelsGivenUp::earlyAsWell).run();
    if (index) return std::move(*index);
    // The early judgement was wrong for this file: the pass again, without it.
    return *IndexWalk(source, name, recordsEnd, header, maxIndexBytes, readBufferBytes, LevelsGivenUp::whenFull).run();
}

}  // namespace tavok
