// Random small images in any memory layout, with parameters both valid and invalid: a refusal
// where one is due, otherwise a sound tree that holds the image, renders, and round-trips
// through the block file.
#include <cstdint>

#include "construction_check.hpp"
#include "construction_input.hpp"
#include "fuzz_finding.hpp"

using namespace tavok::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstructionInput input = parseConstructionInput(data, size);
    const StridedImage image = makeStridedImage(input.rows, input.columns, input.channels, input.layout, input.fill);
    const std::string fault = buildAndCheck(image, input.pixelsPerBlock, input.blocksPerBlock, input.threshold);
    if (!fault.empty()) reportFinding(fault);
    return 0;
}
