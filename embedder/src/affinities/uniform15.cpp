// The 15-bit uniform generator of the original target's C runtime: a 32-bit
// linear congruential state, seeded with 1 by default. Landmark choice and
// the random walks draw from its unseeded sequence, so they come out the same
// on every run and on every platform.
#include "affinities/uniform15.h"

#include <cstdint>

namespace {
uint32_t generator_state = 1;
}

uint32_t uniform15_state() {
    return generator_state;
}

int32_t uniform15_draw() {
    generator_state = uniform15_advance(generator_state);
    return uniform15_value(generator_state);
}

void uniform15_set_state(uint32_t seed) {
    generator_state = seed;
}
