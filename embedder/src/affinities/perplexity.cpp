// The perplexity's bounds. A perplexity that is not a finite positive number
// has no kernel width to match; one above n - 1 is accepted with a warning.
#include "affinities/perplexity.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "support/status.h"

bool perplexity_is_sound(double perplexity) {
    return std::isfinite(perplexity) && perplexity > 0.0;
}

emb_status check_perplexity(double perplexity, int32_t n) {
    if (!perplexity_is_sound(perplexity)) {
        return failure(emb_error::bad_input,
                       "Error: perplexity %g is not a finite positive number.\n", perplexity);
    }
    // Each conditional distribution spreads over the n - 1 other points, so
    // its perplexity is at most n - 1: the bisection cannot reach more and
    // ends with kernels as wide as its tries allow. The warning goes to
    // stderr: stdout carries the program's fixed sequence of lines.
    if (perplexity > n - 1.0) {
        std::fprintf(stderr,
                     "Warning: perplexity %g is more than %d points allow (at most %d); "
                     "the affinities come out as even as they can be.\n",
                     perplexity, n, n - 1);
    }
    return status_ok();
}
