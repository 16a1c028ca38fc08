#include "file/file_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "file/block_format.hpp"
#include "file/block_stream_check.hpp"
#include "file/byte_source.hpp"
#include "file/sharing_sizes.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/platform_file.hpp"
#include "platform/run_memory.hpp"

namespace tavok {

namespace {

constexpr std::size_t kStreamChunk = std::size_t{256} << 10;

#if defined(_WIN32)
using FileStatus = struct _stat64;  // the plain stat of the Windows C library holds 32-bit sizes
int statusOf(int descriptor, FileStatus& status) { return _fstat64(descriptor, &status); }
bool isRegular(const FileStatus& status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }

// read(), whose count Windows takes as an unsigned int.
std::ptrdiff_t readFile(int descriptor, void* into, std::size_t count) {
    return _read(descriptor, into, static_cast<unsigned>(std::min<std::size_t>(count, INT_MAX)));
}
#else
constexpr int kWaitMilliseconds = 100;

using FileStatus = struct stat;
int statusOf(int descriptor, FileStatus& status) { return fstat(descriptor, &status); }
bool isRegular(const FileStatus& status) { return S_ISREG(status.st_mode); }

std::ptrdiff_t readFile(int descriptor, void* into, std::size_t count) { return read(descriptor, into, count); }
#endif

class Descriptor {
public:
    explicit Descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) close(descriptor_);
    }
    int get() const noexcept { return descriptor_; }
    int release() noexcept { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

// Memory from malloc, grown with realloc, which moves large blocks by remapping their pages
// rather than copying them. The leaves of the tree will point into it.
class GrowingBuffer {
public:
    GrowingBuffer() = default;
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;
    ~GrowingBuffer() { std::free(data_); }

    // Room for at least count more bytes after size().
    std::uint8_t* room(std::size_t count) {
        if (capacity_ - size_ < count) {
            const std::size_t capacity = std::max(size_ + count, capacity_ * 2);
            auto* data = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
            if (!data) throw std::bad_alloc();
            adviseHugePagesInside(data, capacity);
            data_ = data;
            capacity_ = capacity;
        }
        return data_ + size_;
    }
    void grow(std::size_t count) noexcept { size_ += count; }
    std::size_t size() const noexcept { return size_; }
    std::size_t spare() const noexcept { return capacity_ - size_; }

    // The bytes, trimmed to their size.
    FileBytes release() {
        if (size_ < capacity_) {
            if (auto* trimmed = static_cast<std::uint8_t*>(std::realloc(data_, std::max<std::size_t>(size_, 1))))
                data_ = trimmed;
        }
        std::shared_ptr<std::uint8_t[]> bytes(data_, std::free);
        data_ = nullptr;
        return {std::move(bytes), std::exchange(size_, 0)};
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

[[noreturn]] void readFailed(const std::string& filename, int error) {
    throw BlockFileError("Error reading file " + filename + ": " + std::strerror(error));
}

#if !defined(_WIN32)
// Reads the first `expected` bytes of a large file into `into` in pieces, on several threads, so
// that the copies from the system's cache run side by side. False if the file turned out to be
// shorter: it changed meanwhile, and is read again from the start.
bool readInPieces(int descriptor, std::uint8_t* into, std::size_t expected, unsigned threads,
                  const std::string& filename) {
    const std::size_t readPiece = fileSharingSizes().readPiece;
    std::atomic<bool> whole{true};
    runTasks((expected + readPiece - 1) / readPiece, threads, [&](std::size_t index, unsigned) {
        std::size_t offset = index * readPiece;
        const std::size_t end = std::min(expected, offset + readPiece);
        while (offset < end) {
            const ssize_t count = pread(descriptor, into + offset, end - offset, static_cast<off_t>(offset));
            if (count < 0) {
                if (errno == EINTR) continue;
                readFailed(filename, errno);
            }
            if (count == 0) {
                whole.store(false, std::memory_order_relaxed);
                return;
            }
            offset += static_cast<std::size_t>(count);
        }
    });
    return whole.load();
}
#endif

// A regular file: as many bytes as it holds, in as few reads as the system allows. One byte of
// room beyond the expected size shows the end without growing the buffer; a file that grows
// meanwhile is read on until it stops.
FileBytes readRegularFile(int descriptor, std::size_t expected, const std::string& filename, unsigned threads) {
    GrowingBuffer buffer;
    buffer.room(expected + 1);
#if !defined(_WIN32)
    const std::size_t readPiece = fileSharingSizes().readPiece;
    const ThreadShare share(expected < 2 * readPiece ? 1 : threadsFor(threads, expected / readPiece));
    if (share.threads() > 1 && readInPieces(descriptor, buffer.room(0), expected, share.threads(), filename)) {
        buffer.grow(expected);
        if (lseek(descriptor, static_cast<off_t>(expected), SEEK_SET) < 0) readFailed(filename, errno);
    }
#else
    (void)threads;
#endif
    for (;;) {
        const std::ptrdiff_t count = readFile(descriptor, buffer.room(1), buffer.spare());
        if (count < 0) {
            if (errno == EINTR) continue;
            readFailed(filename, errno);
        }
        if (count == 0) return buffer.release();
        buffer.grow(static_cast<std::size_t>(count));
    }
}

#if defined(_WIN32)
// The next bytes of a pipe or device, up to count; 0 at its end. Windows has no poll for them, so
// the read itself waits, and whileWaiting runs between chunks.
std::size_t readSome(int descriptor, std::uint8_t* into, std::size_t count, const std::string& filename,
                     const WaitCheck&) {
    for (;;) {
        const std::ptrdiff_t got = readFile(descriptor, into, count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) readFailed(filename, errno);
    }
}
#else
// The next bytes of a pipe or device, up to count; 0 at its end. Waits in short polls so that
// whileWaiting runs while no data comes (a FIFO whose writer has not yet opened it).
std::size_t readSome(int descriptor, std::uint8_t* into, std::size_t count, const std::string& filename,
                     const WaitCheck& whileWaiting) {
    for (;;) {
        pollfd ready{descriptor, POLLIN, 0};
        const int polled = poll(&ready, 1, kWaitMilliseconds);
        if (polled < 0 && errno != EINTR) readFailed(filename, errno);
        if (polled > 0) {
            const std::ptrdiff_t got = readFile(descriptor, into, count);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EAGAIN && errno != EINTR) readFailed(filename, errno);
        }
        if (whileWaiting) whileWaiting();
    }
}
#endif

FileBytes readStream(int descriptor, const std::string& filename, const WaitCheck& whileWaiting) {
    BlockStreamCheck check(filename);
    GrowingBuffer buffer;
    for (;;) {
        std::uint8_t* chunk = buffer.room(kStreamChunk);
        const std::size_t count = readSome(descriptor, chunk, kStreamChunk, filename, whileWaiting);
        if (count == 0) break;
        check.consume(chunk, count);
        buffer.grow(count);
        if (whileWaiting) whileWaiting();
    }
    check.finish();
    return buffer.release();
}

// Opened without blocking, so that opening a FIFO does not wait for its writer out of reach of
// whileWaiting; the status says whether it is a regular file.
int openForReading(const std::string& filename, FileStatus& status) {
#if defined(_WIN32)
    const int opened = openFile(filename, O_RDONLY);
#else
    const int opened = openFile(filename, O_RDONLY | O_NONBLOCK);
#endif
    if (opened < 0) throw BlockFileError("Error opening file for reading: " + filename);
    Descriptor file(opened);
    if (statusOf(opened, status) != 0) readFailed(filename, errno);
#if !defined(_WIN32)
    if (isRegular(status)) fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
#endif
    return file.release();
}

// A regular file read where it is asked, through its own descriptor.
class LocalFileSource : public ByteSource {
public:
    LocalFileSource(std::uint64_t size, const std::string& filename) : size_(size), filename_(filename) {}
    LocalFileSource(const LocalFileSource&) = delete;
    LocalFileSource& operator=(const LocalFileSource&) = delete;

    // Takes the descriptor over once nothing more can fail.
    void adopt(Descriptor& file) noexcept { descriptor_ = file.release(); }
    ~LocalFileSource() override {
        if (descriptor_ >= 0) close(descriptor_);
    }

    std::uint64_t size() const override { return size_; }

    void read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const override {
        for (const ByteRange& range : ranges) {
            readAt(range.begin, into, static_cast<std::size_t>(range.length()));
            into += range.length();
        }
    }
    using ByteSource::read;

private:
    void readAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
        while (count != 0) {
#if defined(_WIN32)
            // Windows' C library has no positioned read: a seek and a read, one thread at a time.
            std::ptrdiff_t got = -1;
            {
                const std::lock_guard<std::mutex> hold(seeking_);
                if (_lseeki64(descriptor_, static_cast<long long>(offset), SEEK_SET) >= 0)
                    got = readFile(descriptor_, into, count);
            }
#else
            const ssize_t got = pread(descriptor_, into, count, static_cast<off_t>(offset));
#endif
            if (got < 0) {
                if (errno == EINTR) continue;
                readFailed(filename_, errno);
            }
            if (got == 0)
                throw BlockFileError("Error reading file " + filename_ + ": it ends at offset " +
                                     std::to_string(offset) + ", shorter than when it was opened");
            into += got;
            offset += static_cast<std::uint64_t>(got);
            count -= static_cast<std::size_t>(got);
        }
    }

    int descriptor_ = -1;
    std::uint64_t size_;
    std::string filename_;
#if defined(_WIN32)
    mutable std::mutex seeking_;
#endif
};

}  // namespace

FileBytes readBlockFileBytes(const std::string& filename, const WaitCheck& whileWaiting, unsigned threads) {
    FileStatus status{};
    Descriptor file(openForReading(filename, status));
    if (!isRegular(status)) return readStream(file.get(), filename, whileWaiting);
    return readRegularFile(file.get(), static_cast<std::size_t>(status.st_size), filename, threads);
}

std::unique_ptr<ByteSource> openFileSource(const std::string& filename, const WaitCheck& whileWaiting) {
    checkFileName(filename);
    FileStatus status{};
    Descriptor file(openForReading(filename, status));
    if (isRegular(status)) {
        auto source = std::make_unique<LocalFileSource>(static_cast<std::uint64_t>(status.st_size), filename);
        source->adopt(file);
        return source;
    }
    FileBytes bytes = readStream(file.get(), filename, whileWaiting);
    return std::make_unique<MemoryByteSource>(std::move(bytes.bytes), bytes.size);
}

}  // namespace tavok
