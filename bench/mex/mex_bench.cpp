// Memory-bandwidth floor and the uint64 extension functions through our own
// host, on arrays of 1e7 uint64 elements. Prints one line per measurement:
//   name  seconds  bytes_moved  GB/s
// "floor" is a plain copy between two warmed buffers (read + write bytes);
// "floor-fresh" copies into a newly allocated buffer each time, so it also
// pays for the first touch of the new pages, as every function result does;
// "floor-read" only reads (a sum), the floor for min and max.
#include <malloc.h>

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
double best_of(F&& f, int repeats = kRepeats) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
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

void bench_uint64(const std::string& dir) {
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
}

// A compressed stream of `channels` x `frames` samples with a realistic
// mix: mostly 3-bit differences (4-bit codes) and 6-bit differences (8-bit
// fields), some 9-bit ones and a few absolute samples. High byte first.
std::vector<std::uint8_t> make_stream(std::size_t channels, std::size_t frames) {
    std::vector<std::uint8_t> out;
    out.reserve(channels * frames);
    std::uint64_t acc = 0;
    unsigned nbits = 0;
    auto put = [&](std::uint32_t v, unsigned bits) {
        acc = (acc << bits) | (v & ((1u << bits) - 1));
        nbits += bits;
        while (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> nbits));
        }
    };
    std::uint64_t rng = 0x2545F4914F6CDD1Dull;
    for (std::size_t i = 0; i < channels * frames; ++i) {
        rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
        unsigned r = static_cast<unsigned>(rng % 100);
        std::uint32_t bits = static_cast<std::uint32_t>(rng >> 32);
        if (i < channels || r < 1) {
            put(0xE, 4), put(bits, 12);  // absolute
        } else if (r < 60) {
            put(bits & 7, 4);  // 3-bit difference
        } else if (r < 95) {
            put(0x8 | (bits & 3), 4), put(bits >> 2, 4);  // 6-bit difference
        } else {
            put(0xC | (bits & 1), 4), put(bits >> 1, 8);  // 9-bit difference
        }
    }
    put(0, (16 - (out.size() * 8 + nbits) % 16) % 16);
    return out;
}

void bench_unsquash(const std::string& dir, const char* stream_file) {
    const std::size_t channels = 16, frames = 6'250'000;  // 1e8 samples
    auto stream = make_stream(channels, frames);
    if (stream_file) {
        // The same stream for the Octave run.
        std::FILE* f = std::fopen(stream_file, "wb");
        if (!f || std::fwrite(stream.data(), 1, stream.size(), f) != stream.size()) std::abort();
        std::fclose(f);
    }
    ArrayPtr b(mxCreateNumericMatrix(stream.size(), 1, mxUINT8_CLASS, mxREAL));
    std::memcpy(mxGetData(b.get()), stream.data(), stream.size());
    ArrayPtr c(mxCreateDoubleScalar(channels)), s(mxCreateDoubleScalar(frames)),
        l(mxCreateDoubleScalar(1));
    shn::mexhost::Module m(dir + "/unsquash.mexa64");
    const double samples = static_cast<double>(channels * frames);
    double t = best_of([&] {
        auto r = m.call(1, {b.get(), c.get(), s.get(), l.get()});
        if (!r.ok) std::abort();
    });
    std::printf("%-28s %10.4f s %8.1f M samples/s\n", "unsquash 1e8 (one call)", t,
                samples / t / 1e6);
    // The same samples in 100 calls of 1e6: result buffers small enough for
    // the allocator to reuse, so fresh-page costs drop out.
    const std::size_t block_frames = frames / 100;
    std::size_t block_bytes = 0;
    {
        auto blk = make_stream(channels, block_frames);
        block_bytes = blk.size();
        std::memcpy(mxGetData(b.get()), blk.data(), blk.size());
        mxSetM(b.get(), blk.size());
    }
    ArrayPtr sb(mxCreateDoubleScalar(static_cast<double>(block_frames)));
    double tb = best_of([&] {
        for (int k = 0; k < 100; ++k) {
            auto r = m.call(1, {b.get(), c.get(), sb.get(), l.get()});
            if (!r.ok) std::abort();
        }
    });
    std::printf("%-28s %10.4f s %8.1f M samples/s  (%zu bytes per block)\n", "unsquash 100 x 1e6",
                tb, samples / tb / 1e6, block_bytes);
}

// writepacket of a full packet followed by readpacket of it. The segment is
// global to the machine: run only inside a private IPC namespace.
void bench_packet(const std::string& dir) {
    shn::mexhost::Module w(dir + "/writepacket.mexa64"), r(dir + "/readpacket.mexa64");
    ArrayPtr d(mxCreateNumericMatrix(1, 28160, mxINT32_CLASS, mxREAL));
    ArrayPtr p(mxCreateDoubleScalar(17)), h(mxCreateDoubleScalar(3));
    const int trips = 500;
    double t = best_of(
        [&] {
            for (int k = 0; k < trips; ++k) {
                static_cast<std::int32_t*>(mxGetData(d.get()))[0] = k;
                if (!w.call(0, {p.get(), h.get(), h.get(), h.get(), h.get(), h.get(), d.get()})
                         .ok) {
                    std::abort();
                }
                auto got = r.call(1, {p.get()});
                if (!got.ok ||
                    static_cast<std::int32_t*>(mxGetData(got.outputs[0].get()))[0] != k) {
                    std::abort();
                }
            }
        },
        3);
    std::printf("%-28s %10.0f round trips/s (%.1f us each)\n", "writepacket+readpacket", trips / t,
                t / trips * 1e6);
    const int header_calls = 100;
    auto hdr = best_of(
        [&] {
            for (int k = 0; k < header_calls; ++k) {
                if (!r.call(5, std::span<const mxArray* const>()).ok) std::abort();
            }
        },
        3);
    std::printf("%-28s %10.0f calls/s\n", "readpacket headers", header_calls / hdr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--warm-heap") == 0) {
        // Keep freed memory in the heap so that each result buffer reuses
        // pages that are already mapped (a long-running host's steady
        // state); without it every large result pays for fresh pages.
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, -1);
        std::printf("(warm heap)\n");
        --argc, ++argv;
    }
    std::string mode = argc > 1 ? argv[1] : "uint64";
    std::string dir = SHN_MEX_DIR;
    if (mode == "uint64") {
        bench_uint64(dir);
    } else if (mode == "unsquash") {
        bench_unsquash(dir, argc > 2 ? argv[2] : nullptr);
    } else if (mode == "packet") {
        bench_packet(dir);
    } else {
        std::fprintf(stderr, "usage: mex_bench uint64|unsquash [STREAM_FILE]|packet\n");
        return 2;
    }
    return 0;
}
