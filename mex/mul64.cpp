// C = mul64(A, B): A times B element by element on uint64 arrays, modulo
// 2^64: the low 64 bits of the 128-bit product. Either operand may be a scalar.
#include "mex_checks.h"
#include "uint64_binary.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    uint64_binary::run(nlhs, plhs, nrhs, prhs,
                       [](uint64_t a, uint64_t b) -> uint64_t { return a * b; });
}
