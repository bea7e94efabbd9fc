#pragma once

// The per-row loops under the raster conversions, the palette expansion and
// the halftone, in a plain form (the reference, byte by byte) and in vector forms for the
// processors that have them (see image/Kernels.h). The fastest set the
// processor supports is taken on first use; every set gives the same bytes.

#include <cstddef>
#include <cstdint>

#include "image/BitmapRecords.h"
#include "image/Kernels.h"

// Switches every later call (on any thread) to `kernels`, or to the plain set
// where it is not supported (for the tests that hold the vector forms against
// the plain one).
void UsePixelKernels(KernelSet kernels);
KernelSet ActivePixelKernels();

// dst gets src's pixels with the first and third byte of each swapped
// (blue-green-red to red-green-blue and back). Writes exactly 3 * pixels
// bytes; the two rows must not overlap.
void SwapRedBlueRow(const BYTE* src, BYTE* dst, std::size_t pixels);

// dst gets, for each index, the first three bytes of its table entry (blue,
// green, red in memory order). Writes exactly 3 * pixels bytes; the rows
// must not overlap.
void ExpandIndexRow(const BYTE* indices, const std::uint32_t* table, BYTE* dst, std::size_t pixels);

// p[k] becomes 255 when p[k] > (thresholds[k] ^ flip[k]), else 0, for k
// below n (the halftone's comparison; flip selects the other matrix).
void ThresholdRow(BYTE* p, const BYTE* thresholds, const BYTE* flip, std::size_t n);

// Rows a thread must have before splitting per-row work pays, for rows of
// `rowBytes` bytes: a 640 x 480 image stays on one thread.
std::int64_t MinRowsPerThread(std::size_t rowBytes);
