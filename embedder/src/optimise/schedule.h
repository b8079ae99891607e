// The schedules of the optimisation loop: how many iterations, the early
// exaggeration, the momentum and the learning rate of each method.
#pragma once

#include <cstdint>

struct optimiser_schedule {
    int iterations = 1000;
    double exaggeration = 4.0;
    int exaggeration_end = 200;  // P is divided back before this iteration
    int momentum_switch = 500;   // the final momentum from this iteration on
    double initial_momentum = 0.5;
    double final_momentum = 0.8;
    double learning_rate = 1000.0;
    bool start_given = false;  // Y holds the start already (else drawn from the seed)
    // Stopping once the error has settled: at an error line from iteration
    // settle_from on, when the error fell by less than settle_fraction of
    // its value at the line before (50 iterations earlier), that iteration
    // is the last. An error above the line before does not stop the run
    // (an estimate that wanders has not settled). 0: always the full count.
    int settle_from = 0;
    double settle_fraction = 0.0;
    // The steps after the gradient (gains, step, momentum, centring) in one
    // pass over fixed blocks of points on the thread pool, the centre summed
    // per block and the blocks in order: the same bits on any thread count.
    // Off: the vector primitives over the whole embedding, one step after
    // another (the exact method's).
    bool blocked_update = false;
};

// The exact method's schedule (the defaults above) with its learning rate.
optimiser_schedule exact_schedule(double learning_rate);

// The fast method's own count stops early from this iteration on, at the
// first error line less than this fraction below the one before
// (schedule.cpp says why).
constexpr int kSettleFrom = 800;
constexpr double kSettleFraction = 0.0025;

// The fast method's schedule for n embedded points in output_dims
// dimensions and `iterations` iterations (0: the method's own count, 1000
// or fewer once the error has settled; a count given is run in full). In 3
// dimensions the own count is always 1000: there the error lines of large
// runs wander (the 3-D grid at its cap), so a small fall says nothing.
optimiser_schedule fast_schedule(int32_t n, int32_t iterations, int32_t output_dims = 2);
