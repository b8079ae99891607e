// The fast method's gradient, on P (its values in single precision) and the
// embedding renumbered in breadth-first order over P's graph. Rows are split
// among the threads in fixed blocks of equal entry counts; each row's
// attraction and error are computed by one thread into that row's own place,
// and the errors are added in row order; the interpolated repulsion sums in fixed blocks too, so the result
// is the same on any thread count.
#include "gradient/sparse_gradient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/kernel_level.h"
#include "vec/kernel_table.h"
#include "support/parallel.h"

bool sparse_gradient::allocate(int32_t threads) {
    const int32_t n = P_.n;
    if (d_ < 1 || d_ > 3) return false;
    threads_ = std::max<int32_t>(1, std::min<int32_t>(threads, std::max<int32_t>(n, 1)));
    if (!(d_ == 1 ? line_repulsion_.allocate(n, threads_) : repulsion_.allocate(n, d_, threads_)))
        return false;
    try {
        F_.assign(static_cast<size_t>(n) * d_, 0.0);
        Yf_.assign(static_cast<size_t>(n) * d_, 0.0f);
        row_error_.assign(static_cast<size_t>(n), 0.0);
        first_row_.assign(static_cast<size_t>(threads_) + 1, n);

        // Breadth-first order: from the lowest unvisited point, its row's
        // columns in ascending order, level by level.
        order_.assign(static_cast<size_t>(n), 0);
        std::vector<int32_t> position(static_cast<size_t>(n), -1);
        int32_t tail = 0;
        for (int32_t root = 0; root < n; ++root) {
            if (position[static_cast<size_t>(root)] >= 0) continue;
            position[static_cast<size_t>(root)] = tail;
            order_[static_cast<size_t>(tail++)] = root;
            for (int32_t head = position[static_cast<size_t>(root)]; head < tail; ++head) {
                const int32_t i = order_[static_cast<size_t>(head)];
                for (int64_t s = P_.start[static_cast<size_t>(i)]; s < P_.start[static_cast<size_t>(i) + 1]; ++s) {
                    const int32_t j = P_.column[static_cast<size_t>(s)];
                    if (position[static_cast<size_t>(j)] >= 0) continue;
                    position[static_cast<size_t>(j)] = tail;
                    order_[static_cast<size_t>(tail++)] = j;
                }
            }
        }
        // Q = P with rows and columns renumbered, columns ascending per row,
        // made from P's own storage so that the two are never held whole at
        // once: P's rows are renumbered and sorted in place, then Q's
        // columns are copied out and P's released, then the values, rounded
        // to single precision.
        std::vector<std::pair<int32_t, double>> row;
        for (int32_t i = 0; i < n; ++i) {
            const size_t a = static_cast<size_t>(P_.start[static_cast<size_t>(i)]);
            const size_t b = static_cast<size_t>(P_.start[static_cast<size_t>(i) + 1]);
            row.clear();
            for (size_t s = a; s < b; ++s)
                row.emplace_back(position[static_cast<size_t>(P_.column[s])], P_.value[s]);
            std::sort(row.begin(), row.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            for (size_t e = 0; e < row.size(); ++e) {
                P_.column[a + e] = row[e].first;
                P_.value[a + e] = row[e].second;
            }
        }
        std::vector<std::pair<int32_t, double>>().swap(row);
        std::vector<int32_t>().swap(position);
        n_ = n;
        q_start_.assign(static_cast<size_t>(n) + 1, 0);
        for (int32_t r = 0; r < n; ++r) {
            const size_t i = static_cast<size_t>(order_[static_cast<size_t>(r)]);
            q_start_[static_cast<size_t>(r) + 1] =
                q_start_[static_cast<size_t>(r)] + (P_.start[i + 1] - P_.start[i]);
        }
        const size_t entries = static_cast<size_t>(q_start_[static_cast<size_t>(n)]);
        q_column_.resize(entries);
        for (int32_t r = 0; r < n; ++r) {
            const size_t i = static_cast<size_t>(order_[static_cast<size_t>(r)]);
            std::copy(P_.column.begin() + P_.start[i], P_.column.begin() + P_.start[i + 1],
                      q_column_.begin() + q_start_[static_cast<size_t>(r)]);
        }
        std::vector<int32_t>().swap(P_.column);
        q_value_.resize(entries);
        for (int32_t r = 0; r < n; ++r) {
            const size_t i = static_cast<size_t>(order_[static_cast<size_t>(r)]);
            float* to = q_value_.data() + q_start_[static_cast<size_t>(r)];
            for (int64_t s = P_.start[i]; s < P_.start[i + 1]; ++s) *to++ = static_cast<float>(P_.value[s]);
        }
        P_ = sparse_rows{};
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Row r starts thread t's block when its first entry is the first at or
    // beyond t / threads of all entries.
    const int64_t entries = q_start_[static_cast<size_t>(n)];
    first_row_[0] = 0;
    int32_t row = 0;
    for (int32_t t = 1; t < threads_; ++t) {
        const int64_t target = share_start(entries, t, threads_);
        while (row < n && q_start_[static_cast<size_t>(row)] < target) ++row;
        first_row_[static_cast<size_t>(t)] = row;
    }
    first_row_[static_cast<size_t>(threads_)] = n;
    return true;
}

// The exaggeration scales each row's attraction and error sums, not the
// stored values: ending it restores the plain gradient exactly.
void sparse_gradient::exaggerate(double factor) { p_scale_ *= factor; }

void sparse_gradient::end_exaggeration(double factor) { p_scale_ /= factor; }

namespace {

// The attraction of rows [first, last) of P: A(i) = sum_j p_ij k_ij (y_i - y_j)
// into G (times 4 and the exaggeration, minus the repulsion 4 F(i) / Z); in
// 2-D and 3-D in single precision (twice the entries per vector and
// division): against the same sums in double it errs by 5e-7 to 5e-6 of
// the attraction on embeddings 0.3 to 30 units wide, far below the
// repulsion grid's 1e-3.
// The entries are taken W at a time into the lanes of a vector (the row's
// tail one by one), the lanes added in double and in order at the end of
// the row: a fixed order for every row.
struct attraction_job {
    const float* Yf;   // 2-D and 3-D
    const double* Y;   // 1-D
    const int64_t* start;
    const int32_t* column;
    const float* value;
    int64_t entries;  // of P: start[n]
    const double* F;
    double inverse_z;
    double p_scale;
    double* G;
};

// The lanes of V from T values: base[index[m] * D + c] for lane m, built in
// registers (lane stores then a vector load would stall on every entry).
template <class V, class T, int D, size_t... M>
EMB_KERNEL V lanes_of(const T* base, const int32_t* index, int c, std::index_sequence<M...>) {
    using R = std::remove_cvref_t<decltype(V{}[0])>;
    return V{static_cast<R>(base[static_cast<size_t>(index[M]) * D + c])...};
}

// The two coordinates of W points of a 2-D single-precision embedding into
// the lanes of x and y: each point's pair read as one 8-byte value (half
// the loads of reading the coordinates one by one, and no lane inserts),
// then split into its coordinates. The same values as lanes_of gives.
template <size_t Bytes>
struct double_lanes {
    typedef double type __attribute__((vector_size(Bytes)));
};

// Point index[m]'s two coordinates as one 8-byte value, for m in H.
template <class P, size_t... H>
EMB_KERNEL P points_of(const float* base, const int32_t* index, std::index_sequence<H...>) {
    auto point = [&](int32_t j) {
        double v;
        std::memcpy(&v, base + static_cast<size_t>(j) * 2, sizeof v);
        return v;
    };
    return P{point(index[H])...};
}

template <class V, size_t... M>
EMB_KERNEL void pair_lanes(const float* base, const int32_t* index, V& x, V& y,
                           std::index_sequence<M...>) {
    constexpr size_t W = sizeof...(M);
    using P = typename double_lanes<sizeof(V)>::type;  // W / 2 points
    const P lo = points_of<P>(base, index, std::make_index_sequence<W / 2>{});
    const P hi = points_of<P>(base, index + W / 2, std::make_index_sequence<W / 2>{});
    V a, b;
    std::memcpy(&a, &lo, sizeof a);
    std::memcpy(&b, &hi, sizeof b);
    x = __builtin_shufflevector(a, b, (2 * M)...);
    y = __builtin_shufflevector(a, b, (2 * M + 1)...);
}

// The lanes of V (of double) from W consecutive floats.
template <class V, size_t... M>
EMB_KERNEL V widened(const float* v, std::index_sequence<M...>) {
    return V{static_cast<double>(v[M])...};
}

// Entries ahead of the one summed whose columns and values are prefetched.
constexpr int64_t kStreamAhead = 256;

template <class V, int D>
EMB_KERNEL void attraction_rows(const attraction_job& job, int32_t first, int32_t last) {
    using R = std::remove_cvref_t<decltype(V{}[0])>;  // float or double
    constexpr int W = sizeof(V) / sizeof(R);
    constexpr auto lane = std::make_index_sequence<W>{};
    const R* Y;
    if constexpr (std::is_same_v<R, float>) {
        Y = job.Yf;
    } else {
        Y = job.Y;
    }
    for (int32_t i = first; i < last; ++i) {
        const R* yi = Y + static_cast<size_t>(i) * D;
        V acc[D];
        for (int c = 0; c < D; ++c) acc[c] = V{} * R(0);
        R tail[D] = {};
        int64_t s = job.start[i];
        const int64_t end = job.start[i + 1];
        for (; s + W <= end; s += W) {
            // P's columns and values are read once an iteration, in order,
            // from memory: asked for a few hundred entries ahead.
            const int64_t ahead = std::min(s + kStreamAhead, job.entries);
            __builtin_prefetch(job.column + ahead);
            __builtin_prefetch(job.value + ahead);
            V diff[D];
            V q = V{} * R(0) + R(1);
            const int32_t* col = job.column + s;
            if constexpr (D == 2 && std::is_same_v<R, float>) {
                V x, y;
                pair_lanes<V>(Y, col, x, y, lane);
                diff[0] = yi[0] - x;
                diff[1] = yi[1] - y;
                q += diff[0] * diff[0];
                q += diff[1] * diff[1];
            } else {
#pragma GCC unroll 3
                for (int c = 0; c < D; ++c) {
                    diff[c] = yi[c] - lanes_of<V, R, D>(Y, col, c, lane);
                    q += diff[c] * diff[c];
                }
            }
            V p;
            if constexpr (std::is_same_v<R, float>) {
                p = load_lanes<V>(job.value + s);
            } else {
                p = widened<V>(job.value + s, lane);
            }
            const V w = p / q;
#pragma GCC unroll 3
            for (int c = 0; c < D; ++c) acc[c] += w * diff[c];
        }
        for (; s < end; ++s) {
            const R* yj = Y + static_cast<size_t>(job.column[s]) * D;
            R diff[D], q = R(1);
            for (int c = 0; c < D; ++c) {
                diff[c] = yi[c] - yj[c];
                q += diff[c] * diff[c];
            }
            const R w = static_cast<R>(job.value[s]) / q;
            for (int c = 0; c < D; ++c) tail[c] += w * diff[c];
        }
        double* gi = job.G + static_cast<size_t>(i) * D;
        const double* fi = job.F + static_cast<size_t>(i) * D;
        for (int c = 0; c < D; ++c) {
            double a = 0.0;
            for (int l = 0; l < W; ++l) a += double(acc[c][l]);
            a += double(tail[c]);
            gi[c] = 4.0 * (job.p_scale * a - fi[c] * job.inverse_z);
        }
    }
}

// The attraction at each kernel level. AVX-512 machines run the AVX2 code.
template <int D>
struct attraction_family {
    template <class L>
    EMB_KERNEL static void run(const attraction_job& job, int32_t first, int32_t last) {
        // A line is summed in double: 1-D embeddings are wide and dense,
        // where single-precision offsets would lose too much.
        if constexpr (D == 1) {
            attraction_rows<typename L::f64, D>(job, first, last);
        } else {
            attraction_rows<typename L::f32, D>(job, first, last);
        }
    }
    static constexpr kernel_level widest = kernel_level::avx2;
};

}  // namespace

double sparse_gradient::gradient(const double* Y_in, double* G_out, bool error, double* costs) {
    const int32_t n = n_;
    const int32_t d = d_;
    const size_t dims = static_cast<size_t>(d);
    const int32_t* const order = order_.data();
    const bool own = own_order_;
    // Copies in Q's order only for a caller in the input order (made at its
    // first call).
    if (!own && Yq_.size() != static_cast<size_t>(n) * dims) {
        try {
            Yq_.assign(static_cast<size_t>(n) * dims, 0.0);
            Gq_.assign(static_cast<size_t>(n) * dims, 0.0);
        } catch (const std::bad_alloc&) {
            // No room for the copies: no gradient (NaN, as for an embedding
            // that is not finite).
            Yq_.clear();
            const double nan = std::numeric_limits<double>::quiet_NaN();
            std::fill(G_out, G_out + static_cast<size_t>(n) * dims, nan);
            return nan;
        }
    }
    // The embedding in Q's order (given so, or put so), and the middle of
    // its bounding box (each
    // thread's bounds from the first point's, then combined: minima and
    // maxima do not depend on the order they are taken in).
    double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
    for (size_t c = 0; c < dims && n > 0; ++c) lo[c] = hi[c] = Y_in[c];
    std::vector<double> bounds(static_cast<size_t>(threads_) * 6);
    run_on_threads(threads_, [&](int32_t t, int32_t T) {
        double* const tlo = bounds.data() + static_cast<size_t>(t) * 6;
        double* const thi = tlo + 3;
        for (size_t c = 0; c < dims; ++c) {
            tlo[c] = lo[c];
            thi[c] = hi[c];
        }
        for (int32_t r = share_start(n, t, T); r < share_start(n, t + 1, T); ++r)
            for (size_t c = 0; c < dims; ++c) {
                const double y = own ? Y_in[static_cast<size_t>(r) * dims + c]
                                     : Y_in[static_cast<size_t>(order[r]) * dims + c];
                if (!own) Yq_[static_cast<size_t>(r) * dims + c] = y;
                tlo[c] = std::min(tlo[c], y);
                thi[c] = std::max(thi[c], y);
            }
    });
    for (int32_t t = 0; t < threads_; ++t)
        for (size_t c = 0; c < dims; ++c) {
            lo[c] = std::min(lo[c], bounds[static_cast<size_t>(t) * 6 + c]);
            hi[c] = std::max(hi[c], bounds[static_cast<size_t>(t) * 6 + 3 + c]);
        }
    const double* const Y = own ? Y_in : Yq_.data();
    double* const G = own ? G_out : Gq_.data();
    // The attraction's single-precision copy, taken from the box's middle so
    // that the offsets between points keep about 6e-8 of the extent wherever
    // the embedding lies.
    double mid[3] = {0.0, 0.0, 0.0};
    for (size_t c = 0; c < dims; ++c) {
        mid[c] = 0.5 * (lo[c] + hi[c]);
        if (!std::isfinite(mid[c])) mid[c] = 0.0;  // non-finite points: NaN as before
    }
    if (d > 1)
        run_on_threads(threads_, [&](int32_t t, int32_t T) {
            for (int32_t r = share_start(n, t, T); r < share_start(n, t + 1, T); ++r)
                for (size_t c = 0; c < dims; ++c) {
                    const size_t e = static_cast<size_t>(r) * dims + c;
                    Yf_[e] = static_cast<float>(Y[e] - mid[c]);
                }
        });

    const double Z = d == 1 ? line_repulsion_.compute(Y, F_.data()) : repulsion_.compute(Y, F_.data());
    // One point has no pairs: no repulsion and no normalisation.
    const double inverse_z = Z > 0.0 ? 1.0 / Z : 0.0;
    const double log_z = Z > 0.0 ? std::log(Z) : 0.0;
    const bool row_errors = error || costs != nullptr;
    const int64_t* const start = q_start_.data();
    const int32_t* const column = q_column_.data();
    const float* const value = q_value_.data();
    const double p_scale = p_scale_;
    double* const row_error = row_error_.data();
    const attraction_job job{Yf_.data(), Y, start, column, value, start[n],
                             F_.data(), inverse_z, p_scale, G};
    const auto attraction = d == 1   ? kernel_table(kernel_family<attraction_family<1>>)
                            : d == 2 ? kernel_table(kernel_family<attraction_family<2>>)
                                     : kernel_table(kernel_family<attraction_family<3>>);

    run_on_threads(threads_, [&](int32_t t, int32_t) {
        const int32_t first = first_row_[static_cast<size_t>(t)];
        const int32_t last = first_row_[static_cast<size_t>(t) + 1];
        attraction(job, first, last);
        if (!own)
            for (int32_t r = first; r < last; ++r)
                for (size_t c = 0; c < dims; ++c)
                    G_out[static_cast<size_t>(order[r]) * dims + c] = G[static_cast<size_t>(r) * dims + c];
        if (!row_errors) return;
        // Each row's share of KL(P || Q): p ln(p / (k / Z)), with ln(1 / k) = ln q
        // (one logarithm of p q: p is at least the least single-precision
        // value and q at least 1, so p q is a normal double).
        for (int32_t i = first; i < last; ++i) {
            const double* yi = Y + static_cast<size_t>(i) * d;
            double e = 0.0;
            for (int64_t s = start[i]; s < start[i + 1]; ++s) {
                const double* yj = Y + static_cast<size_t>(column[s]) * d;
                double q = 1.0;
                for (int32_t c = 0; c < d; ++c) q += (yi[c] - yj[c]) * (yi[c] - yj[c]);
                const double p = p_scale * static_cast<double>(value[s]);
                if (p > 0.0) e += p * (std::log(p * q) + log_z);
            }
            row_error[i] = e;
        }
    });

    if (!row_errors) return 0.0;
    double total = 0.0;
    for (int32_t r = 0; r < n; ++r) total += row_error[r];
    if (costs != nullptr)
        for (int32_t r = 0; r < n; ++r) costs[order[r]] = row_error[r];
    return error ? total : 0.0;
}
