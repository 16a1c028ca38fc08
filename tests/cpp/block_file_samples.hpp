// Block files for the tests: a builder for hand-made ones, and the shared corpus of named files
// (fuzz/corpus/block_file) that the C++ tests, the Python tests and the fuzzers' seeds all use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavok::testing {

struct NamedBytes {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// A header of four little-endian counts, then whatever records are added.
class FileBuilder {
public:
    FileBuilder(std::uint32_t resolution, std::uint32_t channels, std::uint32_t pixelsPerBlock,
                std::uint32_t blocksPerBlock);
    FileBuilder& add(std::initializer_list<int> bytes);
    FileBuilder& repeat(std::initializer_list<int> bytes, std::size_t times);
    FileBuilder& cutTo(std::size_t size);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

struct RefusedFile {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string fault;  // what the refusal says after "Invalid block file NAME: "
};

// The corpus's refused-* files, each with its fault from block_file-refusals.tsv beside the corpus.
// Throws std::runtime_error when the corpus cannot be read or a file has no fault listed.
std::vector<RefusedFile> refusedBlockFiles();
// Every other file of the corpus: hand-made accepted-* files and the trees the core made.
std::vector<NamedBytes> acceptedBlockFiles();

// The 4 x 4 one-channel tree of pixel blocks 10 20 30 40, a constant 255, 0 64 128 192 and
// 1 2 3 4, and the image it stands for, row by row.
std::vector<std::uint8_t> workedExampleFile();
std::vector<std::uint8_t> workedExampleImage();

}  // namespace tavok::testing
