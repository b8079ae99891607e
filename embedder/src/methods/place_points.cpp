// Placing new points on a fixed map (see place_points.h).
//
// Per point, independently of every other new point:
//  - normalise: the map's mapping of its run's input into [0, 1], with the
//    primitives that run used (so a point of that input lands exactly on its
//    reference row);
//  - neighbours: its k nearest reference points (reference_search);
//  - affinities: p_(j|i) calibrated to the map's perplexity over those k
//    distances, the fast method's calibration of one row; p_ij = p_(j|i) / n,
//    the average row weight of the map's own symmetric P (which sums to 1);
//  - start: the coordinate-wise median of the neighbours' positions;
//  - optimise: the map's placement schedule (gradient descent with momentum
//    and per-coordinate gains as in the optimiser, no exaggeration) on
//      G = 4 (sum_j p_ij k_ij (x - y_j) - (1/Z) sum_j k_ij^2 (x - y_j)),
//    the attraction summed over the neighbours, the repulsion from all n
//    reference points read from the reference field, Z the map's. Positions
//    are kept inside the field's grid (the reference's extent and a margin).
// The threads share the points in fixed shares; each point's arithmetic is
// the same on any thread, in any batch.
#include "methods/place_points.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "affinities/affinities.h"
#include "embedder.h"
#include "gradient/reference_field.h"
#include "gradient/repulsion.h"
#include "neighbours/distances.h"
#include "optimise/optimiser.h"
#include "optimise/schedule.h"
#include "support/parallel.h"

namespace {

constexpr int32_t kQueryBlock = 64;  // query rows per distance block

// Runs body(first, last) over items 0 .. count-1 in fixed shares of the threads.
template <class Body>
void share_items(int64_t count, const Body& body) {
    if (count <= 0) return;
    const int32_t threads =
        static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(thread_count(), count)));
    run_on_threads(threads, [&](int32_t t, int32_t used) {
        body(count * t / used, count * (t + 1) / used);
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

// The median of v (sorted in place): the middle value, or the mean of the
// two middle values.
double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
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
    m.settings.learning_rate = fast_schedule(n, 0).learning_rate;
    map = std::move(m);
    return status_ok();
}

emb_status make_reference_search(const embedding_map& map,
                                 std::unique_ptr<reference_search>& search) {
    search.reset();
    try {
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
            std::vector<double> p(static_cast<size_t>(k)), dp(static_cast<size_t>(k));
            std::vector<double> column(static_cast<size_t>(k));
            for (int64_t i = first; i < last; ++i) {
                const int32_t* nb = neighbours.data() + static_cast<size_t>(i) * k;
                const double* dist = distances.data() + static_cast<size_t>(i) * k;
                calibrate_gaussian_row(dist, k, -1, log_perplexity, p.data(), dp.data());
                for (double& v : p) v *= inv_n;

                double x[3] = {0.0, 0.0, 0.0};
                for (int c = 0; c < d; ++c) {
                    for (int32_t e = 0; e < k; ++e)
                        column[static_cast<size_t>(e)] = ref_y[static_cast<size_t>(nb[e]) * d + c];
                    x[c] = median(column);
                }
                field.clamp(x);

                double u[3] = {0.0, 0.0, 0.0}, gains[3] = {1.0, 1.0, 1.0};
                for (int32_t it = 0; it < s.iterations; ++it) {
                    const double momentum = it < s.momentum_switch ? s.initial_momentum
                                                                   : s.final_momentum;
                    double attract[3] = {0.0, 0.0, 0.0};
                    for (int32_t e = 0; e < k; ++e) {
                        const double* y = ref_y + static_cast<size_t>(nb[e]) * d;
                        double diff[3], r2 = 0.0;
                        for (int c = 0; c < d; ++c) {
                            diff[c] = x[c] - y[c];
                            r2 += diff[c] * diff[c];
                        }
                        const double w = exaggeration * p[static_cast<size_t>(e)] / (1.0 + r2);
                        for (int c = 0; c < d; ++c) attract[c] += w * diff[c];
                    }
                    double F[3] = {0.0, 0.0, 0.0};
                    field.at(x, F);
                    for (int c = 0; c < d; ++c) {
                        const double g = 4.0 * (attract[c] - F[c] * inv_z);
                        const bool opposite = (g > 0 && u[c] < 0) || (g < 0 && u[c] > 0);
                        gains[c] = opposite ? gains[c] + 0.2 : gains[c] * 0.8;
                        gains[c] = std::max(gains[c], 0.01);
                        u[c] = momentum * u[c] - s.learning_rate * gains[c] * g;
                        x[c] += u[c];
                    }
                    field.clamp(x);
                }
                for (int c = 0; c < d; ++c) Y[i * d + c] = x[c];
                if (cost != nullptr) {
                    double total = 0.0;
                    for (int32_t e = 0; e < k; ++e) {
                        const double pe = p[static_cast<size_t>(e)];
                        if (!(pe > 0.0)) continue;
                        const double* y = ref_y + static_cast<size_t>(nb[e]) * d;
                        double r2 = 0.0;
                        for (int c = 0; c < d; ++c) r2 += (x[c] - y[c]) * (x[c] - y[c]);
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
