// AVX-512 implementation (eight doubles per vector, the foundation subset),
// installed behind the SIMD levels when the processor has AVX-512F. Only the
// code in the level's region (level_avx512.h) uses AVX-512, and all of it
// has internal linkage.
#include <cstdint>
#include <limits>

#include "vec/level_avx512.h"
#include "vec/vec_common.h"
#include "vec/vec_math.h"

EMB_LEVEL_AVX512_BEGIN

#include "vec/vec_simd.h"

namespace {
template struct SimdKernels<level_avx512>;
}  // namespace

EMB_LEVEL_AVX512_END

template <>
constinit const VecImpl vec_simd_impl<kernel_level::avx512>::impl =
    make_vec_impl<SimdKernels<level_avx512>>("avx512");
