#pragma once

// Buffers for pixel rows and rasters. They are not zeroed, since every caller
// overwrites them whole, and large ones ask the kernel for transparent huge
// pages, so a fresh image is faulted in 2 MiB at a time instead of 4 KiB.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "image/BitmapRecords.h"

// `bytes` uninitialised bytes, freed with delete[] as any BYTE[] is.
// Raises std::bad_alloc when the memory cannot be had.
std::unique_ptr<BYTE[]> AllocateImageBuffer(std::size_t bytes);

// An allocator whose resize leaves new elements unwritten, for buffers that
// are filled right after (by several threads): zeroing them first would be a
// pass of its own, on one thread.
template <typename T>
struct UnzeroedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnzeroedAllocator<U>;
    };
    UnzeroedAllocator() = default;
    template <typename U>
    UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

