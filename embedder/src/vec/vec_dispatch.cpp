// The primitive level and the implementation behind it (the library's entry
// points in program/exports.cpp forward every call to it). Level 0 is the scalar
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
        return &vec_simd_impl<L::level>::impl;
    }
};

// Process-wide, set by select_primitive_level before the first primitive runs
// and only read afterwards.
int32_t primitive_level = 0;

}  // namespace

const VecImpl& vec_current_impl() {
    return primitive_level == 0 ? vec_impl_scalar : *kernel_table(level_table<simd_impls>);
}

const VecImpl* const (&vec_simd_impls)[kKernelLevels] = level_table<simd_impls>;

void vec_set_level(int32_t level) {
    primitive_level = level >= 0 && level <= 3 ? level : 0;
}

void set_primitive_level_for(int32_t processor_code) {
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

int32_t current_primitive_level() {
    return primitive_level;
}
