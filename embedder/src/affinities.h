// Input affinities of the landmarks. Internal to libembedder and its tests.
#pragma once

#include <cstdint>

#include "embedder.h"
#include "status.h"

extern "C" {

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
}

// The neighbours per point of the random walks (the program's choice).
inline constexpr int32_t kWalkNeighbours = 50;

// The affinity routines returning their status, printing no error line.
emb_status gaussian_affinities(const double* data, int32_t input_dims,
                               const int32_t* landmark_index, int32_t landmark_count, double* P,
                               double perplexity);
emb_status walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                           const int32_t* landmark_index, int32_t landmark_count,
                           const int32_t* landmark_slot, double* P, int32_t walk_neighbours);
