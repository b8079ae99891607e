// hadamard: the cache-blocked, vectorised schedule against the plain
// butterfly loop (both optimised by the compiler) that it must match bit for
// bit. Prints per shape the fastest of several runs of each (the machine is
// shared, so the minimum is the steadiest figure) and the speed-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "hadamard_reference.hpp"

// The module exports only its entry points; the routines come from its source.
#define mexFunction hadamard_entry
#define mexVersion hadamard_version
#include "hadamard.cpp"
#undef mexFunction
#undef mexVersion

namespace {

template <class F>
double min_seconds(int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    struct Shape {
        std::size_t m, c;
        int reps;
    };
    const Shape shapes[] = {
        {1u << 20, 1, 30}, {1024, 1024, 30}, {1u << 12, 1, 3000}, {1u << 24, 1, 5}};
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    std::printf("%-12s %12s %12s %9s %s\n", "shape", "plain s", "fast s", "speed-up", "bits");
    for (const auto& s : shapes) {
        const std::size_t n = s.m * s.c;
        std::vector<double> x(n), y_plain(n), y_fast(n);
        for (double& v : x) v = u(rng);
        const double plain = min_seconds(s.reps, [&] {
            for (std::size_t c = 0; c < s.c; ++c)
                mextest::hadamard_plain(&y_plain[c * s.m], &x[c * s.m], s.m);
        });
        const double fast = min_seconds(s.reps, [&] {
            hadamard_apply_matrix(y_fast.data(), x.data(), static_cast<uint32_t>(s.m),
                                  static_cast<uint32_t>(s.c));
        });
        const bool same = std::memcmp(y_plain.data(), y_fast.data(), n * sizeof(double)) == 0;
        char name[32];
        std::snprintf(name, sizeof name, "%zux%zu", s.m, s.c);
        std::printf("%-12s %12.6f %12.6f %9.2f %s\n", name, plain, fast, plain / fast,
                    same ? "identical" : "DIFFER");
    }
    return 0;
}
