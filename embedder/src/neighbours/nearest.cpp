// Every point's k nearest other points, exact or through a graph index.
//
// Exact: the exact search (exact_search.h) computes blocks of rows against
// all points; each row keeps its k smallest (distance, index) pairs in a
// heap while it scans the row once.
//
// Approximate: hnswlib's hierarchical navigable small-world graph. Its own
// parallel insertion lets the threads race for the links, so the graph would
// depend on timing; here it is built on one thread in point order, then
// searched by all threads at once (a search only reads the graph). The
// graph keeps a single-precision copy of every point beside its links and
// measures distances in single precision; the neighbours it returns get
// their distances from the distance kernel, as the exact search's do.
#include "neighbours/nearest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

// hnswlib's own vector code is not used (the distances are ours), and its
// prefetches read one link past the end of a node's list, outside the
// list's allocation for the upper levels: without them every read stays in
// bounds.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>

#include "neighbours/distances.h"
#include "neighbours/exact_search.h"
#include "platform/kernel_level.h"
#include "vec/kernel_table.h"
#include "support/parallel.h"
#include "support/vec_buffer.h"

namespace {

constexpr int32_t kIndexProgressEvery = 10000;
// The seed of the index's level draws (fixed: the graph depends on the input only).
constexpr size_t kIndexSeed = 100;

struct candidate {
    double d;
    int32_t j;
};

// Nearer first; equal distances by index.
inline bool nearer(const candidate& a, const candidate& b) {
    return a.d < b.d || (a.d == b.d && a.j < b.j);
}

// Row `self`'s k nearest among d[0 .. n-1] (d[self] is ignored), in order.
// The heap holds the k best so far, the worst on top; as the row is scanned
// in index order, an entry at the worst distance never displaces it.
void select_row(const double* d, int32_t n, int32_t self, int32_t k,
                std::vector<candidate>& heap, int32_t* out_j, double* out_d) {
    heap.clear();
    int32_t j = 0;
    for (; j < n && static_cast<int32_t>(heap.size()) < k; ++j)
        if (j != self) heap.push_back({d[j], j});
    std::make_heap(heap.begin(), heap.end(), nearer);
    double worst = heap.front().d;
    for (; j < n; ++j) {
        if (d[j] < worst && j != self) {
            std::pop_heap(heap.begin(), heap.end(), nearer);
            heap.back() = {d[j], j};
            std::push_heap(heap.begin(), heap.end(), nearer);
            worst = heap.front().d;
        }
    }
    std::sort_heap(heap.begin(), heap.end(), nearer);
    for (int32_t m = 0; m < k; ++m) {
        out_j[m] = heap[static_cast<size_t>(m)].j;
        out_d[m] = heap[static_cast<size_t>(m)].d;
    }
}

emb_status exact_nearest(const double* const* rows, int32_t n, int32_t D, int32_t k,
                         int32_t* neighbours, double* distances) {
    std::vector<std::vector<candidate>> heaps;
    try {
        heaps.resize(static_cast<size_t>(exact_search_threads(n)));
        for (std::vector<candidate>& h : heaps) h.reserve(static_cast<size_t>(k));
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    return exact_search(rows, n, D, [&](double* dist, int32_t i, int32_t t) {
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(k);
        select_row(dist, n, i, k, heaps[static_cast<size_t>(t)], neighbours + at, distances + at);
    });
}

// ---- The graph index ----------------------------------------------------

// The index's distance: squared Euclidean between two stored float rows,
// the parameter pointing at the dimension.
template <class V>
EMB_KERNEL float squared_distance(const void* pa, const void* pb, const void* param) {
    constexpr size_t W = sizeof(V) / sizeof(float);
    const float* a = static_cast<const float*>(pa);
    const float* b = static_cast<const float*>(pb);
    const size_t D = *static_cast<const size_t*>(param);
    V s0 = V{} * 0.0f, s1 = s0, s2 = s0, s3 = s0;
    size_t t = 0;
    for (; t + 4 * W <= D; t += 4 * W) {
        const V x0 = load_lanes<V>(a + t) - load_lanes<V>(b + t);
        const V x1 = load_lanes<V>(a + t + W) - load_lanes<V>(b + t + W);
        const V x2 = load_lanes<V>(a + t + 2 * W) - load_lanes<V>(b + t + 2 * W);
        const V x3 = load_lanes<V>(a + t + 3 * W) - load_lanes<V>(b + t + 3 * W);
        s0 += x0 * x0;
        s1 += x1 * x1;
        s2 += x2 * x2;
        s3 += x3 * x3;
    }
    for (; t + W <= D; t += W) {
        const V x = load_lanes<V>(a + t) - load_lanes<V>(b + t);
        s0 += x * x;
    }
    const V s = (s0 + s1) + (s2 + s3);
    float r = 0.0f;
    for (size_t l = 0; l < W; ++l) r += s[l];
    for (; t < D; ++t) {
        const float x = a[t] - b[t];
        r += x * x;
    }
    return r;
}

// The index's distance at each kernel level, in vectors of its width.
struct index_distance_family {
    template <class L>
    EMB_KERNEL static float run(const void* pa, const void* pb, const void* param) {
        return squared_distance<typename L::f32>(pa, pb, param);
    }
};

// Points stored as single-precision rows, compared by squared Euclidean
// distance. Single precision halves the memory the graph walks read and
// doubles the coordinates per instruction; it only steers the search, the
// neighbours' distances are then computed in double.
class float_row_space final : public hnswlib::SpaceInterface<float> {
  public:
    explicit float_row_space(int32_t D)
        : dims_(static_cast<size_t>(D)), fn_(kernel_table(kernel_family<index_distance_family>)) {}
    size_t get_data_size() override { return dims_ * sizeof(float); }
    hnswlib::DISTFUNC<float> get_dist_func() override { return fn_; }
    void* get_dist_func_param() override { return &dims_; }

  private:
    size_t dims_;
    hnswlib::DISTFUNC<float> fn_;
};

// Row `row` (D doubles) in single precision into `out`.
void to_float(const double* row, int32_t D, std::vector<float>& out) {
    out.resize(static_cast<size_t>(D));
    for (int32_t c = 0; c < D; ++c) out[static_cast<size_t>(c)] = static_cast<float>(row[c]);
}

// Per-thread storage of the searches.
struct search_work {
    std::vector<float> query_f;
    distance_columns query;
    std::vector<candidate> found;
    std::vector<const double*> found_rows;
    std::vector<double> found_d;
};

// Fills row i's k neighbours from the index's answer: all the candidates
// its search kept (at least k + 1, self usually among them), so that among
// points at equal distance the lower indices are kept as in the exact
// search. When the index finds fewer than k others (a graph cut off around
// the point), the row is scanned in full instead.
bool finish_row(const hnswlib::HierarchicalNSW<float>& index, const double* const* rows,
                int32_t n, int32_t D, int32_t k, int32_t i, search_work& w, int32_t* out_j,
                double* out_d) {
    to_float(rows[i], D, w.query_f);
    auto top = index.searchKnn(w.query_f.data(), std::max(index.ef_, static_cast<size_t>(k) + 1));
    w.found.clear();
    while (!top.empty()) {
        const int32_t j = static_cast<int32_t>(top.top().second);
        if (j != i) w.found.push_back({0.0, j});
        top.pop();
    }
    if (static_cast<int32_t>(w.found.size()) < k) {
        w.found.clear();
        for (int32_t j = 0; j < n; ++j)
            if (j != i) w.found.push_back({0.0, j});
    }
    const size_t count = w.found.size();
    w.found_rows.resize(count);
    w.found_d.resize(count);
    for (size_t m = 0; m < count; ++m) w.found_rows[m] = rows[w.found[m].j];
    // The point is the one column and its candidates the rows: one panel
    // to lay out instead of one per eight candidates. Each pair's sum is
    // the same either way round ((a - b)^2 = (b - a)^2 exactly, summed over
    // the coordinates in order), so the distances equal the exact search's.
    if (!w.query.assign(&rows[i], 1, D)) return false;
    distance_rows(w.query, w.found_rows.data(), static_cast<int32_t>(count), 0, 1, w.found_d.data(), 1);
    for (size_t m = 0; m < count; ++m) w.found[m].d = w.found_d[m];
    std::partial_sort(w.found.begin(), w.found.begin() + k, w.found.end(), nearer);
    for (int32_t m = 0; m < k; ++m) {
        out_j[m] = w.found[static_cast<size_t>(m)].j;
        out_d[m] = w.found[static_cast<size_t>(m)].d;
    }
    return true;
}

emb_status index_search(const double* const* rows, int32_t n, int32_t D, int32_t k,
                        const nearest_index_params& params, int32_t* neighbours,
                        double* distances) {
    const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), n));
    try {
        float_row_space space(D);
        std::vector<float> row;
        hnswlib::HierarchicalNSW<float> index(
            &space, static_cast<size_t>(n), static_cast<size_t>(std::max(2, params.links)),
            static_cast<size_t>(std::max(1, params.build_candidates)), kIndexSeed);
        for (int32_t i = 0; i < n; ++i) {
            if (i > 0 && i % kIndexProgressEvery == 0) {
                std::printf("Indexing point %d of %d...\n", i, n);
                std::fflush(stdout);
            }
            to_float(rows[i], D, row);
            index.addPoint(row.data(), static_cast<hnswlib::labeltype>(i));
        }
        index.setEf(static_cast<size_t>(std::max(params.search_candidates, k + 1)));

        std::vector<search_work> work(static_cast<size_t>(threads));
        std::vector<char> failed(static_cast<size_t>(threads), 0);
        for (int32_t start = 0; start < n; start += kIndexProgressEvery) {
            if (start > 0) {
                std::printf("Searching point %d of %d...\n", start, n);
                std::fflush(stdout);
            }
            const int32_t count = std::min(kIndexProgressEvery, n - start);
            run_on_threads(std::min(threads, count), [&](int32_t t, int32_t used) {
                const int32_t a = start + share_start(count, t, used);
                const int32_t b = start + share_start(count, t + 1, used);
                try {
                    for (int32_t i = a; i < b; ++i) {
                        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(k);
                        if (!finish_row(index, rows, n, D, k, i, work[static_cast<size_t>(t)],
                                        neighbours + at, distances + at)) {
                            failed[static_cast<size_t>(t)] = 1;
                            return;
                        }
                    }
                } catch (const std::exception&) {
                    failed[static_cast<size_t>(t)] = 1;
                }
            });
            if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return out_of_memory();
        }
    } catch (const std::exception&) {
        // The index throws only when its storage cannot be had.
        return out_of_memory();
    }
    return status_ok();
}

}  // namespace

bool nearest_uses_index(int32_t n, int32_t D) {
    (void)D;
    return n > 20000;
}

emb_status nearest_neighbours(const double* const* rows, int32_t n, int32_t D, int32_t k,
                              nearest_method method, int32_t* neighbours, double* distances,
                              const nearest_index_params& params) {
    if (n < 2 || k < 1 || k >= n || D < 1)
        return failure(emb_error::bad_input,
                       "Error: cannot find %d nearest neighbours among %d points.\n", k, n);
    const bool use_index = method == nearest_method::approximate ||
                           (method == nearest_method::automatic && nearest_uses_index(n, D));
    std::printf("Finding nearest neighbours (%s)...\n", use_index ? "approximate" : "exact");
    std::fflush(stdout);
    return use_index ? index_search(rows, n, D, k, params, neighbours, distances)
                     : exact_nearest(rows, n, D, k, neighbours, distances);
}
