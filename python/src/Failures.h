#pragma once

// How the core's results become Python exceptions. The module throws these
// C++ values; one translator, installed at import, turns each into the
// matching class of dotveil._errors (which words the message: the core
// builds no sentence). std::bad_alloc becomes dotveil.OutOfMemoryError, a
// MemoryError.

#include <stdexcept>
#include <string>

#include "image/LoadError.h"
#include "image/SaveError.h"

namespace pybind11 {
class module_;
}

struct LoadFailure {
    std::string path;
    LoadError load;
};

struct SaveFailure {
    SaveError save;
};

// A bad argument: dotveil.UsageError (a ValueError).
struct UsageFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad array (dtype, shape): TypeError.
struct ArrayTypeFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void RegisterFailures(pybind11::module_& module);
