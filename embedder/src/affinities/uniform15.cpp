// The 15-bit uniform generator of the original target's C runtime: a 32-bit
// linear congruential state, seeded with 1 by default. Landmark choice and
// the random walks draw from its unseeded sequence, so they come out the same
// on every run and on every platform.
#include "affinities/uniform15.h"

#include <cstdint>

#include "embedder.h"

namespace {
uint32_t generator_state = 1;
}

uint32_t uniform15_state() {
    return generator_state;
}

extern "C" {

EMB_API int32_t uniform15_next(void) {
    generator_state = uniform15_advance(generator_state);
    return uniform15_value(generator_state);
}

EMB_API void uniform15_seed(uint32_t seed) {
    generator_state = seed;
}

}  // extern "C"
