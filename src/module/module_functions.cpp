/*
 * Adds load and zeros, two ways to get a tree other than from an array.
 */
#include <pybind11/pybind11.h>

#include <string>

#include "file/block_file.hpp"
#include "registration.hpp"
#include "signal_check.hpp"
#include "tree/block_image.hpp"

namespace py = pybind11;

namespace tavok::module {

void registerModuleFunctions(py::module_& module) {
    module.def(
        "load",
        [](const std::string& filename) {
            // Waiting on a pipe or device leaves the interpreter to other threads and to Ctrl-C.
            py::gil_scoped_release release;
            // checkSignals takes the lock back for a moment; what it throws unwinds through
            // release, which reacquires the lock before pybind11 turns it into a Python exception.
            return loadBlockFile(filename, checkSignals, kAllCpus);
        },
        "Load a BlockImage from a file", py::arg("filename"));
    // Bound without a call guard, so zeros starts with the interpreter lock held.
    module.def("zeros", &BlockImage::zeros,
               "Create a new BlockImage filled zeros with specified width, height, channels, and pixels per block",
               py::arg("width"), py::arg("height"), py::arg("channels"), py::arg("pixelsPerBlock"),
               py::arg("blocksPerBlock") = 2);
}

}  // namespace tavok::module
