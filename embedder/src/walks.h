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

// Leaves in dist/idx[0 .. min(needed, count)-1] exactly what
// partial_quicksort leaves there, faster: as long as a partition's smaller
// part covers the needed prefix, the larger part is never looked at again,
// and the smaller part is the smaller values in scan order, so it is taken
// with a branch-free stable filter into the scratch arrays (count entries
// each) instead of the swaps. The positions from `needed` on are left
// unspecified.
void nearest_prefix(double* dist, int32_t* idx, int32_t count, int32_t needed, double* scratch_d,
                    int32_t* scratch_i);

// The smallest m in 0..k-2 with x <= running[m], or k-1 when there is none.
// running[] must be non-decreasing (running sums of non-negative weights).
int32_t choose_step(const double* running, int32_t k, double x);
