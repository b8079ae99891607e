// The methods' schedules.
//
// Fast method. Its gradient carries the factor 4 of the divergence's
// derivative, as the exact method's does. The usual large-data choice of
// learning rate, max(200, n / 12), is stated for a gradient without that
// factor, so the step uses max(200, n / 12) / 4 = max(50, n / 48), over
// at most 1000 iterations. No fixed shorter count held on every data set
// (bench/RESULTS.md, "Iteration count"): the mixtures of 10^5 to 10^6
// points were within 1 % of the 1000-iteration KL divergence by iteration
// 800, Fashion-MNIST's 70000 images still 2 % above it at 875. So the run
// stops at the first error line from iteration 800 on that is less than
// 0.25 % below the line before: measured, the mixtures stop at 800 or 850
// (0.4 to 0.5 % above their KL at 1000), the images run all 1000 (their
// error still falls by 0.7 % per 50 iterations at the end). A larger step
// was measured too and left aside: twice the step made the images' 875
// iterations as good as 1000, but at 10^5 points it made every iteration
// 2 to 3 times dearer (the embedding spreads wider) and at 10^6 it ended
// 2 % above. Early exaggeration is 12 for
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

optimiser_schedule fast_schedule(int32_t n, int32_t iterations, int32_t output_dims) {
    constexpr int kFastIterations = 1000;
    optimiser_schedule schedule;
    schedule.iterations = iterations > 0 ? iterations : kFastIterations;
    if (iterations <= 0 && output_dims <= 2) {
        // The method's own count stops early once the error has settled.
        schedule.settle_from = kSettleFrom;
        schedule.settle_fraction = kSettleFraction;
    }
    const int exaggerated = std::min(250, schedule.iterations / 3);
    schedule.exaggeration = exaggerated > 0 ? 12.0 : 1.0;
    schedule.exaggeration_end = exaggerated + 1;
    schedule.momentum_switch = exaggerated + 1;
    schedule.learning_rate = std::max(50.0, n / 48.0);
    schedule.blocked_update = true;
    return schedule;
}
