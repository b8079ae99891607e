// Input affinities held sparse, for the fast method: memory in proportion to
// the points' neighbours, never an n x n block.
#pragma once

#include <cstdint>
#include <functional>

#include "neighbours/nearest.h"
#include "affinities/sparse_rows.h"
#include "support/status.h"

// All points embedded (landmark_index lists the n embedded rows of data,
// every row once, in any order): Gaussian affinities over each point's
// k = min(n - 1, floor(3 x perplexity)) nearest neighbours (at least 1),
// each row calibrated to the perplexity on those neighbours as the dense
// routine calibrates a row on all points, then P = (P + P^T) / sum: the union
// of both directions, symmetric, values summing to 1, no diagonal. Row and
// column s stand for the point landmark_index[s]. `method` chooses the
// neighbour search (tests force one; the program leaves it automatic).
// `data_done`, when given, is called once the search has ended, after which
// data is not read again (a caller that owns it may release it there).
emb_status sparse_gaussian_affinities(const double* data, int32_t input_dims,
                                      const int32_t* landmark_index, int32_t n,
                                      double perplexity, sparse_rows& P,
                                      nearest_method method = nearest_method::automatic,
                                      const std::function<void()>& data_done = {});

// Landmark runs: the random-walk affinities of the dense routine (the same
// neighbour search, the same walks from the shared generator, the same
// counts; diagonal cleared, rows normalised, symmetrised, normalised), held
// sparse. Every stored value equals the dense matrix's entry less the 1e-14
// the dense routine adds to every entry (up to the rounding of the total);
// pairs no walk joined are not stored.
emb_status sparse_walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                                  const int32_t* landmark_index, int32_t landmark_count,
                                  const int32_t* landmark_slot, int32_t walk_neighbours,
                                  sparse_rows& P);

// S = (A + A^T) / sum(A + A^T) over the union of both patterns, for a square
// A with columns ascending in each row; S's columns ascend too. The sum is
// taken row by row in order, so S does not depend on the thread count.
// S is made in A's storage (pass A with std::move to hand it over): when
// A's column and value vectors have room for S's entries (reserve twice A's
// entries), the two are never held at once.
emb_status symmetrise_sparse(sparse_rows A, sparse_rows& S);
