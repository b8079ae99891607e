// Scalar-multiple vector kernels on the BLAS (strides 1). n may exceed the
// BLAS's 32-bit sizes; the kernels then work in pieces.
#ifndef SHN_MEX_BLOCKSCALE_H
#define SHN_MEX_BLOCKSCALE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// y[k] = alpha * x[k] for k < n (BLAS copy, then scale).
void scalarmul(double* y, double alpha, const double* x, size_t n);
// y[k] = y[k] + alpha * x[k] (BLAS axpy).
void addscalarmul(double* y, double alpha, const double* x, size_t n);
// y[k] = y[k] - alpha * x[k] (BLAS axpy with -alpha).
void subscalarmul(double* y, double alpha, const double* x, size_t n);

#ifdef __cplusplus
}
#endif

#endif
