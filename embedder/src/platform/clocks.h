// The clocks of the processor banner's measurement that differ by platform.
#pragma once

#include <cstdint>
#include <ctime>

// A monotonic clock in nanoseconds: the guard that bounds the measurement.
uint64_t monotonic_clock_ns();

// Called after a read of the seconds clock that showed `seen` and no whole
// second yet: sleeps until shortly before the next second is due (or returns
// at once), so that waiting for it costs almost no processor time.
void rest_until_second_is_near(time_t seen);
