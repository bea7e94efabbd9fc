/*
 * Installs a translator that pybind11 runs when a bound function throws. It rethrows the stored
 * exception to learn its type and sets the matching Python error; a type without a handler here
 * leaves the lambda and goes on to the translators registered earlier.
 */
#include "Failures.h"

#include <pybind11/pybind11.h>

#include <cstring>
#include <new>

#include "dotveil/dotveil.h"

namespace py = pybind11;

namespace {

// The library's line as text; a file name in it need not be UTF-8.
py::str Line(const char* text) {
    // "replace" turns bad bytes into U+FFFD, so an odd file name cannot hide the real failure
    // behind a UnicodeDecodeError.
    PyObject* line = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (line == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(line);
}

// Raises an instance of dotveil._errors' class `name` with the line.
void Raise(const char* name, const char* text) {
    // Calls the class to build the instance; PyErr_SetObject takes its own references.
    const py::object error = py::module_::import("dotveil._errors").attr(name)(Line(text));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

}  // namespace

void RegisterFailures(py::module_&) {
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const dotveil::Error& failure) {
            switch (failure.kind()) {
                case dotveil::Error::Kind::Load: Raise("LoadError", failure.what()); break;
                case dotveil::Error::Kind::Save: Raise("SaveError", failure.what()); break;
                case dotveil::Error::Kind::Usage: Raise("UsageError", failure.what()); break;
            }
        } catch (const UsageFailure& failure) {
            Raise("UsageError", failure.what());
        } catch (const ArrayTypeFailure& failure) {
            PyErr_SetString(PyExc_TypeError, failure.what());
        } catch (const std::bad_alloc&) {
            Raise("OutOfMemoryError", "not enough memory for the work");
        }
    });
}
