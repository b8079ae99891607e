// AVX2 implementation (four doubles per vector), installed behind the SIMD
// levels when the processor has AVX2. Only the code between the target
// pragmas uses AVX2, and all of it has internal linkage.
#include <cstdint>
#include <limits>

#include <immintrin.h>

#include "vec/vec_common.h"
#include "vec/vec_math.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

struct Avx2 {
    using V = __m256d;
    using M = __m256d;
    using I = __m256i;
    static constexpr int W = 4;
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static void stream(double* p, V v) { _mm256_stream_pd(p, v); }
    static void fence() { _mm_sfence(); }
    static V set1(double v) { return _mm256_set1_pd(v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V min(V a, V b) { return _mm256_min_pd(a, b); }
    static V max(V a, V b) { return _mm256_max_pd(a, b); }
    static M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static M unord(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    static M ord(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_ORD_Q); }
    static M mor(M a, M b) { return _mm256_or_pd(a, b); }
    static M mand(M a, M b) { return _mm256_and_pd(a, b); }
    static M mandnot(M a, M b) { return _mm256_andnot_pd(b, a); }
    static V select(M m, V t, V f) { return _mm256_blendv_pd(f, t, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static M sign_set(V v) {
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), ibits(v)));
    }
    static I ibits(V v) { return _mm256_castpd_si256(v); }
    static V fbits(I i) { return _mm256_castsi256_pd(i); }
    static I iand(I a, I b) { return _mm256_and_si256(a, b); }
    static I iadd(I a, I b) { return _mm256_add_epi64(a, b); }
    static I isub(I a, I b) { return _mm256_sub_epi64(a, b); }
    static I iset1(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
    template <int S>
    static I srl(I a) {
        return _mm256_srli_epi64(a, S);
    }
    template <int S>
    static I sll(I a) {
        return _mm256_slli_epi64(a, S);
    }
    static V gather(const double* table, I idx) { return _mm256_i64gather_pd(table, idx, 8); }
    static V lookup16(const double* table, I idx) { return gather(table, idx); }
};

}  // namespace

#include "vec/vec_simd.h"

namespace {
template struct SimdKernels<Avx2>;
}  // namespace

#pragma GCC pop_options

constinit const VecImpl vec_impl_avx2 = make_vec_impl<SimdKernels<Avx2>>("avx2");
