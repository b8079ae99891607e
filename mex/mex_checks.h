// Checks shared by the extension functions, in the order a function uses
// them: class and shape tests of the arguments, element counts, the
// conversions of a double to a 32-bit integer (one function per rule for
// values outside the range), and the creation of results and scratch memory
// that refuses the call when the host has no memory left; and the one
// definition of mexVersion.
//
// Header only and C++17, so that it builds unchanged against our host and
// against Octave's mex.h (`mkoctfile --mex`); it calls the plain API names
// only. Each function's entry source includes it: it defines mexVersion,
// so it is included by one source of a function only (a header shared by a
// family of functions may include it too).
#ifndef SHN_MEX_CHECKS_H
#define SHN_MEX_CHECKS_H

#include <cstddef>
#include <cstdint>

#include "mex.h"

namespace mex_checks {

// ---- class and shape ----

// A double array held in full (not sparse) storage; complex is allowed.
inline bool is_full_double(const mxArray* a) {
    return mxIsDouble(a) && !mxIsSparse(a);
}

// A real, full double array with at least one value.
inline bool is_real_double_value(const mxArray* a) {
    return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a) && mxGetNumberOfElements(a) > 0;
}

// Length of a vector argument: the larger of its row and column counts.
inline std::uint64_t vector_length(const mxArray* a) {
    const std::uint64_t m = mxGetM(a);
    const std::uint64_t n = mxGetN(a);
    return m > n ? m : n;
}

// ---- counts ----
// The two counts agree for every array a host hands over; they differ only
// where the product of the dimensions overflows: the host's element count
// (our host gives 0 then) against the 64-bit product, which wraps.

// The host's element count (all dimensions).
inline std::uint64_t element_count(const mxArray* a) {
    return static_cast<std::uint64_t>(mxGetNumberOfElements(a));
}

// Rows times columns (the column count covers every dimension after the
// first), multiplied in 64 bits.
inline std::uint64_t rows_times_columns(const mxArray* a) {
    return static_cast<std::uint64_t>(mxGetM(a)) * static_cast<std::uint64_t>(mxGetN(a));
}

// ---- double to 32-bit integer: truncation toward zero ----
// A plain cast of NaN or of a value outside the range is undefined; each
// function below names what such a value becomes.

// Whether v truncated toward zero fits a 32-bit integer; false for NaN.
inline bool fits_int32(double v) {
    return v > -2147483649.0 && v < 2147483648.0;
}

// The truncated value in *out, or false (and *out untouched) when it does
// not fit.
inline bool truncate_int32_checked(double v, std::int32_t* out) {
    if (!fits_int32(v)) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

// Truncated; values that do not fit (and NaN) become 0.
inline std::int32_t truncate_int32_or_zero(double v) {
    if (!fits_int32(v)) return 0;
    return static_cast<std::int32_t>(v);
}

// Truncated; values that do not fit (and NaN) become INT32_MIN.
inline std::int32_t truncate_int32_or_min(double v) {
    if (!fits_int32(v)) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// Truncated, saturating at the ends of the range; NaN becomes 0 (the
// host's own int32 conversion).
inline std::int32_t truncate_int32_saturating(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// Truncated and limited to 0 ... hi; NaN becomes 0.
inline std::int32_t truncate_int32_clamped(double v, std::int32_t hi) {
    if (!(v > 0.0)) return 0;
    if (v >= hi) return hi;
    return static_cast<std::int32_t>(v);
}

// ---- results and scratch memory ----
// A host that runs out of memory hands back null; refuse the call then
// (with the function's own message) instead of writing through it.

// `a` when the host created it; otherwise the call ends with `message`.
inline mxArray* created_or_fail(mxArray* a, const char* message) {
    if (a == nullptr) mexErrMsgTxt(message);
    return a;
}

// A real m-by-n double array, zero-filled.
inline mxArray* new_double_or_fail(mwSize m, mwSize n, const char* message) {
    return created_or_fail(mxCreateDoubleMatrix(m, n, mxREAL), message);
}

// Zero-filled scratch of count values of size bytes, left to the host if
// not freed. A request of no values may come back null.
inline void* scratch_or_fail(std::size_t count, std::size_t size, const char* message) {
    void* p = mxCalloc(count, size);
    if (p == nullptr && count > 0) mexErrMsgTxt(message);
    return p;
}

}  // namespace mex_checks

// The entry point that names the API version the function was written for,
// defined once for every function. A function written for another version
// defines SHN_MEX_VERSION_TEXT before it includes this header.
#ifndef SHN_MEX_VERSION_TEXT
#define SHN_MEX_VERSION_TEXT "MATLAB R14 native"
#endif

extern "C" const char* mexVersion(void) {
    return SHN_MEX_VERSION_TEXT;
}

#endif
