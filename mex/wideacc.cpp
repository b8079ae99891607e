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

#include "mex.h"

#if defined(__FAST_MATH__)
#error "wideacc must not be built with -ffast-math: it reassociates the error terms away"
#endif

namespace {

enum { IN_HI, IN_LO, IN_X, N_IN };
enum { OUT_HI, OUT_LO, N_OUT };

std::uint64_t element_count(const mxArray* a) {
    return static_cast<std::uint64_t>(mxGetM(a)) * static_cast<std::uint64_t>(mxGetN(a));
}

bool is_full_double(const mxArray* a) {
    return mxIsDouble(a) && !mxIsSparse(a);
}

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

// A host that runs out of memory hands back null; refuse the call then
// instead of writing through it.
const char* const msg_memory = "wideacc: out of memory.";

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
    if (element_count(hi_arg) < n || element_count(lo_arg) < n || element_count(x_arg) < n)
        mexErrMsgTxt("wideacc: lo and x need at least as many values as hi has rows.");

    const double* hi = mxGetPr(hi_arg);
    const double* lo = mxGetPr(lo_arg);
    const double* x = mxGetPr(x_arg);
    mxArray* hi2_arg = new_double(static_cast<mwSize>(n), 1);
    mxArray* lo2_arg = new_double(static_cast<mwSize>(n), 1);
    double* hi2 = mxGetPr(hi2_arg);
    double* lo2 = mxGetPr(lo2_arg);
    for (std::uint64_t i = 0; i < n; ++i) hi2[i] = pairadd(&lo2[i], hi[i], lo[i], x[i]);

    plhs[OUT_HI] = hi2_arg;
    if (nlhs >= 2)
        plhs[OUT_LO] = lo2_arg;
    else
        mxDestroyArray(lo2_arg);
}
