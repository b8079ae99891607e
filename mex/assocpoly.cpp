// assocpoly: p = assocpoly(l, m, x) evaluates the associated Legendre
// function P_l^m(x), Condon-Shortley phase included (P_1^1(x) = -sqrt(1-x^2)),
// for integer 0 <= m <= l and |x| <= 1. l and m are truncated toward zero.
//
// The multiplications run in a fixed order (integer factor times x first,
// then times the previous value), which is part of the result's rounding;
// this file is built with -ffp-contract=off so no product is fused.
#include "assocpoly.h"

#include <cmath>
#include <cstdint>

#include "mex_checks.h"

namespace {

enum { IN_L, IN_M, IN_X, N_IN };
enum { OUT_P, N_OUT };

const char* const msg_bad_arguments = "Bad arguments in routine assocpoly";

// l and m truncated toward zero; values outside the 32-bit range (and NaN)
// give INT32_MIN, which every check of assocpoly rejects as an order or
// degree.
using mex_checks::truncate_int32_or_min;

}  // namespace

extern "C" double legendre_Pmm(double m, double x) {
    if (m == 0) return 1.0;
    const double root = std::sqrt(1.0 - x) * std::sqrt(1.0 + x);
    if (m < 1) return 1.0;
    double p0 = 1.0;
    double odd = 1.0;
    for (double i = 1; i <= m; i += 1.0) {
        p0 = p0 * ((-odd) * root);
        odd = odd + 2.0;
    }
    return p0;
}

extern "C" double assocpoly(std::int32_t l, std::int32_t m, double x) {
    if (m < 0 || m > l || std::fabs(x) > 1.0) mexErrMsgTxt(msg_bad_arguments);
    double p0 = legendre_Pmm(m, x);
    // The factors are formed in 64 bits, so degrees near 2^31 cannot overflow.
    double p1 = (static_cast<double>(2 * std::int64_t{m} + 1) * x) * p0;
    if (l == m) return p0;
    if (l == m + 1) return p1;
    double p2 = 0.0;
    for (std::int64_t d = std::int64_t{m} + 2; d <= l; ++d) {
        const double odd = static_cast<double>(2 * d - 1);
        const double shift = static_cast<double>(d + m - 1);
        const double step = static_cast<double>(d - m);
        p2 = ((odd * x) * p1 - shift * p0) / step;
        p0 = p1;
        p1 = p2;
    }
    return p2;
}

namespace {

// The refusal when the host has no memory for a result.
const char* const msg_memory = "Out of memory in routine assocpoly";

}  // namespace

extern "C" void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != N_IN) mexErrMsgTxt("invalid number of arguments for ASSOCPOLY");
    // The scalar read of an empty array has no first value to give.
    for (int i = 0; i < N_IN; ++i)
        if (mxGetNumberOfElements(prhs[i]) == 0) mexErrMsgTxt(msg_bad_arguments);
    const double l = mxGetScalar(prhs[IN_L]);
    const double m = mxGetScalar(prhs[IN_M]);
    const double x = mxGetScalar(prhs[IN_X]);
    plhs[OUT_P] = mex_checks::new_double_or_fail(1, 1, msg_memory);
    auto* p = static_cast<double*>(mxGetData(plhs[OUT_P]));
    p[0] = assocpoly(truncate_int32_or_min(l), truncate_int32_or_min(m), x);
}
