#pragma once

// A view of pixels held elsewhere: `height` rows of `width` pixels, each row
// `stride` bytes after the one before (rows top-down unless the producer says
// otherwise). A view owns nothing and is cheap to copy; whoever made the
// buffer keeps it alive for as long as a view of it is used.
//
// RgbView / MutableRgbView: 3 bytes a pixel, red, green, blue.
// GreyView: 1 byte a pixel.
// A view with width or height 0 is empty; data may then be null.

#include <cstddef>
#include <cstdint>
#include <type_traits>

template <typename Byte, int kChannels>
struct BasicRasterView {
    Byte* data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::ptrdiff_t stride = 0;  // bytes from one row to the next

    static constexpr int kBytesPerPixel = kChannels;

    bool Empty() const { return width <= 0 || height <= 0; }
    Byte* Row(std::int32_t y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
    Byte* At(std::int32_t x, std::int32_t y) const { return Row(y) + static_cast<std::ptrdiff_t>(x) * kChannels; }

    // Rows packed back to back (stride = kChannels * width), as the working raster has them.
    static BasicRasterView Packed(Byte* data, std::int32_t width, std::int32_t height) {
        return {data, width, height, static_cast<std::ptrdiff_t>(width) * kChannels};
    }

    // A read-only view of the same pixels.
    template <typename Const = const Byte>
        requires(!std::is_const_v<Byte>)
    operator BasicRasterView<Const, kChannels>() const {
        return {data, width, height, stride};
    }
};

using RgbView = BasicRasterView<const std::uint8_t, 3>;
using MutableRgbView = BasicRasterView<std::uint8_t, 3>;
using GreyView = BasicRasterView<const std::uint8_t, 1>;
using MutableGreyView = BasicRasterView<std::uint8_t, 1>;
