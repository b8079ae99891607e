// The optimiser's entries for tests: runs with a fixed seed, the
// step-by-step reference path, and a hook that observes every iteration.
// Internal to libembedder and its tests; the program never calls them.
#pragma once

#include <cstdint>

#include "embedder.h"
#include "status.h"

extern "C" {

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

// The run behind run_embedding and the two above, returning its status
// instead of printing the error line; `reference` chooses the reference path.
emb_status embed_landmarks(double* data, int32_t* landmark_index, double* embedding,
                           double* landmark_cost, int32_t point_count, int32_t landmark_count,
                           int32_t input_dims, int32_t output_dims, int32_t walk_neighbours,
                           double perplexity, double learning_rate, uint32_t seed, bool reference);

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
