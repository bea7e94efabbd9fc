#include "Failures.h"

#include <pybind11/pybind11.h>

#include <new>

namespace py = pybind11;

namespace {

const char* FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Bitmap: return "bmp";
        case ImageFormat::Png: return "png";
        case ImageFormat::Jpeg: return "jpeg";
        case ImageFormat::Tiff: return "tiff";
        case ImageFormat::Webp: return "webp";
        case ImageFormat::Unknown: break;
    }
    return "unknown";
}

const char* StageName(SaveStage stage) {
    switch (stage) {
        case SaveStage::Saved: return "saved";
        case SaveStage::NoImage: return "no_image";
        case SaveStage::OutOfMemory: return "out_of_memory";
        case SaveStage::Cancelled: return "cancelled";
        case SaveStage::Create: return "create";
        case SaveStage::OpenForWriting: return "open_for_writing";
        case SaveStage::NoPipeReader: return "no_pipe_reader";
        case SaveStage::BlockDevice: return "block_device";
        case SaveStage::Socket: return "socket";
        case SaveStage::Write: return "write";
        case SaveStage::SetMode: return "set_mode";
        case SaveStage::Replace: return "replace";
        case SaveStage::PngStart: return "png_start";
        case SaveStage::PngWrite: return "png_write";
        case SaveStage::TooManyColours: return "too_many_colours";
        case SaveStage::FlushFolder: return "flush_folder";
    }
    return "unknown";
}

// Raises the instance the factory of dotveil._errors makes.
void Raise(const char* factory, const py::tuple& args) {
    const py::object errors = py::module_::import("dotveil._errors");
    const py::object error = errors.attr(factory)(*args);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

}  // namespace

void RegisterFailures(py::module_&) {
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const LoadFailure& failure) {
            // Paths as bytes: a file name need not be UTF-8 (the package decodes it as os does).
            Raise("load_error", py::make_tuple(py::bytes(failure.path), LoadKindName(failure.load.kind),
                                               FormatName(failure.load.format), failure.load.error,
                                               failure.load.detail));
        } catch (const SaveFailure& failure) {
            py::list leftovers;
            for (const SaveLeftover& left : failure.save.leftovers) {
                leftovers.append(py::make_tuple(left.kind == SaveLeftover::Temporary ? "temporary" : "link_target",
                                                left.error, py::bytes(left.path)));
            }
            Raise("save_error", py::make_tuple(py::bytes(failure.save.path), StageName(failure.save.stage), failure.save.error,
                                               leftovers));
        } catch (const UsageFailure& failure) {
            Raise("usage_error", py::make_tuple(failure.what()));
        } catch (const ArrayTypeFailure& failure) {
            PyErr_SetString(PyExc_TypeError, failure.what());
        } catch (const std::bad_alloc&) {
            Raise("memory_error", py::make_tuple());
        }
    });
}
