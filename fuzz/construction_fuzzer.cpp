// Random small images in any memory layout, with parameters both valid and invalid: a refusal
// where one is due, otherwise a sound tree that holds the image, renders, and round-trips
// through the block file.
#include <algorithm>
#include <cstdint>

#include "construction_check.hpp"
#include "construction_input.hpp"
#include "fuzz_finding.hpp"

using namespace tavok::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstructionInput input = parseConstructionInput(data, size);
    const StridedImage image =
        makeStridedImage(input.rows, input.columns, input.channels, input.layout, input.fill);
    // Known fault, kept in regressions/construction/uniform-image-root-splits-over-margin: the
    // black margin enters the root's colour range, so a uniform image on a larger canvas
    // splits. Such images are left out until that is mended, so that the search goes on.
    const std::uint64_t side =
        expectedCanvasSide(std::max(input.rows, input.columns), input.pixelsPerBlock, input.blocksPerBlock);
    if (input.rows != 0 && input.columns != 0 && input.channels != 0 && imageIsUniform(image) &&
        side > std::max(input.rows, input.columns))
        return 0;
    const std::string fault = buildAndCheck(image, input.pixelsPerBlock, input.blocksPerBlock, input.threshold);
    if (!fault.empty()) reportFinding(fault);
    return 0;
}
