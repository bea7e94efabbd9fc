#pragma once

// How failures become Python exceptions. The library throws dotveil::Error
// (its kind and one English line) and std::bad_alloc; the binding throws the
// two below for what it checks itself. One translator, installed at import,
// turns each into its class of dotveil._errors: LoadError, SaveError,
// UsageError (a ValueError), OutOfMemoryError (a MemoryError), TypeError.

#include <stdexcept>

namespace pybind11 {
class module_;
}

// A bad argument: dotveil.UsageError.
struct UsageFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad array (dtype, shape): TypeError.
struct ArrayTypeFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void RegisterFailures(pybind11::module_& module);
