// The primitive level, one four-entry table per primitive, and the fixed entry
// points that forward every call through the table entry of the current level.
// Level 0 is the scalar implementation; levels 1 to 3 share the widest SIMD
// implementation this processor runs, chosen once at start-up.
#include "vec/vec_dispatch.h"

#include <cstdint>

namespace {

// Process-wide, set by select_primitive_level before the first primitive runs
// and only read afterwards.
int32_t primitive_level = 0;
VecIsa isa_in_use = VecIsa::sse2;

#define VEC_DISPATCHED(X)                                                                          \
    X(alloc)                                                                                       \
    X(free_block)                                                                                  \
    X(set)                                                                                         \
    X(zero)                                                                                        \
    X(copy)                                                                                        \
    X(add_const)                                                                                   \
    X(sub_const) X(scale) X(scale_to) X(div_const) X(add) X(sub) X(sub_to) X(mul) X(mul_to) X(div) \
        X(div_to) X(exp) X(ln) X(sum) X(min) X(max) X(rand_gauss) X(column_sums) X(row_sums)       \
            X(transpose)

#define VEC_DECLARE_TABLE(field) decltype(VecImpl::field) field##_table[4];
VEC_DISPATCHED(VEC_DECLARE_TABLE)
#undef VEC_DECLARE_TABLE

const VecImpl& impl_of(VecIsa isa) {
    switch (isa) {
        case VecIsa::avx512:
            return vec_impl_avx512;
        case VecIsa::avx2:
            return vec_impl_avx2;
        case VecIsa::sse2:
            break;
    }
    return vec_impl_sse2;
}

void install(VecIsa isa) {
    const VecImpl& simd = impl_of(isa);
#define VEC_FILL_TABLE(field)                 \
    field##_table[0] = vec_impl_scalar.field; \
    field##_table[1] = simd.field;            \
    field##_table[2] = simd.field;            \
    field##_table[3] = simd.field;
    VEC_DISPATCHED(VEC_FILL_TABLE)
#undef VEC_FILL_TABLE
    isa_in_use = isa;
}

VecIsa widest_isa() {
    if (vec_isa_supported(VecIsa::avx512)) return VecIsa::avx512;
    if (vec_isa_supported(VecIsa::avx2)) return VecIsa::avx2;
    return VecIsa::sse2;
}

// Fills the tables before main runs.
[[maybe_unused]] const bool tables_ready = (install(widest_isa()), true);

}  // namespace

bool vec_isa_supported(VecIsa isa) {
    __builtin_cpu_init();
    switch (isa) {
        case VecIsa::avx512:
            return __builtin_cpu_supports("avx512f");
        case VecIsa::avx2:
            return __builtin_cpu_supports("avx2");
        case VecIsa::sse2:
            return true;
    }
    return false;
}

VecIsa vec_isa_in_use() {
    return isa_in_use;
}

bool vec_install_isa(VecIsa isa) {
    if (!vec_isa_supported(isa)) return false;
    install(isa);
    return true;
}

void vec_set_level(int32_t level) {
    primitive_level = level >= 0 && level <= 3 ? level : 0;
}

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

int32_t get_primitive_level(void) {
    return primitive_level;
}

double* vec_alloc(int32_t n) {
    return alloc_table[primitive_level](n);
}
void vec_free(double* block) {
    free_block_table[primitive_level](block);
}
int32_t vec_set(double value, double* dst, int32_t n) {
    return set_table[primitive_level](value, dst, n);
}
int32_t vec_zero(double* dst, int32_t n) {
    return zero_table[primitive_level](dst, n);
}
int32_t vec_copy(const double* src, double* dst, int32_t n) {
    return copy_table[primitive_level](src, dst, n);
}
int32_t vec_add_const(double value, double* x, int32_t n) {
    return add_const_table[primitive_level](value, x, n);
}
int32_t vec_sub_const(double value, double* x, int32_t n) {
    return sub_const_table[primitive_level](value, x, n);
}
int32_t vec_scale(double value, double* x, int32_t n) {
    return scale_table[primitive_level](value, x, n);
}
int32_t vec_scale_to(const double* src, double value, double* dst, int32_t n) {
    return scale_to_table[primitive_level](src, value, dst, n);
}
int32_t vec_div_const(double value, double* x, int32_t n) {
    return div_const_table[primitive_level](value, x, n);
}
int32_t vec_add(const double* src, double* x, int32_t n) {
    return add_table[primitive_level](src, x, n);
}
int32_t vec_sub(const double* src, double* x, int32_t n) {
    return sub_table[primitive_level](src, x, n);
}
int32_t vec_sub_to(const double* a, const double* b, double* dst, int32_t n) {
    return sub_to_table[primitive_level](a, b, dst, n);
}
int32_t vec_mul(const double* src, double* x, int32_t n) {
    return mul_table[primitive_level](src, x, n);
}
int32_t vec_mul_to(const double* a, const double* b, double* dst, int32_t n) {
    return mul_to_table[primitive_level](a, b, dst, n);
}
int32_t vec_div(const double* src, double* x, int32_t n) {
    return div_table[primitive_level](src, x, n);
}
int32_t vec_div_to(const double* a, const double* b, double* dst, int32_t n) {
    return div_to_table[primitive_level](a, b, dst, n);
}
int32_t vec_exp(double* x, int32_t n) {
    return exp_table[primitive_level](x, n);
}
int32_t vec_ln(double* x, int32_t n) {
    return ln_table[primitive_level](x, n);
}
int32_t vec_sum(const double* src, int32_t n, double* result) {
    return sum_table[primitive_level](src, n, result);
}
int32_t vec_min(const double* src, int32_t n, double* result) {
    return min_table[primitive_level](src, n, result);
}
int32_t vec_max(const double* src, int32_t n, double* result) {
    return max_table[primitive_level](src, n, result);
}
int32_t vec_rand_gauss(double* dst, int32_t n, double mean, double deviation, int32_t* seed) {
    return rand_gauss_table[primitive_level](dst, n, mean, deviation, seed);
}
int32_t mat_column_sums(const double* src, int32_t stride, int32_t rows, double* dst,
                        int32_t cols) {
    return column_sums_table[primitive_level](src, stride, rows, dst, cols);
}
int32_t mat_row_sums(const double* src, int32_t cols, int32_t stride, double* dst, int32_t rows) {
    return row_sums_table[primitive_level](src, cols, stride, dst, rows);
}
int32_t mat_transpose(const double* src, int32_t srcRowBytes, int32_t srcColBytes, int32_t cols,
                      int32_t rows, double* dst, int32_t dstRowBytes, int32_t dstColBytes) {
    return transpose_table[primitive_level](src, srcRowBytes, srcColBytes, cols, rows, dst,
                                            dstRowBytes, dstColBytes);
}
