// The check that follows a streamed block file: the same verdict as the decoder on every sample,
// however the bytes are cut into pieces, and a refusal at the first impossible byte.
#include <cstdint>
#include <string>
#include <vector>

#include "block_file_samples.hpp"
#include "check.hpp"
#include "file/block_file.hpp"
#include "file/block_stream_check.hpp"
#include "file/image_trailer.hpp"
#include "platform/errors.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// The stream's verdict: an empty string for an accepted file, else the fault.
std::string streamVerdict(const std::vector<std::uint8_t>& bytes, std::size_t piece) {
    // Each call starts a new check, since the check carries its state from one piece to the next.
    // The last piece may be shorter: 34 bytes in pieces of 3 make eleven full pieces and one of a
    // single byte.
    BlockStreamCheck check("stream");
    try {
        for (std::size_t start = 0; start < bytes.size(); start += piece)
            check.consume(bytes.data() + start, std::min(piece, bytes.size() - start));
        // Some faults show only once the input has ended, so finish belongs inside the try block
        // as much as consume does.
        check.finish();
        return "";
    } catch (const BlockFileError& error) {
        return error.what();
    }
}

// Only a BlockFileError counts as a refusal; any other exception leaves this function and is not
// mistaken for a verdict.
bool decoderAccepts(const std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    try {
        decodeBlockFile(copy, bytes.size(), "file");
        return true;
    } catch (const BlockFileError&) {
        return false;
    }
}

// The file is taken by value, so the caller's bytes stay as they were and can be extended again.
std::vector<std::uint8_t> append(std::vector<std::uint8_t> file, const std::uint8_t* bytes, std::size_t count) {
    file.insert(file.end(), bytes, bytes + count);
    return file;
}

}  // namespace

TEST_CASE(streamCheckAgreesWithTheDecoderInPiecesOfAnySize) {
    std::vector<NamedBytes> samples = acceptedBlockFiles();
    // The expected fault text is dropped here: the comparison below is about acceptance alone, not
    // about wording.
    for (RefusedFile& file : refusedBlockFiles()) samples.push_back({std::move(file.name), std::move(file.bytes)});
    for (const NamedBytes& file : samples) {
        const bool accepted = decoderAccepts(file.bytes);
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            const std::string verdict = streamVerdict(file.bytes, piece);
            CHECK_MSG(verdict.empty() == accepted, file.name + " in pieces of " + std::to_string(piece) + ": " +
                                                       (verdict.empty() ? "accepted" : verdict));
        }
    }
}

TEST_CASE(streamCheckRefusesAtTheFirstImpossibleByte) {
    const std::vector<std::uint8_t> header = FileBuilder(4, 1, 2, 2).bytes();
    BlockStreamCheck check("stream");
    check.consume(header.data(), header.size());
    const std::uint8_t internal = 'I';
    check.consume(&internal, 1);
    const std::uint8_t unknown = 'X';
    // The internal tag promises children, so a tag is due here. The throw must come from consume
    // itself, without waiting for finish.
    CHECK_THROWS_MSG(BlockFileError, check.consume(&unknown, 1), "an unknown tag after the header");
}

// After the last record, room is left for an image trailer and no more.
TEST_CASE(streamCheckRefusesBytesAfterTheLastRecord) {
    const std::vector<std::uint8_t> file = workedExampleFile();
    const std::string refusal = "Invalid block file stream: a byte follows the last record at offset 34";
    // One byte more than a trailer is the smallest excess that can be refused before the input
    // ends.
    const std::vector<std::uint8_t> extra(kImageTrailerBytes + 1, 0);
    BlockStreamCheck byteMore("stream");
    byteMore.consume(file.data(), file.size());
    byteMore.consume(extra.data(), 1);
    // A single extra byte could still be the start of a trailer, so consume lets it pass and only
    // finish can refuse it.
    CHECK_THROWS_MSG(BlockFileError, byteMore.finish(), "a byte after the last record");
    CHECK(streamVerdict(append(file, extra.data(), 1), 1) == refusal);
    BlockStreamCheck trailerMore("stream");
    trailerMore.consume(file.data(), file.size());
    CHECK_THROWS_MSG(BlockFileError, trailerMore.consume(extra.data(), extra.size()), "more than a trailer");
    const auto trailer = encodeImageTrailer({4, 3, 0.5f, SplitMode::Spread});
    // A real trailer after the last record is accepted, even when it arrives one byte at a time.
    CHECK(streamVerdict(append(file, trailer.data(), trailer.size()), 1).empty());
}

TEST_CASE(streamCheckNamesTheSourceAndOffset) {
    // The header fills bytes 0 to 15, so the bad tag 'X', 0x58 in ASCII, stands at offset 16.
    const std::vector<std::uint8_t> file = FileBuilder(2, 1, 2, 2).add({'X'}).bytes();
    CHECK_MSG(streamVerdict(file, 1) == "Invalid block file stream: unknown block tag 0x58 at offset 16",
              streamVerdict(file, 1));
}
