// AVX2 implementation (four doubles per vector), installed behind the SIMD
// levels when the processor has AVX2. Only the code between the target
// pragmas uses AVX2, and all of it has internal linkage.
#include <cstdint>
#include <limits>

#include "vec/level_avx2.h"
#include "vec/vec_common.h"
#include "vec/vec_math.h"

EMB_LEVEL_AVX2_BEGIN

#include "vec/vec_simd.h"

namespace {
template struct SimdKernels<level_avx2>;
}  // namespace

EMB_LEVEL_AVX2_END

template <>
constinit const VecImpl vec_simd_impl<kernel_level::avx2>::impl =
    make_vec_impl<SimdKernels<level_avx2>>("avx2");
