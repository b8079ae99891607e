// Kernel level avx512: AVX-512 F and BW (with AVX2 and fused multiply-add);
// vectors of 64 bytes.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "vec/level_common.h"

// The region compiled for this level. The compiler's own AVX-512 intrinsics
// start from deliberately undefined vectors, which the uninitialised-value
// warnings misreport.
#define EMB_LEVEL_AVX512_BEGIN                                                               \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512bw,avx2,fma\")")         \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"") \
            _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
// Pops in the reverse order of the pushes: diagnostics first, then target options. Each use of the
// begin macro needs exactly one of these.
#define EMB_LEVEL_AVX512_END _Pragma("GCC diagnostic pop") _Pragma("GCC pop_options")

EMB_LEVEL_AVX512_BEGIN

namespace {

struct level_avx512 {
    static constexpr kernel_level level = kernel_level::avx512;
    static constexpr const char* name = "avx512";

    typedef double f64 __attribute__((vector_size(64)));
    typedef float f32 __attribute__((vector_size(64)));
    typedef uint32_t u32 __attribute__((vector_size(64)));
    typedef int16_t i16 __attribute__((vector_size(64)));
    // Half a register: 16 lanes of 16 bits, one for each of the 16 lanes of u32.
    typedef int16_t i16half __attribute__((vector_size(32)));

    // The compare yields one bit per lane, so the lowest set bit is the lane number: lanes 5 and 9
    // above give 0x220, and the count of trailing zeros is 5. Zero is tested first because
    // __builtin_ctz(0) is undefined.
    static int32_t first_above(i16 a, i16 b) {
        const uint32_t bits = _mm512_cmpgt_epi16_mask(__m512i(a), __m512i(b));
        return bits != 0 ? __builtin_ctz(bits) : 32;
    }
    // Bit l set where a[l] < b[l] (false for NaN).
    static uint32_t below_bits(f32 a, f32 b) {
        return _mm512_cmp_ps_mask(__m512(a), __m512(b), _CMP_LT_OQ);
    }

    // The vector primitives' operations.
    using V = __m512d;
    using M = __mmask8;
    using I = __m512i;
    static constexpr int W = 8;
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    // Unlike load and store, p must be 64-byte aligned here or the instruction faults. Streamed
    // stores are weakly ordered, so fence() has to follow before other threads may rely on the
    // data.
    static void stream(double* p, V v) { _mm512_stream_pd(p, v); }
    static void fence() { _mm_sfence(); }
    static V set1(double v) { return _mm512_set1_pd(v); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) { return _mm512_div_pd(a, b); }
    // Operand order matters: if either lane is NaN, or both are zeros, the result is b's lane. The
    // same holds for max.
    static V min(V a, V b) { return _mm512_min_pd(a, b); }
    static V max(V a, V b) { return _mm512_max_pd(a, b); }
    static M lt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static M eq(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static M unord(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_UNORD_Q); }
    static M ord(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_ORD_Q); }
    static M mor(M a, M b) { return static_cast<M>(a | b); }
    static M mand(M a, M b) { return static_cast<M>(a & b); }
    static M mandnot(M a, M b) { return static_cast<M>(a & ~b); }
    // The blend takes its second vector where the mask bit is set, hence f before t.
    static V select(M m, V t, V f) { return _mm512_mask_blend_pd(m, f, t); }
    static unsigned bits(M m) { return m; }
    // Tests the raw sign bit, so -0.0 and NaNs with the sign set count too, which lt(v, 0) would
    // miss.
    static M sign_set(V v) { return _mm512_test_epi64_mask(ibits(v), iset1(uint64_t{1} << 63)); }
    static I ibits(V v) { return _mm512_castpd_si512(v); }
    static V fbits(I i) { return _mm512_castsi512_pd(i); }
    static I iand(I a, I b) { return _mm512_and_si512(a, b); }
    static I iadd(I a, I b) { return _mm512_add_epi64(a, b); }
    static I isub(I a, I b) { return _mm512_sub_epi64(a, b); }
    static I iset1(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
    // The shift count is a template parameter because the intrinsic wants a compile-time constant.
    template <int S>
    static I srl(I a) {
        return _mm512_srli_epi64(a, S);
    }
    template <int S>
    static I sll(I a) {
        return _mm512_slli_epi64(a, S);
    }
    // The indices count doubles; the scale of 8 turns them into byte offsets.
    static V gather(const double* table, I idx) { return _mm512_i64gather_pd(idx, table, 8); }
    // Permutes across two registers holding table[0..7] and table[8..15]. Bit 3 of an index picks
    // the register and bits 0 to 2 the lane: index 11 takes lane 3 of the second. Higher bits are
    // ignored here, but the SSE2 version uses the whole index, so callers must keep it within
    // 0..15.
    static V lookup16(const double* table, I idx) {
        return _mm512_permutex2var_pd(load(table), idx, load(table + 8));
    }
};

template <class Family, class R, class... A>
struct level_entry<level_avx512, Family, R (*)(A...)> {
    // An always_inline kernel can only be inlined into a function whose target covers its
    // instruction set, so the entry carries the level's options itself.
    __attribute__((target("avx512f,avx512bw,avx2,fma"))) static R call(A... a) {
        return Family::template run<level_avx512>(a...);
    }
};

}  // namespace

EMB_LEVEL_AVX512_END
