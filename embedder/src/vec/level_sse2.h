// Kernel level baseline: SSE2, which every x86-64 processor runs; vectors of
// 16 bytes, no fused multiply-add.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "vec/level_common.h"

// The region compiled for this level (the baseline needs no options).
#define EMB_LEVEL_SSE2_BEGIN _Pragma("GCC push_options")
#define EMB_LEVEL_SSE2_END _Pragma("GCC pop_options")

namespace {

struct level_sse2 {
    static constexpr kernel_level level = kernel_level::baseline;
    static constexpr const char* name = "sse2";

    typedef double f64 __attribute__((vector_size(16)));
    typedef float f32 __attribute__((vector_size(16)));
    typedef uint32_t u32 __attribute__((vector_size(16)));
    typedef int16_t i16 __attribute__((vector_size(16)));
    // Four 16-bit lanes, one for each of the four lanes of u32.
    typedef int16_t i16half __attribute__((vector_size(8)));

    static int32_t first_above(i16 a, i16 b) {
        // The byte mask holds two equal bits per 16-bit lane, so the bit position is halved: if
        // lane 3 is the first above, bits 6 and 7 are set, and 6 >> 1 is 3. With no bit set the
        // lane count 8 is returned.
        const uint32_t bits =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi16(__m128i(a), __m128i(b))));
        return bits != 0 ? __builtin_ctz(bits) >> 1 : 8;
    }
    // Bit l set where a[l] < b[l] (false for NaN).
    static uint32_t below_bits(f32 a, f32 b) {
        return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmplt_ps(__m128(a), __m128(b))));
    }

    // The vector primitives' operations.
    using V = __m128d;
    using M = __m128d;
    using I = __m128i;
    static constexpr int W = 2;
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    // Needs p aligned to 16 bytes, unlike store.
    static void stream(double* p, V v) { _mm_stream_pd(p, v); }
    static void fence() { _mm_sfence(); }
    static V set1(double v) { return _mm_set1_pd(v); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V div(V a, V b) { return _mm_div_pd(a, b); }
    static V min(V a, V b) { return _mm_min_pd(a, b); }
    static V max(V a, V b) { return _mm_max_pd(a, b); }
    // Masks at this level are whole vectors, each lane all ones or all zeros; select and the mask
    // operations below depend on that.
    static M lt(V a, V b) { return _mm_cmplt_pd(a, b); }
    static M gt(V a, V b) { return _mm_cmpgt_pd(a, b); }
    static M eq(V a, V b) { return _mm_cmpeq_pd(a, b); }
    static M unord(V a, V b) { return _mm_cmpunord_pd(a, b); }
    static M ord(V a, V b) { return _mm_cmpord_pd(a, b); }
    static M mor(M a, M b) { return _mm_or_pd(a, b); }
    static M mand(M a, M b) { return _mm_and_pd(a, b); }
    // The intrinsic complements its first operand, so the arguments are swapped to get a & ~b.
    static M mandnot(M a, M b) { return _mm_andnot_pd(b, a); }
    // SSE2 has no blend instruction, so the lanes are merged bitwise; a mask lane with mixed bits
    // would mix t and f.
    static V select(M m, V t, V f) { return _mm_or_pd(_mm_and_pd(m, t), _mm_andnot_pd(m, f)); }
    // Gathers the lanes' top bits, lane 0 in bit 0, the same layout as the AVX-512 mask.
    static unsigned bits(M m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
    static M sign_set(V v) {
        // SSE2 lacks a 64-bit arithmetic shift, so the sign is spread over 32-bit halves, and the
        // shuffle then copies each upper half over its lower one. For -0.0 the halves 0x80000000
        // and 0 become all ones and 0, then all ones in both.
        const __m128i high = _mm_srai_epi32(_mm_castpd_si128(v), 31);
        return _mm_castsi128_pd(_mm_shuffle_epi32(high, 0xF5));
    }
    static I ibits(V v) { return _mm_castpd_si128(v); }
    static V fbits(I i) { return _mm_castsi128_pd(i); }
    static I iand(I a, I b) { return _mm_and_si128(a, b); }
    static I iadd(I a, I b) { return _mm_add_epi64(a, b); }
    static I isub(I a, I b) { return _mm_sub_epi64(a, b); }
    static I iset1(uint64_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }
    template <int S>
    static I srl(I a) {
        return _mm_srli_epi64(a, S);
    }
    template <int S>
    static I sll(I a) {
        return _mm_slli_epi64(a, S);
    }
    static V gather(const double* table, I idx) {
        const long long i0 = _mm_cvtsi128_si64(idx);
        // Only the low 64 bits can be moved out directly, so the upper index is brought down
        // first.
        const long long i1 = _mm_cvtsi128_si64(_mm_unpackhi_epi64(idx, idx));
        // _mm_set_pd takes the high lane first.
        return _mm_set_pd(table[i1], table[i0]);
    }
    // Two plain loads suffice for two lanes; the index is not masked, so it must lie in 0..15.
    static V lookup16(const double* table, I idx) { return gather(table, idx); }
};

template <class Family, class R, class... A>
struct level_entry<level_sse2, Family, R (*)(A...)> {
    // No target attribute is needed, since SSE2 belongs to the x86-64 baseline.
    static R call(A... a) { return Family::template run<level_sse2>(a...); }
};

}  // namespace
