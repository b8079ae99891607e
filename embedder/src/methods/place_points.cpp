// Placing new points on a fixed map (see place_points.h).
//
// Per point, independently of every other new point:
//  - normalise: the map's mapping of its run's input into [0, 1], with the
//    primitives that run used (so a point of that input lands exactly on its
//    reference row);
//  - neighbours: its k nearest reference points (reference_search: the
//    map's neighbour index when it has one, else the exact search);
//  - affinities: p_(j|i) calibrated to the map's perplexity over those k
//    distances, the fast method's calibration of one row with its sums in
//    the scalar level's order (so that the row is the same bits whatever
//    primitive level the processor selects); p_ij = p_(j|i) / n, the
//    average row weight of the map's own symmetric P (which sums to 1);
//  - start: the coordinate-wise median of the neighbours' positions;
//  - optimise: the map's placement schedule (gradient descent with momentum
//    and per-coordinate gains as in the optimiser, no exaggeration) on
//      G = 4 (sum_j p_ij k_ij (x - y_j) - (1/Z) sum_j k_ij^2 (x - y_j)),
//    the attraction summed over the neighbours, the repulsion from all n
//    reference points read from the reference field, Z the map's. Positions
//    are kept inside the field's grid (the reference's extent and a margin);
//    a point stops once settled (optimise/placed_point.h).
// The threads take the points in blocks as they come free; each point's
// arithmetic is the same on any thread, in any batch.
#include "methods/place_points.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "affinities/affinities.h"
#include "embedder.h"
#include "gradient/reference_field.h"
#include "gradient/repulsion.h"
#include "neighbours/distances.h"
#include "neighbours/float_rows.h"
#include "neighbours/nn_descent.h"
#include "neighbours/projection.h"
#include "optimise/optimiser.h"
#include "optimise/pca_start.h"
#include "optimise/placed_point.h"
#include "support/parallel.h"

namespace {

constexpr int32_t kQueryBlock = 64;  // query rows per distance block

// Runs body(first, last) over items 0 .. count-1 in blocks of kShareBlock,
// each thread taking the next block when it is done with one: the items'
// costs vary (a placed point may settle early), and each item's result is
// its own, so which thread takes which block does not matter.
constexpr int64_t kShareBlock = 16;
template <class Body>
void share_items(int64_t count, const Body& body) {
    if (count <= 0) return;
    const int64_t blocks = (count + kShareBlock - 1) / kShareBlock;
    const int32_t threads =
        static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(thread_count(), blocks)));
    std::atomic<int64_t> next{0};
    run_on_threads(threads, [&](int32_t, int32_t) {
        for (int64_t b = next.fetch_add(1, std::memory_order_relaxed); b < blocks;
             b = next.fetch_add(1, std::memory_order_relaxed)) {
            body(b * kShareBlock, std::min(count, (b + 1) * kShareBlock));
        }
    });
}

// The exact search: every query against every reference point through the
// distance kernel, in blocks of query rows; the k smallest (distance, row)
// pairs of each query, which is a total order, so the answer is the row's own.
class exact_reference_search final : public reference_search {
public:
    bool prepare(const embedding_map& map) {
        n_ = map.n;
        std::vector<const double*> rows(static_cast<size_t>(n_));
        for (int32_t j = 0; j < n_; ++j)
            rows[static_cast<size_t>(j)] = map.reference.data() + static_cast<size_t>(j) * map.input_dims;
        return columns_.assign(rows.data(), n_, map.input_dims);
    }

    emb_status nearest(const double* const* queries, int32_t m, int32_t k, int32_t* neighbours,
                       double* distances) const override {
        if (k < 1 || k > n_) {
            return failure(emb_error::bad_input, "Error: cannot find %d of %d reference points.\n",
                           k, n_);
        }
        const int64_t blocks = (static_cast<int64_t>(m) + kQueryBlock - 1) / kQueryBlock;
        std::atomic<bool> short_of_memory{false};
        share_items(blocks, [&](int64_t first, int64_t last) {
            try {
                std::vector<double> dist(static_cast<size_t>(kQueryBlock) * n_);
                std::vector<std::pair<double, int32_t>> best(static_cast<size_t>(k));
                for (int64_t b = first; b < last; ++b) {
                    const int32_t q0 = static_cast<int32_t>(b * kQueryBlock);
                    const int32_t count = std::min(kQueryBlock, m - q0);
                    distance_rows(columns_, queries + q0, count, 0, n_, dist.data(), n_);
                    for (int32_t r = 0; r < count; ++r) {
                        const double* d = dist.data() + static_cast<size_t>(r) * n_;
                        // A max-heap of the k best (distance, row) pairs so far;
                        // a later row with an equal distance never displaces
                        // an earlier one, as the order asks.
                        for (int32_t j = 0; j < k; ++j) best[static_cast<size_t>(j)] = {d[j], j};
                        std::make_heap(best.begin(), best.end());
                        for (int32_t j = k; j < n_; ++j) {
                            if (!(d[j] < best.front().first)) continue;
                            std::pop_heap(best.begin(), best.end());
                            best.back() = {d[j], j};
                            std::push_heap(best.begin(), best.end());
                        }
                        std::sort_heap(best.begin(), best.end());
                        const size_t at = static_cast<size_t>(q0 + r) * k;
                        for (int32_t e = 0; e < k; ++e) {
                            neighbours[at + e] = best[static_cast<size_t>(e)].second;
                            distances[at + e] = best[static_cast<size_t>(e)].first;
                        }
                    }
                }
            } catch (const std::bad_alloc&) {
                short_of_memory = true;  // any thread; read after all have joined
            }
        });
        if (short_of_memory) return out_of_memory();
        return status_ok();
    }

private:
    int32_t n_ = 0;
    distance_columns columns_;
};

// The index's defaults, measured on Fashion-MNIST (60000 x 784 reference
// points, 10000 queries, k = 90) against the exact neighbours; see
// bench/RESULTS.md, "Maps: placing new points".
constexpr int32_t kIndexDims = 64;
constexpr int32_t kIndexDegree = 20;
constexpr int32_t kIndexCandidates = 100;
// Trees a walk starts from (of the 8 a map keeps): on those 10000 queries
// the walk from 2 leaves placed the points as from 8 (the same accuracy;
// most points in the very same place, 0.13 % more than a unit away) at
// 10 % more points a second.
constexpr int32_t kWalkTrees = 2;
// Reference points below which the exact search is kept: on the first n
// Fashion-MNIST training images (784 dimensions, k = 90, 2000 queries) the
// two cost the same at n = 5000, the exact search half at 2000, the index
// 0.4 of it at 20000. And the rows the principal axes are taken from.
constexpr int32_t kIndexFrom = 5000;
constexpr int32_t kAxesSample = 10000;

// The axes (p x D) as D rows of p, the layout project_point() reads.
std::vector<double> transposed(const std::vector<double>& axes, int32_t D, int32_t p) {
    std::vector<double> t(axes.size());
    for (int32_t a = 0; a < p; ++a)
        for (int32_t c = 0; c < D; ++c) t[static_cast<size_t>(c) * p + a] = axes[static_cast<size_t>(a) * D + c];
    return t;
}

// The search through the map's index: each query projected on the map's
// axes, a walk of the graph keeps the candidates nearest in projection,
// then those are ranked by their single-precision distances in the input
// space (from a single-precision copy of the reference points: half the
// reads of the double rows, which dominated the cost of placing), ties by
// row. Per query, so the answer is the query's own on any thread and in any
// batch.
class index_reference_search final : public reference_search {
public:
    emb_status prepare(const embedding_map& map) {
        map_ = &map;
        const map_index& ix = map.index;
        const int32_t D = map.input_dims;
        Dp_ = padded_row(D);
        try {
            rows_.resize(static_cast<size_t>(map.n));
            axes_t_ = transposed(ix.axes, map.input_dims, ix.dims);
            reference_.resize(static_cast<size_t>(map.n) * Dp_);
        } catch (const std::bad_alloc&) {
            return out_of_memory();
        }
        for (int32_t j = 0; j < map.n; ++j)
            rows_[static_cast<size_t>(j)] = ix.projected.data() + static_cast<size_t>(j) * ix.dims;
        share_items(map.n, [&](int64_t first, int64_t last) {
            for (int64_t j = first; j < last; ++j) {
                const double* from = map.reference.data() + static_cast<size_t>(j) * D;
                float* to = reference_.data() + static_cast<size_t>(j) * Dp_;
                for (int32_t c = 0; c < D; ++c) to[c] = static_cast<float>(from[c]);
                for (size_t c = static_cast<size_t>(D); c < Dp_; ++c) to[c] = 0.0f;
            }
        });
        return graph_->load(rows_.data(), map.n, ix.dims, ix.graph.data(), ix.graph.size());
    }

    emb_status nearest(const double* const* queries, int32_t m, int32_t k, int32_t* neighbours,
                       double* distances) const override {
        const embedding_map& map = *map_;
        const map_index& ix = map.index;
        const int32_t c = ix.candidates;
        if (k < 1 || k > c) {
            return failure(emb_error::bad_input, "Error: cannot find %d of %d reference points.\n",
                           k, map.n);
        }
        const int32_t D = map.input_dims, p = ix.dims;
        std::vector<double> projected;
        std::vector<const double*> rows;
        std::vector<int32_t> cand;
        try {
            projected.resize(static_cast<size_t>(m) * p);
            rows.resize(static_cast<size_t>(m));
            cand.resize(static_cast<size_t>(m) * c);
        } catch (const std::bad_alloc&) {
            return out_of_memory();
        }
        share_items(m, [&](int64_t first, int64_t last) {
            for (int64_t i = first; i < last; ++i) {
                double* y = projected.data() + static_cast<size_t>(i) * p;
                project_point(queries[i], ix.mean.data(), axes_t_.data(), D, p, y);
                rows[static_cast<size_t>(i)] = y;
            }
        });
        const emb_status walked = graph_->walk(rows.data(), m, c, kWalkTrees, cand.data());
        if (!walked.ok()) return walked;
        const auto distances_of = kernel_table(kernel_family<float_distance_family>);
        std::atomic<bool> short_of_memory{false};
        share_items(m, [&](int64_t first, int64_t last) {
            try {
                std::vector<float> q(Dp_, 0.0f), d(static_cast<size_t>(c));
                std::vector<uint64_t> ranked(static_cast<size_t>(c));
                std::vector<int32_t> every;
                for (int64_t i = first; i < last; ++i) {
                    const int32_t* ci = cand.data() + static_cast<size_t>(i) * c;
                    int32_t found = 0;
                    while (found < c && ci[found] >= 0) ++found;
                    if (found < k) {
                        // The walk reached fewer than k points (a part of the
                        // graph cut off from the rest): rank them all.
                        every.resize(static_cast<size_t>(map.n));
                        std::iota(every.begin(), every.end(), 0);
                        ci = every.data();
                        found = map.n;
                        d.resize(static_cast<size_t>(found));
                        ranked.resize(static_cast<size_t>(found));
                    }
                    // Ask for the start of every candidate's row: the reads
                    // of the rows then overlap.
                    for (int32_t e = 0; e < found; ++e) {
                        const char* row = reinterpret_cast<const char*>(reference_.data() + static_cast<size_t>(ci[e]) * Dp_);
                        for (size_t b = 0; b < std::min<size_t>(Dp_ * sizeof(float), 512); b += 64)
                            __builtin_prefetch(row + b);
                    }
                    for (int32_t e = 0; e < D; ++e) q[static_cast<size_t>(e)] = static_cast<float>(queries[i][e]);
                    distances_of(q.data(), reference_.data(), Dp_, ci, found, d.data());
                    // (distance, row) as one key: a squared distance is a
                    // float >= 0, whose bits order as the values do.
                    for (int32_t e = 0; e < found; ++e) {
                        uint32_t bits;
                        std::memcpy(&bits, &d[static_cast<size_t>(e)], sizeof bits);
                        ranked[static_cast<size_t>(e)] = (uint64_t{bits} << 32) | static_cast<uint32_t>(ci[e]);
                    }
                    std::sort(ranked.begin(), ranked.begin() + found);
                    const size_t at = static_cast<size_t>(i) * k;
                    for (int32_t e = 0; e < k; ++e) {
                        const uint64_t key = ranked[static_cast<size_t>(e)];
                        const uint32_t bits = static_cast<uint32_t>(key >> 32);
                        float dist;
                        std::memcpy(&dist, &bits, sizeof dist);
                        neighbours[at + e] = static_cast<int32_t>(key & 0xffffffffu);
                        distances[at + e] = dist;
                    }
                }
            } catch (const std::bad_alloc&) {
                short_of_memory = true;  // any thread; read after all have joined
            }
        });
        if (short_of_memory) return out_of_memory();
        return status_ok();
    }

private:
    const embedding_map* map_ = nullptr;
    std::vector<const double*> rows_;
    std::vector<double> axes_t_;
    size_t Dp_ = 0;
    // n rows of Dp_ floats, on large pages where the system has them (its
    // rows are read at random: fewer misses of the address translation).
    std::vector<float, uninitialised_allocator<float>> reference_;
    // walk() writes nothing in a loaded graph (nn_descent.h).
    std::unique_ptr<knn_index> graph_ = std::make_unique<knn_index>();
};

// The median of v (reordered): the middle value, or the mean of the two
// middle values.
double median(std::vector<double>& v) {
    const size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
    if (v.size() % 2 == 1) return v[h];
    const double below = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
    return 0.5 * (below + v[h]);
}

}  // namespace

emb_status make_map(const double* normalised, const double* embedding, int32_t n,
                    int32_t input_dims, int32_t output_dims, double perplexity, double lowest,
                    double highest, embedding_map& map) {
    map = embedding_map{};
    if (n < 2) {
        return failure(emb_error::bad_input,
                       "Error: a map needs at least 2 embedded points, not %d.\n", n);
    }
    if (output_dims != 2 && output_dims != 3) {
        return failure(emb_error::bad_input,
                       "Error: a map has 2 or 3 output dimensions, not %d.\n", output_dims);
    }
    embedding_map m;
    try {
        m.reference.assign(normalised, normalised + static_cast<size_t>(n) * input_dims);
        m.embedding.assign(embedding, embedding + static_cast<size_t>(n) * output_dims);
        std::vector<double> F(static_cast<size_t>(n) * output_dims);
        interpolated_repulsion repulsion;
        if (!repulsion.allocate(n, output_dims, thread_count())) return out_of_memory();
        m.z = repulsion.compute(embedding, F.data());
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    if (!std::isfinite(m.z) || !(m.z > 0.0)) {
        return failure(emb_error::bad_input, "Error: the embedding gives no sound map (Z %g).\n",
                       m.z);
    }
    m.n = n;
    m.input_dims = input_dims;
    m.output_dims = output_dims;
    m.perplexity = perplexity;
    // As the sparse affinities choose it.
    m.k = static_cast<int32_t>(
        std::clamp(std::floor(3.0 * perplexity), 1.0, static_cast<double>(n - 1)));
    m.input_lowest = lowest;
    m.input_highest = highest;
    m.settings = placement_settings{};
    // The fast method's step for the map's n (optimise/schedule.cpp), which
    // the placement was tuned with (bench/RESULTS.md, "Maps").
    m.settings.learning_rate = std::max(50.0, n / 48.0);
    if (map_wants_index(n, input_dims)) {
        const emb_status indexed = index_map(m);
        if (!indexed.ok()) return indexed;
    }
    map = std::move(m);
    return status_ok();
}

emb_status check_index_graph(const map_index& index, int32_t n) {
    std::vector<const double*> rows;
    knn_index graph;
    try {
        rows.resize(static_cast<size_t>(std::max(n, 0)));
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    if (index.projected.size() != static_cast<size_t>(std::max(n, 0)) * std::max(index.dims, 0))
        return failure(emb_error::bad_input, "%s", "projections that do not fit it");
    for (int32_t i = 0; i < n; ++i)
        rows[static_cast<size_t>(i)] = index.projected.data() + static_cast<size_t>(i) * index.dims;
    return graph.load(rows.data(), n, index.dims, index.graph.data(), index.graph.size());
}

bool map_wants_index(int32_t n, int32_t D) { return n >= kIndexFrom && D <= kMaxPcaDims; }

emb_status index_map(embedding_map& map, const map_index_settings& settings) {
    map.index = map_index{};
    const int32_t n = map.n, D = map.input_dims;
    const int32_t p = std::min(D, settings.dims > 0 ? settings.dims : kIndexDims);
    const int32_t degree =
        std::min(n - 1, settings.degree > 0 ? settings.degree : kIndexDegree);
    const int32_t candidates = std::clamp(
        settings.candidates > 0 ? settings.candidates : kIndexCandidates, map.k, n);
    if (n < 2 || D > kMaxPcaDims) {
        return failure(emb_error::bad_input,
                       "Error: a map of %d points in %d dimensions cannot be indexed.\n", n, D);
    }
    std::printf("Indexing the map...\n");
    std::fflush(stdout);
    map_index ix;
    try {
        // The axes of evenly spaced rows (all of them up to kAxesSample).
        const int32_t sample = std::min(n, kAxesSample);
        std::vector<int32_t> sampled(static_cast<size_t>(sample));
        for (int32_t s = 0; s < sample; ++s)
            sampled[static_cast<size_t>(s)] =
                static_cast<int32_t>(static_cast<int64_t>(s) * n / sample);
        std::vector<double> cov, values;
        emb_status status = row_covariance(map.reference.data(), D, sampled.data(), sample,
                                           ix.mean, cov);
        if (!status.ok()) return status;
        leading_eigenvectors(cov, D, p, ix.axes, values);
        const std::vector<double> axes_t = transposed(ix.axes, D, p);
        ix.projected.resize(static_cast<size_t>(n) * p);
        share_items(n, [&](int64_t first, int64_t last) {
            for (int64_t j = first; j < last; ++j)
                project_point(map.reference.data() + static_cast<size_t>(j) * D, ix.mean.data(),
                              axes_t.data(), D, p, ix.projected.data() + static_cast<size_t>(j) * p);
        });
        std::vector<const double*> rows(static_cast<size_t>(n));
        for (int32_t j = 0; j < n; ++j)
            rows[static_cast<size_t>(j)] = ix.projected.data() + static_cast<size_t>(j) * p;
        knn_index graph;
        knn_index_params kept;
        kept.renumber = false;  // the graph is kept in the map
        status = graph.build(rows.data(), n, p, degree, kept);
        if (!status.ok()) return status;
        status = graph.serialise(ix.graph);
        if (!status.ok()) return status;
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    ix.dims = p;
    ix.candidates = candidates;
    map.index = std::move(ix);
    return status_ok();
}

emb_status make_reference_search(const embedding_map& map,
                                 std::unique_ptr<reference_search>& search) {
    search.reset();
    try {
        if (map.index.dims > 0) {
            auto indexed = std::make_unique<index_reference_search>();
            const emb_status status = indexed->prepare(map);
            if (!status.ok()) return status;
            search = std::move(indexed);
            return status_ok();
        }
        auto exact = std::make_unique<exact_reference_search>();
        if (!exact->prepare(map)) return out_of_memory();
        search = std::move(exact);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    return status_ok();
}

map_placer::map_placer() = default;
map_placer::~map_placer() = default;

emb_status map_placer::prepare(const embedding_map& map) {
    map_ = nullptr;
    search_.reset();
    field_.reset();
    emb_status status = make_reference_search(map, search_);
    if (!status.ok()) return status;
    try {
        field_ = std::make_unique<reference_field>();
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    status = field_->build(map.embedding.data(), map.n, map.output_dims);
    if (!status.ok()) return status;
    map_ = &map;
    return status_ok();
}

bool map_placer::reads_reference() const { return map_ == nullptr || map_->index.dims == 0; }

emb_status map_placer::place(const double* X, int32_t m, double* Y, double* cost) const {
    if (map_ == nullptr) {
        return failure(emb_error::bad_input, "Error: the map is not prepared for placing.\n");
    }
    if (m <= 0) return status_ok();
    const embedding_map& map = *map_;
    const int32_t D = map.input_dims;
    const int32_t d = map.output_dims;
    const int32_t k = map.k;
    const long long values = static_cast<long long>(m) * D;
    if (values > INT32_MAX) {
        return failure(emb_error::too_large, "Error: %d points of %d values are too many at once.\n",
                       m, D);
    }
    for (long long e = 0; e < values; ++e) {
        if (!std::isfinite(X[e])) {
            return failure(emb_error::bad_input,
                           "Error: point %lld to place holds a value that is not finite.\n",
                           e / D);
        }
    }
    std::vector<double> Xn;
    std::vector<const double*> rows;
    std::vector<int32_t> neighbours;
    std::vector<double> distances;
    try {
        Xn.assign(X, X + values);
        rows.resize(static_cast<size_t>(m));
        neighbours.resize(static_cast<size_t>(m) * k);
        distances.resize(static_cast<size_t>(m) * k);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    normalise_with(map.input_lowest, map.input_highest, Xn.data(), static_cast<int32_t>(values));
    for (long long e = 0; e < values; ++e) {
        // Finite coordinates far beyond the map's range can overflow here.
        if (!std::isfinite(Xn[static_cast<size_t>(e)])) {
            return failure(emb_error::bad_input,
                           "Error: point %lld to place lies too far outside the map's range of "
                           "values.\n",
                           e / D);
        }
    }
    for (int32_t i = 0; i < m; ++i) rows[static_cast<size_t>(i)] = Xn.data() + static_cast<size_t>(i) * D;
    emb_status status = search_->nearest(rows.data(), m, k, neighbours.data(), distances.data());
    if (!status.ok()) return status;

    const placement_settings& s = map.settings;
    const double log_perplexity = std::log(map.perplexity);
    const double inv_n = 1.0 / map.n;
    const double inv_z = 1.0 / map.z;
    const double exaggeration = map.settings.exaggeration;
    const reference_field& field = *field_;
    const double* ref_y = map.embedding.data();
    std::atomic<bool> short_of_memory{false};
    share_items(m, [&](int64_t first, int64_t last) {
        try {
            constexpr int32_t G = kPlacedTogether;
            std::vector<double> p(static_cast<size_t>(G) * k), dp(static_cast<size_t>(k));
            std::vector<double> column(static_cast<size_t>(k));
            // Per point of a group: the neighbours' positions, one array per
            // coordinate, and the attraction's weights, padded to a multiple
            // of 8 with weight 0.
            const int32_t padded = (k + 7) / 8 * 8;
            const size_t P = static_cast<size_t>(padded);
            std::vector<double> ny(static_cast<size_t>(G) * d * P, 0.0), pa(G * P, 0.0);
            placed_point point[G];
            double x[G][3];
            double* xs[G];
            for (int32_t g = 0; g < G; ++g) {
                for (int c = 0; c < d; ++c) point[g].y[c] = ny.data() + (static_cast<size_t>(g) * d + c) * P;
                point[g].weight = pa.data() + g * P;
                point[g].count = padded;
                xs[g] = x[g];
            }
            for (int64_t i0 = first; i0 < last; i0 += G) {
                const int32_t group = static_cast<int32_t>(std::min<int64_t>(G, last - i0));
                for (int32_t g = 0; g < group; ++g) {
                    const int64_t i = i0 + g;
                    const int32_t* nb = neighbours.data() + static_cast<size_t>(i) * k;
                    const double* dist = distances.data() + static_cast<size_t>(i) * k;
                    double* pg = p.data() + static_cast<size_t>(g) * k;
                    calibrate_gaussian_row_in_fixed_order(dist, k, -1, log_perplexity, pg,
                                                          dp.data());
                    for (int32_t e = 0; e < k; ++e) pg[e] *= inv_n;
                    for (int c = 0; c < d; ++c) {
                        double* yc = ny.data() + (static_cast<size_t>(g) * d + c) * P;
                        for (int32_t e = 0; e < k; ++e) yc[e] = ref_y[static_cast<size_t>(nb[e]) * d + c];
                        std::copy(yc, yc + k, column.begin());
                        x[g][c] = median(column);
                    }
                    // The attraction's p_ij, times the map's factor.
                    for (int32_t e = 0; e < k; ++e) pa[g * P + static_cast<size_t>(e)] = exaggeration * pg[e];
                    field.clamp(x[g]);
                }
                optimise_placed_points(point, group, d, field, inv_z, s, xs);
                for (int32_t g = 0; g < group; ++g) {
                    const int64_t i = i0 + g;
                    for (int c = 0; c < d; ++c) Y[i * d + c] = x[g][c];
                    if (cost == nullptr) continue;
                    const int32_t* nb = neighbours.data() + static_cast<size_t>(i) * k;
                    const double* pg = p.data() + static_cast<size_t>(g) * k;
                    double total = 0.0;
                    for (int32_t e = 0; e < k; ++e) {
                        const double pe = pg[e];
                        if (!(pe > 0.0)) continue;
                        const double* y = ref_y + static_cast<size_t>(nb[e]) * d;
                        double r2 = 0.0;
                        for (int c = 0; c < d; ++c) r2 += (x[g][c] - y[c]) * (x[g][c] - y[c]);
                        total += pe * std::log(pe * map.z * (1.0 + r2));
                    }
                    cost[i] = total;
                }
            }
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
        }
    });
    if (short_of_memory) return out_of_memory();
    return status_ok();
}

emb_status place_points(const embedding_map& map, const double* X, int32_t m, double* Y,
                        double* cost) {
    map_placer placer;
    const emb_status status = placer.prepare(map);
    if (!status.ok()) return status;
    return placer.place(X, m, Y, cost);
}
