#pragma once

// Which vector forms of the per-row kernels this build has, and the one
// choice of which of them a call takes: the pixel rows and the decoder both
// start from BestKernelSet(), so they never disagree about the processor.
//
// The vector forms exist only on x86 (32 or 64 bits), and only when the build
// leaves them on (DOTVEIL_VECTOR, which defines DOTVEIL_NO_VECTOR when off).
// Everywhere else only the plain forms are compiled: they are the reference,
// and every set gives the same bytes.

#if !defined(DOTVEIL_NO_VECTOR) && (defined(__x86_64__) || defined(__i386__))
#define DOTVEIL_X86_KERNELS 1
#endif

// In order of preference, lowest first (benchmarks name them by number).
enum class KernelSet { Plain, Ssse3, Avx2 };

// Whether this build has `set` and the processor runs it. Plain always.
bool KernelSetSupported(KernelSet set);

// The fastest supported set: what every kernel family takes on first use.
KernelSet BestKernelSet();

// `wanted` when supported, else Plain.
KernelSet SupportedOrPlain(KernelSet wanted);
