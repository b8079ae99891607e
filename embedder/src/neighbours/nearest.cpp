// Every point's k nearest other points, exact or through a graph index.
//
// Exact: ranked in single precision, the answer in double precision, the
// same bits as the search over all pairs in double precision
// (exact_nearest.h).
//
// Approximate: neighbour descent over random-projection trees
// (nn_descent.h), built on every thread with the same graph on any number
// of them; the neighbours it returns keep the single-precision distances
// the descent found them by.
#include "neighbours/nearest.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <vector>

#include "neighbours/distances.h"
#include "neighbours/exact_nearest.h"
#include "neighbours/nn_descent.h"
#include "support/parallel.h"
#include "support/vec_buffer.h"

// The exact search costs about n^2 D, the index about n (b D + c). Measured
// at k = 90 on two threads of an AVX-512 machine (the exact search ranked
// in single precision, exact_nearest.h; the index in its own numbering):
// Fashion-MNIST images (784 dimensions) 7.2 s exact against 9.4 s through
// the index at 50000, 10.1 against 10.8 s at 60000, 13.6 against 13.9 s at
// 70000; points of a 50-dimensional mixture 5.6 against 7.8 s at 100000,
// 9.3 against 10.3 s at 130000, 13.3 against 13.5 s at 160000. The two
// reach the same cost near 70000 points at 784 dimensions and near 160000
// at 50; where they cost the same the index holds less memory, so the rule
// takes the index from 65000 points at 784 dimensions and from 150000 at
// 50. Below 50 dimensions the exact search's per-pair selection, not D,
// sets its cost, so there the crossover stays that of 50 dimensions. The
// rule is fixed (not measured at run time), so the choice depends on the
// data's size alone.
bool nearest_uses_index(int32_t n, int32_t D) {
    return static_cast<int64_t>(n) > 59210 + 4539600 / static_cast<int64_t>(std::max(D, 50));
}

namespace {

emb_status find_nearest(const double* const* rows, int32_t n, int32_t D, int32_t k,
                        nearest_method method, const nearest_index_params& params,
                        const std::function<bool(int32_t**, double**)>& lists) {
    if (n < 2 || k < 1 || k >= n || D < 1)
        return failure(emb_error::bad_input,
                       "Error: cannot find %d nearest neighbours among %d points.\n", k, n);
    const bool use_index = method == nearest_method::approximate ||
                           (method == nearest_method::automatic && nearest_uses_index(n, D));
    std::printf("Finding nearest neighbours (%s)...\n", use_index ? "approximate" : "exact");
    std::fflush(stdout);
    int32_t* neighbours = nullptr;
    double* distances = nullptr;
    if (!use_index) {
        if (!lists(&neighbours, &distances)) return out_of_memory();
        return exact_nearest_screened(rows, n, D, k, neighbours, distances);
    }
    knn_index index;
    const emb_status built = index.build(rows, n, D, k, params);
    if (!built.ok()) return built;
    if (!lists(&neighbours, &distances)) return out_of_memory();
    return index.neighbours(k, neighbours, distances);
}

}  // namespace

emb_status nearest_neighbours(const double* const* rows, int32_t n, int32_t D, int32_t k,
                              nearest_method method, int32_t* neighbours, double* distances,
                              const nearest_index_params& params) {
    return find_nearest(rows, n, D, k, method, params, [&](int32_t** j, double** d) {
        *j = neighbours;
        *d = distances;
        return true;
    });
}

emb_status nearest_neighbours(const double* const* rows, int32_t n, int32_t D, int32_t k,
                              nearest_method method, std::vector<int32_t>& neighbours,
                              std::vector<double>& distances, const nearest_index_params& params) {
    return find_nearest(rows, n, D, k, method, params, [&](int32_t** j, double** d) {
        const size_t entries = static_cast<size_t>(n) * static_cast<size_t>(k);
        try {
            neighbours.resize(entries);
            distances.resize(entries);
        } catch (const std::bad_alloc&) {
            return false;
        }
        *j = neighbours.data();
        *d = distances.data();
        return true;
    });
}
