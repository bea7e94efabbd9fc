#pragma once

// PNG row filters (filter method 0: None, Sub, Up, Average, Paeth) and the
// per-row choice libpng makes by default for images of 8 bits or more: each
// allowed filter is tried and the one whose filtered bytes have the least sum
// of absolute values (a byte v counts as v below 128, else 256 - v) wins; on
// a tie the earlier filter in that order wins. libpng allows all five except
// that a one-row image drops Up, Average and Paeth, a one-pixel-wide image
// drops Sub, Average and Paeth, and a 1 x 1 image keeps None alone; its first
// row is filtered against a row of zeros.
//
// Each loop has a plain form (the reference, byte by byte) and an AVX2 form
// (see image/Kernels.h), taken when the build and the processor have it;
// both give the same results.

#include <cstddef>
#include <cstdint>

#include "image/Kernels.h"

enum class PngFilter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

// Bit (1 << filter) set for each filter the choice may take.
using PngFilterMask = unsigned;
constexpr PngFilterMask kAllPngFilters = 0x1F;

// The filters libpng's default allows for an image of this size (see above).
PngFilterMask DefaultPngFilters(std::int64_t width, std::int64_t height);

// The filter libpng's default heuristic picks for `row` of n bytes, whose
// pixels are bpp bytes apart, above `prev` (n bytes; the zeros of the first
// row are a row of zeros too). allowed must have at least one bit set. The
// bytes may be in any per-pixel order: the sums do not depend on it.
PngFilter ChoosePngFilter(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, int bpp,
                          PngFilterMask allowed);

// out[k - begin] = byte k of the row filtered by `filter`, for k in
// [begin, end) of a row whose first byte is row[0]; prev as above. Reads
// row and prev from begin - bpp (or 0) to end.
void ApplyPngFilter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* prev, std::size_t begin,
                    std::size_t end, int bpp, std::uint8_t* out);

// Switches every later call (on any thread) to `kernels` where this build
// and the processor have it, else to the plain set; the filters have no
// SSSE3 form, so that set runs the plain one (for the tests that hold the
// vector form against the plain one).
void UsePngFilterKernels(KernelSet kernels);
KernelSet ActivePngFilterKernels();
