// Peak double-precision multiply-add rate of this machine on all cores:
// independent chains of fused multiply-adds in the widest vectors the
// processor has. Prints multiply-adds per second.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kChains = 12;
constexpr long kRounds = 20000000;

template <int W>
__attribute__((always_inline)) inline double chains() {
    typedef double vec __attribute__((vector_size(W * 8)));
    vec acc[kChains];
    const vec a = vec{} + 1.0000001;
    const vec b = vec{} + 0.9999999;
    for (int c = 0; c < kChains; ++c) acc[c] = vec{} + c;
    for (long r = 0; r < kRounds; ++r) {
        for (int c = 0; c < kChains; ++c) acc[c] = acc[c] * a + b;
        __asm__ volatile("" : "+x"(acc[0]));
    }
    double s = 0;
    for (int c = 0; c < kChains; ++c)
        for (int l = 0; l < W; ++l) s += acc[c][l];
    return s;
}

__attribute__((target("avx512f,fma"))) double run512() { return chains<8>(); }
__attribute__((target("avx2,fma"))) double run256() { return chains<4>(); }
double run128() { return chains<2>(); }

}  // namespace

int main() {
    int width = 2;
    double (*fn)() = run128;
    if (__builtin_cpu_supports("avx512f")) {
        width = 8;
        fn = run512;
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        width = 4;
        fn = run256;
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    std::vector<double> sink(threads);
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&, t] { sink[t] = fn(); });
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double madds = static_cast<double>(threads) * kRounds * kChains * width;
    std::printf("%.4g multiply-adds/s (%u threads, %d doubles per vector, checksum %g)\n",
                madds / s, threads, width, sink[0]);
    return 0;
}
