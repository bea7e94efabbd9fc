#pragma once

// The forward 2-D Fourier transform of a real square array, over kissfft,
// split over the machine's cores (image/Parallel.h).

#include <complex>
#include <cstdint>

// Whether n is a size RealFft2d takes: a power of two from 8 to 4096.
bool RealFft2dSize(std::int32_t n);

// in: n rows of n values, row-major. out: n rows of n / 2 + 1 values, where
// out[v * (n / 2 + 1) + u] = sum over x, y of in[y * n + x] e^(-2 pi i (u x + v y) / n):
// the non-negative horizontal frequencies u of every vertical frequency v
// (the others are the conjugates, out(-u, -v) = conj out(u, v)). False,
// with nothing written, for a size RealFft2dSize refuses; std::bad_alloc
// when the transform's tables cannot be had.
bool RealFft2d(const float* in, std::int32_t n, std::complex<float>* out);

// The same in plain double-precision sums, O(n^4): the reference the tests
// hold the fast form to.
void RealDft2dReference(const float* in, std::int32_t n, std::complex<double>* out);
