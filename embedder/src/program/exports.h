// The library's named C routines that the public header leaves out: for
// the tests, the benchmarks and the Windows tools. Defined in exports.cpp,
// forwarding to the affinities and the methods.
#pragma once

#include <cstdint>

#include "embedder.h"

extern "C" {

// ---- Affinities ------------------------------------------------------------

// Both routines print their progress and, on failure, the one error line,
// and return the emb_error value: 0 when P is filled, else the reason
// (P's contents then mean nothing).

// Calibrated Gaussian affinities over the landmarks: fills the n x n matrix P.
EMB_API int32_t compute_gaussian_affinities(const double* data, int32_t input_dims,
                                            const int32_t* landmark_index, int32_t landmark_count,
                                            double* P, double perplexity);

// Random-walk affinities over all points: fills the n x n matrix P.
EMB_API int32_t compute_walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                                        const int32_t* landmark_index, int32_t landmark_count,
                                        const int32_t* landmark_slot, double* P,
                                        int32_t walk_neighbours);

// ---- Embedding -------------------------------------------------------------

// run_embedding with the generator seed given instead of the calendar time;
// tests use it to get reproducible embeddings. The program never calls it.
EMB_API int32_t run_embedding_with_seed(double* data, int32_t* landmark_index, double* embedding,
                                        double* landmark_cost, int32_t point_count,
                                        int32_t landmark_count, int32_t input_dims,
                                        int32_t output_dims, int32_t walk_neighbours,
                                        double perplexity, double learning_rate, uint32_t seed);

// The same run on the reference path: every element-wise step as one
// primitive over whole n x n matrices (Q, K and W stored).
EMB_API int32_t run_embedding_reference_with_seed(
    double* data, int32_t* landmark_index, double* embedding, double* landmark_cost,
    int32_t point_count, int32_t landmark_count, int32_t input_dims, int32_t output_dims,
    int32_t walk_neighbours, double perplexity, double learning_rate, uint32_t seed);
}
