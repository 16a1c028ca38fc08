// Lets Ctrl-C stop a load that waits on a pipe or a device.
#pragma once

#include <pybind11/pybind11.h>

namespace tavok::module {

// The load's wait check: called while the read waits with the interpreter lock released, it
// takes the lock to run Python's signal handlers, and throws what they raise.
inline void checkSignals() {
    pybind11::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace tavok::module
