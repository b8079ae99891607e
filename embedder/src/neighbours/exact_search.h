// The exact neighbour search's one loop, shared by the fast method's search
// (nearest.cpp) and the random walks' (neighbours.cpp): the distance kernel
// computes blocks of rows against all points, then every row goes to the
// caller's selection, which keeps that caller's order of the neighbours.
#pragma once

#include <cstdint>
#include <functional>

#include "support/status.h"

// Progress lines "Processing point %d of %d..." are printed every this many
// points.
constexpr int32_t kExactProgressEvery = 2000;

// The threads the search runs on for n points (all cores, at most n).
int32_t exact_search_threads(int32_t n);

// For every point i of rows[0 .. n-1] (D coordinates each), in blocks of
// rows: the squared distances from point i to every point j into dist[j]
// (j = 0 .. n-1, dist[i] included, n entries the selection may overwrite),
// then select(dist, i, t) on thread t of exact_search_threads(n). The
// threads share the columns of a block for the distances, then its rows for
// the selections; each row's distances are computed the same way on any
// thread, so the result does not depend on the thread count. Prints the
// progress lines; out_of_memory when the work storage cannot be had.
emb_status exact_search(const double* const* rows, int32_t n, int32_t D,
                        const std::function<void(double* dist, int32_t i, int32_t t)>& select);
