// The 15-bit uniform generator of the original target's C runtime: a 32-bit
// linear congruential state, seeded with 1 by default. Landmark choice and
// the random walks draw from its unseeded sequence, so they come out the same
// on every run and on every platform.
#include <cstdint>

#include "embedder.h"

namespace {
uint32_t generator_state = 1;
}

extern "C" {

EMB_API int32_t uniform15_next(void) {
    generator_state = generator_state * 214013u + 2531011u;
    return static_cast<int32_t>((generator_state >> 16) & 0x7FFFu);
}

EMB_API void uniform15_seed(uint32_t seed) { generator_state = seed; }

}  // extern "C"
