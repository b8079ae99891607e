// embedder_affinities: the deterministic half of an embedder run, for
// comparing builds (Linux and Windows) byte for byte.
//
//   embedder_affinities make-data N D SPEC   writes a synthetic "data.dat"
//   embedder_affinities                      reads "data.dat", chooses the
//       landmarks as the program does and writes "affinities.dat":
//       int32 n, n int32 landmark rows, n x n doubles P (row-major).
// P is the Gaussian kernel when every point is a landmark, else the
// random-walk affinities, as in the program. Both files sit in the working
// directory. When the affinities cannot be computed, their error line is
// printed, no affinities.dat is written, and the status is 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "affinities/affinities.h"
#include "program/exports.h"
#include "embedder.h"
#include "support/vec_buffer.h"

namespace {

constexpr double kPerplexity = 10.0;

bool write_all(std::FILE* f, const void* p, size_t n) {
    return std::fwrite(p, 1, n, f) == n;
}

// Clustered points from a fixed integer sequence: identical on every build.
int make_data(int32_t n, int32_t d, double spec) {
    std::vector<double> x(static_cast<size_t>(n) * d);
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;  // [0, 1)
    };
    for (int32_t i = 0; i < n; ++i) {
        const double centre = 4.0 * (i % 3);
        for (int32_t c = 0; c < d; ++c) x[size_t(i) * d + c] = centre + next();
    }
    std::vector<int32_t> rows;
    if (spec > 1.0) {
        for (int32_t r = 0; r < static_cast<int32_t>(spec); ++r) rows.push_back((r * 7) % n);
    }
    std::FILE* f = std::fopen("data.dat", "wb");
    if (!f) return 1;
    const int32_t out_dims = 2;
    bool ok = write_all(f, &n, 4) && write_all(f, &d, 4) && write_all(f, &out_dims, 4) &&
              write_all(f, &kPerplexity, 8) && write_all(f, &spec, 8) &&
              write_all(f, x.data(), x.size() * 8) && write_all(f, rows.data(), rows.size() * 4);
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

int dump_affinities() {
    select_primitive_level(query_processor_code());
    double* data = nullptr;
    int32_t N = 0, D = 0, dims = 0;
    double perplexity = 0.0, spec = 0.0;
    int32_t* index = nullptr;
    if (load_input(&data, &N, &D, &dims, &perplexity, &spec, &index) != 0) return 1;
    struct input_blocks {
        double* data;
        int32_t** index;
        ~input_blocks() {
            vec_free(data);
            std::free(*index);
        }
    } blocks{data, &index};
    int32_t n = 0;
    if (choose_landmarks(N, spec, &index, &n) != 0) return 1;
    std::vector<int32_t> slot(static_cast<size_t>(N), -1);
    for (int32_t j = 0; j < n; ++j) slot[static_cast<size_t>(index[j])] = j;
    // n x n must stay a valid 32-bit element count, as in the program.
    vec_buffer P(n <= 46340 ? n * n : 0);
    if (!P) {
        std::printf("could not compute affinities of %d landmarks\n", n);
        return 1;
    }
    const int32_t status =
        N > n ? compute_walk_affinities(data, N, D, index, n, slot.data(), P.get(), kWalkNeighbours)
              : compute_gaussian_affinities(data, D, index, n, P.get(), perplexity);
    if (status != 0) {
        // The routine printed its error line; P means nothing.
        std::printf("could not compute affinities of %d landmarks\n", n);
        return 1;
    }
    std::FILE* f = std::fopen("affinities.dat", "wb");
    bool ok = f && write_all(f, &n, 4) && write_all(f, index, sizeof(int32_t) * size_t(n)) &&
              write_all(f, P.get(), sizeof(double) * size_t(n) * size_t(n));
    if (f && std::fclose(f) != 0) ok = false;
    std::printf("%s %d landmarks\n", ok ? "wrote affinities of" : "could not write", n);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "make-data") == 0) {
        return make_data(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
    }
    if (argc == 1) return dump_affinities();
    std::fprintf(stderr, "usage: embedder_affinities [make-data N D SPEC]\n");
    return 2;
}
