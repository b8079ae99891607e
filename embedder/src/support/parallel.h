// Work sharing for the embedder: a fixed number of threads, each given a
// fixed share of the work, so that results depend only on the thread count.
#pragma once

#include <cstdint>
#include <functional>

// Threads to use; set_thread_count(0) restores one per hardware thread.
int32_t thread_count();
void set_thread_count(int32_t threads);
// The value last set (0: one per hardware thread), for restoring it.
int32_t thread_count_setting();

// Runs body(t, threads) on `threads` threads (t = 0 on the caller's thread)
// and waits for all of them.
void run_on_threads(int32_t threads, const std::function<void(int32_t, int32_t)>& body);

// P = (P + P^T) / sum(P + P^T) + 1e-14, in place on an n x n matrix, with the
// same per-entry operations and the same whole-matrix sum as with a separate
// transpose buffer.
void symmetrise_in_place(double* P, int32_t n);
