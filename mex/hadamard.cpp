// hadamard: y = hadamard(x) applies the unnormalised fast Walsh-Hadamard
// transform, natural order, to every column of a real double matrix whose row
// count is a power of two greater than 1.
//
// Speed. The plain transform makes log2(N) passes over the column, one per
// butterfly stage. Every butterfly needs only its two inputs from the stage
// before, so any schedule that keeps that order per value gives the same
// bits. Here the first stages run inside cache-sized blocks, three stages
// per sweep held in registers, and the larger strides are combined three
// stages at a time as well, so a 2^20-point column takes four sweeps over
// memory instead of twenty. The inner loops run over contiguous values and
// vectorise; a sum or difference of two doubles rounds the same in a vector
// lane as in a scalar register. Everything runs on the calling thread: on the
// machines measured, threads cost more than they saved.
#include "hadamard.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mex.h"

// The butterfly kernels get an AVX2 clone beside the baseline one; the
// loader picks by processor. Sums and differences round identically in
// either.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SHN_HADAMARD_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define SHN_HADAMARD_KERNEL
#endif

namespace {

enum { IN_X, N_IN };
enum { OUT_Y, N_OUT };

// Values transformed together while they stay in the first-level cache.
constexpr std::size_t block_len = 2048;

bool is_power_of_two(std::size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// Stages a and 2a over groups of 4a values starting at [begin, end).
SHN_HADAMARD_KERNEL
void radix4_pass(double* p, std::size_t begin, std::size_t end, std::size_t a) {
    for (std::size_t g = begin; g < end; g += 4 * a) {
        double* __restrict q0 = p + g;
        double* __restrict q1 = q0 + a;
        double* __restrict q2 = q1 + a;
        double* __restrict q3 = q2 + a;
        for (std::size_t j = 0; j < a; ++j) {
            const double y0 = q0[j] + q1[j];
            const double y1 = q0[j] - q1[j];
            const double y2 = q2[j] + q3[j];
            const double y3 = q2[j] - q3[j];
            q0[j] = y0 + y2;
            q2[j] = y0 - y2;
            q1[j] = y1 + y3;
            q3[j] = y1 - y3;
        }
    }
}

// Stage a alone over groups of 2a values.
SHN_HADAMARD_KERNEL
void radix2_pass(double* p, std::size_t begin, std::size_t end, std::size_t a) {
    for (std::size_t g = begin; g < end; g += 2 * a) {
        double* __restrict q0 = p + g;
        double* __restrict q1 = q0 + a;
        for (std::size_t j = 0; j < a; ++j) {
            const double u = q0[j];
            const double v = q1[j];
            q0[j] = u + v;
            q1[j] = u - v;
        }
    }
}

// Stages a, 2a and 4a over groups of 8a values; j-range [j0, j1) of each group.
SHN_HADAMARD_KERNEL
void radix8_part(double* p, std::size_t g, std::size_t a, std::size_t j0, std::size_t j1) {
    double* __restrict q0 = p + g;
    double* __restrict q1 = q0 + a;
    double* __restrict q2 = q1 + a;
    double* __restrict q3 = q2 + a;
    double* __restrict q4 = q3 + a;
    double* __restrict q5 = q4 + a;
    double* __restrict q6 = q5 + a;
    double* __restrict q7 = q6 + a;
    for (std::size_t j = j0; j < j1; ++j) {
        // stage a
        const double a0 = q0[j] + q1[j], a1 = q0[j] - q1[j];
        const double a2 = q2[j] + q3[j], a3 = q2[j] - q3[j];
        const double a4 = q4[j] + q5[j], a5 = q4[j] - q5[j];
        const double a6 = q6[j] + q7[j], a7 = q6[j] - q7[j];
        // stage 2a
        const double b0 = a0 + a2, b2 = a0 - a2, b1 = a1 + a3, b3 = a1 - a3;
        const double b4 = a4 + a6, b6 = a4 - a6, b5 = a5 + a7, b7 = a5 - a7;
        // stage 4a
        q0[j] = b0 + b4;
        q4[j] = b0 - b4;
        q1[j] = b1 + b5;
        q5[j] = b1 - b5;
        q2[j] = b2 + b6;
        q6[j] = b2 - b6;
        q3[j] = b3 + b7;
        q7[j] = b3 - b7;
    }
}

// Stages 1, 2 and 4 from in to out, 8 values at a time.
SHN_HADAMARD_KERNEL
void first_stages8(double* out, const double* in, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
        const double* x = in + i;
        double* y = out + i;
        const double a0 = x[0] + x[1], a1 = x[0] - x[1];
        const double a2 = x[2] + x[3], a3 = x[2] - x[3];
        const double a4 = x[4] + x[5], a5 = x[4] - x[5];
        const double a6 = x[6] + x[7], a7 = x[6] - x[7];
        const double b0 = a0 + a2, b2 = a0 - a2, b1 = a1 + a3, b3 = a1 - a3;
        const double b4 = a4 + a6, b6 = a4 - a6, b5 = a5 + a7, b7 = a5 - a7;
        y[0] = b0 + b4;
        y[4] = b0 - b4;
        y[1] = b1 + b5;
        y[5] = b1 - b5;
        y[2] = b2 + b6;
        y[6] = b2 - b6;
        y[3] = b3 + b7;
        y[7] = b3 - b7;
    }
}

// All stages with stride below n on one block of n values (2 <= n <= block_len).
void transform_block(double* out, const double* in, std::size_t n) {
    if (n == 2) {
        out[0] = in[0] + in[1];
        out[1] = in[0] - in[1];
        return;
    }
    std::size_t a = 1;
    if (n == 4) {
        const double a0 = in[0] + in[1], a1 = in[0] - in[1];
        const double a2 = in[2] + in[3], a3 = in[2] - in[3];
        out[0] = a0 + a2;
        out[2] = a0 - a2;
        out[1] = a1 + a3;
        out[3] = a1 - a3;
        return;
    }
    first_stages8(out, in, n);
    a = 8;
    for (; 8 * a <= n; a *= 8)
        for (std::size_t g = 0; g < n; g += 8 * a) radix8_part(out, g, a, 0, a);
    if (4 * a <= n) {
        radix4_pass(out, 0, n, a);
        a *= 4;
    }
    if (a < n) radix2_pass(out, 0, n, a);
}

// One column: cache-sized blocks first, then the larger strides three
// stages per sweep.
void transform_column(double* out, const double* in, std::size_t n) {
    if (n == 0) return;
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const std::size_t block = std::min(n, block_len);
    for (std::size_t b = 0; b < n; b += block) transform_block(out + b, in + b, block);
    std::size_t a = block;
    for (; 8 * a <= n; a *= 8)
        for (std::size_t g = 0; g < n; g += 8 * a) radix8_part(out, g, a, 0, a);
    if (4 * a <= n) {
        radix4_pass(out, 0, n, a);
        a *= 4;
    }
    if (a < n) radix2_pass(out, 0, n, a);
}

}  // namespace

extern "C" void hadamard_apply_vector(double* out, const double* in, uint32_t N) {
    if (N != 0 && !is_power_of_two(N)) return;
    transform_column(out, in, N);
}

extern "C" void hadamard_apply_matrix(double* out, const double* in, uint32_t N, uint32_t C) {
    const std::size_t n = N;
    for (std::size_t c = 0; c < C; ++c) hadamard_apply_vector(out + c * n, in + c * n, N);
}

namespace {

// Fails unless N is a power of two greater than 1.
void checkPowerTwo(uint32_t N) {
    if (N <= 1) mexErrMsgTxt("Vector length must be greater than 1.");
    while ((N & 1u) == 0) N >>= 1;
    if (N > 1) mexErrMsgTxt("Vector length must be power of 2.");
}

}  // namespace

namespace {

// A host that runs out of memory hands back null; refuse the call then
// instead of writing through it.
const char* const msg_memory = "Out of memory.";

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
    if (nrhs != N_IN) mexErrMsgTxt("One and only one input required.");
    if (nlhs > N_OUT) mexErrMsgTxt("Too many output arguments.");
    const mxArray* x = prhs[IN_X];
    const std::uint64_t rows = mxGetM(x);
    // Lengths are 32-bit; a longer column would wrap to a wrong length.
    if (rows > UINT32_MAX) mexErrMsgTxt("Vector length must be less than 2^32.");
    const uint32_t m = static_cast<uint32_t>(rows);
    checkPowerTwo(m);
    const std::uint64_t cols = mxGetN(x);
    if (mxIsComplex(x)) mexErrMsgTxt("Input must be real.");
    // Another class, or a sparse array, would be read past the end of its data.
    if (!mxIsDouble(x) || mxIsSparse(x)) mexErrMsgTxt("Input must be a full double matrix.");
    if (cols > UINT32_MAX) mexErrMsgTxt("Too many columns.");

    plhs[OUT_Y] = new_double(static_cast<mwSize>(m), static_cast<mwSize>(cols));
    if (cols == 0) return;
    hadamard_apply_matrix(mxGetPr(plhs[OUT_Y]), mxGetPr(x), m, static_cast<uint32_t>(cols));
}
