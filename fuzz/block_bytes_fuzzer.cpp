// Any bytes handed to the in-memory reader behind from_bytes: refused with BlockFileError, or a
// tree whose statistics count exactly the input's bytes and whose windows render, list and
// measure as the tree itself says, pixel by pixel. Windows stay small, so trees of any size,
// gigabytes of canvas included, are checked.
#include <algorithm>
#include <cstdint>
#include <string>

#include "file/block_bytes.hpp"
#include "fuzz_finding.hpp"
#include "platform/errors.hpp"
#include "tree/canvas_window.hpp"
#include "tree_check.hpp"
#include "window_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

constexpr std::uint64_t kMaxWindowSide = 24;
// The checks go pixel by pixel and channel by channel: a header may claim millions of channels.
constexpr std::uint64_t kMaxCheckedChannels = 64;

// Windows placed by a hash of the input: at the corners, and somewhere inside.
std::uint64_t mix(std::uint64_t hash, std::uint64_t value) { return (hash ^ value) * 0x100000001B3u; }

CanvasWindow windowAt(std::uint64_t side, std::uint64_t hash, int which) {
    const std::uint64_t rows = std::min(side, 1 + hash % kMaxWindowSide);
    const std::uint64_t columns = std::min(side, 1 + (hash >> 8) % kMaxWindowSide);
    std::uint64_t top = 0, left = 0;
    switch (which) {
        case 0: break;
        case 1: top = side - rows, left = side - columns; break;
        default:
            top = (hash >> 16) % (side - rows + 1);
            left = (hash >> 40) % (side - columns + 1);
            break;
    }
    return CanvasWindow{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(left),
                        static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(columns)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BlockTree tree;
    try {
        tree = decodeBlockBytes(data, size, "fuzz input");
    } catch (const BlockFileError&) {
        return 0;
    }
    const std::string fault = treeFault(tree, TreeSource::Decoded);
    if (!fault.empty()) reportFinding("accepted bytes whose tree is unsound: " + fault);
    const std::string statistics = statisticsFault(tree);
    if (!statistics.empty()) reportFinding(statistics);

    std::uint64_t hash = 0xCBF29CE484222325u;
    for (std::size_t i = 0; i < size; ++i) hash = mix(hash, data[i]);
    const std::uint64_t side = tree.getResolution();
    if (side == 0 || tree.getChannels() > kMaxCheckedChannels) return 0;
    for (int which = 0; which < 3; ++which) {
        const std::string problem = windowFault(tree, windowAt(side, hash, which));
        if (!problem.empty()) reportFinding(problem);
    }
    return 0;
}
