#pragma once

// Buffers for pixel rows and rasters. They are not zeroed, since every caller
// overwrites them whole, and large ones ask the kernel for transparent huge
// pages, so a fresh image is faulted in 2 MiB at a time instead of 4 KiB.

#include <cstddef>
#include <memory>

#include "image/BitmapRecords.h"

// `bytes` uninitialised bytes, freed with delete[] as any BYTE[] is.
// Raises std::bad_alloc when the memory cannot be had.
std::unique_ptr<BYTE[]> AllocateImageBuffer(std::size_t bytes);
