// Timing of the progress lines, on the monotonic steady clock: the calendar
// may be set back or forward during a run.
#include "support/timing.h"

#include <chrono>
#include <cstdio>

double milliseconds_now() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void print_affinity_time(double start_milliseconds) {
    std::printf("Affinities of input data computed in %f seconds.\n",
                (milliseconds_now() - start_milliseconds) * 0.001);
    std::fflush(stdout);
}
