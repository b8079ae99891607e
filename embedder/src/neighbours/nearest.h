// Every point's k nearest other points, for the sparse affinities: exact
// through the distance kernel for small sets, through a neighbour-descent
// graph (nn_descent.h) for large ones.
#pragma once

#include <cstdint>
#include <vector>

#include "neighbours/nn_descent.h"
#include "support/status.h"

enum class nearest_method : int32_t {
    automatic = 0,    // exact below the size nearest_uses_index() names, else the index
    exact = 1,        // all pairs through the distance kernel
    approximate = 2,  // the graph index
};

// The index's parameters (trees, rounds, candidates; see nn_descent.h).
using nearest_index_params = knn_index_params;

// Whether the automatic method uses the index for n points in D dimensions
// (where the exact search was measured to be slower).
bool nearest_uses_index(int32_t n, int32_t D);

// For each of the n points rows[0 .. n-1] (D coordinates each), its k
// nearest other points (0 < k < n): neighbours[i * k + m] (an index into
// rows) and their squared distances distances[i * k + m], m = 0 .. k-1, in
// order of increasing distance, equal distances by increasing index. The
// exact search's distances are those of the double-precision distance
// kernel; the index's those its descent computed from single-precision
// copies of the rows (within about 1e-6 of them, relative, and the same on
// every kernel level).
//
// The result depends only on the input (not on the thread count): the exact
// search computes every row the same way on any thread; the index is built
// and read on every thread with the same result on any number of them.
//
// Prints "Finding nearest neighbours..." and progress lines. Returns
// out_of_memory when the work storage cannot be had, bad_input for sizes
// outside 0 < k < n.
emb_status nearest_neighbours(const double* const* rows, int32_t n, int32_t D, int32_t k,
                              nearest_method method, int32_t* neighbours, double* distances,
                              const nearest_index_params& params = {});

// The same, the lists made (n * k entries each) only when the search is
// about to fill them: after the index's build has let go of its work
// storage, so that the two are not held at once.
emb_status nearest_neighbours(const double* const* rows, int32_t n, int32_t D, int32_t k,
                              nearest_method method, std::vector<int32_t>& neighbours,
                              std::vector<double>& distances,
                              const nearest_index_params& params = {});
