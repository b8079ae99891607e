// increment(c): adds one to the first element of the double array c, in
// place. Every variable that shares c's storage sees the new value; the call
// returns nothing.
#include "mex_checks.h"

namespace {
enum { IN_C, N_IN };
}

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)plhs;
    if (nlhs > 0) mexErrMsgTxt("Invalid number of output arguments");
    if (nrhs != N_IN) mexErrMsgTxt("Invalid number of input arguments");
    const mxArray* c = prhs[IN_C];
    if (!mxIsDouble(c)) mexErrMsgTxt("Invalid type of input arguments (should be double)");
    // An array without elements (or a sparse one without stored values) has
    // no first value: writing one would land outside its data.
    if (mxIsEmpty(c) || (mxIsSparse(c) && mxGetJc(c)[mxGetN(c)] == 0)) {
        mexErrMsgTxt("Input array has no element to change");
    }
    double* value = static_cast<double*>(mxGetData(c));
    value[0] = value[0] + 1.0;
}
