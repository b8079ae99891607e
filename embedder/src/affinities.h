// Input affinities of the landmarks. Internal to libembedder and its tests.
#pragma once

#include <cstdint>

#include "embedder.h"

extern "C" {

// Calibrated Gaussian affinities over the landmarks: fills the n x n matrix P.
EMB_API void compute_gaussian_affinities(const double* data, int32_t input_dims,
                                         const int32_t* landmark_index, int32_t landmark_count,
                                         double* P, double perplexity);

// Random-walk affinities over all points: fills the n x n matrix P.
EMB_API void compute_walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                                     const int32_t* landmark_index, int32_t landmark_count,
                                     const int32_t* landmark_slot, double* P,
                                     int32_t walk_neighbours);

}

// The affinity routines with a status: 0 on success, non-zero (after an
// error line) when their work storage cannot be allocated.
int32_t gaussian_affinities(const double* data, int32_t input_dims, const int32_t* landmark_index,
                            int32_t landmark_count, double* P, double perplexity);
int32_t walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                        const int32_t* landmark_index, int32_t landmark_count,
                        const int32_t* landmark_slot, double* P, int32_t walk_neighbours);
