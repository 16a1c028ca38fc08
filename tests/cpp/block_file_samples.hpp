// Small hand-made block files: ones the reader must refuse and ones it must accept. The fuzz
// target's seed corpus is written from the same lists.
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

std::vector<NamedBytes> malformedBlockFiles();
std::vector<NamedBytes> acceptedBlockFiles();

// The 4 x 4 one-channel tree of pixel blocks 10 20 30 40, a constant 255, 0 64 128 192 and
// 1 2 3 4, and the image it stands for, row by row.
std::vector<std::uint8_t> workedExampleFile();
std::vector<std::uint8_t> workedExampleImage();

}  // namespace tavok::testing
