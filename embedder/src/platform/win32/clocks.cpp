// The banner measurement's clocks on Windows: the C++ steady clock, and no
// rest (the seconds clock is read until it changes).
#include "platform/clocks.h"

#include <chrono>
#include <cstdint>
#include <ctime>

uint64_t monotonic_clock_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void rest_until_second_is_near(time_t) {}
