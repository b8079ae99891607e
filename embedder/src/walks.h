// Pieces of the random-walk affinities, exposed for tests.
#pragma once

#include <cstdint>

// Squared Euclidean distance of two rows of D doubles, in double precision.
double squared_distance(const double* a, const double* b, int32_t D);

// Sorts dist[0..count-1] ascending, moving idx along, with the quicksort
// that fixes the order of equal distances (pivot = first entry). Only the
// positions below `needed` are guaranteed: sub-ranges that lie entirely at or
// beyond it are left unsorted. needed >= count gives the full sort.
void partial_quicksort(double* dist, int32_t* idx, int32_t count, int32_t needed);

// The smallest m in 0..k-2 with x <= running[m], or k-1 when there is none.
// running[] must be non-decreasing (running sums of non-negative weights).
int32_t choose_step(const double* running, int32_t k, double x);
