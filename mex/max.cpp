// [v, k] = max(x): the largest element of the uint64 vector x and the 1-based
// position of its first occurrence (a double). Values compare as unsigned
// 64-bit integers.
#include "mex_checks.h"
#include "uint64_extreme.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    uint64_extreme::run<true>(nlhs, plhs, nrhs, prhs);
}
