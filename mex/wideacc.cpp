// wideacc: [hi2, lo2] = wideacc(hi, lo, x) adds x element by element to the
// double-double numbers hi + lo and returns the new high and low parts, so a
// caller can accumulate long sums with about twice the precision of a double.
// n, the row count of hi, is the number of elements processed.
//
// Built with -ffp-contract=off and without -ffast-math: pairadd's error terms
// are exact only when every operation is rounded on its own, in order.
#include "wideacc.h"

#include <cmath>
#include <cstdint>

#include "mex_checks.h"

#if defined(__FAST_MATH__)
#error "wideacc must not be built with -ffast-math: it reassociates the error terms away"
#endif

namespace {

enum { IN_HI, IN_LO, IN_X, N_IN };
enum { OUT_HI, OUT_LO, N_OUT };

using mex_checks::is_full_double;
using mex_checks::rows_times_columns;

}  // namespace

extern "C" double pairadd(double* lo_out, double a, double b, double c) {
    if (std::fabs(c) > std::fabs(a)) {
        const double s = c + a;
        *lo_out = b + (a - (s - c));
        return s;
    }
    const double e = b + c;
    const double err1 = b - (e - c);
    const double s = a + e;
    const double err2 = e - (s - a);
    *lo_out = err2 + err1;
    return s;
}

namespace {

// The refusal when the host has no memory for a result.
const char* const msg_memory = "wideacc: out of memory.";

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // The design trusts its caller; these refusals keep every read inside the
    // inputs and hand over no undefined output.
    if (nrhs < N_IN) mexErrMsgTxt("wideacc: requires 3 input arguments.");
    if (nlhs > N_OUT) mexErrMsgTxt("wideacc: at most 2 output arguments.");
    const mxArray* hi_arg = prhs[IN_HI];
    const mxArray* lo_arg = prhs[IN_LO];
    const mxArray* x_arg = prhs[IN_X];
    if (!is_full_double(hi_arg) || !is_full_double(lo_arg) || !is_full_double(x_arg))
        mexErrMsgTxt("wideacc: hi, lo and x must be full double arrays.");
    const std::uint64_t n = mxGetM(hi_arg);
    if (rows_times_columns(hi_arg) < n || rows_times_columns(lo_arg) < n ||
        rows_times_columns(x_arg) < n)
        mexErrMsgTxt("wideacc: lo and x need at least as many values as hi has rows.");

    const double* hi = mxGetPr(hi_arg);
    const double* lo = mxGetPr(lo_arg);
    const double* x = mxGetPr(x_arg);
    mxArray* hi2_arg = mex_checks::new_double_or_fail(static_cast<mwSize>(n), 1, msg_memory);
    mxArray* lo2_arg = mex_checks::new_double_or_fail(static_cast<mwSize>(n), 1, msg_memory);
    double* hi2 = mxGetPr(hi2_arg);
    double* lo2 = mxGetPr(lo2_arg);
    for (std::uint64_t i = 0; i < n; ++i) hi2[i] = pairadd(&lo2[i], hi[i], lo[i], x[i]);

    plhs[OUT_HI] = hi2_arg;
    if (nlhs >= 2)
        plhs[OUT_LO] = lo2_arg;
    else
        mxDestroyArray(lo2_arg);
}
