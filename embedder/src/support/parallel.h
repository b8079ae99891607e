// Work sharing for the embedder. One pool of worker threads per process,
// made at the first parallel step and reused by every later one. A parallel
// step is split into shares (or fixed blocks) whose bounds depend only on
// their count, never on which thread runs them; so a step gives the same
// bits for a given share count however many workers the pool holds, and a
// step over fixed blocks gives the same bits for every thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "support/status.h"

// ---- How many threads ---------------------------------------------------

// At most this many threads per hardware thread: more only add switching.
inline constexpr int32_t kThreadsPerHardwareThread = 4;

// Threads the parallel steps use: the value set, at most
// kThreadsPerHardwareThread per processor (thread_limit()); with nothing
// set, one per processor. The processors are those this process may run on
// (its affinity mask on Linux: a run under taskset or in a container held
// to some CPUs counts only those), else every hardware thread.
int32_t thread_count();
// set_thread_count(0) restores one per hardware thread.
void set_thread_count(int32_t threads);
// The value last set (0: one per hardware thread), for restoring it.
int32_t thread_count_setting();
// The most threads thread_count() gives on this machine.
int32_t thread_limit();

// ---- Shares -------------------------------------------------------------

// The first item of share t when `count` items are split into `parts`
// contiguous shares: share t holds [share_start(count, t, parts),
// share_start(count, t + 1, parts)), and share `parts` starts at `count`.
template <class Int>
constexpr Int share_start(Int count, int32_t t, int32_t parts) {
    return static_cast<Int>(static_cast<int64_t>(count) * t / parts);
}

// ---- The pool -----------------------------------------------------------

// Makes sure the pool can run `threads` shares at once (threads - 1 workers
// beside the calling thread), creating the workers it lacks. A failure to
// create one is an error naming the count; the workers made so far stay.
emb_status start_workers(int32_t threads);

// Runs body(t, threads) for every share t in 0 .. threads-1 and waits for
// all of them: on the calling thread and the pool's workers, each share
// exactly once. Should the pool lack workers (they could not be created, or
// the pool is busy with another caller's step, or this is a step inside a
// step) the shares run on the threads there are, in the end on the calling
// thread alone: the results are the same. An exception thrown by a share is
// thrown again here once every started share has ended.
void run_on_threads(int32_t threads, const std::function<void(int32_t, int32_t)>& body);

// Ends and joins the pool's workers; the next parallel step makes them
// again. For a host about to unload the library, and for tests; within a
// parallel step it does nothing.
void stop_workers();
// Workers the pool holds now.
int32_t worker_count();

// How the pool makes a worker: null (the default) is std::thread. A maker
// must return a running thread or throw std::system_error as std::thread
// does; tests put in one that fails. Returns the maker it replaces.
using thread_maker = std::thread (*)(std::function<void()> work);
thread_maker set_thread_maker(thread_maker maker);

// ---- Fixed blocks -------------------------------------------------------

// Blocks of `block_size` items covering `items` (the last one may be short).
int64_t block_count(int64_t items, int64_t block_size);

// Runs fn(block, begin, end) for every block of `block_size` items, block b
// covering [b * block_size, min(items, (b + 1) * block_size)), on `threads`
// threads (default thread_count()). The blocks do not depend on the thread
// count, so work that keeps one result per block gives the same bits on any
// number of threads.
using block_fn = std::function<void(int64_t block, int64_t begin, int64_t end)>;
void parallel_blocks(int64_t items, int64_t block_size, const block_fn& fn);
void parallel_blocks(int32_t threads, int64_t items, int64_t block_size, const block_fn& fn);

// total[c] = the sum over blocks b, in block order, of partial[b * width + c]
// for c in 0 .. width-1: the reduction that keeps a parallel sum's bits
// independent of the thread count.
void sum_blocks_in_order(const double* partial, int64_t blocks, int32_t width, double* total);

// The common case: fn(block, begin, end) returns one block's partial sum,
// kept in partial[block] (block_count(items, block_size) doubles of the
// caller's, so that a loop allocates them once); the result adds them in
// block order. The same bits on any number of threads.
using block_sum_fn = std::function<double(int64_t block, int64_t begin, int64_t end)>;
double parallel_block_sum(int64_t items, int64_t block_size, double* partial,
                          const block_sum_fn& fn);
double parallel_block_sum(int32_t threads, int64_t items, int64_t block_size, double* partial,
                          const block_sum_fn& fn);
