/* libembedder's vector primitives: element-wise and reducing operations on
 * double arrays (from vec_alloc, 32-byte aligned), the level they run at
 * (chosen from a processor code), and the 15-bit uniform generator the
 * landmark choice and the random walks draw from. Counts are int32. */
#ifndef EMBEDDER_PRIMITIVES_H
#define EMBEDDER_PRIMITIVES_H

#include <stdint.h>

#include "embedder_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes of the vector primitives ---------------------------- */
enum {
    VEC_OK = 0,
    VEC_NULL_POINTER = -8,
    VEC_BAD_COUNT = -6,
    VEC_DIVIDE_BY_ZERO_CONST = -10,
    VEC_STRIDE_TOO_SHORT = -37,
    VEC_BAD_BYTE_STRIDE = -182,
    VEC_ZERO_DIVISOR = 6,
    VEC_LN_OF_ZERO = 7,
    VEC_LN_OF_NEGATIVE = 8
};

/* ---- Primitive level and dispatch -------------------------------------- */
/* Sets the primitive level (0..3) from a processor code; call once, first. */
EMB_API void select_primitive_level(int32_t processor_code);
/* The level in force (0 until select_primitive_level has run). */
EMB_API int32_t get_primitive_level(void);
/* ---- Vector primitives ------------------------------------------------- */
EMB_API double* vec_alloc(int32_t n);
EMB_API void vec_free(double* block);
EMB_API int32_t vec_set(double value, double* dst, int32_t n);
EMB_API int32_t vec_zero(double* dst, int32_t n);
EMB_API int32_t vec_copy(const double* src, double* dst, int32_t n);
EMB_API int32_t vec_add_const(double value, double* x, int32_t n);
EMB_API int32_t vec_sub_const(double value, double* x, int32_t n);
EMB_API int32_t vec_scale(double value, double* x, int32_t n);
EMB_API int32_t vec_scale_to(const double* src, double value, double* dst, int32_t n);
EMB_API int32_t vec_div_const(double value, double* x, int32_t n);
EMB_API int32_t vec_add(const double* src, double* x, int32_t n);
EMB_API int32_t vec_sub(const double* src, double* x, int32_t n);
EMB_API int32_t vec_sub_to(const double* a, const double* b, double* dst, int32_t n);
EMB_API int32_t vec_mul(const double* src, double* x, int32_t n);
EMB_API int32_t vec_mul_to(const double* a, const double* b, double* dst, int32_t n);
EMB_API int32_t vec_div(const double* src, double* x, int32_t n);
EMB_API int32_t vec_div_to(const double* a, const double* b, double* dst, int32_t n);
EMB_API int32_t vec_exp(double* x, int32_t n);
EMB_API int32_t vec_ln(double* x, int32_t n);
EMB_API int32_t vec_sum(const double* src, int32_t n, double* result);
EMB_API int32_t vec_min(const double* src, int32_t n, double* result);
EMB_API int32_t vec_max(const double* src, int32_t n, double* result);
EMB_API int32_t vec_rand_gauss(double* dst, int32_t n, double mean, double deviation,
                               int32_t* seed);
EMB_API int32_t mat_column_sums(const double* src, int32_t stride, int32_t rows, double* dst,
                                int32_t cols);
EMB_API int32_t mat_row_sums(const double* src, int32_t cols, int32_t stride, double* dst,
                             int32_t rows);
EMB_API int32_t mat_transpose(const double* src, int32_t srcRowBytes, int32_t srcColBytes,
                              int32_t cols, int32_t rows, double* dst, int32_t dstRowBytes,
                              int32_t dstColBytes);

/* ---- 15-bit uniform generator (the original runtime's rand/srand) ------- */
/* Returns 0..32767; state = state * 214013 + 2531011, value = (state >> 16) & 0x7FFF. */
EMB_API int32_t uniform15_next(void);
/* Sets the generator state (the default state is 1). */
EMB_API void uniform15_seed(uint32_t seed);

#ifdef __cplusplus
}
#endif

#endif /* EMBEDDER_PRIMITIVES_H */
