/*
 * Tests at run time which vector forms the processor runs; both selectors go through that one test
 * and fall back to Plain.
 */
#include "image/Kernels.h"

#include <initializer_list>

bool KernelSetSupported(KernelSet set) {
    switch (set) {
        case KernelSet::Plain:
            return true;
#ifdef DOTVEIL_X86_KERNELS
        case KernelSet::Ssse3:
            // Needed if a static initializer calls this before the runtime has set up its
            // processor data.
            __builtin_cpu_init();
            return __builtin_cpu_supports("ssse3") != 0;
        case KernelSet::Avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") != 0;
#endif
        // Without DOTVEIL_X86_KERNELS, Ssse3 and Avx2 land here.
        default:
            return false;
    }
}

KernelSet BestKernelSet() {
    // Decided once: the answer cannot change while the process runs.
    static const KernelSet best = [] {
        // Fastest first, as the first supported set wins.
        for (const KernelSet set : {KernelSet::Avx2, KernelSet::Ssse3}) {
            if (KernelSetSupported(set)) return set;
        }
        return KernelSet::Plain;
    }();
    return best;
}

KernelSet SupportedOrPlain(KernelSet wanted) { return KernelSetSupported(wanted) ? wanted : KernelSet::Plain; }
