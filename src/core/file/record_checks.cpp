/*
 * Words the faults of a malformed block file and throws each as a BlockFileError through
 * failBlockFile. failRecord serves a record that has already been refused: it goes through the
 * conditions for the record's tag again, in order, and reports the first that is broken. None of
 * these functions returns to its caller.
 */
#include "file/record_checks.hpp"

#include <cstdio>

#include "platform/errors.hpp"

namespace tavok {

void failBlockFile(const std::string& source, const std::string& fault) {
    throw BlockFileError("Invalid block file " + source + ": " + fault);
}

void failBlockFile(const std::string& source, const std::string& fault, std::uint64_t offset) {
    failBlockFile(source, fault + " at offset " + std::to_string(offset));
}

// The order of the tests matters, because each fail throws and later tests rely on what earlier
// ones ruled out. bytesLeft counts what follows the tag, while tagOffset, the tag's own position,
// is what the message gives.
void failRecord(std::uint8_t tag, std::uint32_t side, std::size_t depth, std::uint64_t bytesLeft,
                std::uint64_t tagOffset, const BlockFileHeader& header, const std::string& source) {
    const auto fail = [&](const std::string& fault) { failBlockFile(source, fault, tagOffset); };
    // Returns quietly when the bytes suffice. With 3 channels and 2 bytes left, a constant block
    // gives "constant block needs 3 bytes but only 2 follow".
    const auto payload = [&](std::uint64_t length, const char* what) {
        if (length > bytesLeft)
            fail(std::string(what) + " needs " + std::to_string(length) + " bytes but only " +
                 std::to_string(bytesLeft) + " follow");
    };
    switch (tag) {
        case kInternalTag: {
            const std::uint32_t perSide = header.blocksPerBlock;
            // Must precede the remainder below, which would divide by zero for 0; a value of 1
            // would give a child as large as its parent.
            if (perSide < 2) fail("internal block under blocks per block " + std::to_string(perSide));
            // Side 0 has remainder 0 for every divisor, so it needs its own test. With 4 blocks
            // per side, side 8 splits into children of side 2, but side 6 leaves 2 over and is
            // refused.
            if (side == 0 || side % perSide != 0)
                fail("internal block of side " + std::to_string(side) + " does not split into " +
                     std::to_string(perSide) + " x " + std::to_string(perSide) + " children");
            // Every child record takes at least its tag byte.
            const std::uint64_t childCount = std::uint64_t{perSide} * perSide;
            // The product is taken in 64 bits: 65536 per side makes 2^32 children, which 32 bits
            // would wrap to 0 and so let pass.
            if (childCount > bytesLeft)
                fail("internal block needs " + std::to_string(childCount) + " child records but only " +
                     std::to_string(bytesLeft) + " bytes follow");
            break;
        }
        case kPixelTag:
            if (header.pixelsPerBlock == 0) fail("pixel block under pixels per block 0");
            if (side != header.pixelsPerBlock)
                fail("pixel block of side " + std::to_string(header.pixelsPerBlock) + " in a region of side " +
                     std::to_string(side));
            // Comes before the payload test, so that pixelBlockBytes is compared only when the
            // header says the size fits.
            if (!header.pixelBlockFits) fail("pixel block of 2^32 bytes or more");
            payload(header.pixelBlockBytes, "pixel block");
            break;
        case kConstantTag:
            // Only a constant top block stores pixels per block 0 in the header; any other value
            // would not save back the same.
            if (depth == 0 && header.pixelsPerBlock != 0)
                fail("constant top block under pixels per block " + std::to_string(header.pixelsPerBlock));
            payload(header.channels, "constant block");
            break;
        // Nothing is measured against bytesLeft here, as this block is its tag alone.
        case kEmptyTag:
            // Under pixels per block 0 a leaf without bytes would read as a constant block.
            if (header.pixelsPerBlock == 0) fail("empty block under pixels per block 0");
            break;
        default: {
            char hex[8];
            // Two hex digits cover any tag, so the text takes 5 bytes with its null.
            std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(tag));
            failBlockFile(source, std::string("unknown block tag ") + hex, tagOffset);
        }
    }
    // recordPayload refused what failRecord finds no fault in: the two disagree.
    failBlockFile(source, "record refused without a fault", tagOffset);
}

void failShortHeader(const std::string& source, std::uint64_t size) {
    failBlockFile(source, "the header needs 16 bytes, the file has " + std::to_string(size));
}

void failMissingRecord(const std::string& source) {
    failBlockFile(source, "a record is missing at the end of the file");
}

void failBytesLeft(const std::string& source, std::uint64_t count) {
    failBlockFile(source, std::to_string(count) + " bytes left after the last record");
}

}  // namespace tavok
