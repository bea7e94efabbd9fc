// image/Parallel.h for the page's core: the worker has one thread (a page
// served from any static host gets no shared memory, so no WebAssembly
// threads), and every range runs on it, as the native pool runs work under a
// thread limit of 1. It stands in for image/Parallel.cpp, whose pool needs
// the C++ library's stoppable threads.

#include "image/Parallel.h"

namespace {
thread_local int t_threadLimit = 0;
}  // namespace

void ParallelFor(std::int64_t count, std::int64_t, const std::function<void(std::int64_t, std::int64_t)>& body) {
    if (count > 0) body(0, count);
}

ScopedThreadLimit::ScopedThreadLimit(int threads) : m_previous(t_threadLimit) { t_threadLimit = threads; }

ScopedThreadLimit::~ScopedThreadLimit() { t_threadLimit = m_previous; }

int ParallelThreadLimit() { return 1; }
