#include <pybind11/pybind11.h>

#include <string>

#include "compressed/either_kind.hpp"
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
            // A compressed file gives the tree of the plain file it was made of.
            py::gil_scoped_release release;
            return loadEitherBlockFile(filename, checkSignals, kAllCpus).tree;
        },
        "Load a BlockImage from a file", py::arg("filename"));
    module.def("zeros", &BlockImage::zeros,
               "Create a new BlockImage filled zeros with specified width, height, channels, and pixels per block",
               py::arg("width"), py::arg("height"), py::arg("channels"), py::arg("pixelsPerBlock"),
               py::arg("blocksPerBlock") = 2);
}

}  // namespace tavok::module
