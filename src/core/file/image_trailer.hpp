// The image trailer: 25 bytes that a block file may carry after its last record, naming the
// image the tree was built from. All numbers little-endian:
//   0  uint32   rows of the image
//   4  uint32   columns of the image
//   8  float32  colour threshold (IEEE 754 single precision)
//   12 uint8    split mode: 0 intensity spread, 1 exact
//   13 uint32   CRC-32 (the zlib polynomial) of bytes 0 to 12
//   17 8 bytes  "TAVOKIMG"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "file/block_format.hpp"
#include "tree/source_image.hpp"

namespace tavok {

constexpr std::size_t kImageTrailerBytes = 25;

std::array<std::uint8_t, kImageTrailerBytes> encodeImageTrailer(const SourceImage& image);

// Whether the kImageTrailerBytes at trailer end with the trailer's mark.
bool carriesTrailerMark(const std::uint8_t* trailer);

// Whether a file of size bytes is long enough for a header and a trailer and ends with the
// trailer's mark; says nothing of whether the trailer is sound.
bool endsWithTrailerMark(const std::uint8_t* bytes, std::size_t size);

// Reads the trailer at trailer, the last kImageTrailerBytes of the file whose header is given.
// Throws BlockFileError "Invalid block file SOURCE: image trailer ..." when its checksum fails,
// its split mode or threshold is unknown, or its image does not fit the header's canvas.
SourceImage readImageTrailer(const std::uint8_t* trailer, const BlockFileHeader& header, const std::string& source);

// Whether an image of rows x columns has the canvas side resolution under the header's block
// parameters. A constant top block stores no pixels per block, so any image it covers fits.
bool imageFitsCanvas(std::uint32_t rows, std::uint32_t columns, const BlockFileHeader& header);

}  // namespace tavok
