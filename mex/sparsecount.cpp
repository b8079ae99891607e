// sparsecount: count = sparsecount(A) counts the values of a double array, full
// or sparse, that are not zero. Only stored entries of a sparse array are
// examined, so explicitly stored zeros do not count. NaN counts as non-zero;
// +0.0 and -0.0 both count as zero. Only the real part is read.
#include <cstdint>

#include "mex_checks.h"

namespace {

enum { IN_A, N_IN };
enum { OUT_COUNT, N_OUT };

// Counts are 32-bit signed integers; arrays with more values are refused.
constexpr std::uint64_t max_count = INT32_MAX;

// Unequal or unordered against 0.0: NaN is not zero.
inline bool is_nonzero(double v) {
    return v != 0.0;
}

std::int32_t count_nonzero(const double* pr, std::int32_t count) {
    std::int32_t nonzero = 0;
    for (std::int32_t i = 0; i < count; ++i) nonzero += is_nonzero(pr[i]) ? 1 : 0;
    return nonzero;
}

// The refusal when the host has no memory for a result.
const char* const msg_memory = "sparsecount: out of memory.";

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != N_IN) mexErrMsgTxt("sparsecount: requires 1 input arguments.");
    if (nlhs > N_OUT) mexErrMsgTxt("sparsecount: requires 1 output argument.");

    const mxArray* a = prhs[IN_A];
    // Any other class would be read as doubles past the end of its data.
    if (!mxIsDouble(a)) mexErrMsgTxt("sparsecount: A must be a double array.");

    const std::uint64_t m = mxGetM(a);
    const std::uint64_t n = mxGetN(a);
    std::uint64_t values = 0;  // how many doubles pr holds
    if (mxIsSparse(a)) {
        values = mxGetJc(a)[n];
    } else {
        values = (m == 0 || n == 0) ? 0 : m * n;
        if (m != 0 && values / m != n) values = UINT64_MAX;
    }
    if (values > max_count) mexErrMsgTxt("sparsecount: A has more than 2^31-1 values.");

    plhs[OUT_COUNT] = mex_checks::new_double_or_fail(1, 1, msg_memory);
    double* result = mxGetPr(plhs[OUT_COUNT]);
    const double* pr = mxGetPr(a);
    if (pr == nullptr) {
        result[0] = 0.0;
        return;
    }
    // Full arrays are counted column by column; the values are contiguous, so
    // one pass over m * n values visits them in the same order. A sparse array
    // holds its stored entries at the front of pr.
    result[0] = static_cast<double>(count_nonzero(pr, static_cast<std::int32_t>(values)));
}
