// The neighbour search of the random walks and the partial sorts it uses.
#pragma once

#include <cstdint>

#include "support/status.h"

// For each of the N points of `data` (N x D, row-major), its k nearest
// other points (0 < k < N) in order: neighbours[i * k + m] and their squared
// distances weights[i * k + m]. Runs on all cores; out_of_memory when
// its work storage cannot be had. Prints "Processing point %d of %d..."
// every kExactProgressEvery points (exact_search.h).
emb_status neighbour_search(const double* data, int32_t N, int32_t D, int32_t k,
                            int32_t* neighbours, double* weights);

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
