// exact_kl DATA RESULT...: the divergence KL(P || Q) of each embedding in
// the RESULT files under the exact Gaussian affinities P of every point of
// DATA (a data.dat whose points are all embedded), so that embeddings made
// by different methods are judged by one measure. P is the exact method's
// (n x n, 8 n^2 bytes); Q the Student-t affinities of the embedding over all
// pairs. Prints one line per result: "<file> KL <value>".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <vector>

#include "affinities/affinities.h"
#include "program/exports.h"
#include "embedder.h"
#include "io/exchange.h"
#include "io/normalise.h"
#include "support/parallel.h"
#include "support/vec_buffer.h"

namespace {

struct result_file {
    int32_t n = 0, d = 0;
    std::vector<double> Y;
    std::vector<int32_t> index;
};

bool read_result(const char* path, result_file& r) {
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&r.n), 4) || !in.read(reinterpret_cast<char*>(&r.d), 4))
        return false;
    r.Y.resize(static_cast<size_t>(r.n) * r.d);
    r.index.resize(static_cast<size_t>(r.n));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(r.Y.data()), 8 * r.Y.size()) &&
                             in.read(reinterpret_cast<char*>(r.index.data()), 4 * r.index.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: exact_kl DATA RESULT...\n");
        return 2;
    }
    embedder_input in{};
    if (load_input_from(argv[1], &in) != 0) return 1;
    const int32_t n = in.point_count;
    normalise_input(in.data, n * in.input_dims);
    std::vector<int32_t> rows(static_cast<size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    vec_buffer P(n * n);
    if (!P || compute_gaussian_affinities(in.data, in.input_dims, rows.data(), n, P.get(),
                                          in.perplexity) != 0) {
        std::fprintf(stderr, "exact_kl: the affinities could not be computed\n");
        return 1;
    }
    for (int a = 2; a < argc; ++a) {
        result_file r;
        if (!read_result(argv[a], r) || r.n != n) {
            std::fprintf(stderr, "exact_kl: %s is not a result of all %d points\n", argv[a], n);
            return 1;
        }
        // The embedding by data row.
        std::vector<double> Y(r.Y.size());
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < r.d; ++c)
                Y[static_cast<size_t>(r.index[i]) * r.d + c] = r.Y[static_cast<size_t>(i) * r.d + c];
        const int32_t threads = thread_count();
        std::vector<double> z_part(threads, 0.0), kl_part(threads, 0.0);
        // Pass 1: Z; pass 2: sum p ln(p Z / k) = sum p ln p + sum p ln(1 + d^2) + ln Z sum p.
        for (int pass = 0; pass < 2; ++pass) {
            const double log_z =
                pass == 1 ? std::log(std::accumulate(z_part.begin(), z_part.end(), 0.0)) : 0.0;
            run_on_threads(threads, [&](int32_t t, int32_t count) {
                double acc = 0.0;
                for (int32_t i = t; i < n; i += count) {
                    const double* yi = &Y[static_cast<size_t>(i) * r.d];
                    const double* p = P.get() + static_cast<size_t>(i) * n;
                    for (int32_t j = 0; j < n; ++j) {
                        if (j == i) continue;
                        const double* yj = &Y[static_cast<size_t>(j) * r.d];
                        double q = 1.0;
                        for (int32_t c = 0; c < r.d; ++c) q += (yi[c] - yj[c]) * (yi[c] - yj[c]);
                        acc += pass == 0 ? 1.0 / q : p[j] * (std::log(p[j]) + std::log(q) + log_z);
                    }
                }
                (pass == 0 ? z_part : kl_part)[static_cast<size_t>(t)] = acc;
            });
        }
        std::printf("%s KL %.6f\n", argv[a], std::accumulate(kl_part.begin(), kl_part.end(), 0.0));
    }
    vec_free(in.data);
    std::free(in.landmark_index);
    return 0;
}
