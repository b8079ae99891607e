// Input affinities of the landmarks and the optimiser's entry with a fixed
// seed. Internal to libembedder and its tests.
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

// The affinity routines with a status: 0 on success, non-zero (after an
// error line) when their work storage cannot be allocated.
int32_t gaussian_affinities(const double* data, int32_t input_dims, const int32_t* landmark_index,
                            int32_t landmark_count, double* P, double perplexity);
int32_t walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                        const int32_t* landmark_index, int32_t landmark_count,
                        const int32_t* landmark_slot, double* P, int32_t walk_neighbours);

// Called after every iteration with the embedding, so tests can observe the
// optimiser; unset (null) in the program.
using iteration_observer = void (*)(int iteration, const double* embedding, int32_t n, int32_t d,
                                    void* ctx);
void set_iteration_observer(iteration_observer observer, void* ctx);

// One iteration's gradient of the reference path at embedding Y under P,
// with the error sum P ln(P/Q) and the per-row costs when asked for.
// Returns non-zero when its matrices cannot be allocated.
int32_t reference_gradient(const double* P, const double* Y, int32_t n, int32_t d, double* G,
                           double* error, double* costs);

// Maps the whole N x D data matrix into [0, 1] in place (minimum to 0,
// maximum to 1; all zeros when every entry is equal).
void normalise_input(double* data, int32_t count);

// Milliseconds of a monotonic wall clock, for the timing lines.
double clock_milliseconds();
