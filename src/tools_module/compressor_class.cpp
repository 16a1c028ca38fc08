/*
 * Lets Python compress a block file as a stream, without holding the whole of it. Plain bytes go
 * from write into the writer, whose callback appends compressed bytes to a shared buffer, and each
 * write or finish empties that buffer into its result. A call may give back empty bytes when the
 * writer has handed nothing on yet.
 */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "arguments.hpp"
#include "compressed/compressed_writer.hpp"
#include "new_bytes.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

// The compressed file of a plain one whose bytes come in pieces: each call gives back the
// compressed bytes that are ready, for a stream that writes them on (encode_large's output).
class Compressor {
public:
    // The callback captures this, so the object must stay at its address for as long as the writer
    // lives. It runs without the interpreter lock and may touch only plain C++ data.
    explicit Compressor(unsigned threads)
        : writer_([this](const std::uint8_t* bytes,
                         std::size_t count) { ready_.insert(ready_.end(), bytes, bytes + count); },
                  threads) {}

    py::bytes write(const py::buffer& data) {
        const HeldBuffer held(data);
        {
            py::gil_scoped_release unlocked;
            writer_.write(held.bytes(), held.size());
        }
        return takeReady();
    }

    void restart() {
        writer_.restart();
        // Bytes are still here if an earlier write or finish threw before takeReady; they belong
        // to the abandoned file.
        ready_.clear();
    }

    py::bytes finish() {
        {
            py::gil_scoped_release unlocked;
            writer_.finish();
        }
        return takeReady();
    }

private:
    py::bytes takeReady() {
        // Made before the clear, since it reads from the buffer.
        py::bytes out = newBytes(ready_.data(), ready_.size());
        ready_.clear();
        return out;
    }

    // Declared before writer_, so it exists before the writer whose callback fills it and is
    // destroyed after it.
    std::vector<std::uint8_t> ready_;
    CompressedWriter writer_;
};

}  // namespace

void registerCompressor(py::module_& module) {
    py::class_<Compressor>(module, "Compressor",
                           "The compressed block file of a plain one written in pieces, header first: ``write`` and\n"
                           "``finish`` give back the compressed bytes ready so far, in order. ``restart`` starts\n"
                           "the file again from its header; what was given back before is then void.")
        .def(py::init<unsigned>(), py::arg("threads") = 0)
        .def("write", &Compressor::write, "Takes the next bytes of the plain file.", py::arg("data"))
        .def("restart", &Compressor::restart, "Forgets the plain file written so far.")
        .def("finish", &Compressor::finish, "The rest of the compressed file, once the plain one is complete.");
}

}  // namespace tavok::tools
