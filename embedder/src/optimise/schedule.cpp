// The methods' schedules.
//
// Fast method. Its gradient carries the factor 4 of the divergence's
// derivative, as the exact method's does. The usual large-data choice of
// learning rate, max(200, n / 12), is stated for a gradient without that
// factor, so the step uses max(200, n / 12) / 4 = max(50, n / 48), over
// 1000 iterations. Leaner schedules were measured and none held on every
// data set (bench/RESULTS.md, "Iteration count"): 875 iterations at twice
// the step stayed within 1 % of this KL divergence on 70000 Fashion-MNIST
// images and a 10^5-point mixture but ended 2 % above at 10^6 points; 750
// at this step stayed within 1 % on the mixture at 10^5 and 10^6 but 4.8 %
// above on the images. Early exaggeration is 12 for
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
    constexpr int kFastIterations = 1000;
    optimiser_schedule schedule;
    schedule.iterations = iterations > 0 ? iterations : kFastIterations;
    const int exaggerated = std::min(250, schedule.iterations / 3);
    schedule.exaggeration = exaggerated > 0 ? 12.0 : 1.0;
    schedule.exaggeration_end = exaggerated + 1;
    schedule.momentum_switch = exaggerated + 1;
    schedule.learning_rate = std::max(50.0, n / 48.0);
    return schedule;
}
