// Times the compressed block file on one thread: for each plain block file named, prints its
// size, the compressed size and the best of several compress and decompress runs, in seconds,
// after checking that the file comes back byte for byte. bench/bench_codec.py runs it.
//   codec_driver FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "compressed/compressed_reader.hpp"
#include "compressed/compressed_writer.hpp"

namespace {

template <class Run>
double bestSeconds(Run run) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> compressed;
        const double compress =
            bestSeconds([&] { compressed = tavok::compressBlockFile(plain.data(), plain.size(), 1); });
        std::vector<std::uint8_t> back;
        const double decompress =
            bestSeconds([&] { back = tavok::decompressBlockFile(compressed.data(), compressed.size(), argv[i], 1); });
        if (back != plain) {
            std::fprintf(stderr, "%s does not come back\n", argv[i]);
            return 1;
        }
        std::printf("%s %zu %zu %.6f %.6f\n", argv[i], plain.size(), compressed.size(), compress, decompress);
    }
    return 0;
}
