// File calls that differ between systems. Each has a plain fallback, chosen when the core is
// compiled, so the core builds wherever a C++17 compiler does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tavok {

// std::fopen of a file named in UTF-8, also on Windows, whose narrow names are in the ANSI
// code page instead.
std::FILE* openFile(const std::string& name, const char* mode);

// The size of a regular file; nothing for pipes, devices and the like.
std::optional<std::size_t> regularFileSize(std::FILE* file);

// Has the file system set aside the blocks of the next piece of a regular file at once,
// instead of finding them page by page as the write arrives. Only a hint: where the system
// cannot do it the file is written all the same.
void reserveFileSpace(std::FILE* file, std::uint64_t offset, std::size_t bytes);

}  // namespace tavok
