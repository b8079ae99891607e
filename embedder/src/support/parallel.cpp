#if defined(__linux__)
#include <sched.h>
#endif
#include "support/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

std::atomic<int32_t> g_threads{0};
std::atomic<thread_maker> g_maker{nullptr};

// The options' upper bound: a cap that does not overflow whatever the
// processor count.
constexpr int32_t kMaxThreads = 4096;

// The processors this process may run on: those of its affinity mask where
// the system tells (a process started under taskset or in a container held
// to some CPUs sees only those), else every hardware thread.
int32_t hardware_threads() {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return std::min(count, kMaxThreads);
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int32_t>(std::min<unsigned>(hw, kMaxThreads));
}

std::thread make_std_thread(std::function<void()> work) {
    return std::thread(std::move(work));
}

using share_body = std::function<void(int32_t, int32_t)>;

// True on a pool worker and on a caller while it runs its step's shares: a
// step started there runs inline (the pool is taken).
thread_local bool tl_in_step = false;

class in_step_scope {
public:
    in_step_scope() : saved_(tl_in_step) { tl_in_step = true; }
    ~in_step_scope() { tl_in_step = saved_; }
    in_step_scope(const in_step_scope&) = delete;
    in_step_scope& operator=(const in_step_scope&) = delete;

private:
    bool saved_;
};

// How many times a thread looks for its step's start or end before it
// sleeps, a pause apart: some tens of microseconds.
constexpr int32_t kSpinChecks = 2000;

inline void spin_pause() { __builtin_ia32_pause(); }

void run_inline(int32_t shares, const share_body& body) {
    const in_step_scope scope;
    for (int32_t t = 0; t < shares; ++t) body(t, shares);
}

// The caller of a step publishes it (body, share count, the workers it
// engages) under mutex_ and wakes each engaged worker through its own flag;
// every participant, the caller included, takes shares from next_ until none
// are left; each engaged worker reports its end under mutex_.
class worker_pool {
public:
    // Never destroyed: at the end of the process the workers may still be
    // waiting on it.
    static worker_pool& shared() {
        static worker_pool* const pool = new worker_pool;
        return *pool;
    }

    emb_status reserve(int32_t threads) {
        if (threads <= 1 || tl_in_step) return status_ok();
        const std::lock_guard<std::mutex> submit(submit_);
        return grow(threads - 1, threads);
    }

    void run(int32_t shares, const share_body& body) {
        if (shares <= 1) {  // the pool stays free for steps inside this one
            body(0, 1);
            return;
        }
        if (tl_in_step) {
            run_inline(shares, body);
            return;
        }
        std::unique_lock<std::mutex> submit(submit_, std::try_to_lock);
        if (!submit.owns_lock()) {  // another thread's step holds the pool
            run_inline(shares, body);
            return;
        }
        // A failure leaves fewer workers; the shares still all run.
        (void)grow(shares - 1, shares);
        const int32_t engaged = std::min<int32_t>(static_cast<int32_t>(workers_.size()), shares - 1);
        if (engaged == 0) {
            run_inline(shares, body);
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            shares_ = shares;
            next_.store(0, std::memory_order_relaxed);
            error_ = nullptr;
            engaged_ = engaged;
            finished_ = 0;
            ended_.store(0, std::memory_order_relaxed);
            for (int32_t w = 0; w < engaged; ++w) {
                workers_[static_cast<size_t>(w)]->go = true;
                workers_[static_cast<size_t>(w)]->called.store(true, std::memory_order_relaxed);
            }
        }
        for (int32_t w = 0; w < engaged; ++w) workers_[static_cast<size_t>(w)]->wake.notify_one();
        {
            const in_step_scope scope;
            take_shares();
        }
        std::exception_ptr error;
        // The workers' ends are looked for a little while before sleeping
        // (a wake-up costs tens of microseconds, many steps take less);
        // the wait under the lock decides either way.
        if (may_spin_)
            for (int32_t s = 0; s < kSpinChecks && ended_.load(std::memory_order_relaxed) < engaged;
                 ++s)
                spin_pause();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return finished_ == engaged_; });
            body_ = nullptr;
            error = std::exchange(error_, nullptr);
        }
        if (error) std::rethrow_exception(error);
    }

    void stop() {
        if (tl_in_step) return;  // the step running here holds the pool
        const std::lock_guard<std::mutex> submit(submit_);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        for (const std::unique_ptr<worker>& w : workers_) w->wake.notify_one();
        for (const std::unique_ptr<worker>& w : workers_) w->thread.join();
        workers_.clear();
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }

    int32_t size() {
        const std::lock_guard<std::mutex> submit(submit_);
        return static_cast<int32_t>(workers_.size());
    }

private:
    struct worker {
        std::thread thread;
        std::condition_variable wake;  // go or stopping_ was set
        bool go = false;               // guarded by mutex_: take part in the step
        // go's hint outside the lock, for the look before sleeping.
        std::atomic<bool> called{false};
    };

    worker_pool() = default;

    // Creates workers until there are `want`; the caller holds submit_.
    emb_status grow(int32_t want, int32_t threads) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            may_spin_ = std::max<int32_t>(want, static_cast<int32_t>(workers_.size())) + 1 <=
                        thread_limit() / kThreadsPerHardwareThread;
        }
        try {
            while (static_cast<int32_t>(workers_.size()) < want) {
                workers_.push_back(std::make_unique<worker>());
                worker* const w = workers_.back().get();
                try {
                    const thread_maker maker = g_maker.load();
                    std::function<void()> work = [this, w] { serve(w); };
                    w->thread = maker != nullptr ? maker(std::move(work))
                                                 : make_std_thread(std::move(work));
                } catch (...) {
                    workers_.pop_back();  // never started
                    throw;
                }
            }
        } catch (const std::system_error& e) {
            return failure(emb_error::threads, "Error: could not start %d threads (%s).\n", threads,
                           e.code().message().c_str());
        } catch (const std::bad_alloc&) {
            return out_of_memory();
        }
        return status_ok();
    }

    void take_shares() {
        for (;;) {
            const int32_t t = next_.fetch_add(1, std::memory_order_relaxed);
            if (t >= shares_) return;
            try {
                (*body_)(t, shares_);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!error_) error_ = std::current_exception();
                next_.store(shares_, std::memory_order_relaxed);  // start no more shares
            }
        }
    }

    // A worker's life: wait to be engaged, take shares, report; until stopped.
    void serve(worker* w) {
        tl_in_step = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // The next step is looked for a little while before sleeping
            // (steps follow each other within microseconds in a run); the
            // wait under the lock decides either way.
            if (may_spin_ && !w->go && !stopping_) {
                lock.unlock();
                for (int32_t s = 0; s < kSpinChecks && !w->called.load(std::memory_order_relaxed); ++s)
                    spin_pause();
                lock.lock();
            }
            w->wake.wait(lock, [&] { return stopping_ || w->go; });
            if (stopping_) return;
            w->go = false;
            w->called.store(false, std::memory_order_relaxed);
            lock.unlock();
            take_shares();
            lock.lock();
            ended_.fetch_add(1, std::memory_order_relaxed);
            if (++finished_ == engaged_) done_.notify_one();
        }
    }

    // Lock order: submit_ before mutex_.
    std::mutex submit_;  // held by the caller of a step (and by grow and stop)
    std::vector<std::unique_ptr<worker>> workers_;  // guarded by submit_

    std::mutex mutex_;              // guards the step's fields, go and stopping_
    std::condition_variable done_;  // the caller: every engaged worker ended
    int32_t engaged_ = 0;           // workers 0 .. engaged_-1 take part
    int32_t finished_ = 0;          // engaged workers that ended
    bool stopping_ = false;
    const share_body* body_ = nullptr;
    int32_t shares_ = 0;
    std::exception_ptr error_;  // the first exception of the step
    // Next share to take; body_ and shares_ reach the workers through
    // mutex_, so the counter itself needs no ordering.
    std::atomic<int32_t> next_{0};
    // finished_'s hint outside the lock, for the caller's look before
    // sleeping.
    std::atomic<int32_t> ended_{0};
    // Looking before sleeping only where every thread of a step has a
    // processor of its own (set when the pool grows): never taken from
    // another thread's work.
    bool may_spin_ = false;
};

}  // namespace

int32_t thread_limit() {
    return std::min(kMaxThreads, kThreadsPerHardwareThread * hardware_threads());
}

int32_t thread_count() {
    const int32_t set = g_threads.load(std::memory_order_relaxed);
    if (set > 0) return std::min(set, thread_limit());
    return hardware_threads();
}

void set_thread_count(int32_t threads) {
    g_threads.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
}

int32_t thread_count_setting() { return g_threads.load(std::memory_order_relaxed); }

emb_status start_workers(int32_t threads) { return worker_pool::shared().reserve(threads); }

void run_on_threads(int32_t threads, const std::function<void(int32_t, int32_t)>& body) {
    worker_pool::shared().run(threads, body);
}

void stop_workers() { worker_pool::shared().stop(); }

int32_t worker_count() { return worker_pool::shared().size(); }

thread_maker set_thread_maker(thread_maker maker) { return g_maker.exchange(maker); }

int64_t block_count(int64_t items, int64_t block_size) {
    if (items <= 0) return 0;
    block_size = std::max<int64_t>(block_size, 1);
    return (items - 1) / block_size + 1;
}

void parallel_blocks(int64_t items, int64_t block_size, const block_fn& fn) {
    parallel_blocks(thread_count(), items, block_size, fn);
}

void parallel_blocks(int32_t threads, int64_t items, int64_t block_size, const block_fn& fn) {
    block_size = std::max<int64_t>(block_size, 1);
    const int64_t blocks = block_count(items, block_size);
    if (blocks == 0) return;
    const int32_t used = static_cast<int32_t>(std::clamp<int64_t>(threads, 1, blocks));
    run_on_threads(used, [&](int32_t t, int32_t parts) {
        const int64_t last = share_start(blocks, t + 1, parts);
        for (int64_t b = share_start(blocks, t, parts); b < last; ++b) {
            fn(b, b * block_size, std::min(items, (b + 1) * block_size));
        }
    });
}

void sum_blocks_in_order(const double* partial, int64_t blocks, int32_t width, double* total) {
    for (int32_t c = 0; c < width; ++c) total[c] = 0.0;
    for (int64_t b = 0; b < blocks; ++b) {
        const double* row = partial + b * width;
        for (int32_t c = 0; c < width; ++c) total[c] += row[c];
    }
}

double parallel_block_sum(int64_t items, int64_t block_size, double* partial,
                          const block_sum_fn& fn) {
    return parallel_block_sum(thread_count(), items, block_size, partial, fn);
}

double parallel_block_sum(int32_t threads, int64_t items, int64_t block_size, double* partial,
                          const block_sum_fn& fn) {
    parallel_blocks(threads, items, block_size, [&](int64_t block, int64_t begin, int64_t end) {
        partial[block] = fn(block, begin, end);
    });
    double total = 0.0;
    sum_blocks_in_order(partial, block_count(items, block_size), 1, &total);
    return total;
}
