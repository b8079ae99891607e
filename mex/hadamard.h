// Fast Walsh-Hadamard transform, unnormalised, natural (Sylvester) order:
// y[i] = sum_j (-1)^popcount(i & j) x[j].
#ifndef SHN_MEX_HADAMARD_H
#define SHN_MEX_HADAMARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the transform of in (N values) to out; in is only read. The
// rounding is that of the butterfly stages run from the smallest stride to
// the largest: every value is the same, bit for bit, as that plain loop
// gives. N must be 0 or a power of two (N = 1 copies); any other N writes
// nothing.
void hadamard_apply_vector(double* out, const double* in, uint32_t N);

// Transforms each of the C columns of N values (column-major, at offset
// c * N in both arrays), each exactly as hadamard_apply_vector does.
void hadamard_apply_matrix(double* out, const double* in, uint32_t N, uint32_t C);

#ifdef __cplusplus
}
#endif

#endif
