#include "image/Parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

// 0: no limit of this thread's own.
thread_local int t_threadLimit = 0;
// Set on the pool's threads, and on a caller while its job runs: work started
// from inside a body stays on its thread, so the pool never waits on itself.
thread_local bool t_insideJob = false;

int MachineThreads() {
    static const int threads = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }();
    return threads;
}

using Body = std::function<void(std::int64_t begin, std::int64_t end)>;

// One ParallelFor call: `chunks` equal ranges, claimed one at a time by the
// caller and by the helpers that join.
struct Job {
    const Body* body = nullptr;
    std::int64_t count = 0;
    int chunks = 0;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;
    // Under the pool's mutex:
    int helpersWanted = 0;
    int helpersActive = 0;

    void RunChunks() {
        for (;;) {
            const int c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            if (failed.load(std::memory_order_relaxed)) continue;  // the caller rethrows; the rest need not run
            const std::int64_t begin = count * c / chunks;
            const std::int64_t end = count * (c + 1) / chunks;
            try {
                (*body)(begin, end);
            } catch (...) {
                const std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

// Threads made once, on the first call that wants more than one, and kept
// for the life of the process. One job runs at a time; a second thread
// calling meanwhile does its work itself.
class Pool {
public:
    Pool() {
        const int helpers = MachineThreads() - 1;
        try {
            for (int i = 0; i < helpers; ++i) m_workers.emplace_back([this](std::stop_token stop) { Work(stop); });
        } catch (...) {
            // A machine that cannot start threads works with those it has.
        }
        m_helpers = static_cast<int>(m_workers.size());
    }

    int Helpers() const { return m_helpers; }

    // False when another caller holds the pool.
    bool TryRun(Job& job, int helpers) {
        if (!m_callerMutex.try_lock()) return false;
        const std::lock_guard callerLock(m_callerMutex, std::adopt_lock);
        {
            const std::lock_guard lock(m_mutex);
            job.helpersWanted = helpers;
            m_current = &job;
            ++m_generation;
        }
        m_wake.notify_all();
        job.RunChunks();
        std::unique_lock lock(m_mutex);
        m_current = nullptr;  // late wakers find nothing to join
        m_done.wait(lock, [&] { return job.helpersActive == 0; });
        return true;
    }

private:
    void Work(const std::stop_token& stop) {
        t_insideJob = true;
        std::uint64_t seen = 0;
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(m_mutex);
                if (!m_wake.wait(lock, stop, [&] { return m_generation != seen; })) return;
                seen = m_generation;
                job = m_current;
                if (job == nullptr || job->helpersWanted == 0) continue;
                --job->helpersWanted;
                ++job->helpersActive;
            }
            job->RunChunks();
            const std::lock_guard lock(m_mutex);
            if (--job->helpersActive == 0) m_done.notify_all();
        }
    }

    std::mutex m_callerMutex;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable m_done;
    Job* m_current = nullptr;
    std::uint64_t m_generation = 0;
    int m_helpers = 0;
    std::vector<std::jthread> m_workers;  // last: stopped and joined before the rest goes
};

Pool& ThePool() {
    // Never destroyed: the helpers outlive every static that might still call in.
    static Pool* const pool = new Pool;
    return *pool;
}

int EffectiveLimit() { return t_threadLimit > 0 ? t_threadLimit : MachineThreads(); }

}  // namespace

void ParallelFor(std::int64_t count, std::int64_t minPerThread, const Body& body) {
    if (count <= 0) return;
    const std::int64_t perThread = std::max<std::int64_t>(1, minPerThread);
    const std::int64_t byWork = count / perThread;
    int threads = static_cast<int>(std::min<std::int64_t>(EffectiveLimit(), byWork));
    if (t_insideJob) threads = 1;
    if (threads > 1) threads = std::min(threads, ThePool().Helpers() + 1);
    if (threads <= 1) {
        body(0, count);
        return;
    }
    Job job;
    job.body = &body;
    job.count = count;
    job.chunks = threads;
    bool ran = false;
    {
        struct Inside {
            Inside() { t_insideJob = true; }
            ~Inside() { t_insideJob = false; }
        } inside;
        ran = ThePool().TryRun(job, threads - 1);
    }
    if (!ran) {
        body(0, count);
        return;
    }
    if (job.error) std::rethrow_exception(job.error);
}

ScopedThreadLimit::ScopedThreadLimit(int threads) : m_previous(t_threadLimit) { t_threadLimit = threads; }
ScopedThreadLimit::~ScopedThreadLimit() { t_threadLimit = m_previous; }

int ParallelThreadLimit() { return EffectiveLimit(); }
