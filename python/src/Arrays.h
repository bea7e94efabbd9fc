#pragma once

// numpy arrays in and out of the core without copies where the layout
// allows.
//
// In: an H x W x 3 array of uint8 whose pixels are packed (3 bytes apart,
// channels 1 byte apart) is viewed as it is, rows at any positive stride
// (a crop of a larger array, for one); a caller that needs rows back to back
// says so. Any other layout (a transposed or flipped array, every other
// column) is copied once into a packed one. Anything that is not uint8, or
// not H x W x 3, is refused (TypeError); an empty one or one larger than the
// core's signed 32-bit sizes is a UsageFailure. Other array-likes (a PIL
// image, nested lists) go through numpy.asarray first.
//
// Out: a buffer the core filled, handed to numpy with its ownership, so the
// array is the buffer.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "image/BitmapRecords.h"
#include "image/RasterView.h"

struct RgbInput {
    pybind11::object keep;  // holds the pixels alive while the view is used
    RgbView view;
};

// `what` names the argument in messages ("cover", "image").
RgbInput TakeRgb(pybind11::handle object, const char* what, bool packedRows);

// height x width x 3, owning `pixels` (3 * width * height bytes).
pybind11::array GiveRgb(std::unique_ptr<BYTE[]> pixels, std::int32_t width, std::int32_t height);

// The vector's elements as an array of `shape`, owning them.
template <typename T, typename Allocator>
pybind11::array GiveVector(std::vector<T, Allocator>&& values, std::vector<pybind11::ssize_t> shape) {
    auto owned = std::make_unique<std::vector<T, Allocator>>(std::move(values));
    T* data = owned->data();
    pybind11::capsule owner(owned.get(), [](void* p) { delete static_cast<std::vector<T, Allocator>*>(p); });
    owned.release();  // the capsule has it now
    return pybind11::array_t<T>(std::move(shape), data, owner);
}
