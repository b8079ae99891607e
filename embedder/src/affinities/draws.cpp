// The walks' draws: the generator's sequence made ahead, eight, sixteen or
// thirty-two interleaved sequences at a time depending on the kernel level.
#include "affinities/draws.h"

#include <immintrin.h>

#include <algorithm>
#include <new>

#include "platform/kernel_level.h"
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

void draw_fill_scalar(uint32_t state, int16_t* out, int32_t count) {
    // Eight interleaved sequences, each eight draws apart, so that the
    // multiplications do not wait for each other.
    constexpr affine eight = generator_power(8);
    uint32_t lane[8];
    for (int32_t l = 0; l < 8; ++l) {
        state = uniform15_advance(state);
        lane[l] = state;
    }
    for (int32_t i = 0; i < count; i += 8) {
        for (int32_t l = 0; l < 8; ++l) {
            out[i + l] = static_cast<int16_t>(uniform15_value(lane[l]));
            lane[l] = eight.mul * lane[l] + eight.add;
        }
    }
}

__attribute__((target("avx2"))) void draw_fill_avx2(uint32_t state, int16_t* out, int32_t count) {
    constexpr affine sixteen = generator_power(16);
    uint32_t first[16];
    for (int32_t l = 0; l < 16; ++l) {
        state = uniform15_advance(state);
        first[l] = state;
    }
    __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
    __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + 8));
    const __m256i mul = _mm256_set1_epi32(static_cast<int32_t>(sixteen.mul));
    const __m256i add = _mm256_set1_epi32(static_cast<int32_t>(sixteen.add));
    const __m256i low15 = _mm256_set1_epi32(0x7FFF);
    for (int32_t i = 0; i < count; i += 16) {
        const __m256i r0 = _mm256_and_si256(_mm256_srli_epi32(s0, 16), low15);
        const __m256i r1 = _mm256_and_si256(_mm256_srli_epi32(s1, 16), low15);
        // Packing works within 128-bit halves; put the eight pairs in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
        s0 = _mm256_add_epi32(_mm256_mullo_epi32(s0, mul), add);
        s1 = _mm256_add_epi32(_mm256_mullo_epi32(s1, mul), add);
    }
}

__attribute__((target("avx512f"))) void draw_fill_avx512(uint32_t state, int16_t* out,
                                                         int32_t count) {
    constexpr affine thirty_two = generator_power(32);
    uint32_t first[32];
    for (int32_t l = 0; l < 32; ++l) {
        state = uniform15_advance(state);
        first[l] = state;
    }
    __m512i s0 = _mm512_loadu_si512(first);
    __m512i s1 = _mm512_loadu_si512(first + 16);
    const __m512i mul = _mm512_set1_epi32(static_cast<int32_t>(thirty_two.mul));
    const __m512i add = _mm512_set1_epi32(static_cast<int32_t>(thirty_two.add));
    for (int32_t i = 0; i < count; i += 32) {
        // The draw is bits 16..30: shift, then narrow keeping the low 16 bits
        // (bit 31 is cleared by the mask).
        const __m512i low15 = _mm512_set1_epi32(0x7FFF);
        const __m512i r0 = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, s0, 16), low15);
        const __m512i r1 = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, s1, 16), low15);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm512_maskz_cvtepi32_epi16(0xFFFF, r0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16),
                            _mm512_maskz_cvtepi32_epi16(0xFFFF, r1));
        s0 = _mm512_add_epi32(_mm512_mullo_epi32(s0, mul), add);
        s1 = _mm512_add_epi32(_mm512_mullo_epi32(s1, mul), add);
    }
}

// One entry per kernel level.
constinit const draw_fill_fn kDrawFills[kKernelLevels] = {draw_fill_scalar, draw_fill_avx2,
                                                          draw_fill_avx512};

uint32_t jump(uint32_t state, int32_t count) {
    const affine map = generator_power(static_cast<uint64_t>(count));
    return map.mul * state + map.add;
}

}  // namespace

draw_fill_fn draw_fill_at(kernel_level level) {
    return kDrawFills[static_cast<int32_t>(level)];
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
    kernel_table(kDrawFills)(jump(state_, keep), draws_.data() + keep, more);
    pos_ = 0;
    filled_ = keep + more;
}
