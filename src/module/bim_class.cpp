/*
 * Exposes a block tree to Python as a class that is built from an array, saved, rendered back to
 * an array and asked for its sizes. Long work runs in the core with the interpreter lock released,
 * once its arguments have become C++ values. Methods take InitialisedTree, whose caster raises
 * TypeError before their bodies run if the record was never constructed.
 */
#include <pybind11/pybind11.h>

#include <string>

#include "construction/construction.hpp"
#include "file/block_file.hpp"
#include "initialised_tree.hpp"
#include "numpy_image.hpp"
#include "registration.hpp"
#include "tree/block_image.hpp"

namespace py = pybind11;

namespace tavok::module {

void registerBimClass(py::module_& module) {
    py::class_<BlockTree>(module, "bim")
        .def(py::init([](const ByteArray& arr, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                         float colorThreshold) {
                 // Taken while the lock is still held, because it queries the array object and may
                 // throw; the view is only a pointer, sizes and strides, usable without the lock.
                 const ImageView image = viewImage(arr);
                 // arr stays referenced by the call; other threads may run while the tree grows.
                 py::gil_scoped_release unlocked;
                 return buildFromImage(image, pixelsPerBlock, blocksPerBlock, colorThreshold, kAllCpus);
             }),
             "Create a BlockImage from numpy array with specified pixels per block, blocks per block and "
             "optional color threshold",
             py::arg("arr"), py::arg("pixels_per_block"), py::arg("blocks_per_block") = 2,
             py::arg("color_threshold") = 0.0)
        .def(
            "save",
            [](const InitialisedTree& self, const std::string& filename) {
                // filename is already a std::string, and self points at the record inside the
                // Python object, which the call's arguments keep alive.
                py::gil_scoped_release unlocked;
                saveBlockFile(*self, filename, kAllCpus);
            },
            "Save the BlockImage to a file", py::arg("filename"))
        .def(
            "to_numpy", [](const InitialisedTree& self) { return renderToArray(*self, kAllCpus); },
            "Convert the BlockImage to a numpy array")
        .def(
            "resolution", [](const InitialisedTree& self) { return self->getResolution(); },
            "Get the BlockImage resolution")
        .def(
            "pixels_per_block", [](const InitialisedTree& self) { return self->getPixelsPerBlock(); },
            "Get pixels count per block")
        .def(
            "blocks_per_block", [](const InitialisedTree& self) { return self->getBlocksPerBlock(); },
            "Get blocks count per block");
}
}  // namespace tavok::module
