// Opening files by name, which differs between systems: Windows reads narrow names in its ANSI
// code page, while the names given to the core are in UTF-8.
#pragma once

#include <string>

namespace tavok {

// open() of a file named in UTF-8, not inherited by child processes, in binary mode on Windows.
// Returns -1 and sets errno on failure.
int openFile(const std::string& name, int flags, int permissions = 0666);

#if defined(_WIN32)
// The name as Windows' wide calls take it; empty when the name is not UTF-8.
std::wstring wideFileName(const std::string& name);
#endif

}  // namespace tavok
