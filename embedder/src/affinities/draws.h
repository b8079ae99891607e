// The 15-bit generator's draws for the random walks, made ahead in vectors:
// the walks read them from a buffer in order, so a run of steps can look at
// many draws at once, and hand the generator's state back afterwards.
#pragma once

#include <cstdint>
#include <vector>

enum class kernel_level : int32_t;

// The generator's state after `count` more draws.
uint32_t uniform15_jump(uint32_t state, uint64_t count);

// Fills out[0..count-1] with the next count draws after `state` (the state
// is not changed); count is a multiple of 64.
using draw_fill_fn = void (*)(uint32_t state, int16_t* out, int32_t count);

// The fill of one kernel level; every level makes the same draws.
draw_fill_fn draw_fill_at(kernel_level level);

// The generator's draws in order, made ahead in blocks; the state is taken
// from the shared generator at the start and handed back at the end, as if
// every draw used had been taken one by one.
class draw_stream {
  public:
    static constexpr int32_t kCapacity = 16384;

    // Starts at the generator state `state`; false when the buffer cannot
    // be had.
    bool start(uint32_t state);

    // At least `count` (at most kCapacity / 2) draws from the next unused one.
    const int16_t* ahead(int32_t count) {
        if (filled_ - pos_ < count) refill();
        return draws_.data() + pos_;
    }

    void use(int32_t count) { pos_ += count; }

    // The state after the draws used.
    uint32_t state() const;

  private:
    void refill();

    std::vector<int16_t> draws_;
    uint32_t state_ = 0;  // before draws_[0]
    int32_t pos_ = 0;
    int32_t filled_ = 0;
};
