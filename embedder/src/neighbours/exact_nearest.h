// Every point's k nearest other points by the exact search: the fast
// method's search below the index's size (nearest.h).
//
// Both routines fill neighbours[i * k + m] and distances[i * k + m],
// m = 0 .. k-1, with point i's k nearest other points in order of
// increasing double-precision kernel distance (distances.h), equal
// distances by increasing index, for 0 < k < n; they return out_of_memory
// when the work storage cannot be had. The two give the same bits on any
// thread count and kernel level (each level's own distances).
#pragma once

#include <cstdint>

#include "support/status.h"

// Every pair's distance by the double-precision kernel (exact_search.h),
// then a heap selection per row.
emb_status exact_nearest_plain(const double* const* rows, int32_t n, int32_t D, int32_t k,
                               int32_t* neighbours, double* distances);

// The same result, ranked first in single precision: every pair's distance
// in floats (float_distances.h), once for both of its points; a row's
// nearest candidates by those (more than k) get their double-precision
// distances from the kernel's own arithmetic, and the row's k nearest
// among them stand when a bound on the single-precision error proves that
// no other point can be as near as the k-th. A row without that proof gets all its distances in
// double precision, as the plain search computes them. Data whose values the bound does not cover
// (not finite, or norms beyond 2^60), and sets where the candidates would be more than a quarter of
// the points, go to the plain search whole. `fallback_rows`, when given, receives the number of
// rows that were computed in double precision throughout.
emb_status exact_nearest_screened(const double* const* rows, int32_t n, int32_t D, int32_t k,
                                  int32_t* neighbours, double* distances,
                                  int32_t* fallback_rows = nullptr);
