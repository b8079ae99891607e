// The methods' schedules.
//
// Fast method. Its gradient carries the factor 4 of the divergence's
// derivative, as the exact method's does. The usual large-data choice of
// learning rate, max(200, n / 12), is stated for a gradient without that
// factor, where it would be max(50, n / 48) here; the step is twice that,
// max(50, n / 24), with 875 iterations in all: measured against 1000
// iterations at max(50, n / 48), it reaches a KL divergence within 1 % and
// the same 10-NN accuracy on 70000 Fashion-MNIST images and a 10^5-point
// mixture, where 750 iterations at either step stayed 2-5 % above
// (bench/RESULTS.md, "Iteration count"). Early exaggeration is 12 for
// iterations 1 to 250 (P is divided back before iteration 251), the
// momentum 0.5 until then and 0.8 after, with gains as in the exact method.
//
// Another iteration count N keeps the exaggerated phase at 250 iterations
// when N >= 750 and shortens it to N / 3 (rounded down) below that, so that
// short runs still spend two thirds of their iterations without
// exaggeration; the momentum switches where the exaggeration ends. N < 3
// leaves no exaggerated iteration at all.
#include "optimise/schedule.h"

#include <algorithm>
#include <cstdint>

optimiser_schedule exact_schedule(double learning_rate) {
    optimiser_schedule schedule;
    schedule.learning_rate = learning_rate;
    return schedule;
}

optimiser_schedule fast_schedule(int32_t n, int32_t iterations) {
    constexpr int kFastIterations = 875;
    optimiser_schedule schedule;
    schedule.iterations = iterations > 0 ? iterations : kFastIterations;
    const int exaggerated = std::min(250, schedule.iterations / 3);
    schedule.exaggeration = exaggerated > 0 ? 12.0 : 1.0;
    schedule.exaggeration_end = exaggerated + 1;
    schedule.momentum_switch = exaggerated + 1;
    schedule.learning_rate = std::max(50.0, n / 24.0);
    return schedule;
}
