// A byte source read through a Python object, such as a file on an fsspec file system.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file/byte_source.hpp"

namespace tavok::tools {

// reader.read_ranges(starts, ends) returns one bytes-like object per range: the bytes from each
// start up to its end. Reads take the interpreter lock for the call; the source may be read
// and dropped with or without it.
class PythonRangeSource : public ByteSource {
public:
    PythonRangeSource(pybind11::object reader, std::uint64_t size, std::string name)
        : reader_(std::move(reader)), size_(size), name_(std::move(name)) {}
    PythonRangeSource(const PythonRangeSource&) = delete;
    PythonRangeSource& operator=(const PythonRangeSource&) = delete;
    ~PythonRangeSource() override;

    std::uint64_t size() const override { return size_; }
    void read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const override;
    using ByteSource::read;

private:
    pybind11::object reader_;
    std::uint64_t size_;
    std::string name_;
};

}  // namespace tavok::tools
