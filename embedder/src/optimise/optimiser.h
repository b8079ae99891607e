// The optimisation loop shared by every method, and a hook through which
// tests observe its iterations.
#pragma once

#include <cstdint>

#include "gradient/gradient_method.h"
#include "optimise/schedule.h"
#include "support/status.h"

// The optimisation loop of every method: starts Y (n x d) from a Gaussian of
// deviation 1e-4 drawn from `seed`, then runs the schedule's iterations of
// gradient descent with momentum, per-coordinate gains and centring, the
// gradient coming from `method`. Prints the iteration lines; stores each
// point's cost (its share of the divergence at the last iteration) in costs.
emb_status optimise(gradient_method& method, const optimiser_schedule& schedule, double* Y,
                    int32_t n, int32_t d, double* costs, uint32_t seed);

// Called after every iteration with the embedding, so tests can observe the
// optimiser; unset (null) in the program.
using iteration_observer = void (*)(int iteration, const double* embedding, int32_t n, int32_t d,
                                    void* ctx);
void set_iteration_observer(iteration_observer observer, void* ctx);
