// The 15-bit generator's step, for loops that draw many values in a row: they
// take the state once (uniform15_state), advance a local copy and hand it
// back (uniform15_seed), which draws the same sequence as uniform15_next
// without a call per value.
#pragma once

#include <cstdint>

constexpr uint32_t uniform15_advance(uint32_t state) {
    return state * 214013u + 2531011u;
}

// The value drawn on reaching a state: 0..32767.
constexpr int32_t uniform15_value(uint32_t state) {
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

// The current state; uniform15_seed(state) restores it.
uint32_t uniform15_state();

// The next value, 0..32767 (what uniform15_next returns).
int32_t uniform15_draw();
// Sets the state (what uniform15_seed does).
void uniform15_set_state(uint32_t state);
