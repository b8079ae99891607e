// The instruction-set level of every kernel in libembedder: the vector
// primitives' SIMD implementation, the distance kernel, the walks' draw and
// run kernels and the optimiser's pair kernels.
//
// The level is chosen once, on first use, as the widest one the processor
// and its operating system run; tests and benchmarks may lower it (or raise
// it back) to run every path this machine has. Each kernel family keeps one
// table entry per level, built from the same code compiled for that level's
// instruction set (vec/kernel_table.h), and looks its entry up through
// kernel_table().
#pragma once

#include <cstdint>
#include <vector>

enum class kernel_level : int32_t {
    baseline = 0,  // x86-64 as such: SSE2 vectors, no fused multiply-add
    avx2 = 1,      // AVX2 with FMA
    avx512 = 2,    // AVX-512 F and BW (with AVX2 and FMA)
};
constexpr int32_t kKernelLevels = 3;

struct vector_features;

// Whether a machine with `features` (platform/cpu.h) can run `level`.
bool kernel_level_runs_with(kernel_level level, const vector_features& features);
// Whether this processor and its operating system can run `level`.
bool kernel_level_runs(kernel_level level);
// The widest level the machine runs.
kernel_level kernel_level_supported();
// Every level the machine runs, from baseline up.
std::vector<kernel_level> kernel_levels_supported();
// The level every kernel uses now.
kernel_level kernel_level_active();
// Makes `level` the one every kernel uses; false, and no change, when the
// machine cannot run it. Not to be called while kernels run.
bool set_kernel_level(kernel_level level);
// "baseline", "avx2", "avx512".
const char* kernel_level_name(kernel_level level);

// The entry of a per-level table for the level in use.
template <class T>
const T& kernel_table(const T (&table)[kKernelLevels]) {
    return table[static_cast<int32_t>(kernel_level_active())];
}
