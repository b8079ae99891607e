// Memory-bandwidth floor and the uint64 extension functions through our own
// host, on arrays of 1e7 uint64 elements. Prints one line per measurement:
//   name  seconds  bytes_moved  GB/s
// "floor" is a plain copy between two warmed buffers (read + write bytes);
// "floor-fresh" copies into a newly allocated buffer each time, so it also
// pays for the first touch of the new pages, as every function result does;
// "floor-read" only reads (a sum), the floor for min and max.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shn/mexhost.hpp"

using shn::mexhost::ArrayPtr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kN = 10'000'000;
constexpr int kRepeats = 7;

template <class F>
double best_of(F&& f) {
    double best = 1e30;
    for (int r = 0; r < kRepeats; ++r) {
        auto t0 = Clock::now();
        f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

void report(const char* name, double seconds, double bytes) {
    std::printf("%-12s %10.6f %12.0f %8.2f\n", name, seconds, bytes, bytes / seconds / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : SHN_MEX_DIR;
    const double array_bytes = 8.0 * kN;

    std::vector<std::uint64_t> src(kN), dst(kN);
    for (std::size_t i = 0; i < kN; ++i) src[i] = i * 0x9E3779B97F4A7C15ull;
    std::memcpy(dst.data(), src.data(), array_bytes);
    report("floor", best_of([&] { std::memcpy(dst.data(), src.data(), array_bytes); }),
           2 * array_bytes);
    volatile std::uint64_t sink = 0;
    report("floor-fresh", best_of([&] {
               auto* p = static_cast<std::uint64_t*>(std::malloc(array_bytes));
               std::memcpy(p, src.data(), array_bytes);
               sink = sink + p[kN / 2];
               std::free(p);
           }),
           2 * array_bytes);
    report("floor-read", best_of([&] {
               std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
               for (std::size_t i = 0; i < kN; i += 4) {
                   s0 += src[i], s1 += src[i + 1], s2 += src[i + 2], s3 += src[i + 3];
               }
               sink = sink + (s0 ^ s1 ^ s2 ^ s3);
           }),
           array_bytes);

    ArrayPtr a(mxCreateNumericMatrix(kN, 1, mxUINT64_CLASS, mxREAL));
    ArrayPtr b(mxCreateNumericMatrix(kN, 1, mxUINT64_CLASS, mxREAL));
    std::memcpy(mxGetData(a.get()), src.data(), array_bytes);
    for (std::size_t i = 0; i < kN; ++i) static_cast<std::uint64_t*>(mxGetData(b.get()))[i] = i;

    struct Op {
        const char* name;
        int nin;
        int nout;
        double bytes;
    };
    const Op ops[] = {{"add64", 2, 1, 3 * array_bytes},
                      {"mul64", 2, 1, 3 * array_bytes},
                      {"min", 1, 2, array_bytes},
                      {"max", 1, 2, array_bytes},
                      {"copy64", 1, 1, 2 * array_bytes}};
    for (const auto& op : ops) {
        shn::mexhost::Module m(dir + "/" + op.name + ".mexa64");
        const mxArray* in2[] = {a.get(), b.get()};
        double s = best_of([&] {
            auto r = m.call(op.nout, std::span<const mxArray* const>(in2, op.nin));
            if (!r.ok) std::abort();
        });
        report(op.name, s, op.bytes);
    }
    return 0;
}
