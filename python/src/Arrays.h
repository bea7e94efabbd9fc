#pragma once

// numpy arrays in and out of the library without copies where the layout
// allows.
//
// In: an H x W x 3 array of uint8 whose pixels are packed (3 bytes apart,
// channels 1 byte apart) is viewed as it is, rows at any positive stride
// (a crop of a larger array, for one); a caller that needs rows back to back
// says so. Any other layout (a transposed or flipped array, every other
// column) is copied once into a packed one. Anything that is not uint8, or
// not H x W x 3, is refused (TypeError); an empty one or one larger than the
// signed 32-bit sizes is a UsageFailure. Other array-likes (a PIL
// image, nested lists) go through numpy.asarray first.
//
// Out: a buffer the library filled, handed to numpy with its ownership, so the
// array is the buffer.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dotveil/dotveil.h"

struct RgbInput {
    pybind11::object keep;  // holds the pixels alive while the view is used
    dotveil::ImageView view;
};

// `what` names the argument in messages ("cover", "image").
RgbInput TakeRgb(pybind11::handle object, const char* what, bool packedRows);

// A buffer for a result of `bytes`, uninitialised; a large one asks the
// kernel for transparent huge pages, as the core's own buffers do, so that
// filling it is not mostly page faults. Freed with FreePixels.
std::uint8_t* AllocatePixels(std::size_t bytes);
void FreePixels(void* pixels) noexcept;

// height x width x 3 over `pixels` (from AllocatePixels), which the array then owns.
pybind11::array GiveRgb(std::uint8_t* pixels, std::int32_t width, std::int32_t height);
// The same over an Image's pixels, moved into the array.
pybind11::array GiveImage(dotveil::Image&& image);
// The library's values, kept alive by their owner.
template <typename T>
pybind11::array GiveArray(const dotveil::Array<T>& values, std::vector<pybind11::ssize_t> shape) {
    if (values.empty()) return pybind11::array_t<T>(std::move(shape));
    auto owner = std::make_unique<std::shared_ptr<const T>>(values.owner());
    pybind11::capsule keep(owner.get(), [](void* p) { delete static_cast<std::shared_ptr<const T>*>(p); });
    owner.release();  // the capsule has it now
    return pybind11::array_t<T>(std::move(shape), values.data(), keep);
}

// The vector's elements as an array of `shape`, owning them.
template <typename T, typename Allocator>
pybind11::array GiveVector(std::vector<T, Allocator>&& values, std::vector<pybind11::ssize_t> shape) {
    if (values.empty()) return pybind11::array_t<T>(std::move(shape));
    auto owned = std::make_unique<std::vector<T, Allocator>>(std::move(values));
    T* data = owned->data();
    pybind11::capsule owner(owned.get(), [](void* p) { delete static_cast<std::vector<T, Allocator>*>(p); });
    owned.release();  // the capsule has it now
    return pybind11::array_t<T>(std::move(shape), data, owner);
}
