// The embedding methods: each wires one stage of each kind (the input's
// preparation, affinities, a gradient method, the optimisation loop) into a
// run over the landmarks. Both take the same arguments: the N x D data
// (normalised in place), the landmark list and count, the output arrays
// (embedding n x d, a cost per landmark), the random walks' neighbour count
// (landmark runs), the perplexity and the optimiser's seed.
#pragma once

#include <cstdint>
#include <functional>

#include "embedder.h"
#include "support/status.h"

// The exact method: the full n x n affinities and the exact gradient over all
// pairs; `reference` runs the step-by-step reference gradient instead.
emb_status embed_exact(double* data, int32_t* landmark_index, double* embedding,
                       double* landmark_cost, int32_t point_count, int32_t landmark_count,
                       int32_t input_dims, int32_t output_dims, int32_t walk_neighbours,
                       double perplexity, double learning_rate, uint32_t seed, bool reference);

// The fast method: sparse affinities and the interpolated repulsion, from
// the start `init` (EMBEDDER_INIT_PCA or EMBEDDER_INIT_RANDOM) for
// `iterations` iterations (0: the method's own count); refuses output
// dimensions other than 1, 2 and 3 with one line. `data_done`, when given,
// is called once the method no longer reads data (after the neighbour
// search, or the walks of a landmark run), so that a caller that owns the
// matrix can release it for the rest of the run.
emb_status embed_fast(double* data, int32_t* landmark_index, double* embedding,
                      double* landmark_cost, int32_t point_count, int32_t landmark_count,
                      int32_t input_dims, int32_t output_dims, int32_t walk_neighbours,
                      double perplexity, uint32_t seed, int32_t init, int32_t iterations,
                      const std::function<void()>& data_done = {});
