/*
 * Opens stdio streams by UTF-8 name, tells the size of regular files and, where fallocate is
 * offered, reserves disk blocks ahead of writes. The size is read through the open stream's
 * descriptor, not by name, so it is that of the very file opened.
 */
#include "platform_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#endif

namespace tavok {

std::FILE* openFile(const std::string& name, const char* mode) {
#if defined(_WIN32)
    const auto wide = [](const char* text, int bytes) {
        const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, bytes, nullptr, 0);
        // The extra element keeps the text terminated and gives a failed conversion (length 0) a
        // first element to test.
        std::vector<wchar_t> result(static_cast<std::size_t>(length) + 1, L'\0');
        if (length > 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, bytes, result.data(), length);
        return result;
    };
    const std::vector<wchar_t> wideName = wide(name.data(), static_cast<int>(name.size()));
    const std::vector<wchar_t> wideMode = wide(mode, -1);
    if (!name.empty() && wideName[0] == L'\0') return nullptr;  // not UTF-8
    return _wfopen(wideName.data(), wideMode.data());
#else
    return std::fopen(name.c_str(), mode);
#endif
}

// Bytes still waiting in the stream's own buffer are not counted.
std::optional<std::size_t> regularFileSize(std::FILE* file) {
#if defined(_WIN32)
    struct _stat64 status{};  // the plain stat of the Windows C library holds 32-bit sizes
    if (_fstat64(_fileno(file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
#else
    struct stat status{};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
#endif
    return static_cast<std::size_t>(status.st_size);
}

// FALLOC_FL_KEEP_SIZE leaves the file's reported size alone, so space reserved past the end but
// never written does not lengthen the file.
void reserveFileSpace(std::FILE* file, std::uint64_t offset, std::size_t bytes) {
#if defined(FALLOC_FL_KEEP_SIZE)
    (void)fallocate(fileno(file), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
#else
    (void)file;
    (void)offset;
    (void)bytes;
#endif
}

}  // namespace tavok
