// blockscale: y = blockscale(alpha, x, blkstart) multiplies block i of x by
// alpha(i) and returns the blocks one after another. blkstart holds the
// 1-based start of every block and one position past the last; only the
// differences set the block lengths. The blocks are read consecutively from a
// base in x: x(1) when x holds exactly the blocks, x(nblk+1) when x carries
// nblk leading values, and otherwise x(blkstart(1)), the absolute position.
#include "blockscale.h"

#include <cstdint>

#include "blas.h"
#include "mex_checks.h"

namespace {

enum { IN_ALPHA, IN_X, IN_BLKSTART, N_IN };
enum { OUT_Y, N_OUT };

// Largest piece handed to one BLAS call.
constexpr size_t blas_piece = INT32_MAX;

int piece(size_t n) {
    return static_cast<int>(n < blas_piece ? n : blas_piece);
}

using mex_checks::is_full_double;
using mex_checks::rows_times_columns;

}  // namespace

extern "C" void scalarmul(double* y, double alpha, const double* x, size_t n) {
    const int one = 1;
    while (n > 0) {
        const int len = piece(n);
        dcopy_(&len, x, &one, y, &one);
        dscal_(&len, &alpha, y, &one);
        x += len;
        y += len;
        n -= static_cast<size_t>(len);
    }
}

extern "C" void addscalarmul(double* y, double alpha, const double* x, size_t n) {
    const int one = 1;
    while (n > 0) {
        const int len = piece(n);
        daxpy_(&len, &alpha, x, &one, y, &one);
        x += len;
        y += len;
        n -= static_cast<size_t>(len);
    }
}

extern "C" void subscalarmul(double* y, double alpha, const double* x, size_t n) {
    addscalarmul(y, -alpha, x, n);
}

namespace {

// The refusal when the host has no memory for a result.
const char* const msg_memory = "blockscale: out of memory.";

}  // namespace

extern "C" void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // The design trusts its caller here; every refusal below keeps a call
    // from reading or writing outside the arrays.
    if (nrhs < N_IN) mexErrMsgTxt("blockscale: requires 3 input arguments.");
    const mxArray* x_arg = prhs[IN_X];
    const mxArray* alpha_arg = prhs[IN_ALPHA];
    const mxArray* blkstart_arg = prhs[IN_BLKSTART];
    if (!is_full_double(alpha_arg) || !is_full_double(x_arg) || !is_full_double(blkstart_arg))
        mexErrMsgTxt("blockscale: alpha, x and blkstart must be full double arrays.");

    const double* x = mxGetPr(x_arg);
    const std::uint64_t xlen = rows_times_columns(x_arg);
    const std::uint64_t nblk = rows_times_columns(alpha_arg);
    const double* alpha = mxGetPr(alpha_arg);
    const double* blkstart = mxGetPr(blkstart_arg);
    if (rows_times_columns(blkstart_arg) < nblk + 1)
        mexErrMsgTxt("blockscale: blkstart needs one value more than alpha.");

    // Zero-based positions; values beyond 2^53 are not whole-number positions.
    auto* b = static_cast<std::int64_t*>(
        mex_checks::scratch_or_fail(nblk + 1, sizeof(std::int64_t), msg_memory));
    for (std::uint64_t i = 0; i <= nblk; ++i) {
        const double v = blkstart[i];
        if (!(v >= -9007199254740992.0 && v <= 9007199254740992.0))
            mexErrMsgTxt("blockscale: blkstart values must be finite and at most 2^53.");
        b[i] = static_cast<std::int64_t>(v) - 1;
        if (i > 0 && b[i] < b[i - 1]) mexErrMsgTxt("blockscale: blkstart must be non-decreasing.");
    }
    const std::uint64_t total = static_cast<std::uint64_t>(b[nblk] - b[0]);

    std::uint64_t base = 0;
    if (xlen == total) {
        base = 0;
    } else if (xlen == total + nblk) {
        base = nblk;
    } else if (total > 0) {
        if (b[0] < 0 || static_cast<std::uint64_t>(b[0]) > xlen ||
            total > xlen - static_cast<std::uint64_t>(b[0]))
            mexErrMsgTxt("blockscale: blocks reach outside x.");
        base = static_cast<std::uint64_t>(b[0]);
    }

    plhs[OUT_Y] = mex_checks::new_double_or_fail(static_cast<mwSize>(total), 1, msg_memory);
    if (nblk == 0) return;
    double* out = mxGetPr(plhs[OUT_Y]);
    const double* in = x + base;
    for (std::uint64_t i = 0; i < nblk; ++i) {
        const size_t len = static_cast<size_t>(b[i + 1] - b[i]);
        scalarmul(out, alpha[i], in, len);
        out += len;
        in += len;
    }
}
