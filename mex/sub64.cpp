// C = sub64(A, B): A minus B element by element on uint64 arrays, modulo
// 2^64. Either operand may be a scalar.
#include "mex_checks.h"
#include "uint64_binary.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    uint64_binary::run(nlhs, plhs, nrhs, prhs,
                       [](uint64_t a, uint64_t b) -> uint64_t { return a - b; });
}
