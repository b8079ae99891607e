// Wall-clock timing of the progress lines.
#pragma once

// Milliseconds of a monotonic clock.
double milliseconds_now();

// Prints "Affinities of input data computed in ... seconds." for the time
// since `start_milliseconds` (a value of milliseconds_now).
void print_affinity_time(double start_milliseconds);
