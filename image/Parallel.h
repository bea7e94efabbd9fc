#pragma once

// Splitting per-row work over the machine's cores. The callers stay
// synchronous: a call returns only when every range is done, so the window
// keeps calling the core from its one thread.

#include <cstdint>
#include <functional>

// Runs body(begin, end) over disjoint ranges that together cover [0, count),
// and returns when all have run. Work of fewer than 2 * minPerThread units
// stays on the calling thread, as does everything under a thread limit of 1,
// a call made from inside a body, and a call made while another thread's
// call has the helper threads. The helpers are started on first need and
// kept. When a body raises, ranges not yet begun are skipped and the first
// exception is raised again on the calling thread once every range is done.
void ParallelFor(std::int64_t count, std::int64_t minPerThread,
                 const std::function<void(std::int64_t begin, std::int64_t end)>& body);

// While alive, ParallelFor calls made on this thread use at most `threads`
// threads (1: all on the calling thread). For a program that already works on
// several files at once, one per thread.
class ScopedThreadLimit {
public:
    explicit ScopedThreadLimit(int threads);
    ~ScopedThreadLimit();
    ScopedThreadLimit(const ScopedThreadLimit&) = delete;
    ScopedThreadLimit& operator=(const ScopedThreadLimit&) = delete;

private:
    int m_previous;
};

// The number of threads ParallelFor may use on this thread now.
int ParallelThreadLimit();
