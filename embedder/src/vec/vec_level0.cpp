// Level 0: every primitive in plain scalar code, one element at a time. It is
// also the reference the SIMD levels are tested against.
#include <cstdint>
#include <limits>

#include "vec/vec_common.h"
#include "vec/vec_math.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ScalarKernels {
    static void fill(double v, double* d, int64_t n) {
        for (int64_t i = 0; i < n; ++i) d[i] = v;
    }
    static void copy(const double* s, double* d, int64_t n) {
        for (int64_t i = 0; i < n; ++i) d[i] = s[i];
    }
    static void add_const(double v, double* x, int64_t n) {
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] + v;
    }
    static void sub_const(double v, double* x, int64_t n) {
        for (int64_t i = 0; i < n; ++i) x[i] = x[i] - v;
    }
    static void scale_to(const double* s, double v, double* d, int64_t n) {
        for (int64_t i = 0; i < n; ++i) d[i] = v * s[i];
    }
    static void add_to(const double* a, const double* b, double* d, int64_t n) {
        for (int64_t i = 0; i < n; ++i) d[i] = a[i] + b[i];
    }
    static void sub_to(const double* a, const double* b, double* d, int64_t n) {
        for (int64_t i = 0; i < n; ++i) d[i] = b[i] - a[i];
    }
    static void mul_to(const double* a, const double* b, double* d, int64_t n) {
        for (int64_t i = 0; i < n; ++i) d[i] = a[i] * b[i];
    }
    // A zero divisor gives +inf for a positive dividend and -inf for a
    // negative one whatever the sign of the zero; 0/0 and NaN/0 stay NaN.
    static bool div_to(const double* a, const double* b, double* d, int64_t n) {
        bool zero_seen = false;
        for (int64_t i = 0; i < n; ++i) {
            const double ai = a[i];
            const double bi = b[i];
            const double q = bi / ai;
            if (ai == 0.0) {
                zero_seen = true;
                d[i] = bi > 0.0 ? kInf : (bi < 0.0 ? -kInf : q);
            } else {
                d[i] = q;
            }
        }
        return zero_seen;
    }
    static void exp(double* x, int64_t n) {
        for (int64_t i = 0; i < n; ++i) x[i] = vecmath::exp_scalar(x[i]);
    }
    static int32_t ln(double* x, int64_t n) {
        int32_t status = VEC_OK;
        for (int64_t i = 0; i < n; ++i) {
            const double v = x[i];
            if (status == VEC_OK) {
                if (v == 0.0) {
                    status = VEC_LN_OF_ZERO;
                } else if ((vecmath::to_bits(v) & vecmath::kSignBit) != 0) {
                    status = VEC_LN_OF_NEGATIVE;
                }
            }
            x[i] = vecmath::ln_scalar(v);
        }
        return status;
    }
    // Two running sums: elements 0 and 2 of each group of four go to the
    // first, 1 and 3 to the second; the remainder goes to the first.
    static double sum(const double* s, int64_t n) {
        double even = 0.0;
        double odd = 0.0;
        int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            even += s[i];
            odd += s[i + 1];
            even += s[i + 2];
            odd += s[i + 3];
        }
        for (; i < n; ++i) even += s[i];
        return even + odd;
    }
    // NaN elements are skipped; when every element is NaN the first is returned.
    static double min(const double* s, int64_t n) {
        double m = kInf;
        bool ordered = false;
        for (int64_t i = 0; i < n; ++i) {
            if (s[i] < m) m = s[i];
            ordered = ordered || s[i] == s[i];
        }
        return ordered ? m : s[0];
    }
    static double max(const double* s, int64_t n) {
        double m = -kInf;
        bool ordered = false;
        for (int64_t i = 0; i < n; ++i) {
            if (s[i] > m) m = s[i];
            ordered = ordered || s[i] == s[i];
        }
        return ordered ? m : s[0];
    }
    static void column_sums(const double* src, int64_t stride, int64_t rows, double* dst,
                            int64_t cols) {
        for (int64_t c = 0; c < cols; ++c) dst[c] = src[c];
        for (int64_t r = 1; r < rows; ++r) {
            const double* row = src + r * stride;
            for (int64_t c = 0; c < cols; ++c) dst[c] = dst[c] + row[c];
        }
    }
    static void row_sums(const double* src, int64_t cols, int64_t stride, double* dst,
                         int64_t rows) {
        for (int64_t r = 0; r < rows; ++r) {
            const double* row = src + r * stride;
            double s = row[0];
            for (int64_t c = 1; c < cols; ++c) s += row[c];
            dst[r] = s;
        }
    }
};

}  // namespace

constinit const VecImpl vec_impl_scalar = make_vec_impl<ScalarKernels>("scalar");
