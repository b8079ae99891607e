// The walks' draws: the generator's sequence made ahead, eight, sixteen or
// thirty-two interleaved sequences at a time depending on the kernel level,
// written once over the level's vector types.
#include "affinities/draws.h"

#include <algorithm>
#include <new>

#include "platform/kernel_level.h"
#include "vec/kernel_table.h"
#include "affinities/uniform15.h"

namespace {

// The generator's step as the map x -> mul * x + add (mod 2^32), and that
// map applied `count` times, by squaring.
struct affine {
    uint32_t mul, add;
};

constexpr affine generator_power(uint64_t count) {
    affine result{1, 0};
    affine power{uniform15_advance(1) - uniform15_advance(0), uniform15_advance(0)};
    while (count != 0) {
        if ((count & 1) != 0) result = {power.mul * result.mul, power.mul * result.add + power.add};
        power = {power.mul * power.mul, power.mul * power.add + power.add};
        count >>= 1;
    }
    return result;
}

// The draws at level L: 2 W interleaved sequences (W 32-bit lanes per
// vector, two vectors), each 2 W draws apart, so that the multiplications do
// not wait for each other. Every sequence is the generator's own, so every
// level makes the same draws.
struct draw_family {
    template <class L>
    EMB_KERNEL static void run(uint32_t state, int16_t* out, int32_t count) {
        using U = typename L::u32;
        using H = typename L::i16half;
        constexpr int32_t W = sizeof(U) / sizeof(uint32_t);
        constexpr affine step = generator_power(2 * W);
        uint32_t first[2 * W];
        for (int32_t l = 0; l < 2 * W; ++l) {
            state = uniform15_advance(state);
            first[l] = state;
        }
        U s0 = load_lanes<U>(first);
        U s1 = load_lanes<U>(first + W);
        for (int32_t i = 0; i < count; i += 2 * W) {
            // The draw is bits 16..30 of the state.
            store_lanes<H>(out + i, __builtin_convertvector((s0 >> 16) & 0x7FFFu, H));
            store_lanes<H>(out + i + W, __builtin_convertvector((s1 >> 16) & 0x7FFFu, H));
            s0 = s0 * step.mul + step.add;
            s1 = s1 * step.mul + step.add;
        }
    }
};

uint32_t jump(uint32_t state, int32_t count) {
    const affine map = generator_power(static_cast<uint64_t>(count));
    return map.mul * state + map.add;
}

}  // namespace

draw_fill_fn draw_fill_at(kernel_level level) {
    return kernel_family<draw_family>[static_cast<int32_t>(level)];
}

uint32_t uniform15_jump(uint32_t state, uint64_t count) {
    const affine map = generator_power(count);
    return map.mul * state + map.add;
}

bool draw_stream::start(uint32_t state) {
    try {
        draws_.assign(kCapacity, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    state_ = state;
    pos_ = 0;
    filled_ = 0;
    return true;
}

uint32_t draw_stream::state() const {
    return jump(state_, pos_);
}

void draw_stream::refill() {
    // Keep the unused draws, move them to the front, and fill after them.
    const int32_t keep = filled_ - pos_;
    std::copy(draws_.begin() + pos_, draws_.begin() + filled_, draws_.begin());
    state_ = jump(state_, pos_);
    const int32_t more = (kCapacity - keep) / 64 * 64;
    kernel_table(kernel_family<draw_family>)(jump(state_, keep), draws_.data() + keep, more);
    pos_ = 0;
    filled_ = keep + more;
}
