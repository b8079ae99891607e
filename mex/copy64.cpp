// y = copy64(x): a new uint64 array of x's row and column counts holding
// the same elements (two-dimensional also when x has more dimensions).
#include <stdint.h>
#include <string.h>

#include "mex_checks.h"

namespace {
enum { IN_X, N_IN };
enum { OUT_Y };
}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nlhs > 1) mexErrMsgTxt("Invalid number of output arguments");
    if (nrhs != N_IN) mexErrMsgTxt("Invalid number of input arguments");
    const mxArray* X = prhs[IN_X];
    if (!mxIsUint64(X)) mexErrMsgTxt("Invalid type of input arguments (should be uint64)");
    const size_t m = mxGetM(X), n = mxGetN(X);
    mxArray* Y = mex_checks::created_or_fail(mxCreateNumericMatrix(m, n, mxUINT64_CLASS, mxREAL),
                                             "Could not create the result array");
    plhs[OUT_Y] = Y;
    if (m * n != 0) memcpy(mxGetData(Y), mxGetData(X), m * n * sizeof(uint64_t));
}
