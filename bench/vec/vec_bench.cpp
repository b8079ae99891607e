// Throughput of the vector primitives at each primitive level (and, at level
// 3, with each SIMD instruction set this processor runs), beside a memcpy of
// the same size. Bytes counted are the bytes a primitive must read plus the
// bytes it writes; Google Benchmark reports them as bytes_per_second.
//
// In-place primitives run repeatedly on the same array; the constants keep
// the values bounded and away from subnormals. exp and ln would drift to
// inf / NaN, so they run on successive fresh slices of a larger copy of the
// input, refilled outside the timed region when all slices are used.
// Rates are per second of processor time (the machine may be shared).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "embedder.h"
#include "platform/kernel_level.h"
#include "vec/vec_dispatch.h"

namespace {

struct Arrays {
    int32_t n = 0;
    double* a = nullptr;
    double* b = nullptr;
    double* x = nullptr;
    int32_t slices = 1;          // fresh slices of n elements in ring
    double* ring = nullptr;      // slices * n elements
    double* pristine = nullptr;  // the ring's initial contents
};

// One set of arrays per size, allocated on first use and kept.
Arrays& arrays_for(int32_t n) {
    static std::vector<Arrays> all;
    for (auto& s : all) {
        if (s.n == n) return s;
    }
    Arrays s;
    s.n = n;
    s.a = vec_alloc(n);
    s.b = vec_alloc(n);
    s.x = vec_alloc(n);
    s.slices = n >= 100000 ? 1 : 100000 / n;
    s.ring = vec_alloc(s.slices * n);
    s.pristine = vec_alloc(s.slices * n);
    for (int32_t i = 0; i < s.slices * n; ++i) s.pristine[i] = 0.5 + (i % 89) * 0.011;
    for (int32_t i = 0; i < n; ++i) {
        s.a[i] = i % 2 == 0 ? 1.0 : -1.0;
        s.b[i] = 0.5 + (i % 97) * 0.01;
        s.x[i] = std::sin(i * 0.001);
    }
    all.push_back(s);
    return all.back();
}

struct Primitive {
    const char* name;
    int bytes_per_element;
    std::function<void(double* x, Arrays&, int32_t n)> run;
    bool fresh = false;  // x must be a fresh slice of the ring
};

std::vector<Primitive> primitives() {
    using A = Arrays;
    return {
        {"set", 8, [](double* x, A&, int32_t n) { vec_set(1.5, x, n); }},
        {"zero", 8, [](double* x, A&, int32_t n) { vec_zero(x, n); }},
        {"copy", 16, [](double* x, A& s, int32_t n) { vec_copy(s.b, x, n); }},
        {"add_const", 16, [](double* x, A&, int32_t n) { vec_add_const(0.5, x, n); }},
        {"sub_const", 16, [](double* x, A&, int32_t n) { vec_sub_const(0.5, x, n); }},
        {"scale", 16, [](double* x, A&, int32_t n) { vec_scale(-1.0, x, n); }},
        {"scale_to", 16, [](double* x, A& s, int32_t n) { vec_scale_to(s.b, 3.0, x, n); }},
        {"div_const", 16, [](double* x, A&, int32_t n) { vec_div_const(-1.0, x, n); }},
        {"add", 24, [](double* x, A& s, int32_t n) { vec_add(s.a, x, n); }},
        {"sub", 24, [](double* x, A& s, int32_t n) { vec_sub(s.a, x, n); }},
        {"sub_to", 24, [](double* x, A& s, int32_t n) { vec_sub_to(s.a, s.b, x, n); }},
        {"mul", 24, [](double* x, A& s, int32_t n) { vec_mul(s.a, x, n); }},
        {"mul_to", 24, [](double* x, A& s, int32_t n) { vec_mul_to(s.a, s.b, x, n); }},
        {"div", 24, [](double* x, A& s, int32_t n) { vec_div(s.a, x, n); }},
        {"div_to", 24, [](double* x, A& s, int32_t n) { vec_div_to(s.b, s.a, x, n); }},
        {"exp", 16, [](double* x, A&, int32_t n) { vec_exp(x, n); }, true},
        {"ln", 16, [](double* x, A&, int32_t n) { vec_ln(x, n); }, true},
        {"sum", 8,
         [](double*, A& s, int32_t n) {
             double r;
             vec_sum(s.b, n, &r);
             benchmark::DoNotOptimize(r);
         }},
        {"min", 8,
         [](double*, A& s, int32_t n) {
             double r;
             vec_min(s.b, n, &r);
             benchmark::DoNotOptimize(r);
         }},
        {"max", 8,
         [](double*, A& s, int32_t n) {
             double r;
             vec_max(s.b, n, &r);
             benchmark::DoNotOptimize(r);
         }},
        {"rand_gauss", 8,
         [](double* x, A&, int32_t n) {
             int32_t seed = 12345;
             vec_rand_gauss(x, n, 0.0, 1.0, &seed);
         }},
        // Square matrices of side sqrt(n) (as the optimiser uses them).
        {"column_sums", 8,
         [](double* x, A& s, int32_t n) {
             const int32_t side = static_cast<int32_t>(std::sqrt(n));
             mat_column_sums(s.b, side, side, x, side);
         }},
        // The embedding's shape: n/2 points of 2 coordinates.
        {"column_sums_nx2", 8,
         [](double* x, A& s, int32_t n) { mat_column_sums(s.b, 2, n / 2, x, 2); }},
        {"row_sums", 8,
         [](double* x, A& s, int32_t n) {
             const int32_t side = static_cast<int32_t>(std::sqrt(n));
             mat_row_sums(s.b, side, side, x, side);
         }},
        {"transpose", 16,
         [](double* x, A& s, int32_t n) {
             const int32_t side = static_cast<int32_t>(std::sqrt(n));
             mat_transpose(s.b, 8 * side, 8, side, side, x, 8 * side, 8);
         }},
    };
}

struct Variant {
    std::string name;
    int32_t level;
    kernel_level isa;
};

// Every primitive level at the widest kernel level, and level 3 at each
// lower kernel level the machine runs.
std::vector<Variant> variants() {
    const kernel_level widest = kernel_level_supported();
    std::vector<Variant> v;
    for (int32_t level = 0; level <= 3; ++level) {
        v.push_back({"L" + std::to_string(level), level, widest});
    }
    for (kernel_level lower : kernel_levels_supported()) {
        if (lower != widest) v.push_back({std::string("L3_") + kernel_level_name(lower), 3, lower});
    }
    return v;
}

// Elements actually touched (the matrix primitives use a square of side
// floor(sqrt(n))).
int64_t touched(const char* name, int32_t n) {
    const std::string s = name;
    if (s == "column_sums_nx2") return n / 2 * 2;
    if (s == "column_sums" || s == "row_sums" || s == "transpose") {
        const int64_t side = static_cast<int64_t>(std::sqrt(n));
        return side * side;
    }
    return n;
}

void register_all() {
    const int32_t sizes[] = {1000, 100000, 10000000};
    for (int32_t n : sizes) {
        benchmark::RegisterBenchmark(
            ("memcpy/floor/" + std::to_string(n)).c_str(), [n](benchmark::State& state) {
                Arrays& s = arrays_for(n);
                for (auto _ : state) {
                    std::memcpy(s.x, s.b, sizeof(double) * n);
                    benchmark::ClobberMemory();
                }
                state.SetBytesProcessed(state.iterations() * 16 * int64_t{n});
            });
    }
    for (const auto& p : primitives()) {
        for (const auto& v : variants()) {
            for (int32_t n : sizes) {
                const std::string name =
                    std::string(p.name) + "/" + v.name + "/" + std::to_string(n);
                benchmark::RegisterBenchmark(name.c_str(), [p, v, n](benchmark::State& state) {
                    Arrays& s = arrays_for(n);
                    set_kernel_level(v.isa);
                    vec_set_level(v.level);
                    int32_t slice = s.slices;
                    for (auto _ : state) {
                        double* x = s.x;
                        if (p.fresh) {
                            if (slice == s.slices) {
                                state.PauseTiming();
                                std::memcpy(s.ring, s.pristine,
                                            sizeof(double) * s.slices * static_cast<size_t>(n));
                                state.ResumeTiming();
                                slice = 0;
                            }
                            x = s.ring + static_cast<size_t>(slice++) * n;
                        }
                        p.run(x, s, n);
                        benchmark::ClobberMemory();
                    }
                    state.SetBytesProcessed(state.iterations() * p.bytes_per_element *
                                            touched(p.name, n));
                });
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
