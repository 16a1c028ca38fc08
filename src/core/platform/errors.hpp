// The core's failures; the bindings translate each base type once (ValueError, RuntimeError).
#pragma once

#include <stdexcept>
#include <string>

namespace tavok {

// Parameters that cannot describe a tree.
class InvalidParameters : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A block file that cannot be opened, read, written or trusted.
class BlockFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tavok
