// Shared body of add64, sub64 and mul64: C = A op B element by element on
// uint64 arrays, modulo 2^64, with a scalar operand paired with every
// element of the other one. Included by each function's own source.
#ifndef SHN_MEX_UINT64_BINARY_H
#define SHN_MEX_UINT64_BINARY_H

#include <stddef.h>
#include <stdint.h>

#include "mex_checks.h"

namespace uint64_binary {

enum { IN_A, IN_B, N_IN };
enum { OUT_C };

// op(a, b) returns a op b modulo 2^64 (unsigned arithmetic wraps).
template <class Op>
void run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], Op op) {
    if (nlhs > 1) mexErrMsgTxt("Invalid number of output arguments");
    if (nrhs != N_IN) mexErrMsgTxt("Invalid number of input arguments");
    const mxArray* A = prhs[IN_A];
    const mxArray* B = prhs[IN_B];
    if (!mxIsUint64(A)) mexErrMsgTxt("Invalid type of input arguments (should be uint64)");
    if (!mxIsUint64(B)) mexErrMsgTxt("Invalid type of input arguments (should be uint64)");

    const size_t ma = mxGetM(A), na = mxGetN(A);
    const size_t mb = mxGetM(B), nb = mxGetN(B);
    const bool scalar_a = ma == 1 && na == 1;
    const bool scalar_b = mb == 1 && nb == 1;
    if (!scalar_a && !scalar_b && (ma != mb || na != nb)) {
        mexErrMsgTxt("Invalid size of input arguments");
    }
    const size_t m = scalar_a ? mb : ma;
    const size_t n = scalar_a ? nb : na;

    mxArray* C = mex_checks::created_or_fail(mxCreateNumericMatrix(m, n, mxUINT64_CLASS, mxREAL),
                                             "Could not create the result array");
    plhs[OUT_C] = C;

    const size_t count = m * n;
    const uint64_t* __restrict__ a = static_cast<const uint64_t*>(mxGetData(A));
    const uint64_t* __restrict__ b = static_cast<const uint64_t*>(mxGetData(B));
    uint64_t* __restrict__ c = static_cast<uint64_t*>(mxGetData(C));
    if (count == 0) return;
    if (scalar_a) {
        const uint64_t a0 = a[0];
        for (size_t i = 0; i < count; ++i) c[i] = op(a0, b[i]);
    } else if (scalar_b) {
        const uint64_t b0 = b[0];
        for (size_t i = 0; i < count; ++i) c[i] = op(a[i], b0);
    } else {
        for (size_t i = 0; i < count; ++i) c[i] = op(a[i], b[i]);
    }
}

}  // namespace uint64_binary

#endif
