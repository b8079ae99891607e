// blockfill: y = blockfill(blk, x) expands runs: value x(i) is repeated
// trunc(blk(i)) times, block after block, into one column. Blocks of size 0
// or less write nothing; a negative size also counts as 0 in the output
// length, so the column always holds exactly the values written.
#include <cmath>
#include <cstdint>

#include "mex.h"

namespace {

enum { IN_BLK, IN_X, N_IN };
enum { OUT_Y, N_OUT };

// Length of a vector argument: the larger of its row and column counts.
std::uint64_t vector_length(const mxArray* a) {
    const std::uint64_t m = mxGetM(a);
    const std::uint64_t n = mxGetN(a);
    return m > n ? m : n;
}

std::uint64_t element_count(const mxArray* a) {
    return static_cast<std::uint64_t>(mxGetNumberOfElements(a));
}

bool is_full_double(const mxArray* a) {
    return mxIsDouble(a) && !mxIsSparse(a);
}

// Block size truncated toward zero, or false when it does not fit a 32-bit integer.
bool block_size(double v, std::int32_t* k) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;  // also NaN
    *k = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

namespace {

// A host that runs out of memory hands back null; refuse the call then
// instead of writing through it.
const char* const msg_memory = "blockfill: out of memory.";

mxArray* new_double(mwSize m, mwSize n) {
    mxArray* a = mxCreateDoubleMatrix(m, n, mxREAL);
    if (a == nullptr) mexErrMsgTxt(msg_memory);
    return a;
}

}  // namespace

extern "C" const char* mexVersion(void) {
    return "MATLAB R14 native";
}

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != N_IN) mexErrMsgTxt("blockfill: requires 2 input arguments.");
    if (nlhs > N_OUT) mexErrMsgTxt("blockfill: requires 1 output argument.");

    const mxArray* blk = prhs[IN_BLK];
    const mxArray* x = prhs[IN_X];
    if (!is_full_double(blk) || !is_full_double(x))
        mexErrMsgTxt("blockfill: blk and x must be full double arrays.");

    const std::uint64_t length = vector_length(blk);
    if (vector_length(x) != length) mexErrMsgTxt("blockfill: size of blk and x incompatible.");
    // A 0-by-n array has length n but no values to read.
    if (element_count(blk) < length || element_count(x) < length)
        mexErrMsgTxt("blockfill: blk and x must hold one value per block.");
    if (length > INT32_MAX) mexErrMsgTxt("blockfill: more than 2^31-1 blocks.");

    const std::int32_t nblk = static_cast<std::int32_t>(length);
    const double* sizes = mxGetPr(blk);
    std::int64_t total = 0;
    for (std::int32_t i = 0; i < nblk; ++i) {
        std::int32_t k = 0;
        if (!block_size(sizes[i], &k))
            mexErrMsgTxt("blockfill: block sizes must be finite and below 2^31.");
        if (k > 0) total += k;
        if (total > INT32_MAX) mexErrMsgTxt("blockfill: output longer than 2^31-1 values.");
    }

    plhs[OUT_Y] = new_double(static_cast<mwSize>(total), 1);
    double* y = mxGetPr(plhs[OUT_Y]);
    const double* values = mxGetPr(x);
    std::int32_t p = 0;
    for (std::int32_t i = 0; i < nblk; ++i) {
        const std::int32_t k = static_cast<std::int32_t>(sizes[i]);
        for (std::int32_t j = 0; j < k; ++j) y[p + j] = values[i];
        if (k > 0) p += k;
    }
}
