#pragma once

// Looking into loaded images from the tests.

#include <cstring>
#include <ostream>
#include <tuple>
#include <vector>

#include "image/Dib.h"
#include "tests/image/BmpBuilder.h"

// How gtest shows a load result in a failed comparison.
inline void PrintTo(const LoadError& load, std::ostream* out) {
    *out << LoadKindName(load.kind) << " (errno " << load.error << ", detail \"" << load.detail << "\")";
}

namespace testbmp {

inline LoadError Load(const Bytes& file, DibImage& slot) { return LoadDibMemory(file.data(), file.size(), slot); }

// Pixel (x, y), y from the top, of a loaded 24-bit image.
inline Rgb PixelAt(const DibImage& image, LONG x, LONG y) {
    const std::size_t stride = Stride24(image.Width());
    const BYTE* p = image.pBits.get() + static_cast<std::size_t>(image.Height() - 1 - y) * stride +
                    3 * static_cast<std::size_t>(x);
    return Rgb{p[2], p[1], p[0]};
}

inline Bytes PixelBytes(const DibImage& image) {
    const std::size_t n = Stride24(image.Width()) * static_cast<std::size_t>(image.Height());
    return Bytes(image.pBits.get(), image.pBits.get() + n);
}

// Everything a slot holds, to show that a refused load changed nothing.
struct SlotSnapshot {
    const BYTE* bitsAddress = nullptr;
    const BITMAPINFO* infoAddress = nullptr;
    Bytes pixels;
    Bytes header;  // the info header fields and colour table, flattened
    Bytes fileHeader;

    explicit SlotSnapshot(const DibImage& slot)
        : bitsAddress(slot.pBits.get()), infoAddress(slot.pInfo.get()) {
        if (!slot.IsEmpty()) {
            pixels = PixelBytes(slot);
            const BITMAPINFOHEADER& h = slot.pInfo->bmiHeader;
            Append(h.biSize, h.biWidth, h.biHeight, h.biPlanes, h.biBitCount, h.biCompression, h.biSizeImage,
                   h.biXPelsPerMeter, h.biYPelsPerMeter, h.biClrUsed, h.biClrImportant);
            for (const RGBQUAD& q : slot.pInfo->bmiColors) {
                header.insert(header.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed, q.rgbReserved});
            }
        }
        const BITMAPFILEHEADER& f = slot.fileHeader;
        fileHeader = Bytes(14, 0);
        PutWord(fileHeader, 0, f.bfType);
        PutDword(fileHeader, 2, f.bfSize);
        PutWord(fileHeader, 6, f.bfReserved1);
        PutWord(fileHeader, 8, f.bfReserved2);
        PutDword(fileHeader, 10, f.bfOffBits);
    }
    bool operator==(const SlotSnapshot&) const = default;

private:
    template <typename... T>
    void Append(T... values) {
        (AppendOne(static_cast<DWORD>(values)), ...);
    }
    void AppendOne(DWORD v) {
        for (int k = 0; k < 4; ++k) header.push_back(static_cast<BYTE>(v >> (8 * k)));
    }
};

}  // namespace testbmp
