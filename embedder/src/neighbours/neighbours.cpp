// The neighbour search of the random walks: every point's k nearest other
// points in order of increasing squared distance, ties ordered by a fixed
// quicksort. Distances come from the exact search (exact_search.h), which
// computes every row the same way whichever thread computes it, so the
// result does not depend on the thread count.
#include "neighbours/neighbours.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "neighbours/exact_search.h"

namespace {

constexpr double kSelfDistance = 9223372036854775808.0;  // 2^63

// Partition of lo..hi around the value at lo: smaller values move in front
// in scan order; returns the pivot's final position.
int32_t partition(double* dist, int32_t* idx, int32_t lo, int32_t hi) {
    const double pivot = dist[lo];
    std::swap(dist[lo], dist[hi]);
    std::swap(idx[lo], idx[hi]);
    int32_t s = lo;
    // The swap of m and s when dist[m] < pivot, written with selects: the
    // comparison is unpredictable on distances, and a mispredicted branch
    // costs more than the stores.
    for (int32_t m = lo; m <= hi; ++m) {
        const double dm = dist[m];
        const int32_t im = idx[m];
        const double ds = dist[s];
        const int32_t is = idx[s];
        const bool smaller = dm < pivot;
        dist[m] = smaller ? ds : dm;
        idx[m] = smaller ? is : im;
        dist[s] = smaller ? dm : ds;
        idx[s] = smaller ? im : is;
        s += smaller ? 1 : 0;
    }
    std::swap(dist[s], dist[hi]);
    std::swap(idx[s], idx[hi]);
    return s;
}

}  // namespace

emb_status neighbour_search(const double* data, int32_t N, int32_t D, int32_t k,
                            int32_t* neighbours, double* weights) {
    // Each thread's index row and the sort's scratch rows.
    struct sort_work {
        std::vector<int32_t> idx, scratch_i;
        std::vector<double> scratch_d;
    };
    std::vector<const double*> row_ptr;
    std::vector<sort_work> work;
    try {
        row_ptr.resize(static_cast<size_t>(N));
        work.resize(static_cast<size_t>(exact_search_threads(N)));
        for (sort_work& w : work) {
            w.idx.resize(static_cast<size_t>(N));
            w.scratch_i.resize(static_cast<size_t>(N));
            w.scratch_d.resize(static_cast<size_t>(N));
        }
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    for (int32_t j = 0; j < N; ++j) row_ptr[j] = data + static_cast<size_t>(j) * D;
    // Each row sorted with the point itself last, its k nearest kept.
    return exact_search(row_ptr.data(), N, D, [&](double* d, int32_t i, int32_t t) {
        sort_work& w = work[static_cast<size_t>(t)];
        int32_t* idx = w.idx.data();
        d[i] = kSelfDistance;
        for (int32_t j = 0; j < N; ++j) idx[j] = j;
        nearest_prefix(d, idx, N, k, w.scratch_d.data(), w.scratch_i.data());
        std::copy(d, d + k, weights + static_cast<size_t>(i) * k);
        std::copy(idx, idx + k, neighbours + static_cast<size_t>(i) * k);
    });
}

void partial_quicksort(double* dist, int32_t* idx, int32_t count, int32_t needed) {
    // The recursion "sort lo..p-1, then continue with p+1..hi" on an explicit
    // stack; the ranges are disjoint, so the order of work does not change
    // the result.
    std::vector<std::pair<int32_t, int32_t>> pending;
    pending.emplace_back(0, count - 1);
    while (!pending.empty()) {
        auto [lo, hi] = pending.back();
        pending.pop_back();
        while (lo < hi && lo < needed) {
            const int32_t p = partition(dist, idx, lo, hi);
            if (lo < p - 1) pending.emplace_back(lo, p - 1);
            lo = p + 1;
        }
    }
}

void nearest_prefix(double* dist, int32_t* idx, int32_t count, int32_t needed, double* scratch_d,
                    int32_t* scratch_i) {
    // The range being sorted always starts at position 0 of the current
    // buffer (cd, ci) and holds len entries in the order the in-place sort
    // would have them; filters alternate between the scratch arrays and
    // dist/idx themselves. A pivot that lands inside the prefix is written
    // to dist/idx at once: later filters only write below it.
    double* cd = dist;
    int32_t* ci = idx;
    int32_t len = count;
    while (len > 1 && needed > 0) {
        const double pivot = cd[0];
        const int32_t pivot_idx = ci[0];
        double* od = cd == dist ? scratch_d : dist;
        int32_t* oi = cd == dist ? scratch_i : idx;
        // The partition swaps the pivot with the last entry and scans from
        // the front: the last entry is looked at first.
        int32_t w = 0;
        od[w] = cd[len - 1];
        oi[w] = ci[len - 1];
        w += cd[len - 1] < pivot ? 1 : 0;
        for (int32_t m = 1; m < len - 1; ++m) {
            const double d = cd[m];
            od[w] = d;
            oi[w] = ci[m];
            w += d < pivot ? 1 : 0;
        }
        if (w < needed - 1) {
            // The larger part reaches into the prefix: sort this range in
            // place the exact way.
            partial_quicksort(cd, ci, len, needed);
            break;
        }
        if (w < needed) {
            dist[w] = pivot;
            idx[w] = pivot_idx;
        }
        cd = od;
        ci = oi;
        len = w;
    }
    if (cd != dist) {
        const int32_t keep = std::min(len, needed);
        std::copy(cd, cd + keep, dist);
        std::copy(ci, ci + keep, idx);
    }
}
