// The compressed block file: plain files of every shape come back byte for byte, however they
// are written and read, and damaged compressed files are refused saying where and why.
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block_file_samples.hpp"
#include "check.hpp"
#include "compressed/compressed_format.hpp"
#include "compressed/compressed_layout.hpp"
#include "compressed/compressed_reader.hpp"
#include "compressed/compressed_writer.hpp"
#include "compressed/either_kind.hpp"
#include "compressed_samples.hpp"
#include "file/block_bytes.hpp"
#include "file/checksum.hpp"
#include "lazy/lazy_block_file.hpp"
#include "platform/errors.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Where the second number is not 0, the canvas side is the second times the third to the power of
// the fourth: 3 x 3^6 = 2187 in the sixth row. The first number is the channel count. Cases below
// pick rows 0, 1, 5 and 11 by index, and the damage cases count on row 1 making a file with a
// 25-byte image trailer, so rows have to keep their places.
const std::vector<TreeShape> kShapes = {
    {1, 4, 2, 9, 1, false},                              // 2048: sixteen frames of side 512
    {3, 4, 2, 8, 2, true},                               // 1024: four frames
    {4, 8, 2, 6, 3, false},                              // 512
    {3, 1, 2, 9, 4, true},                               // 512, one-pixel blocks
    {2, 2, 3, 5, 5, false},                              // 486: smaller than a frame
    {3, 3, 3, 6, 6, true},                               // 2187: frames of side 729
    {1, 1, 4, 5, 7, false},                              // 1024: one frame under four blocks per block
    {3, 600, 2, 0, 8, false},                            // one pixel block larger than a frame
    {1, 512, 2, 1, 9, true},                             // pixel blocks above the frame depth
    {5, 2, 2, 5, 10, false},                             // channels past the colour transform
    {300, 1, 2, 2, 11, false},                           // channels in pieces of 256
    {3, 0, 2, 0, 12, true},                              // a constant top block
    {2, 0, 3, 0, 13, false},   {1, 1, 2, 0, 14, false},  // a one-pixel canvas
    {3, 2, 2, 1, 15, true},                              // a 4 x 4 canvas
};

// Gives the refusal as text so that cases can compare messages. Only BlockFileError is turned into
// text; an exception of another type escapes and fails the case in main.
std::string messageOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const BlockFileError& error) {
        return error.what();
    }
    return "(accepted)";
}

Bytes readAll(const ByteSource& source) {
    Bytes bytes(static_cast<std::size_t>(source.size()));
    source.read(0, bytes.data(), bytes.size());
    return bytes;
}

// The source gets a copy of its own, so it does not depend on the caller's vector. The spare byte
// is not part of the source, whose size stays bytes.size().
std::unique_ptr<ByteSource> memorySource(const Bytes& bytes) {
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return std::make_unique<MemoryByteSource>(copy, bytes.size());
}

// Feeds the plain file to the writer piece by piece, the last piece cut to what is left: 10 bytes
// in pieces of 7 go as 7 and 3. A piece of 0 would never advance the loop. The output is whole
// only after finish.
Bytes streamedInPieces(const Bytes& plain, std::size_t piece, unsigned threads) {
    Bytes out;
    CompressedWriter writer(
        [&](const std::uint8_t* bytes, std::size_t count) { out.insert(out.end(), bytes, bytes + count); }, threads);
    for (std::size_t at = 0; at < plain.size(); at += piece)
        writer.write(plain.data() + at, std::min(piece, plain.size() - at));
    writer.finish();
    return out;
}

}  // namespace

TEST_CASE(compressedFilesGiveBackThePlainFileOfEveryShape) {
    for (const TreeShape& shape : kShapes) {
        const Bytes plain = randomBlockFile(shape);
        const std::string row = describe(shape);
        CHECK_MSG(messageOf([&] { decodeBlockBytes(plain.data(), plain.size(), "sample"); }) == "(accepted)", row);
        const Bytes compressed = compressBlockFile(plain.data(), plain.size(), 1);
        CHECK_MSG(isCompressedBlockFile(compressed.data(), compressed.size()), row);
        CHECK_MSG(!isCompressedBlockFile(plain.data(), plain.size()), row);
        // The number of threads must not show in the file: three threads have to give the very
        // bytes that one gives.
        CHECK_MSG(compressBlockFile(plain.data(), plain.size(), 3) == compressed, row + ": on three threads");
        for (unsigned threads : {1u, 4u})
            CHECK_MSG(decompressBlockFile(compressed.data(), compressed.size(), "c", threads) == plain,
                      row + ": threads " + std::to_string(threads));
        CHECK_MSG(readAll(CompressedByteSource(memorySource(compressed), "c")) == plain, row + ": as a source");
    }
}

// Every frame gives back bytes, so that a read of the plain file reaches it and checks it: a
// pixel block of no channels is no frame.
TEST_CASE(theCorpusComesBackByteForByte) {
    std::vector<NamedBytes> files = acceptedBlockFiles();
    files.push_back({"worked example", workedExampleFile()});
    for (const NamedBytes& file : files) {
        const Bytes compressed = compressBlockFile(file.bytes.data(), file.bytes.size(), 2);
        CHECK_MSG(decompressBlockFile(compressed.data(), compressed.size(), "c", 2) == file.bytes, file.name);
        const CompressedLayout layout = readCompressedLayout(ViewByteSource(compressed.data(), compressed.size()), "c");
        for (const CompressedFrame& frame : layout.frames) CHECK_MSG(frame.entry.plainLength != 0, file.name);
    }
}

// Flat pixel blocks code as runs: runs longer than 255 pixels, runs cut at the end of a
// stretch, runs that repeat the first pixel's zeros, and a gradient that breaks them.
TEST_CASE(flatPixelBlocksComeBackThroughRuns) {
    // Blocks of 4 make a full tree, 1024 = 4 x 2^8, with 65536 pixel blocks of 16 pixels, while
    // 600 is its own canvas and gives a single block of 360000 pixels.
    for (std::uint32_t ppb : {4u, 600u}) {
        for (unsigned channels : {1u, 3u, 5u}) {
            const std::uint32_t side = ppb == 4 ? 1024 : ppb;
            const auto header = encodeHeader(side, channels, ppb, 2);
            Bytes plain(header.begin(), header.end());
            std::mt19937 random(ppb + channels);
            // Pre-order of a full tree of pixel blocks down to ppb.
            std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)> node =
                [&](std::uint32_t at, std::uint32_t top, std::uint32_t left) {
                    if (at > ppb) {
                        plain.push_back('I');
                        // Children go row by row: child 2 of a node of side 1024 at (0, 0) lies at
                        // (512, 0). The pixel offsets are carried down only for the gradient.
                        for (std::uint32_t child = 0; child < 4; ++child)
                            node(at / 2, top + (child / 2) * (at / 2), left + (child % 2) * (at / 2));
                        return;
                    }
                    plain.push_back('B');
                    // One draw decides the whole block: all zeros, one flat colour of 90 + k in
                    // channel k, or a gradient that rises by one every 8 pixels and, taking its
                    // position from the canvas, runs on across blocks. The cast wraps it at 256.
                    const auto kind = random() % 3;
                    for (std::uint32_t y = 0; y < ppb; ++y)
                        for (std::uint32_t x = 0; x < ppb; ++x)
                            for (unsigned k = 0; k < channels; ++k)
                                plain.push_back(kind == 0   ? 0
                                                : kind == 1 ? static_cast<std::uint8_t>(90 + k)
                                                            : static_cast<std::uint8_t>((top + y + left + x) / 8 + k));
                };
            node(side, 0, 0);
            const Bytes compressed = compressBlockFile(plain.data(), plain.size(), 2);
            const std::string row = "ppb " + std::to_string(ppb) + ", channels " + std::to_string(channels);
            // The round trip alone would pass without any compression, so the size is bounded as
            // well: under a fifth of the plain file.
            CHECK_MSG(compressed.size() * 5 < plain.size(), row + ": " + std::to_string(compressed.size()));
            CHECK_MSG(decompressBlockFile(compressed.data(), compressed.size(), "c", 2) == plain, row);
        }
    }
}

TEST_CASE(framesLieAtTheDeepestDepthOfSide512) {
    struct Row {
        std::uint32_t resolution, blocksPerBlock;
        std::size_t depth;
        std::uint32_t side;
    };
    // A frame is the deepest block whose side is still 512 or more: 2187 goes to 729 but not to
    // 243, and 768 stays whole because 384 is too small. Canvases below 512 are one frame at depth
    // 0.
    const Row rows[] = {{1024, 2, 1, 512}, {511, 2, 0, 511},   {512, 2, 0, 512}, {2187, 3, 1, 729},
                        {100, 2, 0, 100},  {4096, 4, 1, 1024}, {768, 2, 0, 768}, {2048, 2, 2, 512}};
    for (const Row& row : rows) {
        const auto header = encodeHeader(row.resolution, 1, 1, row.blocksPerBlock);
        const FrameDepth frame = frameDepthOf(parseHeader(header.data()));
        CHECK_MSG(frame.depth == row.depth && frame.side == row.side, std::to_string(row.resolution));
    }
}

TEST_CASE(writesInAnyPiecesAndAfterARestartGiveTheSameFile) {
    for (const TreeShape& shape : {kShapes[1], kShapes[5], kShapes[11]}) {
        const Bytes plain = randomBlockFile(shape);
        const Bytes whole = compressBlockFile(plain.data(), plain.size(), 1);
        // Pieces of 1 and 7 bytes split the header and the records at places where the writer has
        // to carry state from one call to the next.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100000}})
            CHECK_MSG(streamedInPieces(plain, piece, 2) == whole,
                      describe(shape) + ": pieces of " + std::to_string(piece));

        Bytes out;
        CompressedWriter writer(
            [&](const std::uint8_t* bytes, std::size_t count) { out.insert(out.end(), bytes, bytes + count); }, 2);
        const Bytes other = randomBlockFile(kShapes[0]);
        // Half a file of another shape leaves the writer in the middle of its records, so a
        // restart that kept any of that state would change the output.
        writer.write(other.data(), other.size() / 2);
        writer.restart();
        // The sink belongs to the test and may already hold bytes of the abandoned file, which
        // restart cannot take back; it is cleared after the restart and before the first new
        // write.
        out.clear();
        writer.write(plain.data(), plain.size());
        writer.finish();
        CHECK_MSG(out == whole, describe(shape) + ": after a restart");
    }
}

TEST_CASE(theWriterRefusesWhatLoadRefuses) {
    const Bytes good = workedExampleFile();
    Bytes unknownTag = good;
    unknownTag[17] = 'X';
    Bytes extra = good;
    extra.push_back(0);
    Bytes badTrailer = good;
    // 25 bytes is the length of an image trailer, but they are all 7 and so do not end with the
    // mark TAVOKIMG.
    badTrailer.resize(good.size() + 25, 7);
    const std::vector<NamedBytes> refused = {{"short header", Bytes(good.begin(), good.begin() + 9)},
                                             {"unknown tag", unknownTag},
                                             {"a byte left", extra},
                                             {"trailer without its mark", badTrailer},
                                             {"no records", Bytes(good.begin(), good.begin() + 16)}};
    for (const NamedBytes& file : refused) {
        // The plain decoder is given the name "being compressed" because the writer uses it in its
        // own messages; with the same name the two texts can be compared whole.
        const std::string plainRefusal =
            messageOf([&] { decodeBlockBytes(file.bytes.data(), file.bytes.size(), "being compressed"); });
        // Without this check a file that both accept would pass, since both messages would be
        // "(accepted)".
        CHECK_MSG(plainRefusal != "(accepted)", file.name);
        CHECK_MSG(messageOf([&] { compressBlockFile(file.bytes.data(), file.bytes.size(), 1); }) == plainRefusal,
                  file.name + ": " + plainRefusal);
    }
    const Bytes cut(good.begin(), good.end() - 1);
    CHECK(messageOf([&] { compressBlockFile(cut.data(), cut.size(), 1); }) ==
          "Invalid block file being compressed: the last record is cut short at the end of the file");
}

TEST_CASE(theSourceServesAnyRangeDecompressingOnlyItsFrames) {
    const Bytes plain = randomBlockFile(kShapes[0]);
    const Bytes compressed = compressBlockFile(plain.data(), plain.size(), 2);
    const CompressedByteSource source(memorySource(compressed), "c");
    CHECK(source.size() == plain.size());
    const CompressedLayout layout = readCompressedLayout(ViewByteSource(compressed.data(), compressed.size()), "c");
    CHECK(layout.frames.size() > 4);
    // A range within one frame decompresses that frame alone.
    const CompressedFrame& third = layout.frames[2];
    Bytes some(10);
    source.read(third.plainOffset + 5, some.data(), some.size());
    CHECK(std::equal(some.begin(), some.end(), plain.begin() + static_cast<std::ptrdiff_t>(third.plainOffset + 5)));
    // This has to come before the random reads, which go through the same source and reach other
    // frames. A count of one also shows that opening the source decompressed no frame.
    CHECK(source.framesDecompressed() == 1);

    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        std::vector<ByteRange> ranges;
        std::size_t total = 0;
        // Gives one to three ranges. The bound is drawn again at each test, yet the first pass
        // always runs, as 0 < 1 + n, and a fourth never does, as 1 + n is at most 3.
        for (unsigned i = 0; i < 1 + random() % 3; ++i) {
            const std::uint64_t begin = random() % plain.size();
            // begin is below the size, so the modulus is at least 1, and the range stays inside
            // the plain file. Ranges may be empty, overlap or come in any order.
            const std::uint64_t length = random() % std::min<std::uint64_t>(plain.size() - begin, 70000);
            ranges.push_back({begin, begin + length});
            total += length;
        }
        Bytes got(total);
        source.read(ranges, got.data());
        Bytes expected;
        for (const ByteRange& range : ranges)
            expected.insert(expected.end(), plain.begin() + static_cast<std::ptrdiff_t>(range.begin),
                            plain.begin() + static_cast<std::ptrdiff_t>(range.end));
        CHECK_MSG(got == expected, "round " + std::to_string(round));
    }
}

namespace {

// The compressed file with its table (the upper stream's entry, the summaries', the frames') and
// footer rewritten in place by change, the table's checksum made to match again.
Bytes withTable(Bytes file, const std::function<void(std::vector<StreamEntry>&, CompressedFooter&)>& change) {
    // The size is tested first so that the look at the last 8 bytes stays inside the file. A
    // trailer is recognised by its mark and takes 25 bytes, the mark included.
    const std::size_t trailer =
        file.size() >= 8 && std::memcmp(file.data() + file.size() - 8, "TAVOKIMG", 8) == 0 ? 25 : 0;
    const std::size_t footerAt = file.size() - trailer - kFooterBytes;
    const std::uint8_t* footer = file.data() + footerAt;
    CompressedFooter read{loadUint64(footer), loadUint64(footer + 8), loadUint64(footer + 16), loadUint64(footer + 24),
                          loadUint32(footer + 32)};
    std::vector<StreamEntry> entries;
    // The table has two entries before the frames': entry 0 is the upper stream, entry 1 the
    // summaries, and frame n is entry n + 2, so e[3] in the cases below is frame 1.
    for (std::uint64_t i = 0; i < read.frameCount + 2; ++i)
        entries.push_back(loadStreamEntry(file.data() + read.tableOffset + kTableEntryBytes * i));
    // Kept before change runs, because change may move tableOffset; the table is still written
    // where it was, and the footer then points elsewhere.
    const std::uint64_t tableAt = read.tableOffset;
    change(entries, read);
    // Taken before the resize, which cuts off the table, the footer and the trailer together.
    const Bytes trailerBytes(file.end() - static_cast<std::ptrdiff_t>(trailer), file.end());
    file.resize(static_cast<std::size_t>(tableAt));
    Bytes table;
    for (const StreamEntry& entry : entries) appendStreamEntry(table, entry);
    // Computed after change so that a reader gets past the table's checksum and meets the fault
    // that was put in. It covers every entry, whatever frameCount now says.
    read.tableChecksum = checksum64(table.data(), table.size());
    appendFooter(table, read);
    file.insert(file.end(), table.begin(), table.end());
    file.insert(file.end(), trailerBytes.begin(), trailerBytes.end());
    return file;
}

// The file with frame 0's byte at `within` changed and its checksum made to match again.
Bytes withFrameByte(const Bytes& file, std::size_t within, std::uint8_t value) {
    Bytes changed = file;
    changed[kCompressedHeaderBytes + within] = value;
    // Two checksums depend on the byte: the frame's, renewed here over the changed content, and
    // the table's, which withTable renews once this has run. withTable works on its own copy, so
    // changed can be read meanwhile.
    return withTable(changed, [&](std::vector<StreamEntry>& entries, CompressedFooter&) {
        entries[2].checksum =
            checksum64(changed.data() + entries[2].offset, static_cast<std::size_t>(entries[2].compressedLength));
    });
}

// The file with byte `within` of the frame summaries raised by one and their checksum made to
// match again.
Bytes withSummaryByte(const Bytes& file, std::size_t within) {
    StreamEntry summaries{};
    // Called only to read the summaries' entry; the rewritten file it returns is dropped.
    withTable(file, [&](std::vector<StreamEntry>& entries, CompressedFooter&) { summaries = entries[1]; });
    Bytes changed = file;
    ++changed[static_cast<std::size_t>(summaries.offset) + within];
    return withTable(changed, [&](std::vector<StreamEntry>& entries, CompressedFooter&) {
        entries[1].checksum =
            checksum64(changed.data() + summaries.offset, static_cast<std::size_t>(summaries.compressedLength));
    });
}

}  // namespace

TEST_CASE(damagedFilesAreRefusedSayingWhatIsWrong) {
    const Bytes plain = randomBlockFile(kShapes[1]);
    const Bytes good = compressBlockFile(plain.data(), plain.size(), 1);
    // Changes one bit and leaves every checksum as it was. In the version row it turns the 2 at
    // byte 16 into 2 + 16 = 18, the number the message gives.
    auto flipped = [&](std::size_t at) {
        Bytes bytes = good;
        bytes[at] ^= 0x10;
        return bytes;
    };
    // The 25 is the image trailer that this shape's file ends with; the footer lies before it and
    // begins with the table's offset.
    const std::uint64_t tableAt = loadUint64(good.data() + good.size() - 25 - kFooterBytes);
    const StreamEntry upper = loadStreamEntry(good.data() + tableAt);
    struct Row {
        std::string name;
        Bytes bytes;
        std::string fault;
    };
    // Rows made by flipped or by cutting meet the checksums, marks and lengths, while those made
    // by withTable, withFrameByte and withSummaryByte have matching checksums and so reach the
    // checks behind them. Each fault is a part of the message; just "frame 0 " stands where the
    // row does not fix which check refuses.
    const std::vector<Row> rows = {
        {"a byte of frame 0", flipped(kCompressedHeaderBytes + 300), "frame 0 checksum does not match"},
        {"a byte of the upper stream", flipped(static_cast<std::size_t>(upper.offset)),
         "the upper stream's checksum does not match"},
        {"a byte of the frame summaries", flipped(static_cast<std::size_t>(upper.offset + upper.compressedLength + 3)),
         "the frame summaries' checksum does not match"},
        {"a byte of the table", flipped(static_cast<std::size_t>(tableAt + 3)), "the table's checksum does not match"},
        {"the version", flipped(16), "compressed format version 18 is not known"},
        {"the magic", flipped(3), "not a compressed block file"},
        {"the last byte", Bytes(good.begin(), good.end() - 1),
         "the footer is cut short or damaged: its mark is missing"},
        {"all but 40 bytes", Bytes(good.begin(), good.begin() + 40),
         "a compressed file of 40 bytes is too short for its footer"},
        {"the trailer's bytes", Bytes(good.begin(), good.end() - 25),
         "the footer counts 25 bytes of image trailer where the file ends with 0"},
        {"frame 1 outside the file",
         withTable(good, [](std::vector<StreamEntry>& e, CompressedFooter&) { e[3].offset = 1u << 30; }),
         "frame 1 at offset 1073741824 of"},
        {"frame 1 longer than the file",
         withTable(good, [](std::vector<StreamEntry>& e, CompressedFooter&) { e[3].compressedLength = 1u << 30; }),
         "frame 1 at offset"},
        {"the table outside the file",
         withTable(good, [](std::vector<StreamEntry>&, CompressedFooter& f) { f.tableOffset += 1u << 20; }),
         "does not end where the footer begins"},
        {"one frame fewer", withTable(good, [](std::vector<StreamEntry>&, CompressedFooter& f) { --f.frameCount; }),
         "does not end where the footer begins"},
        {"frame 0 a byte longer",
         withTable(good,
                   [](std::vector<StreamEntry>& e, CompressedFooter& f) {
                       // The footer's plain size grows with the frame, so that the totals still
                       // agree and the refusal comes from the frame's summary; the row "the plain
                       // size" covers a footer that disagrees.
                       ++e[2].plainLength;
                       ++f.plainSize;
                   }),
         "frame 0 summary counts blocks that do not fill the frame's"},
        {"frame 0 a byte shorter",
         withTable(good,
                   [](std::vector<StreamEntry>& e, CompressedFooter& f) {
                       --e[2].plainLength;
                       --f.plainSize;
                   }),
         "frame 0 summary counts blocks that do not fill the frame's"},
        {"frame 0 larger than its square",
         withTable(good,
                   [](std::vector<StreamEntry>& e, CompressedFooter& f) {
                       // A frame of side 512 with 3 channels and blocks of 4 holds at most 16384
                       // pixel blocks of 49 bytes and 5461 internal tags, 808277 bytes, far below
                       // the 2^24 added here.
                       e[2].plainLength += 1u << 24;
                       f.plainSize += 1u << 24;
                   }),
         "frame 0 claims"},
        {"the plain size", withTable(good, [](std::vector<StreamEntry>&, CompressedFooter& f) { ++f.plainSize; }),
         "the footer gives a plain size of"},
        {"frame 0's coding", withFrameByte(good, 0, 2), "frame 0 has an unknown coding"},
        {"frame 0 read in the other coding", withFrameByte(good, 0, 1), "frame 0 "},
        {"a count of frame 0's summary", withSummaryByte(good, 24), "frame 0 summary counts blocks that do not fill"},
        {"the levels of frame 0's summary", withSummaryByte(good, 32), "frame 0 does not hold what its summary says"},
        {"a sum of frame 0's summary", withSummaryByte(good, 33), "frame 0 does not hold what its summary says"},
        {"a section's length in frame 0", withFrameByte(good, 1, 0xFF),
         "frame 0 section 0 does not decompress to its length"},
        {"a section's bytes in frame 0", withFrameByte(good, 600, 0x00), "frame 0 "},
    };
    for (const Row& row : rows) {
        const std::string whole =
            messageOf([&] { decompressBlockFile(row.bytes.data(), row.bytes.size(), "d.bimz", 2); });
        CHECK_MSG(whole.rfind("Invalid block file d.bimz: ", 0) == 0 && whole.find(row.fault) != std::string::npos,
                  row.name + ": " + whole);
        // Opening and reading are both inside the call, so a refusal from either is caught, and
        // its text must be the same as that of decompressing whole.
        const std::string asSource =
            messageOf([&] { readAll(CompressedByteSource(memorySource(row.bytes), "d.bimz")); });
        CHECK_MSG(asSource == whole, row.name + ": " + asSource);
    }
}

// Summaries forged with their checksum made to match: an overview that counts frame 0 whole,
// unread, takes its sum as it is, while a window or a leaf listing that reaches the frame decodes
// it and refuses it rather than draw other pixels.
TEST_CASE(aForgedSummaryChangesNoWindow) {
    const Bytes plain = randomBlockFile(kShapes[1]);
    const Bytes good = compressBlockFile(plain.data(), plain.size(), 1);
    // Byte 33 of the summaries is the lowest of frame 0's sum of channel 0.
    const Bytes forged = withSummaryByte(good, 33);
    const CompressedLayout layout = readCompressedLayout(ViewByteSource(good.data(), good.size()), "f.bimz");
    const std::size_t frameDepth = frameDepthOf(layout.header).depth;
    const std::uint64_t sumOfFrame0 = layout.frames[0].summary.sums.at(0);
    // Budgets that stop the index at the frames and below them.
    for (const std::uint64_t budget : {std::uint64_t{100}, ~std::uint64_t{0}}) {
        auto source = std::make_unique<CompressedByteSource>(memorySource(forged), "f.bimz");
        const std::string row = "budget " + std::to_string(budget);
        // With no limit the index goes below the frames, so building it has to decode frame 0, and
        // the forged sum is found at once. There is no index to go on with.
        if (budget != 100) {
            CHECK_MSG(messageOf([&] {
                          indexEitherBlockFile(*source, "f.bimz", budget);
                      }).find("frame 0 does not hold what its summary says") != std::string::npos,
                      row);
            continue;
        }
        BlockIndex index = indexEitherBlockFile(*source, "f.bimz", budget);
        CHECK_MSG(index.levels.size() == frameDepth + 1, row);
        CanvasWindow square{};
        index.forEachNodeIn(CanvasWindow{0, 0, index.header.resolution, index.header.resolution},
                            [&](const IndexedNode& node) {
                                // Frame 0's node is the one whose record begins one byte before
                                // the frame's plain bytes; the others are passed over.
                                if (node.records.begin + 1 != layout.frames[0].plainOffset) return true;
                                CHECK(index.pixelSum(node.level, node.position, 0) == sumOfFrame0 + 1);
                                square = CanvasWindow{static_cast<std::uint32_t>(node.row),
                                                      static_cast<std::uint32_t>(node.column), node.side, node.side};
                                return false;
                            });
        // square starts with 0 rows, so this fails if no node matched and the windows below would
        // be empty.
        CHECK_MSG(square.rows != 0, row);
        // square was filled beforehand, as index is moved from here and must not be used
        // afterwards.
        const LazyBlockFile file(std::move(source), "f.bimz", std::move(index));
        // The second window takes a few pixels inside the frame: reaching a part of it must bring
        // the same refusal as reaching all of it.
        for (const CanvasWindow& window : {square, CanvasWindow{square.top + 5, square.left + 7, 3, 2}}) {
            std::vector<std::uint8_t> out(std::size_t{window.rows} * window.columns * file.channels());
            CHECK_MSG(messageOf([&] { file.window(window, out.data(), out.size()); }) ==
                          "Invalid block file f.bimz: frame 0 does not hold what its summary says",
                      row);
            CHECK_MSG(messageOf([&] { file.leaves(window); }) ==
                          "Invalid block file f.bimz: frame 0 does not hold what its summary says",
                      row);
        }
    }
}
