// The two kinds of block file, told apart by their first bytes: a plain file begins with its
// header and, at byte 16, the tag letter of its first record; a compressed file
// (compressed/compressed_format.hpp) with a 16-byte magic and, at byte 16, its version, which
// is never a tag letter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavok {

constexpr std::array<std::uint8_t, 16> kCompressedMagic = {0x89, 'T', 'A', 'V',  'O',  'K',  '-',  'B',
                                                           'I',  'M', 'Z', '\r', '\n', 0x1A, '\n', 0};
constexpr std::uint8_t kCompressedVersion = 2;
// The magic, the version and the plain file's header.
constexpr std::size_t kCompressedHeaderBytes = 33;

// Whether bytes begin like a compressed block file: the magic, and a version (whatever it is)
// where a plain file has a tag letter.
bool isCompressedBlockFile(const std::uint8_t* bytes, std::size_t size) noexcept;

}  // namespace tavok
