// The primitive level and the fixed entry points that forward every call to
// the implementation of the current level. Level 0 is the scalar
// implementation; levels 1 to 3 share the SIMD implementation of the kernel
// level in use (kernel_level.h), the widest this processor runs unless a test
// or benchmark lowers it.
#include "vec/vec_dispatch.h"

#include "platform/kernel_level.h"
#include "vec/kernel_table.h"

#include <cstdint>

namespace {

// The table of the SIMD implementations, one per kernel level.
struct simd_impls {
    template <class L>
    static constexpr const VecImpl* at() {
        // The address is a constant expression, so the whole table is built at compile time and
        // can be used during static initialisation.
        return &vec_simd_impl<L::level>::impl;
    }
};

// Process-wide, set by select_primitive_level before the first primitive runs
// and only read afterwards.
int32_t primitive_level = 0;

// The implementation behind the current primitive level.
const VecImpl& impl() {
    // The level is looked up again on each call, so a change takes effect from the next primitive
    // on. Levels 1, 2 and 3 are not told apart here.
    return primitive_level == 0 ? vec_impl_scalar : *kernel_table(level_table<simd_impls>);
}

}  // namespace

// Binds to the table itself rather than a copy. The array bound is part of the type, so a table
// with another number of entries would not compile.
const VecImpl* const (&vec_simd_impls)[kKernelLevels] = level_table<simd_impls>;

// Out-of-range values such as -1 or 4 select the scalar level 0. The store is not synchronised, so
// no other thread may be running primitives meanwhile.
void vec_set_level(int32_t level) {
    primitive_level = level >= 0 && level <= 3 ? level : 0;
}

// Translates a processor code into a level. A code not listed, such as 11, gets the scalar level
// instead of an error.
void select_primitive_level(int32_t processor_code) {
    int32_t level = 0;
    switch (processor_code) {
        case 5:
        case 16:
        case 17:
        case 64:
            level = 1;
            break;
        case 6:
        case 7:
        case 9:
        case 65:
            level = 2;
            break;
        case 8:
        case 10:
        case 32:
        case 33:
        case 66:
            level = 3;
            break;
        default:
            level = 0;
            break;
    }
    primitive_level = level;
}

// Tells the level from 0 to 3, not which SIMD kernel level is behind it.
int32_t get_primitive_level(void) {
    return primitive_level;
}

double* vec_alloc(int32_t n) {
    return impl().alloc(n);
}
// Tables built by make_vec_impl share one allocator pair, so switching between them does not
// strand a block.
void vec_free(double* block) {
    impl().free_block(block);
}
// This and the wrappers below check nothing themselves; the implementation's status code is passed
// on unchanged.
int32_t vec_set(double value, double* dst, int32_t n) {
    return impl().set(value, dst, n);
}
int32_t vec_zero(double* dst, int32_t n) {
    return impl().zero(dst, n);
}
int32_t vec_copy(const double* src, double* dst, int32_t n) {
    return impl().copy(src, dst, n);
}
int32_t vec_add_const(double value, double* x, int32_t n) {
    return impl().add_const(value, x, n);
}
int32_t vec_sub_const(double value, double* x, int32_t n) {
    return impl().sub_const(value, x, n);
}
int32_t vec_scale(double value, double* x, int32_t n) {
    return impl().scale(value, x, n);
}
int32_t vec_scale_to(const double* src, double value, double* dst, int32_t n) {
    return impl().scale_to(src, value, dst, n);
}
// VecPrimitives multiplies by the rounded reciprocal, so results can differ from a true division
// in the last bit: 49 divided by 49 this way gives slightly less than 1.
int32_t vec_div_const(double value, double* x, int32_t n) {
    return impl().div_const(value, x, n);
}
int32_t vec_add(const double* src, double* x, int32_t n) {
    return impl().add(src, x, n);
}
// The first argument is what gets subtracted: src = 1 and x = 5 leave 4 in x. vec_sub_to likewise
// computes b - a.
int32_t vec_sub(const double* src, double* x, int32_t n) {
    return impl().sub(src, x, n);
}
int32_t vec_sub_to(const double* a, const double* b, double* dst, int32_t n) {
    return impl().sub_to(a, b, dst, n);
}
int32_t vec_mul(const double* src, double* x, int32_t n) {
    return impl().mul(src, x, n);
}
int32_t vec_mul_to(const double* a, const double* b, double* dst, int32_t n) {
    return impl().mul_to(a, b, dst, n);
}
// Computes x / src, so src holds the divisors. In VecPrimitives, VEC_ZERO_DIVISOR comes back after
// the kernel has written x, so x is not left as it was.
int32_t vec_div(const double* src, double* x, int32_t n) {
    return impl().div(src, x, n);
}
int32_t vec_div_to(const double* a, const double* b, double* dst, int32_t n) {
    return impl().div_to(a, b, dst, n);
}
int32_t vec_exp(double* x, int32_t n) {
    return impl().exp(x, n);
}
int32_t vec_ln(double* x, int32_t n) {
    return impl().ln(x, n);
}
// In VecPrimitives a rejected argument leaves *result unwritten, so the status must be checked
// before the value is used.
int32_t vec_sum(const double* src, int32_t n, double* result) {
    return impl().sum(src, n, result);
}
int32_t vec_min(const double* src, int32_t n, double* result) {
    return impl().min(src, n, result);
}
int32_t vec_max(const double* src, int32_t n, double* result) {
    return impl().max(src, n, result);
}
int32_t vec_rand_gauss(double* dst, int32_t n, double mean, double deviation, int32_t* seed) {
    return impl().rand_gauss(dst, n, mean, deviation, seed);
}
// The stride is counted in elements and must be at least cols. Here it comes before rows, while
// mat_row_sums takes cols before stride; all are int32_t, so the compiler will not notice a swap.
int32_t mat_column_sums(const double* src, int32_t stride, int32_t rows, double* dst,
                        int32_t cols) {
    return impl().column_sums(src, stride, rows, dst, cols);
}
int32_t mat_row_sums(const double* src, int32_t cols, int32_t stride, double* dst, int32_t rows) {
    return impl().row_sums(src, cols, stride, dst, rows);
}
int32_t mat_transpose(const double* src, int32_t srcRowBytes, int32_t srcColBytes, int32_t cols,
                      int32_t rows, double* dst, int32_t dstRowBytes, int32_t dstColBytes) {
    return impl().transpose(src, srcRowBytes, srcColBytes, cols, rows, dst, dstRowBytes,
                            dstColBytes);
}
