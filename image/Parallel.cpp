#include "image/Parallel.h"

namespace {

// 0: no limit of this thread's own.
thread_local int t_threadLimit = 0;

}  // namespace

void ParallelFor(std::int64_t count, std::int64_t /*minPerThread*/,
                 const std::function<void(std::int64_t begin, std::int64_t end)>& body) {
    if (count > 0) body(0, count);
}

ScopedThreadLimit::ScopedThreadLimit(int threads) : m_previous(t_threadLimit) { t_threadLimit = threads; }
ScopedThreadLimit::~ScopedThreadLimit() { t_threadLimit = m_previous; }

int ParallelThreadLimit() { return t_threadLimit > 0 ? t_threadLimit : 1; }
