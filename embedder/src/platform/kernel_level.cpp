// Choice of the kernel level: what the processor reports (the features
// decoded by platform/cpu.cpp), decided on first use (no work before main),
// lowered only on request.
#include "platform/kernel_level.h"

#include <atomic>

#include "platform/cpu.h"

namespace {

// -1 until the first kernel asks. Relaxed accesses suffice: every thread
// that computes it computes the same value, and changes come only from tests
// and benchmarks between runs.
constinit std::atomic<int32_t> active_level{-1};

// The machine's features, read once (the identification instruction is slow
// under virtual machines).
const vector_features& machine_features() {
    static const vector_features features = decode_vector_features(read_cpu_id_registers());
    return features;
}

}  // namespace

bool kernel_level_runs_with(kernel_level level, const vector_features& f) {
    switch (level) {
        case kernel_level::baseline:
            return true;
        case kernel_level::avx2:
            return f.avx2 && f.fma;
        case kernel_level::avx512:
            return f.avx512f && f.avx512bw && kernel_level_runs_with(kernel_level::avx2, f);
    }
    return false;
}

bool kernel_level_runs(kernel_level level) {
    return kernel_level_runs_with(level, machine_features());
}

kernel_level kernel_level_supported() {
    if (kernel_level_runs(kernel_level::avx512)) return kernel_level::avx512;
    if (kernel_level_runs(kernel_level::avx2)) return kernel_level::avx2;
    return kernel_level::baseline;
}

std::vector<kernel_level> kernel_levels_supported() {
    std::vector<kernel_level> levels;
    for (int32_t l = 0; l < kKernelLevels; ++l) {
        const auto level = static_cast<kernel_level>(l);
        if (kernel_level_runs(level)) levels.push_back(level);
    }
    return levels;
}

kernel_level kernel_level_active() {
    int32_t level = active_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = static_cast<int32_t>(kernel_level_supported());
        active_level.store(level, std::memory_order_relaxed);
    }
    return static_cast<kernel_level>(level);
}

bool set_kernel_level(kernel_level level) {
    const auto l = static_cast<int32_t>(level);
    if (l < 0 || l >= kKernelLevels || !kernel_level_runs(level)) return false;
    active_level.store(l, std::memory_order_relaxed);
    return true;
}

const char* kernel_level_name(kernel_level level) {
    switch (level) {
        case kernel_level::baseline:
            return "baseline";
        case kernel_level::avx2:
            return "avx2";
        case kernel_level::avx512:
            return "avx512";
    }
    return "unknown";
}
