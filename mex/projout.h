// Repeated Gram-Schmidt orthogonalisation in the reference BLAS calling
// style: every argument by reference, 32-bit integer sizes, column-major
// matrices with a leading dimension, 1-based column numbers stored as doubles.
#ifndef SHN_MEX_PROJOUT_H
#define SHN_MEX_PROJOUT_H

#ifdef __cplusplus
extern "C" {
#endif

// Makes v (n values) orthogonal to the columns of B listed in cols (k column
// numbers), repeating the pass while a pass shrinks the norm of v below the
// fraction factor of its previous norm. mode 1 asks for classical
// Gram-Schmidt (two matrix-vector products); it runs only when cols is
// exactly 1..k, otherwise mode is set to 0 and modified Gram-Schmidt runs over
// the list. After the fifth pass v and vnorm are set to zero. On return vnorm
// is the norm of v and passes the number of passes (1 to 5). work holds k
// doubles of scratch. ldb must be at least max(1, n).
void projout(const int* n, const int* k, const double* B, const int* ldb, double* v, double* vnorm,
             const double* cols, const double* factor, double* work, int* mode, int* passes);

// One modified Gram-Schmidt pass: for each listed column c in order,
// v = v - (B(:,c)' * v) * B(:,c), the inner product summed in increasing row order.
void mgs(const int* n, const int* k, const double* B, const int* ldb, double* v,
         const double* cols);

#ifdef __cplusplus
}
#endif

#endif
