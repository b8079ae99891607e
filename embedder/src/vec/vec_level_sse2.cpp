// SSE2 implementation (pairs of doubles), the floor of the SIMD levels: every
// x86-64 processor runs it.
#include <cstdint>
#include <limits>

#include "vec/level_sse2.h"
#include "vec/vec_common.h"
#include "vec/vec_math.h"

EMB_LEVEL_SSE2_BEGIN

#include "vec/vec_simd.h"

namespace {
template struct SimdKernels<level_sse2>;
}  // namespace

EMB_LEVEL_SSE2_END

template <>
constinit const VecImpl vec_simd_impl<kernel_level::baseline>::impl =
    make_vec_impl<SimdKernels<level_sse2>>("sse2");
