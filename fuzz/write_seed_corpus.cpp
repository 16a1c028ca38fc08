// Writes the seed corpora: block files of trees the core builds (beside the hand-made refused-*
// and accepted-* files that are kept as they are), construction inputs for a few shapes,
// layouts and refused parameters, compressed block files of trees of several shapes, and the
// saved indexes of the saved-index target's file under several budgets.
//   write_seed_corpus BLOCK_FILE_DIR CONSTRUCTION_DIR [COMPRESSED_DIR [SAVED_INDEX_DIR]]
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "block_file_samples.hpp"
#include "compressed/compressed_writer.hpp"
#include "compressed_samples.hpp"
#include "construction/construction.hpp"
#include "file/block_file.hpp"
#include "file/block_index.hpp"
#include "file/block_index_codec.hpp"
#include "file/byte_source.hpp"
#include "saved_index_file.hpp"
#include "strided_image.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// Builds the file name by turning each character that is not a letter or digit into '-', so "zeros
// 5x3x3 ppb2" is written as zeros-5x3x3-ppb2. Names that differ only in such characters would
// overwrite one another.
void writeFile(const std::string& directory, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string fileName;
    for (char c : name) fileName += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    std::ofstream out(directory + "/" + fileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state and turns the write into a no-op, so this
    // one test also reports a directory that does not exist.
    if (!out) throw std::runtime_error("cannot write " + directory + "/" + fileName);
}

// Repeats the same nine sample values for each shape, so a tree depends only on the parameters and
// a rerun starts from the same pixels.
std::vector<std::uint8_t> builtTreeFile(std::size_t rows, std::size_t columns, std::size_t channels,
                                        std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock, float threshold) {
    const StridedImage image = makeStridedImage(rows, columns, channels, Layout{}, {0, 0, 0, 90, 90, 255, 17, 0, 3});
    return encodeBlockFile(buildFromImage(image.view, pixelsPerBlock, blocksPerBlock, threshold));
}

// Names give rows x columns x channels, then ppb and bpb, with bpb left out when it is 2. They
// start with "zeros" or "built", which keeps them from replacing the refused-* and accepted-*
// files in the same directory.
void writeBlockFileSeeds(const std::string& directory) {
    writeFile(directory, "zeros 5x3x3 ppb2", encodeBlockFile(BlockImage::zeros(5, 3, 3, 2, 2)));
    writeFile(directory, "zeros 10x10x1 ppb2 bpb3", encodeBlockFile(BlockImage::zeros(10, 10, 1, 2, 3)));
    writeFile(directory, "zeros 3x3x2 ppb1 bpb4", encodeBlockFile(BlockImage::zeros(3, 3, 2, 1, 4)));
    writeFile(directory, "built 7x5x1 ppb2", builtTreeFile(7, 5, 1, 2, 2, 0.0f));
    writeFile(directory, "built 6x6x3 ppb1 bpb3", builtTreeFile(6, 6, 3, 1, 3, 0.1f));
    writeFile(directory, "built 9x4x4 ppb2 threshold", builtTreeFile(9, 4, 4, 2, 2, 0.3f));
    writeFile(directory, "built 4x4x2 ppb4", builtTreeFile(4, 4, 2, 4, 2, 0.0f));
}

// Nine header bytes come first and pixel values follow. In the worked example, 1, 3, 2 mean one
// channel, three rows and two columns, so the last six bytes cover the image exactly. The uniform
// colour seed gives just three bytes for a 5x7 image of three channels. The refused seeds keep
// axis order, layout and reversal at 0 and carry a single pixel byte.
void writeConstructionSeeds(const std::string& directory) {
    // Header bytes: channels, rows, columns, ppb, bpb, threshold, axis order, layout, reversal.
    const std::vector<NamedBytes> seeds = {
        {"worked example", {1, 3, 2, 2, 2, 0, 0, 0, 0, 255, 255, 255, 255, 0, 128}},
        {"uniform colour", {3, 5, 7, 2, 2, 0, 0, 0, 0, 40, 80, 120}},
        {"planar four channels", {4, 6, 11, 2, 2, 0, 2, 0, 0, 0, 0, 9, 200, 200, 31, 0, 255, 7, 7, 7}},
        {"reversed and padded", {2, 10, 7, 3, 2, 6, 0, 0x2D, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"broadcast rows", {1, 8, 8, 2, 2, 0, 0, 0, 8, 0, 0, 0, 255, 255, 0, 0, 0}},
        {"blocks per block 3", {1, 9, 5, 1, 3, 0, 3, 1, 4, 0, 50, 50, 0, 0, 0, 255}},
        {"threshold step", {3, 16, 16, 2, 2, 200, 0, 0, 0, 10, 12, 14, 200, 201, 202, 0, 0, 0}},
        {"infinite threshold", {2, 5, 9, 2, 2, 12, 0, 0, 0, 1, 2, 3, 4}},
        {"refused pixels per block 0", {1, 4, 4, 0, 2, 0, 0, 0, 0, 1}},
        {"refused blocks per block 1", {1, 5, 5, 2, 1, 0, 0, 0, 0, 1}},
        {"refused huge pixel block", {1, 5, 5, 224, 2, 0, 0, 0, 0, 1}},
        {"refused huge blocks per block", {1, 5, 5, 2, 224, 0, 0, 0, 0, 1}},
        {"refused negative threshold", {1, 5, 5, 2, 2, 14, 0, 0, 0, 1}},
        {"refused no channels", {0, 5, 5, 2, 2, 0, 0, 0, 0, 1}},
    };
    for (const NamedBytes& seed : seeds) writeFile(directory, seed.name, seed.bytes);
}

// Small trees of many shapes, a frame or several (four of side 512 under a canvas of 1024, whose
// index stops at them under a small budget), and the accepted files of the corpus, each
// compressed, each under the fuzzers' longest input of 200000 bytes.
void writeCompressedSeeds(const std::string& directory) {
    const TreeShape shapes[] = {{1, 2, 2, 2, 1, false}, {3, 2, 2, 3, 2, true},  {4, 1, 3, 2, 3, false},
                                {3, 0, 2, 0, 4, true},  {1, 1, 2, 9, 5, false}, {5, 1, 2, 1, 6, false},
                                {1, 64, 2, 4, 7, true}};
    for (const TreeShape& shape : shapes) {
        const std::vector<std::uint8_t> plain = randomBlockFile(shape);
        writeFile(directory, "compressed " + describe(shape), compressBlockFile(plain.data(), plain.size(), 1));
    }
    for (const NamedBytes& file : acceptedBlockFiles())
        if (file.name.rfind("accepted", 0) == 0)
            writeFile(directory, "compressed " + file.name, compressBlockFile(file.bytes.data(), file.bytes.size(), 1));
}

// Each index without the checksum that closes it, which the target adds.
void writeSavedIndexSeeds(const std::string& directory) {
    const std::vector<std::uint8_t> file = savedIndexFile();
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[file.size()]);
    std::copy(file.begin(), file.end(), bytes.get());
    const MemoryByteSource source(bytes, file.size());
    for (const std::uint64_t budget : {0u, 150u, 600u, 4000u}) {
        std::vector<std::uint8_t> saved =
            encodeBlockIndex(indexBlockFile(source, "seed", budget), kSavedIndexStamp, sampleChecksum(source));
        saved.resize(saved.size() - 8);
        writeFile(directory, "index budget " + std::to_string(budget), saved);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s BLOCK_FILE_DIR CONSTRUCTION_DIR [COMPRESSED_DIR [SAVED_INDEX_DIR]]\n", argv[0]);
        return 2;
    }
    writeBlockFileSeeds(argv[1]);
    writeConstructionSeeds(argv[2]);
    if (argc >= 4) writeCompressedSeeds(argv[3]);
    if (argc == 5) writeSavedIndexSeeds(argv[4]);
    return 0;
}
