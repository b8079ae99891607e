// The few BLAS routines the numerical functions call, in the reference
// (Fortran) calling style: every argument by reference, 32-bit integer sizes,
// strides in elements. Any BLAS with this interface can serve (OpenBLAS for
// our own builds, the host's BLAS inside Octave or MATLAB).
#ifndef SHN_MEX_BLAS_H
#define SHN_MEX_BLAS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// y = x (n values)
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
// x = alpha * x
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
// y = alpha * x + y
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
// Euclidean norm of x
double dnrm2_(const int* n, const double* x, const int* incx);
// y = alpha * op(A) * x + beta * y, op selected by trans ("N" or "T"); A is m-by-n with
// leading dimension lda. The trailing length is the hidden length of the character
// argument that Fortran compilers pass by value.
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, size_t trans_len);

#ifdef __cplusplus
}
#endif

#endif
