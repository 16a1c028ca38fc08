/*
 * Writes many whole files in one call from Python. It takes hold of all buffers first, then writes
 * in order without the interpreter lock, and reports the first failure as an OSError once the lock
 * is back.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "file/file_output.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

void writeFiles(const std::vector<std::string>& paths, const std::vector<py::buffer>& contents) {
    if (paths.size() != contents.size())
        throw py::value_error(std::to_string(paths.size()) + " paths for " + std::to_string(contents.size()) +
                              " contents");
    std::vector<std::unique_ptr<HeldBuffer>> held;
    held.reserve(contents.size());
    // All buffers are taken before the first write, so one that is refused raises while no file
    // has been touched.
    for (const py::buffer& data : contents) held.push_back(std::make_unique<HeldBuffer>(data));
    // One past the last index until a write fails; it is read only when error is set, and then
    // names a real path.
    std::size_t failed = paths.size();
    int error = 0;
    {
        // The buffers are held by this frame while unlocked.
        py::gil_scoped_release unlocked;
        for (std::size_t i = 0; i < paths.size() && error == 0; ++i) {
            error = writeWholeFile(paths[i], held[i]->bytes(), held[i]->size());
            if (error != 0) failed = i;
        }
    }
    if (error != 0) {
        // Set only now because taking the lock back can change errno, which the next call reads to
        // choose the exception.
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, paths[failed].c_str());
        throw py::error_already_set();
    }
}

}  // namespace

void registerFileFunctions(py::module_& module) {
    module.def("write_files", &writeFiles,
               "Writes each of ``contents`` (contiguous buffers) as the whole file at the path beside it in\n"
               "``paths``, replacing what the path held, in one call that leaves the interpreter lock: for the\n"
               "many small files of a folder put in place once complete. OSError names the first that\n"
               "failed; the files before it are written.",
               py::arg("paths"), py::arg("contents"));
}

}  // namespace tavok::tools
