#include <pybind11/pybind11.h>

#include "registration.hpp"

PYBIND11_MODULE(_native, module) {
    // The functions take tavok.bim objects: the class must be registered before they can be
    // converted, and it is registered by importing tavok.
    pybind11::module_::import("tavok");
    module.doc() =
        "Native companions of tavok: windows, statistics, in-memory block files, errors of a tree, block files read "
        "lazily, the box averages of zoomed-out levels and files written many at a time";
    tavok::tools::registerWindowFunctions(module);
    tavok::tools::registerMeasureFunctions(module);
    tavok::tools::registerBytesFunctions(module);
    tavok::tools::registerThreadFunctions(module);
    tavok::tools::registerPieceTypes(module);
    tavok::tools::registerPieceFunctions(module);
    tavok::tools::registerLevelJoiner(module);
    tavok::tools::registerOutputFile(module);
    tavok::tools::registerLazyFile(module);
    tavok::tools::registerCompressor(module);
    tavok::tools::registerBoxLevelFunctions(module);
    tavok::tools::registerFileFunctions(module);
}
