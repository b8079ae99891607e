// Peak double-precision multiply-add rate of this machine on all cores:
// independent chains of fused multiply-adds in the widest vectors the
// processor has. Prints multiply-adds per second.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Each step of a chain waits for the step before it, so a single chain would measure latency, not
// rate. Several chains keep the units busy: two units with a latency of four cycles need at least
// eight.
constexpr int kChains = 10;
constexpr long kRounds = 20000000;

typedef double v2 __attribute__((vector_size(16)));
typedef double v4 __attribute__((vector_size(32)));
typedef double v8 __attribute__((vector_size(64)));

// Ten independent accumulators held in registers.
template <typename vec, int W>
__attribute__((always_inline)) inline double chains() {
    // Adding a scalar to a zero vector copies it into each lane. The factor is so close to 1 that
    // 20 million rounds multiply a start value by about e^2, or 7.4, so the accumulators stay
    // finite.
    const vec a = vec{} + 1.0000001;
    const vec b = vec{} + 0.9999999;
    vec c0 = vec{} + 0, c1 = vec{} + 1, c2 = vec{} + 2, c3 = vec{} + 3, c4 = vec{} + 4;
    vec c5 = vec{} + 5, c6 = vec{} + 6, c7 = vec{} + 7, c8 = vec{} + 8, c9 = vec{} + 9;
    for (long r = 0; r < kRounds; ++r) {
        c0 = c0 * a + b;
        c1 = c1 * a + b;
        c2 = c2 * a + b;
        c3 = c3 * a + b;
        c4 = c4 * a + b;
        c5 = c5 * a + b;
        c6 = c6 * a + b;
        c7 = c7 * a + b;
        c8 = c8 * a + b;
        c9 = c9 * a + b;
    }
    // All chains enter the result, so the compiler cannot drop any of them as unused.
    const vec sum = c0 + c1 + c2 + c3 + c4 + c5 + c6 + c7 + c8 + c9;
    double s = 0;
    for (int l = 0; l < W; ++l) s += sum[l];
    return s;
}

// The forced inlining puts the loop into each of these functions, where it is compiled for that
// function's instruction set. They may be called only after the processor check in main.
__attribute__((target("avx512f,fma"))) double run512() { return chains<v8, 8>(); }
__attribute__((target("avx2,fma"))) double run256() { return chains<v4, 4>(); }
double run128() { return chains<v2, 2>(); }

}  // namespace

int main() {
    int width = 2;
    double (*fn)() = run128;
    // Widest first. The 256-bit form needs both features tested, since its target names both.
    if (__builtin_cpu_supports("avx512f")) {
        width = 8;
        fn = run512;
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        width = 4;
        fn = run256;
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    // One slot per thread, so the results are stored without a lock.
    std::vector<double> sink(threads);
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&, t] { sink[t] = fn(); });
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // For example, 8 threads with 4 doubles per vector make 8 * 20000000 * 10 * 4 = 6.4e9
    // multiply-adds. The time they are divided by includes starting and joining the threads, which
    // the long loop makes small.
    const double madds = static_cast<double>(threads) * kRounds * kChains * width;
    std::printf("%.4g multiply-adds/s (%u threads, %d doubles per vector, checksum %g)\n",
                madds / s, threads, width, sink[0]);
    return 0;
}
