#include "block_file_samples.hpp"

namespace tavok::testing {

FileBuilder::FileBuilder(std::uint32_t resolution, std::uint32_t channels, std::uint32_t pixelsPerBlock,
                         std::uint32_t blocksPerBlock) {
    for (std::uint32_t value : {resolution, channels, pixelsPerBlock, blocksPerBlock})
        for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
}

FileBuilder& FileBuilder::add(std::initializer_list<int> bytes) {
    for (int byte : bytes) bytes_.push_back(static_cast<std::uint8_t>(byte));
    return *this;
}

FileBuilder& FileBuilder::repeat(std::initializer_list<int> bytes, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) add(bytes);
    return *this;
}

FileBuilder& FileBuilder::cutTo(std::size_t size) {
    bytes_.resize(size);
    return *this;
}

std::vector<std::uint8_t> workedExampleFile() {
    return FileBuilder(4, 1, 2, 2)
        .add({'I', 'B', 10, 20, 30, 40, 'C', 255, 'B', 0, 64, 128, 192, 'B', 1, 2, 3, 4})
        .bytes();
}

std::vector<std::uint8_t> workedExampleImage() {
    return {10, 20, 255, 255, 30, 40, 255, 255, 0, 64, 1, 2, 128, 192, 3, 4};
}

std::vector<NamedBytes> malformedBlockFiles() {
    return {
        {"empty file", {}},
        {"header of 15 bytes", FileBuilder(2, 1, 2, 2).cutTo(15).bytes()},
        {"header without a record", FileBuilder(2, 1, 2, 2).bytes()},
        {"unknown tag X", FileBuilder(2, 1, 2, 2).add({'X', 1, 2, 3, 4}).bytes()},
        {"unknown tag 0x00", FileBuilder(2, 1, 2, 2).add({0}).bytes()},
        {"lower-case tag b", FileBuilder(2, 1, 2, 2).add({'b', 1, 2, 3, 4}).bytes()},
        {"pixel block cut short", FileBuilder(2, 1, 2, 2).add({'B', 1, 2, 3}).bytes()},
        {"constant block cut short", FileBuilder(4, 3, 0, 2).add({'C', 1, 2}).bytes()},
        {"internal block missing a child", FileBuilder(4, 1, 2, 2).add({'I', 'B', 1, 2, 3, 4, 'C', 9}).bytes()},
        {"internal block at the end of the file", FileBuilder(4, 1, 2, 2).add({'I'}).bytes()},
        {"byte after the last record", FileBuilder(2, 1, 2, 2).add({'B', 1, 2, 3, 4, 0}).bytes()},
        {"record after a constant top block", FileBuilder(4, 1, 0, 2).add({'C', 7, 'C', 7}).bytes()},
        {"internal block under blocks per block 0", FileBuilder(4, 1, 2, 0).add({'I', 'C', 0}).bytes()},
        {"internal block under blocks per block 1", FileBuilder(2, 1, 2, 1).add({'I', 'B', 1, 2, 3, 4}).bytes()},
        {"internal block of side 5 under blocks per block 2",
         FileBuilder(5, 1, 2, 2).add({'I'}).repeat({'C', 0}, 4).bytes()},
        {"internal block of side 0", FileBuilder(0, 1, 2, 2).add({'I'}).repeat({'C', 0}, 4).bytes()},
        {"internal block of side 1 below the top",
         FileBuilder(4, 1, 1, 2).add({'I', 'I', 'I'}).repeat({'C', 0}, 4).bytes()},
        {"pixel block under pixels per block 0", FileBuilder(2, 1, 0, 2).add({'B'}).bytes()},
        {"pixel block smaller than its region", FileBuilder(4, 1, 2, 2).add({'B', 1, 2, 3, 4}).bytes()},
        {"pixel block larger than its region",
         FileBuilder(4, 1, 4, 2)
             .add({'I'})
             .repeat({'B', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4)
             .bytes()},
        {"payload of exactly 2^32 bytes", FileBuilder(65536, 1, 65536, 2).add({'B', 0}).bytes()},
        {"payload above 2^32 bytes", FileBuilder(46341, 2, 46341, 2).add({'B', 0}).bytes()},
        {"17 bytes claiming blocks per block 65535", FileBuilder(65535, 1, 1, 65535).add({'I'}).bytes()},
        {"more children claimed than bytes follow", FileBuilder(1000, 1, 1, 1000).add({'I', 'C', 0}).bytes()},
        {"nesting 31 levels deep cut short", FileBuilder(0x80000000u, 1, 1, 2).repeat({'I'}, 31).bytes()},
        {"empty block under pixels per block 0", FileBuilder(4, 1, 0, 2).add({'E'}).bytes()},
        {"constant top block under pixels per block 2", FileBuilder(8, 3, 2, 2).add({'C', 1, 2, 3}).bytes()},
    };
}

std::vector<NamedBytes> acceptedBlockFiles() {
    return {
        {"worked example", workedExampleFile()},
        {"constant top block", FileBuilder(8, 3, 0, 2).add({'C', 1, 2, 3}).bytes()},
        {"all-zero tree", FileBuilder(4, 1, 2, 2).add({'I'}).repeat({'B', 0, 0, 0, 0}, 4).bytes()},
        {"empty blocks beside a pixel block",
         FileBuilder(4, 1, 2, 2).add({'I', 'E', 'E', 'E', 'B', 1, 2, 3, 4}).bytes()},
        {"empty top block", FileBuilder(4, 1, 2, 2).add({'E'}).bytes()},
        {"internal blocks under pixels per block 0",
         FileBuilder(4, 2, 0, 2)
             .add({'I', 'C', 1, 2, 'C', 3, 4, 'I', 'C', 5, 6, 'C', 7, 8, 'C', 9, 10, 'C', 11, 12, 'C', 13, 14})
             .bytes()},
        {"channels 0", FileBuilder(4, 0, 2, 2).add({'I', 'B', 'B', 'C', 'E'}).bytes()},
        {"channels 0 under pixels per block 65536", FileBuilder(65536, 0, 65536, 2).add({'B'}).bytes()},
        {"blocks per block 3",
         FileBuilder(6, 1, 2, 3)
             .add({'I', 'C', 1, 'C', 2, 'C', 3, 'C', 4, 'B', 5, 6, 7, 8, 'C', 9, 'C', 10, 'C', 11, 'C', 12})
             .bytes()},
        {"constant top block of side 0", FileBuilder(0, 1, 0, 2).add({'C', 5}).bytes()},
        {"pixel top block under blocks per block 0", FileBuilder(2, 3, 2, 0).add({'B'}).repeat({7, 8, 9}, 4).bytes()},
    };
}

}  // namespace tavok::testing
