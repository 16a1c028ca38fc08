// The bytes of a block file, read at any offset and in any order, wherever the file lies: a
// local file read in place, a buffer in memory, or another store behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/file_input.hpp"

namespace tavok {

// Bytes begin to end (not included) of a source.
struct ByteRange {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint64_t length() const noexcept { return end - begin; }
};

class ByteSource {
public:
    virtual ~ByteSource() = default;

    // The source's size in bytes, fixed when it was opened.
    virtual std::uint64_t size() const = 0;

    // Fills into with the bytes of each range, one after the other. Ranges lie within size().
    // Throws BlockFileError when the source cannot be read or holds fewer bytes than it did.
    // Safe to call from several threads at once.
    virtual void read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const = 0;

    void read(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
        read({ByteRange{offset, offset + count}}, into);
    }
};

// Bytes held in memory.
class MemoryByteSource : public ByteSource {
public:
    MemoryByteSource(std::shared_ptr<std::uint8_t[]> bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    void read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const override;
    using ByteSource::read;

private:
    std::shared_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
};

// The block file named in UTF-8. A regular file stays open and is read where it is asked, so
// a file replaced meanwhile is still read as it was; anything else (a pipe, a device) is read
// whole at once, checked as it arrives exactly as load reads it. Throws BlockFileError
// ("Error opening file for reading: NAME", "Error reading file NAME: ...").
std::unique_ptr<ByteSource> openFileSource(const std::string& filename, const WaitCheck& whileWaiting);

}  // namespace tavok
