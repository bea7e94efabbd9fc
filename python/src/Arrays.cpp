/*
 * Python objects enter here as pixel views and finished buffers leave as numpy arrays. TakeRgb
 * checks type, shape and size in that order, repacks the array if its strides do not suit, and
 * returns the view beside the reference that keeps its memory alive. On the way out a capsule
 * becomes the base of the array, so the pixels go when the last array over them does.
 */
#include "Arrays.h"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "Failures.h"

namespace py = pybind11;

namespace {

std::string ShapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t k = 0; k < array.ndim(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(array.shape(k));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

}  // namespace

RgbInput TakeRgb(py::handle object, const char* what, bool packedRows) {
    const std::string name = what;
    py::array array;
    if (py::isinstance<py::array>(object)) {
        array = py::reinterpret_borrow<py::array>(object);
    } else {
        try {
            array = py::module_::import("numpy").attr("asarray")(object);
        } catch (const py::error_already_set&) {
            throw ArrayTypeFailure(name + " must be a numpy array (H x W x 3, uint8), not " +
                                   std::string(py::str(py::type::of(object).attr("__name__"))));
        }
    }
    // Values are not converted: nested lists of Python ints come out of asarray as a wider integer
    // type and are refused here.
    if (!py::isinstance<py::array_t<std::uint8_t>>(array) || array.dtype().kind() != 'u' ||
        array.dtype().itemsize() != 1) {
        throw ArrayTypeFailure(name + " must be an array of uint8, not " + std::string(py::str(array.dtype())) +
                               " (convert it with .astype(numpy.uint8) once its values are 0..255)");
    }
    if (array.ndim() != 3 || array.shape(2) != 3) {
        std::string hint;
        if (array.ndim() == 2) hint = " (a grey picture: numpy.dstack([a, a, a]) makes it RGB)";
        if (array.ndim() == 3 && array.shape(2) == 4) hint = " (RGBA: [..., :3] drops the alpha channel)";
        throw ArrayTypeFailure(name + " must have the shape (height, width, 3), red, green and blue; it has " +
                               ShapeText(array) + hint);
    }
    const py::ssize_t height = array.shape(0);
    const py::ssize_t width = array.shape(1);
    if (height == 0 || width == 0) throw UsageFailure(name + " is empty: its shape is " + ShapeText(array));
    constexpr py::ssize_t kMaxSide = std::numeric_limits<std::int32_t>::max();
    // A row's byte count must fit 32 signed bits too, so the widest picture is 715827882 pixels.
    if (height > kMaxSide || width > kMaxSide || 3 * width > kMaxSide) {
        throw UsageFailure(name + " is too large: its shape is " + ShapeText(array));
    }
    // A 40-pixel-wide crop of a 100-pixel-wide array has strides (300, 3, 1) and passes in place,
    // as 300 >= 120, unless packedRows is set. Taking every other column makes the middle stride
    // 6, and flipping the rows makes the first one -300; both force the copy.
    const bool pixelsPacked = array.strides(2) == 1 && array.strides(1) == 3;
    const bool rowsFit = array.strides(0) >= 3 * width;
    const bool rowsPacked = array.strides(0) == 3 * width;
    if (!pixelsPacked || !rowsFit || (packedRows && !rowsPacked)) {
        // Once, into rows back to back.
        array = py::module_::import("numpy").attr("ascontiguousarray")(array);
    }
    RgbInput input;
    input.view.data = static_cast<const std::uint8_t*>(array.data());
    input.view.width = static_cast<std::int32_t>(width);
    input.view.height = static_cast<std::int32_t>(height);
    input.view.stride = array.strides(0);
    // Moving hands over the reference, not the pixels, so view.data stays valid.
    input.keep = std::move(array);
    return input;
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

std::uint8_t* AllocatePixels(std::size_t bytes) {
    const bool large = bytes >= kHugePage;
    // aligned_alloc wants a multiple of the alignment: 3 MiB becomes 4 MiB.
    const std::size_t rounded = large ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
    // malloc(0) may return null, which would look like a failure below.
    void* pixels = large ? std::aligned_alloc(kHugePage, rounded) : std::malloc(bytes == 0 ? 1 : bytes);
    if (pixels == nullptr) throw std::bad_alloc();
    if (large) ::madvise(pixels, rounded, MADV_HUGEPAGE);  // advice only: without it, small pages
    return static_cast<std::uint8_t*>(pixels);
}

void FreePixels(void* pixels) noexcept { std::free(pixels); }

// Owns pixels from the first line, even when it throws, so the caller must not free them
// afterwards.
py::array GiveRgb(std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
    py::capsule owner;
    try {
        owner = py::capsule(pixels, [](void* p) { FreePixels(p); });
    } catch (...) {
        FreePixels(pixels);
        throw;
    }
    const py::ssize_t w = width;
    return py::array_t<std::uint8_t>({py::ssize_t{height}, w, py::ssize_t{3}}, {3 * w, py::ssize_t{3}, py::ssize_t{1}},
                                     pixels, owner);
}

py::array GiveImage(dotveil::Image&& image) {
    if (image.pixels.empty()) {
        return py::array_t<std::uint8_t>({py::ssize_t{image.height}, py::ssize_t{image.width}, py::ssize_t{3}});
    }
    auto owned = std::make_unique<dotveil::Image>(std::move(image));
    const py::ssize_t w = owned->width;
    const py::ssize_t h = owned->height;
    std::uint8_t* data = owned->pixels.data();
    // Released only once the capsule exists; if making it throws, the unique_ptr still frees the
    // image.
    py::capsule owner(owned.get(), [](void* p) { delete static_cast<dotveil::Image*>(p); });
    owned.release();  // the capsule has it now
    return py::array_t<std::uint8_t>({h, w, py::ssize_t{3}}, {3 * w, py::ssize_t{3}, py::ssize_t{1}}, data, owner);
}
