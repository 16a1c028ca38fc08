/*
 * Builds the tavok module on import, the class first so that later signatures can name it.
 */
#include <pybind11/pybind11.h>

#include "registration.hpp"

PYBIND11_MODULE(tavok, module) {
    module.doc() = "Block image processing library";
    tavok::module::registerBimClass(module);
    tavok::module::registerModuleFunctions(module);
    module.attr("__version__") = TAVOK_VERSION;
}
