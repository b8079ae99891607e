// Input affinities of the landmarks. Internal to libembedder and its tests.
#pragma once

#include <cstdint>
#include <functional>

#include "embedder.h"
#include "support/status.h"

// The neighbours per point of the random walks (the program's choice).
inline constexpr int32_t kWalkNeighbours = 50;

// The affinity routines returning their status, printing no error line.
emb_status gaussian_affinities(const double* data, int32_t input_dims,
                               const int32_t* landmark_index, int32_t landmark_count, double* P,
                               double perplexity);
emb_status walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                           const int32_t* landmark_index, int32_t landmark_count,
                           const int32_t* landmark_slot, double* P, int32_t walk_neighbours);

// The walks of the random-walk affinities, for the dense and the sparse
// matrix alike: the neighbour search, the weights and, from each landmark c
// in turn, the walks drawn from the shared generator. After c's walks,
// column(c, reached, touched, count) gets the walks from c that ended at each
// landmark slot: reached[r] for the `count` slots r listed in touched (each
// once, in order of first reach); every other slot's count is 0. A column
// that returns false (its storage could not be had) ends the walks with
// out_of_memory.
using walk_column_fn = std::function<bool(int32_t c, const int32_t* reached,
                                          const int32_t* touched, int32_t count)>;
emb_status random_walk_counts(const double* data, int32_t point_count, int32_t input_dims,
                              const int32_t* landmark_index, int32_t landmark_count,
                              const int32_t* landmark_slot, int32_t walk_neighbours,
                              const walk_column_fn& column);

// P = (P + P^T) / sum(P + P^T) + 1e-14, in place on an n x n matrix, with the
// same per-entry operations and the same whole-matrix sum as with a separate
// transpose buffer: the last step of the Gaussian and the walk affinities.
void symmetrise_in_place(double* P, int32_t n);

// One row of the Gaussian affinities: from the squared distances d[0 ..
// count-1], the kernel precision beta is found by bisection so that the
// entropy of the row matches log_perplexity; p receives the row normalised
// to sum 1 (p[self] = 0 when self >= 0: the point's own entry). dp is count
// doubles of scratch.
void calibrate_gaussian_row(const double* d, int32_t count, int32_t self, double log_perplexity,
                            double* p, double* dp);
// The same calibration with its sums taken in the scalar level's order on
// every processor: the row's bits depend on d alone, not on the primitive or
// kernel level in use. For placing points on a map, whose results are the
// same bytes on any processor.
void calibrate_gaussian_row_in_fixed_order(const double* d, int32_t count, int32_t self,
                                           double log_perplexity, double* p, double* dp);
