// Shared body of min and max on uint64 vectors: the extreme value and the
// 1-based position of its first occurrence, compared as unsigned 64-bit
// integers. Included by each function's own source.
#ifndef SHN_MEX_UINT64_EXTREME_H
#define SHN_MEX_UINT64_EXTREME_H

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "mex.h"

namespace uint64_extreme {

enum { IN_X, N_IN };
enum { OUT_V, OUT_K, N_OUT };

// Position of the first occurrence of the extreme of x[0..n) (n >= 1):
// plain scan, ties keep the earlier position.
template <bool MAX>
size_t scan_plain(const uint64_t* x, size_t n) {
    uint64_t best = x[0];
    size_t at = 0;
    for (size_t i = 1; i < n; ++i) {
        if (MAX ? x[i] > best : x[i] < best) {
            best = x[i];
            at = i;
        }
    }
    return at;
}

#if defined(__x86_64__) && defined(__GNUC__)
// With AVX2: the extreme value in one vector pass (unsigned order through
// signed compares of values with the top bit flipped), then the first
// position holding it in a second pass that stops there. Reads the array
// once and the part up to the extreme a second time.
template <bool MAX>
__attribute__((target("avx2"))) size_t scan_avx2(const uint64_t* x, size_t n) {
    if (n < 16) return scan_plain<MAX>(x, n);
    const __m256i bias = _mm256_set1_epi64x(INT64_MIN);
    __m256i b0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)), bias);
    __m256i b1 =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 4)), bias);
    size_t i = 8;
    for (; i + 8 <= n; i += 8) {
        __m256i v0 =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), bias);
        __m256i v1 =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + 4)), bias);
        __m256i t0 = MAX ? _mm256_cmpgt_epi64(v0, b0) : _mm256_cmpgt_epi64(b0, v0);
        __m256i t1 = MAX ? _mm256_cmpgt_epi64(v1, b1) : _mm256_cmpgt_epi64(b1, v1);
        b0 = _mm256_blendv_epi8(b0, v0, t0);
        b1 = _mm256_blendv_epi8(b1, v1, t1);
    }
    uint64_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), _mm256_xor_si256(b0, bias));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4), _mm256_xor_si256(b1, bias));
    uint64_t best = lanes[0];
    for (int l = 1; l < 8; ++l)
        best = MAX ? (lanes[l] > best ? lanes[l] : best) : (lanes[l] < best ? lanes[l] : best);
    for (; i < n; ++i) best = MAX ? (x[i] > best ? x[i] : best) : (x[i] < best ? x[i] : best);

    const __m256i target = _mm256_set1_epi64x(static_cast<long long>(best));
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        __m256i eq =
            _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j)), target);
        int mask = _mm256_movemask_pd(_mm256_castsi256_pd(eq));
        if (mask) return j + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    for (; j < n; ++j) {
        if (x[j] == best) break;
    }
    return j;
}
#endif

template <bool MAX>
size_t scan(const uint64_t* x, size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) return scan_avx2<MAX>(x, n);
#endif
    return scan_plain<MAX>(x, n);
}

// The checks and results of min (MAX false) and max (MAX true).
template <bool MAX>
void run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nlhs > N_OUT) mexErrMsgTxt("Invalid number of output arguments");
    if (nrhs != N_IN) mexErrMsgTxt("Invalid number of input arguments");
    const mxArray* X = prhs[IN_X];
    if (!mxIsUint64(X)) mexErrMsgTxt("Invalid type of input arguments (should be uint64)");
    const size_t m = mxGetM(X), n = mxGetN(X);
    if ((m > 1 && n > 1) || m == 0 || n == 0) {
        mexErrMsgTxt("This works only on 1-D arrays (i.e. vectors)");
    }

    mxArray* V = mxCreateNumericMatrix(1, 1, mxUINT64_CLASS, mxREAL);
    mxArray* K = nlhs == N_OUT ? mxCreateDoubleMatrix(1, 1, mxREAL) : NULL;
    if (!V || (nlhs == N_OUT && !K)) mexErrMsgTxt("Could not create the result array");

    const uint64_t* x = static_cast<const uint64_t*>(mxGetData(X));
    const size_t at = scan<MAX>(x, m * n);
    *static_cast<uint64_t*>(mxGetData(V)) = x[at];
    plhs[OUT_V] = V;
    if (K) {
        *mxGetPr(K) = static_cast<double>(at + 1);
        plhs[OUT_K] = K;
    }
}

}  // namespace uint64_extreme

#endif
