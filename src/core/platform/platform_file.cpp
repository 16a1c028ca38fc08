/*
 * Opens files as plain descriptors. On Windows the UTF-8 name is converted to UTF-16 first, and
 * openFile turns an empty result into a failed open; elsewhere the bytes go to open() unchanged.
 */
#include "platform/platform_file.hpp"

#include <fcntl.h>

#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#endif

namespace tavok {

#if defined(_WIN32)

std::wstring wideFileName(const std::string& name) {
    if (name.empty()) return {};
    const int bytes = static_cast<int>(name.size());
    // This call only measures. As the byte count is given, the length includes no terminator;
    // std::wstring adds its own.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), bytes, nullptr, 0);
    if (length <= 0) return {};  // not UTF-8
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), bytes, wide.data(), length);
    return wide;
}

int openFile(const std::string& name, int flags, int permissions) {
    // An empty name ends here too, with the ENOENT that POSIX open() gives for one.
    const std::wstring wide = wideFileName(name);
    if (wide.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Windows keeps only a read-only flag of the POSIX permissions.
    const int mode = (permissions & 0222) != 0 ? _S_IREAD | _S_IWRITE : _S_IREAD;
    return _wopen(wide.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

#else

int openFile(const std::string& name, int flags, int permissions) {
    return open(name.c_str(), flags | O_CLOEXEC, permissions);
}

#endif

}  // namespace tavok
