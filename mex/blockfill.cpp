// blockfill: y = blockfill(blk, x) expands runs: value x(i) is repeated
// trunc(blk(i)) times, block after block, into one column. Blocks of size 0
// or less write nothing; a negative size also counts as 0 in the output
// length, so the column always holds exactly the values written.
#include <cmath>
#include <cstdint>

#include "mex_checks.h"

namespace {

enum { IN_BLK, IN_X, N_IN };
enum { OUT_Y, N_OUT };

using mex_checks::element_count;
using mex_checks::is_full_double;
using mex_checks::vector_length;

// The refusal when the host has no memory for a result.
const char* const msg_memory = "blockfill: out of memory.";

}  // namespace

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
        if (!mex_checks::truncate_int32_checked(sizes[i], &k))
            mexErrMsgTxt("blockfill: block sizes must be finite and below 2^31.");
        if (k > 0) total += k;
        if (total > INT32_MAX) mexErrMsgTxt("blockfill: output longer than 2^31-1 values.");
    }

    plhs[OUT_Y] = mex_checks::new_double_or_fail(static_cast<mwSize>(total), 1, msg_memory);
    double* y = mxGetPr(plhs[OUT_Y]);
    const double* values = mxGetPr(x);
    std::int32_t p = 0;
    for (std::int32_t i = 0; i < nblk; ++i) {
        const std::int32_t k = static_cast<std::int32_t>(sizes[i]);
        for (std::int32_t j = 0; j < k; ++j) y[p + j] = values[i];
        if (k > 0) p += k;
    }
}
