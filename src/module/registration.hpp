// Each function adds its part of the module; module.cpp calls them in the module's order.
#pragma once

#include <pybind11/pybind11.h>

namespace tavok::module {

// The module reads no settings: large calls use every CPU the process may run on.
inline constexpr unsigned kAllCpus = 0;

void registerBimClass(pybind11::module_& module);
void registerModuleFunctions(pybind11::module_& module);

}  // namespace tavok::module
