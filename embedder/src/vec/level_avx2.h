// Kernel level avx2: AVX2 with fused multiply-add; vectors of 32 bytes.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "vec/level_common.h"

// The region compiled for this level.
#define EMB_LEVEL_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define EMB_LEVEL_AVX2_END _Pragma("GCC pop_options")

// Opened after the includes, so the functions those headers define keep the target they were
// included under.
EMB_LEVEL_AVX2_BEGIN

namespace {

struct level_avx2 {
    static constexpr kernel_level level = kernel_level::avx2;
    static constexpr const char* name = "avx2";

    typedef double f64 __attribute__((vector_size(32)));
    typedef float f32 __attribute__((vector_size(32)));
    typedef uint32_t u32 __attribute__((vector_size(32)));
    typedef int16_t i16 __attribute__((vector_size(32)));
    typedef int16_t i16half __attribute__((vector_size(16)));

    // Index of the first lane where a > b as signed 16-bit values, or 16 if there is none. The
    // byte mask holds two bits per lane: if lane 3 is the first hit, the lowest set bit is 6, and
    // 6 >> 1 = 3. Zero is tested first because __builtin_ctz(0) is undefined.
    static int32_t first_above(i16 a, i16 b) {
        const uint32_t bits =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(__m256i(a), __m256i(b))));
        return bits != 0 ? __builtin_ctz(bits) >> 1 : 16;
    }
    // Bit l set where a[l] < b[l] (false for NaN).
    static uint32_t below_bits(f32 a, f32 b) {
        return static_cast<uint32_t>(
            _mm256_movemask_ps(_mm256_cmp_ps(__m256(a), __m256(b), _CMP_LT_OQ)));
    }

    // The vector primitives' operations.
    using V = __m256d;
    using M = __m256d;
    using I = __m256i;
    static constexpr int W = 4;
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    // p must be 32-byte aligned, or the store faults. These stores are weakly ordered, so fence()
    // must come before another thread is told the data is ready.
    static void stream(double* p, V v) { _mm256_stream_pd(p, v); }
    static void fence() { _mm_sfence(); }
    static V set1(double v) { return _mm256_set1_pd(v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    // Operand order matters here and in max: if either lane is NaN, the result is b's.
    static V min(V a, V b) { return _mm256_min_pd(a, b); }
    static V max(V a, V b) { return _mm256_max_pd(a, b); }
    static M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    // Set where either operand is NaN; unord(v, v) thus marks the NaN lanes of v.
    static M unord(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    static M ord(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_ORD_Q); }
    static M mor(M a, M b) { return _mm256_or_pd(a, b); }
    static M mand(M a, M b) { return _mm256_and_pd(a, b); }
    // a and not b; the intrinsic inverts its first operand, hence the swap.
    static M mandnot(M a, M b) { return _mm256_andnot_pd(b, a); }
    // The blend reads only the top bit of each lane of m.
    static V select(M m, V t, V f) { return _mm256_blendv_pd(f, t, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    // Tests 0 > bits as signed integers, so -0.0 and NaNs with the sign bit set count too, which
    // lt(v, 0) would miss.
    static M sign_set(V v) {
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), ibits(v)));
    }
    static I ibits(V v) { return _mm256_castpd_si256(v); }
    static V fbits(I i) { return _mm256_castsi256_pd(i); }
    static I iand(I a, I b) { return _mm256_and_si256(a, b); }
    static I iadd(I a, I b) { return _mm256_add_epi64(a, b); }
    static I isub(I a, I b) { return _mm256_sub_epi64(a, b); }
    static I iset1(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
    // S is a template parameter because the intrinsic takes an immediate count.
    template <int S>
    static I srl(I a) {
        return _mm256_srli_epi64(a, S);
    }
    template <int S>
    static I sll(I a) {
        return _mm256_slli_epi64(a, S);
    }
    // idx counts doubles (scale 8 bytes) and is not range-checked.
    static V gather(const double* table, I idx) { return _mm256_i64gather_pd(table, idx, 8); }
    static V lookup16(const double* table, I idx) { return gather(table, idx); }
};

// Matching on the function pointer type gives call the same signature as run, so entries of
// different levels fit one table.
template <class Family, class R, class... A>
struct level_entry<level_avx2, Family, R (*)(A...)> {
    __attribute__((target("avx2,fma"))) static R call(A... a) {
        return Family::template run<level_avx2>(a...);
    }
};

}  // namespace

EMB_LEVEL_AVX2_END
