/*
 * Turns the bytes of a compressed block file into a CompressedLayout and refuses, through
 * failBlockFile, parts that contradict one another. readCompressedLayout starts at the two ends,
 * header, image trailer and footer, goes from the footer to the table, and from the table to the
 * streams. The decompressed upper stream goes to UpperWalk, which pairs the frame roots it meets
 * with the table's entries and lists the plain file's pieces. The summaries come last, because
 * each is read against its frame's root and plain length. decodeCheckedFrame works later, on a
 * finished layout, one frame to a call.
 */
#include "compressed/compressed_layout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "file/checksum.hpp"
#include "file/record_checks.hpp"

namespace tavok {

namespace {

// The last 8 bytes of a file that ends with an image trailer; readCompressedLayout tells by them
// whether there is one.
constexpr std::array<std::uint8_t, 8> kTrailerMark = {'T', 'A', 'V', 'O', 'K', 'I', 'M', 'G'};

std::string frameName(std::size_t index) { return "frame " + std::to_string(index); }

// Walks the upper stream as the plain reader walks records, marking where each frame's records
// go, and lays the plain file out in pieces.
class UpperWalk {
public:
    // Keeps references to all three arguments, so they must outlive the walk. The layout's header
    // has to be parsed already, as the frame depth is worked out from it here.
    UpperWalk(CompressedLayout& layout, const std::vector<StreamEntry>& frameEntries, const std::string& source)
        : layout_(layout), entries_(frameEntries), source_(source), frameDepth_(frameDepthOf(layout.header)) {}

    // Walks without recursion: open holds, for each internal record whose children are still being
    // read, how many of them are left, so its size is the depth of the next record. The layout's
    // upper stream, plain size and trailer length must be set before, and its frames and pieces
    // empty.
    void run() {
        const BlockFileHeader& header = layout_.header;
        const std::vector<std::uint8_t>& upper = layout_.upper;
        // The side of a square at each depth. A resolution of 1024 with 4 blocks per block gives
        // 1024, 256, 64, 16, 4, 1 and then 0. With fewer than 2 blocks per block all depths below
        // the root get 0, which also keeps a zero from being divided by.
        std::uint32_t sides[34];
        sides[0] = header.resolution;
        for (std::size_t depth = 1; depth < std::size(sides); ++depth)
            sides[depth] = header.blocksPerBlock >= 2 ? sides[depth - 1] / header.blocksPerBlock : 0;
        std::vector<std::uint64_t> open;
        piece(PlainPiece::From::header, kHeaderBytes, 0);
        std::size_t at = 0;
        for (;;) {
            // Comes before the tag is read, so that a stream that stops in the middle of the tree
            // is refused instead of read past its end.
            if (at == upper.size()) failBlockFile(source_, "the upper stream ends before its last record");
            const std::uint8_t tag = upper[at];
            const std::size_t depth = open.size();
            const std::uint32_t side = sides[depth];
            const bool frameRoot = isFrameRoot(tag, depth, frameDepth_, header);
            // A frame root's children or payload lie in its frame; other records' in this stream.
            const std::uint64_t left = frameRoot ? std::numeric_limits<std::uint64_t>::max() : upper.size() - at - 1;
            // plain_ is still this record's own offset in the plain file, since its piece is added
            // further down. Keep the check ahead of the step that moves at by the payload.
            const std::uint64_t payload = checkRecord(tag, side, depth, left, plain_, layout_.header, source_);
            const std::size_t begin = at;
            ++at;
            // Of a frame root just the tag byte lies here, so its piece is 1 byte long; for other
            // records the payload follows the tag.
            if (!frameRoot) at += static_cast<std::size_t>(payload);
            piece(PlainPiece::From::upper, at - begin, begin);
            if (frameRoot) {
                // Must follow the piece for the tag: plain_ now stands right after the tag, which
                // is where the frame's plain bytes begin.
                addFrame(FrameRoot{tag, side});
            } else if (tag == kInternalTag) {
                // With 4 blocks per block, 16 children are to come. The record is not finished
                // until they are, so the closing step below is skipped.
                open.push_back(std::uint64_t{header.blocksPerBlock} * header.blocksPerBlock);
                continue;
            }
            while (!open.empty() && --open.back() == 0) open.pop_back();
            // A finished record takes one from its parent's count, and a parent that reaches 0 is
            // finished too and takes one from its own. Nothing left open means that the root is
            // done; a root without children in this stream ends the walk after one record.
            if (open.empty()) break;
        }
        // The tree itself says where it ends, so what follows its last record belongs to nothing.
        if (at != upper.size()) failBlockFile(source_, "the upper stream holds bytes after its last record");
        // addFrame has already refused a frame beyond the table's last, so what this finds is a
        // table with entries left over.
        if (layout_.frames.size() != entries_.size())
            failBlockFile(source_, "the table lists " + std::to_string(entries_.size()) + " frames, the upper stream " +
                                       std::to_string(layout_.frames.size()));
        piece(PlainPiece::From::trailer, layout_.trailerBytes, 0);
        // With this equality the pieces cover exactly plainSize bytes, which the reader relies on
        // when it allocates that many and fills them piece by piece.
        if (plain_ != layout_.plainSize)
            failBlockFile(source_, "the footer gives a plain size of " + std::to_string(layout_.plainSize) +
                                       " bytes where its streams give " + std::to_string(plain_));
    }

private:
    // Appends a run of length bytes at the current end of the plain file, so the pieces adjoin
    // without gaps. Runs of no length are dropped: a search by plain offset can then count on
    // pieces that are not empty.
    void piece(PlainPiece::From from, std::uint64_t length, std::uint64_t at) {
        if (length == 0) return;
        // Compared by subtraction, because the sum itself could wrap round.
        if (length > std::numeric_limits<std::uint64_t>::max() - plain_)
            failBlockFile(source_, "the streams give more than 2^64 plain bytes");
        // Neighbouring runs of the upper stream become one piece. They also adjoin in that stream,
        // so the first one's at still serves: runs of 1 and 4 bytes from offset 7 become one of 5
        // bytes from 7. This holds across a frame of no plain bytes as well, which leaves no piece
        // between them.
        if (from == PlainPiece::From::upper && !layout_.pieces.empty() &&
            layout_.pieces.back().from == PlainPiece::From::upper) {
            layout_.pieces.back().plainEnd += length;
        } else {
            layout_.pieces.push_back(PlainPiece{plain_, plain_ + length, from, at});
        }
        plain_ += length;
    }

    // Gives the next frame root of the walk the next entry of the table; the order of the records
    // is the sole link between the two.
    void addFrame(const FrameRoot& root) {
        const std::size_t index = layout_.frames.size();
        if (index == entries_.size()) failBlockFile(source_, "the upper stream has more frames than the table");
        const StreamEntry& entry = entries_[index];
        const std::uint64_t most = maxSubtreeBytes(root.side, layout_.header);
        // Bounds the plain length before a buffer is made for it. The division avoids an
        // overflowing product and rounds down: were the expansion limit 1000, a frame of 2
        // compressed bytes could claim 2999 plain bytes but not 3000.
        if (entry.plainLength > most || entry.plainLength / kMaxZstdExpansion > entry.compressedLength)
            failBlockFile(source_, frameName(index) + " claims " + std::to_string(entry.plainLength) +
                                       " plain bytes, more than its square of side " + std::to_string(root.side) +
                                       " or its " + std::to_string(entry.compressedLength) + " bytes can hold");
        // The summary stays empty until readFrameSummaries fills it in.
        layout_.frames.push_back(CompressedFrame{root, entry, plain_, {}});
        piece(PlainPiece::From::frame, entry.plainLength, index);
    }

    CompressedLayout& layout_;
    const std::vector<StreamEntry>& entries_;
    const std::string& source_;
    FrameDepth frameDepth_;
    std::uint64_t plain_ = 0;
};

// The summaries, one for each frame the upper stream has found, filling their stream exactly.
void readFrameSummaries(CompressedLayout& layout, const ByteSource& file, const StreamEntry& entry,
                        const std::string& source) {
    // The summaries are stored uncompressed, so the compressed length is the number of bytes to
    // parse. checkPlace has held it to the room before the table.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(entry.compressedLength));
    // A file without frames has no summaries.
    if (!bytes.empty()) file.read(entry.offset, bytes.data(), bytes.size());
    // Also checked for an empty stream, whose entry must carry the checksum of no bytes.
    if (checksum64(bytes.data(), bytes.size()) != entry.checksum)
        failBlockFile(source, "the frame summaries' checksum does not match");
    const std::uint8_t* at = bytes.data();
    const std::uint8_t* end = at + bytes.size();
    // Summaries carry no index here: they follow one another in the frames' order, and at moves on
    // from one to the next.
    for (std::size_t index = 0; index < layout.frames.size(); ++index) {
        CompressedFrame& frame = layout.frames[index];
        frame.summary = readFrameSummary(at, end, frame.root, frame.entry.plainLength, layout.header, source, index);
    }
    if (at != end) failBlockFile(source, "the frame summaries hold bytes after the last frame's");
}

}  // namespace

// Packs the ranges back to back in the order given: ranges 10 to 14 and 40 to 42 fill 6 bytes at
// into.
void ViewByteSource::read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const {
    for (const ByteRange& range : ranges) {
        std::memcpy(into, bytes_ + range.begin, static_cast<std::size_t>(range.length()));
        into += range.length();
    }
}

CompressedLayout readCompressedLayout(const ByteSource& file, const std::string& source) {
    const std::uint64_t size = file.size();
    CompressedLayout layout{};
    std::uint8_t start[kCompressedHeaderBytes];
    if (size < kCompressedHeaderBytes + kFooterBytes)
        failBlockFile(source, "a compressed file of " + std::to_string(size) + " bytes is too short for its footer");
    file.read(0, start, kCompressedHeaderBytes);
    if (!isCompressedBlockFile(start, kCompressedHeaderBytes)) failBlockFile(source, "not a compressed block file");
    if (start[16] != kCompressedVersion)
        failBlockFile(source, "compressed format version " + std::to_string(start[16]) + " is not known");
    // The plain file's header is stored whole after the version byte. It is kept as bytes as well
    // as parsed, so that the plain file can begin with the very same ones.
    std::memcpy(layout.plainHeader, start + 17, kHeaderBytes);
    layout.header = parseHeader(layout.plainHeader);

    // The trailer, when there is one, comes after the footer.
    std::uint8_t last[kImageTrailerBytes];
    // Read before it is known whether a trailer exists; without one these are simply the file's
    // last bytes, and trailerBytes of 0 tells users of the layout to ignore them.
    file.read(size - kImageTrailerBytes, last, kImageTrailerBytes);
    const bool withTrailer = std::equal(kTrailerMark.begin(), kTrailerMark.end(), last + kImageTrailerBytes - 8);
    layout.trailerBytes = withTrailer ? static_cast<std::uint32_t>(kImageTrailerBytes) : 0;
    std::memcpy(layout.trailer, last, kImageTrailerBytes);
    // The first size check left the trailer out. This one counts it, so that the subtraction for
    // footerAt cannot wrap below zero.
    if (size < kCompressedHeaderBytes + kFooterBytes + layout.trailerBytes)
        failBlockFile(source, "the footer is cut short");
    const std::uint64_t footerAt = size - layout.trailerBytes - kFooterBytes;
    std::uint8_t footer[kFooterBytes];
    file.read(footerAt, footer, kFooterBytes);
    if (!std::equal(kFooterMark.begin(), kFooterMark.end(), footer + kFooterBytes - 8))
        failBlockFile(source, "the footer is cut short or damaged: its mark is missing");
    const CompressedFooter read{loadUint64(footer), loadUint64(footer + 8), loadUint64(footer + 16),
                                loadUint64(footer + 24), loadUint32(footer + 32)};
    // The mark at the file's end and the footer's own count must agree; a file that has lost its
    // trailer after the footer was written is refused here.
    if (read.trailerBytes != layout.trailerBytes)
        failBlockFile(source, "the footer counts " + std::to_string(read.trailerBytes) +
                                  " bytes of image trailer where the file ends with " +
                                  std::to_string(layout.trailerBytes));
    layout.plainSize = read.plainSize;

    // The table fills the room between its offset and the footer exactly: the upper stream's
    // entry, the summaries' and the frames'.
    const std::uint64_t room = footerAt - kCompressedHeaderBytes;
    if (read.tableOffset < kCompressedHeaderBytes || read.tableOffset > footerAt ||
        read.frameCount + 2 > room / kTableEntryBytes ||
        (read.frameCount + 2) * kTableEntryBytes != footerAt - read.tableOffset)
        failBlockFile(source, "the table of " + std::to_string(read.frameCount) + " frames at offset " +
                                  std::to_string(read.tableOffset) + " does not end where the footer begins");
    std::vector<std::uint8_t> table(static_cast<std::size_t>(footerAt - read.tableOffset));
    file.read(read.tableOffset, table.data(), table.size());
    // Checked before an entry is taken from the table, so damage is reported as such and not as a
    // stream in an odd place.
    if (checksum64(table.data(), table.size()) != read.tableChecksum)
        failBlockFile(source, "the table's checksum does not match");

    // Streams lie between the header and the table.
    auto checkPlace = [&](const StreamEntry& entry, const std::string& name) {
        // The offset is compared first, then the length with the room left after it, so no sum can
        // wrap. With the table at 500, a stream at 400 may have 100 bytes but not 101.
        if (entry.offset < kCompressedHeaderBytes || entry.offset > read.tableOffset ||
            entry.compressedLength > read.tableOffset - entry.offset)
            failBlockFile(source, name + " at offset " + std::to_string(entry.offset) + " of " +
                                      std::to_string(entry.compressedLength) +
                                      " bytes lies outside the file's streams");
    };
    const StreamEntry upper = loadStreamEntry(table.data());
    checkPlace(upper, "the upper stream");
    const StreamEntry summaries = loadStreamEntry(table.data() + kTableEntryBytes);
    checkPlace(summaries, "the frame summaries");
    // The writer puts the frames one after the other, then the upper stream, the summaries and
    // the table.
    std::vector<StreamEntry> frames(static_cast<std::size_t>(read.frameCount));
    std::uint64_t next = kCompressedHeaderBytes;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        // The first two entries are the upper stream's and the summaries', so frame 0 is entry 2.
        frames[index] = loadStreamEntry(table.data() + kTableEntryBytes * (index + 2));
        checkPlace(frames[index], frameName(index));
        if (frames[index].offset != next)
            failBlockFile(source, frameName(index) + " at offset " + std::to_string(frames[index].offset) +
                                      " does not begin where the stream before it ends, at " + std::to_string(next));
        // Cannot overflow: the frame begins at next, and checkPlace has shown that it ends no
        // later than the table.
        next += frames[index].compressedLength;
    }
    if (upper.offset != next || upper.offset + upper.compressedLength != summaries.offset)
        failBlockFile(source, "the upper stream at offset " + std::to_string(upper.offset) +
                                  " does not lie between the last frame and the frame summaries");
    // With the checks above, the streams now fill the room from the header to the table without
    // gap or overlap. Equal lengths are required because the summaries are read without
    // decompressing them.
    if (summaries.offset + summaries.compressedLength != read.tableOffset ||
        summaries.plainLength != summaries.compressedLength)
        failBlockFile(source, "the frame summaries at offset " + std::to_string(summaries.offset) +
                                  " do not lie as they are between the upper stream and the table");

    // Even the smallest tree has a root record, so an empty upper stream is refused. The other two
    // bounds hold the claimed length down before memory is taken for it; all of this stream's
    // bytes are part of the plain file.
    if (upper.plainLength == 0 || upper.plainLength / kMaxZstdExpansion > upper.compressedLength ||
        upper.plainLength > read.plainSize)
        failBlockFile(source, "the upper stream claims " + std::to_string(upper.plainLength) +
                                  " plain bytes, which its compressed bytes cannot hold");
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(upper.compressedLength));
    file.read(upper.offset, packed.data(), packed.size());
    // The checksum is that of the compressed bytes, so it is compared before they reach the
    // decompressor.
    if (checksum64(packed.data(), packed.size()) != upper.checksum)
        failBlockFile(source, "the upper stream's checksum does not match");
    layout.upper.resize(static_cast<std::size_t>(upper.plainLength));
    ZstdDecompressor zstd;
    if (!zstd.decompressExactly(packed.data(), packed.size(), layout.upper.data(), layout.upper.size()))
        failBlockFile(source, "the upper stream does not decompress to its length");
    UpperWalk(layout, frames, source).run();
    readFrameSummaries(layout, file, summaries, source);
    return layout;
}

void decodeCheckedFrame(const CompressedLayout& layout, std::size_t index, const std::uint8_t* compressed,
                        std::uint8_t* into, ZstdDecompressor& zstd, FrameScratch& scratch, const std::string& source) {
    // The index must be below the number of frames, and compressed must hold the frame's whole
    // compressed length.
    const CompressedFrame& frame = layout.frames[index];
    const std::size_t length = static_cast<std::size_t>(frame.entry.compressedLength);
    if (checksum64(compressed, length) != frame.entry.checksum)
        failBlockFile(source, frameName(index) + " checksum does not match");
    const auto plainLength = static_cast<std::size_t>(frame.entry.plainLength);
    decodeFrame(frame.root, compressed, length, into, plainLength, layout.header, zstd, scratch, source, index);
    // Indexes are built from the summaries without decoding, so a summary that disagrees with its
    // frame's records must not pass. into has already been written when this refuses.
    if (summarizeFrame(frame.root, into, plainLength, layout.header) != frame.summary)
        failBlockFile(source, frameName(index) + " does not hold what its summary says");
}

}  // namespace tavok
