// The optimiser's entries for tests: runs with a fixed seed, the
// step-by-step reference path, and a hook that observes every iteration.
// Internal to libembedder and its tests; the program never calls them.
#pragma once

#include <cstdint>

#include "embedder.h"
#include "gradient/gradient_method.h"
#include "support/status.h"
#include "support/vec_buffer.h"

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

// The optimisation loop of every method: starts Y (n x d) from a Gaussian of
// deviation 1e-4 drawn from `seed`, then runs the schedule's iterations of
// gradient descent with momentum, per-coordinate gains and centring, the
// gradient coming from `method`. Prints the iteration lines; stores each
// point's cost (its share of the divergence at the last iteration) in costs.
emb_status optimise(gradient_method& method, const optimiser_schedule& schedule, double* Y,
                    int32_t n, int32_t d, double* costs, uint32_t seed);

// Refuses a perplexity that is not finite and positive; warns (one line)
// when it is more than n points allow.
emb_status check_perplexity(double perplexity, int32_t n);

// slot[i]: the position of data row i among the landmarks (the later one for
// a row listed twice), or -1.
emb_status landmark_slots(int32_t point_count, const int32_t* landmark_index,
                          int32_t landmark_count, malloc_ptr<int32_t>& slot);

// Milliseconds of a monotonic clock, and the "Affinities of input data
// computed in ..." line for the time since `start_milliseconds`.
double milliseconds_now();
void print_affinity_time(double start_milliseconds);

// The fast method's run (sparse affinities, interpolated repulsion) with the
// same arguments as embed_landmarks, the start (EMBEDDER_INIT_PCA or
// EMBEDDER_INIT_RANDOM) and the iteration count (0: the method's own);
// refuses output dimensions other than 1, 2 and 3 with one line.
emb_status embed_fast(double* data, int32_t* landmark_index, double* embedding,
                      double* landmark_cost, int32_t point_count, int32_t landmark_count,
                      int32_t input_dims, int32_t output_dims, int32_t walk_neighbours,
                      double perplexity, uint32_t seed, int32_t init, int32_t iterations);
// The fast method's schedule for n embedded points and `iterations`
// iterations (0: the method's own count).
optimiser_schedule fast_schedule(int32_t n, int32_t iterations);

// Either method under `options` (method, seed or the calendar time, thread
// count for the duration of the run), with the program's neighbour count and
// learning rate.
emb_status embed_with_options(double* data, int32_t* landmark_index, double* embedding,
                              double* landmark_cost, int32_t point_count, int32_t landmark_count,
                              int32_t input_dims, int32_t output_dims, double perplexity,
                              const embedder_options& options);
