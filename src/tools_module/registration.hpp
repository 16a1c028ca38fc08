// Each function adds its part of the module; module.cpp calls them in the module's order.
#pragma once

#include <pybind11/pybind11.h>

namespace tavok::tools {

void registerWindowFunctions(pybind11::module_& module);
void registerMeasureFunctions(pybind11::module_& module);
void registerBytesFunctions(pybind11::module_& module);
void registerThreadFunctions(pybind11::module_& module);
void registerPieceTypes(pybind11::module_& module);
void registerPieceFunctions(pybind11::module_& module);
void registerLevelJoiner(pybind11::module_& module);
void registerOutputFile(pybind11::module_& module);
void registerLazyFile(pybind11::module_& module);
void registerCompressor(pybind11::module_& module);
void registerBoxLevelFunctions(pybind11::module_& module);
void registerFileFunctions(pybind11::module_& module);

}  // namespace tavok::tools
