// Argument checks, status codes and the special values of the primitives,
// written once over a kernel set K. Each level instantiates VecPrimitives with
// its own kernels; the kernels only ever see valid pointers and positive
// counts, and the checks all run before anything is written.
//
// A kernel set provides (n, rows, cols and strides as int64_t, all > 0):
//   fill(v, d, n)            d[i] = v
//   copy(s, d, n)            d[i] = s[i]
//   add_const(v, x, n)       x[i] = x[i] + v
//   sub_const(v, x, n)       x[i] = x[i] - v
//   scale_to(s, v, d, n)     d[i] = v * s[i]
//   add_to(a, b, d, n)       d[i] = a[i] + b[i]
//   sub_to(a, b, d, n)       d[i] = b[i] - a[i]
//   mul_to(a, b, d, n)       d[i] = a[i] * b[i]
//   div_to(a, b, d, n)       d[i] = b[i] / a[i] with the zero-divisor rule;
//                            returns true when some a[i] was zero
//   exp(x, n), ln(x, n)      in place; ln returns 0, VEC_LN_OF_ZERO or
//                            VEC_LN_OF_NEGATIVE for the first exceptional element
//   sum, min, max(s, n)      the reduction
//   column_sums(src, stride, rows, dst, cols), row_sums(src, cols, stride, dst, rows)
#ifndef EMBEDDER_VEC_COMMON_H
#define EMBEDDER_VEC_COMMON_H

#include <cstdint>

#include "embedder.h"
#include "vec/vec_dispatch.h"

// Routines that are the same at every level (inherently sequential, or plain
// memory movement); defined in vec_shared.cpp.
double* vec_alloc_any(int32_t n);
void vec_free_any(double* block);
int32_t vec_rand_gauss_any(double* dst, int32_t n, double mean, double deviation, int32_t* seed);
int32_t mat_transpose_any(const double* src, int32_t srcRowBytes, int32_t srcColBytes, int32_t cols,
                          int32_t rows, double* dst, int32_t dstRowBytes, int32_t dstColBytes);

template <class K>
struct VecPrimitives {
    static int32_t set(double value, double* dst, int32_t n) {
        if (dst == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        K::fill(value, dst, n);
        return VEC_OK;
    }
    static int32_t zero(double* dst, int32_t n) { return set(0.0, dst, n); }
    static int32_t copy(const double* src, double* dst, int32_t n) {
        if (src == nullptr || dst == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        K::copy(src, dst, n);
        return VEC_OK;
    }
    // Adding or subtracting a zero constant writes nothing, so -0.0 elements
    // keep their sign.
    static int32_t add_const(double value, double* x, int32_t n) {
        if (x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        if (value != 0.0) K::add_const(value, x, n);
        return VEC_OK;
    }
    static int32_t sub_const(double value, double* x, int32_t n) {
        if (x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        if (value != 0.0) K::sub_const(value, x, n);
        return VEC_OK;
    }
    // Scaling by 1 writes nothing; scaling by 0 writes +0.0 everywhere, also
    // over NaN and infinite elements.
    static int32_t scale(double value, double* x, int32_t n) {
        if (x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        if (value == 1.0) return VEC_OK;
        if (value == 0.0) {
            K::fill(0.0, x, n);
        } else {
            K::scale_to(x, value, x, n);
        }
        return VEC_OK;
    }
    static int32_t scale_to(const double* src, double value, double* dst, int32_t n) {
        if (src == nullptr || dst == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        if (value == 1.0) {
            K::copy(src, dst, n);
        } else if (value == 0.0) {
            K::fill(0.0, dst, n);
        } else {
            K::scale_to(src, value, dst, n);
        }
        return VEC_OK;
    }
    // Division by a constant multiplies by its reciprocal rounded to double.
    static int32_t div_const(double value, double* x, int32_t n) {
        if (x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        if (value == 0.0) return VEC_DIVIDE_BY_ZERO_CONST;
        return scale(1.0 / value, x, n);
    }
    static int32_t add(const double* src, double* x, int32_t n) {
        if (src == nullptr || x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        K::add_to(x, src, x, n);
        return VEC_OK;
    }
    static int32_t sub(const double* src, double* x, int32_t n) {
        if (src == nullptr || x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        K::sub_to(src, x, x, n);
        return VEC_OK;
    }
    static int32_t sub_to(const double* a, const double* b, double* dst, int32_t n) {
        if (a == nullptr || b == nullptr || dst == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        K::sub_to(a, b, dst, n);
        return VEC_OK;
    }
    static int32_t mul(const double* src, double* x, int32_t n) {
        if (src == nullptr || x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        K::mul_to(x, src, x, n);
        return VEC_OK;
    }
    static int32_t mul_to(const double* a, const double* b, double* dst, int32_t n) {
        if (a == nullptr || b == nullptr || dst == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        K::mul_to(a, b, dst, n);
        return VEC_OK;
    }
    static int32_t div(const double* src, double* x, int32_t n) {
        if (src == nullptr || x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        return K::div_to(src, x, x, n) ? VEC_ZERO_DIVISOR : VEC_OK;
    }
    static int32_t div_to(const double* a, const double* b, double* dst, int32_t n) {
        if (a == nullptr || b == nullptr || dst == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        return K::div_to(a, b, dst, n) ? VEC_ZERO_DIVISOR : VEC_OK;
    }
    static int32_t exp(double* x, int32_t n) {
        if (x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        K::exp(x, n);
        return VEC_OK;
    }
    static int32_t ln(double* x, int32_t n) {
        if (x == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        return K::ln(x, n);
    }
    static int32_t sum(const double* src, int32_t n, double* result) {
        if (src == nullptr || result == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        *result = K::sum(src, n);
        return VEC_OK;
    }
    static int32_t min(const double* src, int32_t n, double* result) {
        if (src == nullptr || result == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        *result = K::min(src, n);
        return VEC_OK;
    }
    static int32_t max(const double* src, int32_t n, double* result) {
        if (src == nullptr || result == nullptr) return VEC_NULL_POINTER;
        if (n <= 0) return VEC_BAD_COUNT;
        *result = K::max(src, n);
        return VEC_OK;
    }
    static int32_t column_sums(const double* src, int32_t stride, int32_t rows, double* dst,
                               int32_t cols) {
        if (src == nullptr || dst == nullptr) return VEC_NULL_POINTER;
        if (rows <= 0 || cols <= 0) return VEC_BAD_COUNT;
        if (stride < cols) return VEC_STRIDE_TOO_SHORT;
        K::column_sums(src, stride, rows, dst, cols);
        return VEC_OK;
    }
    static int32_t row_sums(const double* src, int32_t cols, int32_t stride, double* dst,
                            int32_t rows) {
        if (src == nullptr || dst == nullptr) return VEC_NULL_POINTER;
        if (rows <= 0 || cols <= 0) return VEC_BAD_COUNT;
        if (stride < cols) return VEC_STRIDE_TOO_SHORT;
        K::row_sums(src, cols, stride, dst, rows);
        return VEC_OK;
    }
};

template <class K>
constexpr VecImpl make_vec_impl(const char* name) {
    using P = VecPrimitives<K>;
    return VecImpl{name,           vec_alloc_any, vec_free_any,     P::set,
                   P::zero,        P::copy,       P::add_const,     P::sub_const,
                   P::scale,       P::scale_to,   P::div_const,     P::add,
                   P::sub,         P::sub_to,     P::mul,           P::mul_to,
                   P::div,         P::div_to,     P::exp,           P::ln,
                   P::sum,         P::min,        P::max,           vec_rand_gauss_any,
                   P::column_sums, P::row_sums,   mat_transpose_any};
}

#endif
