// Internal interface of the vector primitives: one implementation set per
// instruction set, the per-primitive dispatch tables built from them, and the
// hooks the tests use to run every implementation on this machine.
#ifndef EMBEDDER_VEC_DISPATCH_H
#define EMBEDDER_VEC_DISPATCH_H

#include <cstdint>

#include "embedder.h"
#include "platform/kernel_level.h"

// One complete implementation of every dispatched primitive. Each entry checks
// its arguments and returns the status itself, so the public entry points only
// forward.
struct VecImpl {
    const char* name;
    double* (*alloc)(int32_t n);
    void (*free_block)(double* block);
    int32_t (*set)(double value, double* dst, int32_t n);
    int32_t (*zero)(double* dst, int32_t n);
    int32_t (*copy)(const double* src, double* dst, int32_t n);
    int32_t (*add_const)(double value, double* x, int32_t n);
    int32_t (*sub_const)(double value, double* x, int32_t n);
    int32_t (*scale)(double value, double* x, int32_t n);
    int32_t (*scale_to)(const double* src, double value, double* dst, int32_t n);
    int32_t (*div_const)(double value, double* x, int32_t n);
    int32_t (*add)(const double* src, double* x, int32_t n);
    int32_t (*sub)(const double* src, double* x, int32_t n);
    int32_t (*sub_to)(const double* a, const double* b, double* dst, int32_t n);
    int32_t (*mul)(const double* src, double* x, int32_t n);
    int32_t (*mul_to)(const double* a, const double* b, double* dst, int32_t n);
    int32_t (*div)(const double* src, double* x, int32_t n);
    int32_t (*div_to)(const double* a, const double* b, double* dst, int32_t n);
    int32_t (*exp)(double* x, int32_t n);
    int32_t (*ln)(double* x, int32_t n);
    int32_t (*sum)(const double* src, int32_t n, double* result);
    int32_t (*min)(const double* src, int32_t n, double* result);
    int32_t (*max)(const double* src, int32_t n, double* result);
    int32_t (*rand_gauss)(double* dst, int32_t n, double mean, double deviation, int32_t* seed);
    int32_t (*column_sums)(const double* src, int32_t stride, int32_t rows, double* dst,
                           int32_t cols);
    int32_t (*row_sums)(const double* src, int32_t cols, int32_t stride, double* dst, int32_t rows);
    int32_t (*transpose)(const double* src, int32_t srcRowBytes, int32_t srcColBytes, int32_t cols,
                         int32_t rows, double* dst, int32_t dstRowBytes, int32_t dstColBytes);
};

// Level 0: plain scalar code.
extern const VecImpl vec_impl_scalar;
// The SIMD implementation of kernel level K, two, four and eight doubles
// wide: SimdKernels (vec_simd.h) over the level's operations, defined in
// vec_level_<level>.cpp.
template <kernel_level K>
struct vec_simd_impl {
    static const VecImpl impl;
};
template <>
const VecImpl vec_simd_impl<kernel_level::baseline>::impl;
template <>
const VecImpl vec_simd_impl<kernel_level::avx2>::impl;
template <>
const VecImpl vec_simd_impl<kernel_level::avx512>::impl;

// The SIMD implementation of each kernel level (kernel_level.h): levels 1
// to 3 of the primitives run the one of the kernel level in use.
extern const VecImpl* const (&vec_simd_impls)[kKernelLevels];

// Sets primitive_level directly (0..3). For tests and benchmarks.
void vec_set_level(int32_t level);

#endif
