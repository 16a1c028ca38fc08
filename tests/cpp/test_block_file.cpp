// The block file reader and writer: what is refused, what is accepted, and exact round trips.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "block_file_samples.hpp"
#include "check.hpp"
#include "draw/render.hpp"
#include "file/block_file.hpp"
#include "platform/errors.hpp"
#include "tree_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// Copies the values into a shared array of exactly their length. The array does not carry that
// length, so callers pass it to the decoder separately.
template <typename Bytes>
std::shared_ptr<std::uint8_t[]> bytesOf(const Bytes& values) {
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[std::size(values)]);
    std::copy(std::begin(values), std::end(values), bytes.get());
    return bytes;
}

// A braced list cannot deduce Bytes, so this overload gives it a type. The explicit template
// argument below selects the template; without it the call would choose this overload again and
// recurse forever.
std::shared_ptr<std::uint8_t[]> bytesOf(std::initializer_list<std::uint8_t> values) {
    return bytesOf<std::initializer_list<std::uint8_t>>(values);
}

// A path in the temporary directory, in UTF-8.
std::string temporaryPath(const char* name) {
    const std::filesystem::path file = std::filesystem::u8path(std::string("tavok-core-test-") + name);
    return (std::filesystem::temp_directory_path() / file).u8string();
}

}  // namespace

TEST_CASE(decoderRefusesMalformedFilesSayingWhy) {
    for (const RefusedFile& file : refusedBlockFiles()) {
        try {
            // Must throw: the check after it is reached only when the file was accepted.
            decodeBlockFile(bytesOf(file.bytes), file.bytes.size(), file.name);
            CHECK_MSG(false, file.name + " was accepted");
        } catch (const BlockFileError& error) {
            // The whole message is compared, so a file refused for a different reason than its
            // sample states also fails.
            const std::string expected = "Invalid block file " + file.name + ": " + file.fault;
            CHECK_MSG(error.what() == expected, file.name + ": " + error.what());
        }
    }
}

TEST_CASE(decoderAcceptsWellFormedFilesAndEncodesThemBack) {
    for (const NamedBytes& file : acceptedBlockFiles()) {
        try {
            const BlockTree tree = decodeBytes(file.bytes);
            const std::string fault = treeFault(tree, TreeSource::Decoded);
            CHECK_MSG(fault.empty(), file.name + ": " + fault);
            CHECK_MSG(encodeBlockFile(tree) == file.bytes, file.name);
            // A tree that already has a fault is not rendered; its fault was reported above.
            const std::string renderProblem = fault.empty() ? renderFault(tree) : std::string();
            CHECK_MSG(renderProblem.empty(), file.name + ": " + renderProblem);
        } catch (const BlockFileError& error) {
            CHECK_MSG(false, file.name + ": " + error.what());
        }
    }
}

TEST_CASE(refusalNamesTheSource) {
    // A complete 16-byte header followed by one unknown tag, 17 bytes in all, so the refusal comes
    // from the record and not from the header.
    const auto bytes = bytesOf({4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'X'});
    try {
        decodeBlockFile(bytes, 17, "holiday.blk");
        CHECK(false);
    } catch (const BlockFileError& error) {
        CHECK_MSG(std::strstr(error.what(), "holiday.blk") != nullptr, error.what());
    }
}

TEST_CASE(encoderWritesTheWorkedExample) {
    const std::uint8_t first[] = {10, 20, 30, 40}, white[] = {255}, third[] = {0, 64, 128, 192}, last[] = {1, 2, 3, 4};
    const BlockImage children[] = {BlockImage::pixelBlock(1, 2, 2, first), BlockImage::constantBlock(2, 1, 2, white),
                                   BlockImage::pixelBlock(1, 2, 2, third), BlockImage::pixelBlock(1, 2, 2, last)};
    // The children are given row by row. The encoded file takes 34 bytes: 16 of header, 1 for the
    // internal tag, 5 for each of the three pixel blocks and 2 for the constant one.
    const BlockImage root = BlockImage::internalBlock(4, 1, 2, 2, children);
    CHECK(encodeBlockFile(root) == workedExampleFile());
}

TEST_CASE(decodedConstantTopBlockKeepsPixelsPerBlockZero) {
    // A top block of one colour needs no pixel blocks, so a header with 0 pixels per block is
    // legal here and must survive decoding unchanged.
    const BlockTree tree = decodeBytes(FileBuilder(8, 3, 0, 2).add({'C', 1, 2, 3}).bytes());
    CHECK(tree.kind() == NodeKind::Constant);
    CHECK(tree.getResolution() == 8);
    CHECK(tree.getPixelsPerBlock() == 0);
    CHECK(tree.getBlocksPerBlock() == 2);
}

TEST_CASE(zerosEncodeAsHeaderAndZeroPixelBlocks) {
    // A side of 4 with 2 pixels per block splits into four 2 x 2 blocks. They stay pixel blocks
    // although all their bytes are equal, because zeros does not merge them into a constant.
    const std::vector<std::uint8_t> expected = FileBuilder(4, 1, 2, 2).add({'I'}).repeat({'B', 0, 0, 0, 0}, 4).bytes();
    CHECK(encodeBlockFile(BlockImage::zeros(4, 4, 1, 2, 2)) == expected);
}

// File names arrive in UTF-8, also on Windows, whose C library would read them in its code page.
// The second save replaces the file the first one made.
TEST_CASE(fileRoundTripUnderAUtf8Name) {
    const std::string path = temporaryPath("round-trip-\xC3\xA9t\xC3\xA9.blk");  // "été"
    const BlockTree tree = decodeBytes(workedExampleFile());
    // The first tree holds 8 x 8 x 3 = 192 pixel bytes, far more than the 34 bytes of the second
    // file, so a save that did not truncate would leave a tail and fail the size check below.
    saveBlockFile(BlockImage::zeros(8, 8, 3, 2, 2), path);
    saveBlockFile(tree, path);
    const std::filesystem::path named = std::filesystem::u8path(path);
    CHECK_MSG(std::filesystem::file_size(named) == workedExampleFile().size(), path);
    CHECK(encodeBlockFile(loadBlockFile(path)) == workedExampleFile());
    std::filesystem::remove(named);
}

TEST_CASE(fileFailuresThrow) {
    // The parent directory does not exist, so the same path fails for reading and, further down,
    // for writing.
    const std::string missing = temporaryPath("no-such-directory/tree.blk");
    try {
        loadBlockFile(missing);
        CHECK(false);
    } catch (const BlockFileError& error) {
        CHECK_MSG(std::string(error.what()) == "Error opening file for reading: " + missing, error.what());
    }
    const BlockTree tree = BlockImage::zeros(4, 4, 1, 2, 2);
    CHECK_THROWS(BlockFileError, saveBlockFile(tree, missing));
#if defined(__linux__)
    // A full disk: the write or the close must fail loudly, not lose the data quietly.
    CHECK_THROWS(BlockFileError, saveBlockFile(tree, "/dev/full"));
#endif
}
