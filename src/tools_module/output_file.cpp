/*
 * Lets Python write a file in steps through an OutputFile that is put in place only on commit. The
 * object is open from construction until commit or discard empties file_, and after that write and
 * commit raise ValueError. File work runs without the interpreter lock.
 */
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "arguments.hpp"
#include "file/block_format.hpp"
#include "file/file_output.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

// A file written piece by piece that appears whole or not at all, as save writes it.
class StreamedFile {
public:
    explicit StreamedFile(const std::string& path) {
        checkFileName(path);
        py::gil_scoped_release unlocked;
        file_ = std::make_unique<OutputFile>(path);
    }

    void write(const py::buffer& data) {
        // Declared before the lock is released, so it is destroyed after the lock is back; letting
        // go of a Python buffer needs the lock.
        const HeldBuffer held(data);
        OutputFile& file = open();
        py::gil_scoped_release unlocked;
        file.write(held.bytes(), held.size());
    }

    void commit() {
        OutputFile& file = open();
        {
            py::gil_scoped_release unlocked;
            file.commit();
        }
        // Reached only when commit did not throw. A failed commit leaves file_ set, so the caller
        // can still discard it.
        file_.reset();
    }

    // Removes what was written; the file keeps what it held before, if anything.
    void discard() {
        // Destroying the OutputFile uncommitted is what removes the data. With file_ already empty
        // this does nothing, so discard may follow a commit or another discard.
        py::gil_scoped_release unlocked;
        file_.reset();
    }

private:
    OutputFile& open() {
        if (!file_) throw py::value_error("the file is already committed or discarded");
        return *file_;
    }

    std::unique_ptr<OutputFile> file_;
};

}  // namespace

void registerOutputFile(py::module_& module) {
    py::class_<StreamedFile>(module, "OutputFile",
                             "A file written piece by piece that appears whole or not at all, as save writes it: "
                             "a new file\nbeside the path replaces it on commit, keeping the mode of a file it "
                             "replaces.")
        .def(py::init<const std::string&>(), py::arg("path"))
        .def("write", &StreamedFile::write, "Appends the bytes of a contiguous buffer.", py::arg("data"))
        .def("commit", &StreamedFile::commit, "Puts the file written in place of the path.")
        .def("discard", &StreamedFile::discard, "Removes what was written; the path keeps what it held.");
}

}  // namespace tavok::tools
