// projout: [r2, rnorm2, products] = projout(B, r, rnorm, cols, factor, method)
// makes r orthogonal to the columns of B listed in cols (1-based, in order)
// by repeated Gram-Schmidt passes: method 1 asks for the classical method
// (used when cols is exactly 1..k), anything else the modified one. A pass is
// repeated while it leaves less than the fraction factor of the norm; after
// five passes the vector is returned as zero with norm 0. products is k
// times the number of passes. rnorm's value does not influence the result.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// Written for the R13 release of the API.
#define SHN_MEX_VERSION_TEXT "MATLAB R13 native"
#include "mex_checks.h"
#include "projout.h"

namespace {

enum { IN_B, IN_R, IN_RNORM, IN_COLS, IN_FACTOR, IN_METHOD, N_IN };
enum { OUT_R2, OUT_RNORM2, OUT_PRODUCTS };
constexpr int min_out = 2;

using mex_checks::is_full_double;
using mex_checks::rows_times_columns;

// The refusal when the host has no memory for a result.
const char* const msg_memory = "projout: out of memory";

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != N_IN) mexErrMsgTxt("projout requires 6 input arguments");
    if (nlhs < min_out) mexErrMsgTxt("projout requires at least 2 output arguments");

    // The routine trusts its caller; these refusals keep it inside the arrays.
    for (int i : {IN_B, IN_R, IN_RNORM, IN_COLS, IN_FACTOR})
        if (!is_full_double(prhs[i]))
            mexErrMsgTxt("projout: B, r, rnorm, cols and factor must be full double arrays");
    const mxArray* b_arg = prhs[IN_B];
    const std::uint64_t rows = mxGetM(b_arg);
    const std::uint64_t b_cols = mxGetN(b_arg);
    const std::uint64_t count = rows_times_columns(prhs[IN_COLS]);
    if (rows > INT32_MAX || count > INT32_MAX)
        mexErrMsgTxt("projout: B has more than 2^31-1 rows or cols more than 2^31-1 entries");
    if (rows_times_columns(prhs[IN_R]) < rows)
        mexErrMsgTxt("projout: r has fewer values than B has rows");
    if (rows_times_columns(prhs[IN_RNORM]) < 1 || rows_times_columns(prhs[IN_FACTOR]) < 1 ||
        mxGetNumberOfElements(prhs[IN_METHOD]) < 1)
        mexErrMsgTxt("projout: rnorm, factor and method must not be empty");
    const double* cols = mxGetPr(prhs[IN_COLS]);
    for (std::uint64_t i = 0; i < count; ++i) {
        const double c = std::trunc(cols[i]);
        if (!(c >= 1.0 && c <= static_cast<double>(b_cols)))
            mexErrMsgTxt("projout: column numbers must lie between 1 and the column count of B");
    }

    const int n = static_cast<int>(rows);
    const int k = static_cast<int>(count);
    plhs[OUT_R2] = mex_checks::new_double_or_fail(static_cast<mwSize>(n), 1, msg_memory);
    plhs[OUT_RNORM2] = mex_checks::new_double_or_fail(1, 1, msg_memory);
    mxArray* products = nullptr;
    if (nlhs > min_out) {
        products = mex_checks::new_double_or_fail(1, 1, msg_memory);
        plhs[OUT_PRODUCTS] = products;
    }
    auto* work = static_cast<double*>(
        mex_checks::scratch_or_fail(static_cast<size_t>(k), sizeof(double), msg_memory));

    double* v = mxGetPr(plhs[OUT_R2]);
    double* vnorm = mxGetPr(plhs[OUT_RNORM2]);
    if (n > 0) std::memcpy(v, mxGetPr(prhs[IN_R]), static_cast<size_t>(n) * sizeof(double));
    vnorm[0] = mxGetPr(prhs[IN_RNORM])[0];
    int mode = mex_checks::truncate_int32_or_zero(mxGetScalar(prhs[IN_METHOD]));

    // A BLAS refuses a leading dimension below 1, also for an empty matrix.
    const int ldb = n > 0 ? n : 1;
    int passes = 0;
    projout(&n, &k, mxGetPr(b_arg), &ldb, v, vnorm, cols, mxGetPr(prhs[IN_FACTOR]), work, &mode,
            &passes);
    if (products) mxGetPr(products)[0] = static_cast<double>(k) * passes;
    mxFree(work);
}
