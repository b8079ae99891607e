// hadamard: y = hadamard(x) applies the unnormalised fast Walsh-Hadamard
// transform, natural order, to every column of a real double matrix whose row
// count is a power of two greater than 1.
//
// Speed. The plain transform makes log2(N) passes over the column, one per
// butterfly stage. Every butterfly needs only its two inputs from the stage
// before, so any schedule that keeps that order per value gives the same
// bits. Here the first stages run inside blocks that stay in the first-level
// cache, the next ones inside chunks that stay in the second-level cache,
// three stages per sweep held in registers, and only the strides beyond a
// chunk sweep the whole column, three stages at a time: a 2^20-point column
// takes three sweeps over memory instead of twenty. The inner loops work on
// SSE2 vectors of neighbouring values; a sum or difference of two doubles
// rounds the same in a vector lane as in a scalar register. Everything runs
// on the calling thread: on the machines measured, threads cost more than
// they saved.
#include "hadamard.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mex_checks.h"

namespace {

enum { IN_X, N_IN };
enum { OUT_Y, N_OUT };

// Values transformed together while they stay in the first-level cache.
constexpr std::size_t block_len = 2048;
// Values transformed together while they stay in the second-level cache.
constexpr std::size_t chunk_len = std::size_t{1} << 15;

bool is_power_of_two(std::size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// Two neighbouring values (one SSE2 register); sums and differences act lane
// by lane, each rounded exactly as the same scalar operation. Every pass
// below runs with a stride of at least 8, so its contiguous runs are whole
// multiples of the width.
typedef double vec __attribute__((vector_size(16)));
constexpr std::size_t width = sizeof(vec) / sizeof(double);

inline vec load(const double* p) {
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, vec v) {
    std::memcpy(p, &v, sizeof v);
}

// Stages a and 2a over groups of 4a values starting at [begin, end).
void radix4_pass(double* p, std::size_t begin, std::size_t end, std::size_t a) {
    for (std::size_t g = begin; g < end; g += 4 * a) {
        double* q0 = p + g;
        double* q1 = q0 + a;
        double* q2 = q1 + a;
        double* q3 = q2 + a;
        for (std::size_t j = 0; j < a; j += width) {
            const vec x0 = load(q0 + j), x1 = load(q1 + j), x2 = load(q2 + j), x3 = load(q3 + j);
            const vec y0 = x0 + x1, y1 = x0 - x1, y2 = x2 + x3, y3 = x2 - x3;
            store(q0 + j, y0 + y2);
            store(q2 + j, y0 - y2);
            store(q1 + j, y1 + y3);
            store(q3 + j, y1 - y3);
        }
    }
}

// Stage a alone over groups of 2a values.
void radix2_pass(double* p, std::size_t begin, std::size_t end, std::size_t a) {
    for (std::size_t g = begin; g < end; g += 2 * a) {
        double* q0 = p + g;
        double* q1 = q0 + a;
        for (std::size_t j = 0; j < a; j += width) {
            const vec u = load(q0 + j), v = load(q1 + j);
            store(q0 + j, u + v);
            store(q1 + j, u - v);
        }
    }
}

// Stages a, 2a and 4a over groups of 8a values; j-range [j0, j1) of each group.
void radix8_part(double* p, std::size_t g, std::size_t a, std::size_t j0, std::size_t j1) {
    double* q[8];
    for (int i = 0; i < 8; ++i) q[i] = p + g + static_cast<std::size_t>(i) * a;
    for (std::size_t j = j0; j < j1; j += width) {
        vec x[8];
        for (int i = 0; i < 8; ++i) x[i] = load(q[i] + j);
        // stage a
        const vec a0 = x[0] + x[1], a1 = x[0] - x[1], a2 = x[2] + x[3], a3 = x[2] - x[3];
        const vec a4 = x[4] + x[5], a5 = x[4] - x[5], a6 = x[6] + x[7], a7 = x[6] - x[7];
        // stage 2a
        const vec b0 = a0 + a2, b2 = a0 - a2, b1 = a1 + a3, b3 = a1 - a3;
        const vec b4 = a4 + a6, b6 = a4 - a6, b5 = a5 + a7, b7 = a5 - a7;
        // stage 4a
        store(q[0] + j, b0 + b4);
        store(q[4] + j, b0 - b4);
        store(q[1] + j, b1 + b5);
        store(q[5] + j, b1 - b5);
        store(q[2] + j, b2 + b6);
        store(q[6] + j, b2 - b6);
        store(q[3] + j, b3 + b7);
        store(q[7] + j, b3 - b7);
    }
}

// Stages 1, 2 and 4 from in to out, 8 values at a time.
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

// Stages of stride a0 and above, up to n / 2, over the n values at p: three
// stages per sweep while they fit, then two or one.
void later_stages(double* p, std::size_t n, std::size_t a0) {
    std::size_t a = a0;
    for (; 8 * a <= n; a *= 8)
        for (std::size_t g = 0; g < n; g += 8 * a) radix8_part(p, g, a, 0, a);
    if (4 * a <= n) {
        radix4_pass(p, 0, n, a);
        a *= 4;
    }
    if (a < n) radix2_pass(p, 0, n, a);
}

// One column: blocks in the first-level cache take the first stages, chunks
// in the second-level cache the next ones, and only the strides beyond a
// chunk sweep the whole column.
void transform_column(double* out, const double* in, std::size_t n) {
    if (n == 0) return;
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const std::size_t block = std::min(n, block_len);
    const std::size_t chunk = std::min(n, chunk_len);
    for (std::size_t c = 0; c < n; c += chunk) {
        for (std::size_t b = c; b < c + chunk; b += block) transform_block(out + b, in + b, block);
        later_stages(out + c, chunk, block);
    }
    later_stages(out, n, chunk);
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

// The refusal when the host has no memory for a result.
const char* const msg_memory = "Out of memory.";

}  // namespace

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

    plhs[OUT_Y] = mex_checks::new_double_or_fail(static_cast<mwSize>(m), static_cast<mwSize>(cols),
                                                 msg_memory);
    if (cols == 0) return;
    hadamard_apply_matrix(mxGetPr(plhs[OUT_Y]), mxGetPr(x), m, static_cast<uint32_t>(cols));
}
