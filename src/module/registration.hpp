// Each function adds its part of the module; module.cpp calls them in the module's order.
#pragma once

#include <pybind11/pybind11.h>

namespace tavok::module {

void registerBimClass(pybind11::module_& module);
void registerModuleFunctions(pybind11::module_& module);

}  // namespace tavok::module
