#include "file/file_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/deferred_close.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/platform_file.hpp"

namespace tavok {

namespace {

std::string systemError(const char* what, const std::string& filename, int error) {
    return what + filename + ": " + std::strerror(error);
}

// The temporary file's name keeps the start of the target's, for whoever finds one left behind,
// but never so much that the name passes the systems' limit of 255 bytes (255 UTF-16 units on
// Windows) with the dot and the random suffix added.
constexpr std::size_t kKeptNameBytes = 64;

// A replaced file at least this large is freed on another thread (platform/deferred_close.hpp)
// when the process has more than one CPU.
constexpr off_t kOldFileFreedAside = off_t{8} << 20;

std::string temporaryName(const std::string& name, unsigned random) {
    std::size_t kept = std::min(name.size(), kKeptNameBytes);
    // Cut between characters: Windows reads names as UTF-8 and refuses a broken sequence.
    while (kept < name.size() && kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", random);
    return "." + name.substr(0, kept) + suffix;
}

// Whether the file system keeps the regular file open on descriptor in blocks that it can set
// aside ahead of the writes. A file in memory (tmpfs) has only pages: setting them aside clears
// each one that the write then fills again.
bool hasBlocksToReserve(int descriptor) {
#if defined(__linux__)
    struct statfs fileSystem{};
    return fstatfs(descriptor, &fileSystem) != 0 || fileSystem.f_type != TMPFS_MAGIC;
#else
    (void)descriptor;
    return false;
#endif
}

// Has the file system set aside the blocks of the next piece at once, instead of finding them
// page by page as the write arrives. Only a hint: a file system that cannot do it is written
// all the same.
void reserveFileSpace(int descriptor, std::uint64_t offset, std::size_t bytes) {
#if defined(__linux__)
    (void)fallocate(descriptor, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
#else
    (void)descriptor;
    (void)offset;
    (void)bytes;
#endif
}

#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
constexpr int kWritable = 2;  // the mode of _waccess that asks for write access

// write(), whose count Windows takes as an unsigned int.
std::ptrdiff_t writeFile(int descriptor, const void* bytes, std::size_t count) {
    return _write(descriptor, bytes, static_cast<unsigned>(std::min<std::size_t>(count, INT_MAX)));
}

void removeFile(const std::string& name) { (void)_wunlink(wideFileName(name).c_str()); }

// Windows' rename does not replace an existing file; MoveFileEx does, and as one step.
void replaceFile(const std::string& from, const std::string& to, const std::string& filename) {
    if (!MoveFileExW(wideFileName(from).c_str(), wideFileName(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const std::string reason = std::system_category().message(static_cast<int>(GetLastError()));
        throw BlockFileError("Error writing file " + filename + ": " + reason);
    }
}
#else
constexpr const char* kSeparators = "/";

std::ptrdiff_t writeFile(int descriptor, const void* bytes, std::size_t count) {
    return ::write(descriptor, bytes, count);
}

void removeFile(const std::string& name) { (void)unlink(name.c_str()); }

void replaceFile(const std::string& from, const std::string& to, const std::string& filename) {
    if (rename(from.c_str(), to.c_str()) != 0)
        throw BlockFileError(systemError("Error writing file ", filename, errno));
}

// A descriptor that keeps the file at path from being freed when it is replaced; -1 if none.
int holdFile(const std::string& path) {
#if defined(O_PATH)
    return open(path.c_str(), O_PATH | O_CLOEXEC);
#else
    (void)path;
    return -1;
#endif
}

// The target of a chain of symbolic links, or the path itself when it names no link.
std::string resolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}
#endif

}  // namespace

OutputFile::OutputFile(const std::string& filename) : filename_(filename) {
#if defined(_WIN32)
    // No links to follow nor owners to keep: the new file takes the old one's name, with the
    // permissions its directory gives, as the old file had unless made read-only (kept in place).
    const std::wstring wide = wideFileName(filename);
    struct _stat64 status{};
    if (_wstat64(wide.c_str(), &status) == 0) {
        if ((status.st_mode & _S_IFMT) == _S_IFREG && _waccess(wide.c_str(), kWritable) == 0 &&
            openBeside(filename, nullptr))
            return;
    } else if (errno == ENOENT && !wide.empty() && openBeside(filename, nullptr)) {
        return;
    }
#else
    struct stat status{};
    if (stat(filename.c_str(), &status) == 0) {
        // A file we may not write keeps refusing, as it would in place.
        if (S_ISREG(status.st_mode) && access(filename.c_str(), W_OK) == 0 &&
            openBeside(resolvedPath(filename), &status))
            return;
    } else if (errno == ENOENT) {
        // A dangling symbolic link is written through, creating its target, as in place.
        struct stat link{};
        if (lstat(filename.c_str(), &link) != 0 && openBeside(filename, nullptr)) return;
    }
#endif
    // Devices, FIFOs, and directories that take no new file (the old file may still be writable).
    openInPlace();
}

OutputFile::~OutputFile() {
    if (descriptor_ >= 0) close(descriptor_);
    if (!temporary_.empty()) removeFile(temporary_);
}

void OutputFile::openInPlace() {
    descriptor_ = openFile(filename_, O_WRONLY | O_CREAT | O_TRUNC);
    if (descriptor_ < 0) throw BlockFileError("Error opening file for writing: " + filename_);
    struct stat status{};
    reserving_ = fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode) && hasBlocksToReserve(descriptor_);
}

// A new file in target's directory, named after it; made with the old file's permissions and
// owners when there is one, otherwise as open would make target itself (umask, default ACLs).
bool OutputFile::openBeside(const std::string& target, const struct stat* old) {
    const std::size_t slash = target.find_last_of(kSeparators);
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = directory + temporaryName(name, entropy());
        const int descriptor = openFile(temporary, O_WRONLY | O_CREAT | O_EXCL);
        if (descriptor < 0) {
            if (errno == EEXIST) continue;
            // Only a directory that takes no new file leaves the old one to be written in place;
            // any other failure (a full disk, no descriptors left) would empty it and then fail.
            if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
            break;
        }
        descriptor_ = descriptor;
        temporary_ = std::move(temporary);
        target_ = target;
        reserving_ = hasBlocksToReserve(descriptor_);
#if defined(_WIN32)
        (void)old;
#else
        if (old) {
            largeOldFile_ = old->st_size >= kOldFileFreedAside;
            // Owners first: changing them may clear the set-user-ID and set-group-ID bits.
            if (fchown(descriptor_, old->st_uid, old->st_gid) != 0)
                (void)fchown(descriptor_, static_cast<uid_t>(-1), old->st_gid);
            (void)fchmod(descriptor_, old->st_mode & 07777);
        }
#endif
        return true;
    }
    throw BlockFileError("Error opening file for writing: " + filename_);
}

void OutputFile::write(const std::uint8_t* bytes, std::size_t count) {
    if (reserving_) reserveFileSpace(descriptor_, written_, count);
    written_ += count;
    while (count != 0) {
        const std::ptrdiff_t done = writeFile(descriptor_, bytes, count);
        if (done < 0) {
            if (errno == EINTR) continue;
            throw BlockFileError(systemError("Error writing file ", filename_, errno));
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}

void OutputFile::commit() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close(descriptor) != 0) throw BlockFileError(systemError("Error closing file ", filename_, errno));
    if (temporary_.empty()) return;
#if defined(_WIN32)
    replaceFile(temporary_, target_, filename_);
#else
    // The replaced file is freed when the last descriptor on it closes, not in the rename; on
    // one CPU, freeing it on another thread would only move the work.
    const int oldFile = largeOldFile_ && affinityCpus() > 1 ? holdFile(target_) : -1;
    try {
        replaceFile(temporary_, target_, filename_);
    } catch (...) {
        if (oldFile >= 0) close(oldFile);
        throw;
    }
    if (oldFile >= 0) closeLater(oldFile);
#endif
    temporary_.clear();
}

int writeWholeFile(const std::string& filename, const std::uint8_t* bytes, std::size_t count) noexcept {
    const int descriptor = openFile(filename, O_WRONLY | O_CREAT | O_TRUNC);
    if (descriptor < 0) return errno;
    while (count != 0) {
        const std::ptrdiff_t done = writeFile(descriptor, bytes, count);
        if (done < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            (void)close(descriptor);
            return error;
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
    return close(descriptor) == 0 ? 0 : errno;
}

}  // namespace tavok
