// Sparse input affinities: the Gaussian kernel over each point's nearest
// neighbours (every point embedded) and the random-walk affinities of the
// landmark runs, both symmetrised and normalised in compressed rows.
//
// Rows are worked on by all threads in fixed shares and every row is computed
// the same way on any thread; sums over the whole matrix run in row order on
// one thread. The result depends on the input alone.
#include "affinities/sparse_affinities.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "affinities/affinities.h"
#include "support/parallel.h"

namespace {

constexpr int32_t kProgressEvery = 10000;

// Runs body(first, last) over rows 0 .. n-1 in fixed shares of the threads.
template <class Body>
void share_rows(int32_t n, const Body& body) {
    const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), n));
    run_on_threads(threads, [&](int32_t t, int32_t count) {
        const int32_t a = share_start(n, t, count);
        const int32_t b = share_start(n, t + 1, count);
        body(t, a, b);
    });
}

// The pattern of A^T for a square sparse matrix: T's row j lists the rows i
// of A that hold column j, ascending (filled in order of A's rows). T keeps
// no values: A(i, j) is looked up in A's row i when needed, which saves a
// value per entry (at 10^6 points of 90 neighbours, 720 MB) while the
// symmetric matrix is built.
void transpose_pattern(const sparse_rows& A, sparse_rows& T) {
    const int32_t n = A.n;
    T.n = n;
    T.start.assign(static_cast<size_t>(n) + 1, 0);
    for (const int32_t j : A.column) ++T.start[static_cast<size_t>(j) + 1];
    for (int32_t j = 0; j < n; ++j) T.start[j + 1] += T.start[j];
    T.column.resize(A.column.size());
    std::vector<int64_t> at(T.start.begin(), T.start.end() - 1);
    for (int32_t i = 0; i < n; ++i) {
        for (int64_t e = A.start[i]; e < A.start[i + 1]; ++e)
            T.column[at[static_cast<size_t>(A.column[e])]++] = i;
    }
}

// A^T with its values (rows filled in order of A's rows, so their columns
// ascend).
void transpose(const sparse_rows& A, sparse_rows& T) {
    transpose_pattern(A, T);
    T.value.resize(A.value.size());
    std::vector<int64_t> at(T.start.begin(), T.start.end() - 1);
    for (int32_t i = 0; i < A.n; ++i) {
        for (int64_t e = A.start[i]; e < A.start[i + 1]; ++e)
            T.value[at[static_cast<size_t>(A.column[e])]++] = A.value[e];
    }
}

// A(i, j), which is stored (row i's columns ascend, each at most once).
double stored_value(const sparse_rows& A, int32_t i, int32_t j) {
    const int32_t* first = A.column.data() + A.start[i];
    const int32_t* last = A.column.data() + A.start[i + 1];
    return A.value[static_cast<size_t>(std::lower_bound(first, last, j) - A.column.data())];
}

// Merges row i of A and of A^T (pattern T; columns ascending in both). With
// out_column null only counts the union; else writes it, each value
// A(i,j) + A(j,i) (a side that lacks the entry adds nothing).
int64_t merge_row(const sparse_rows& A, const sparse_rows& T, int32_t i, int32_t* out_column,
                  double* out_value) {
    int64_t a = A.start[i];
    const int64_t a_end = A.start[i + 1];
    int64_t t = T.start[i];
    const int64_t t_end = T.start[i + 1];
    int64_t w = 0;
    const bool counting = out_column == nullptr;
    while (a < a_end || t < t_end) {
        int32_t j;
        double v = 0.0;
        if (t == t_end || (a < a_end && A.column[a] < T.column[t])) {
            j = A.column[a];
            v = A.value[a++];
        } else if (a == a_end || T.column[t] < A.column[a]) {
            j = T.column[t++];
            if (!counting) v = stored_value(A, j, i);
        } else {
            j = A.column[a];
            if (!counting) v = A.value[a] + stored_value(A, j, i);
            ++a;
            ++t;
        }
        if (!counting) {
            out_column[w] = j;
            out_value[w] = v;
        }
        ++w;
    }
    return w;
}

}  // namespace

emb_status symmetrise_sparse(const sparse_rows& A, sparse_rows& S) {
    const int32_t n = A.n;
    try {
        sparse_rows T;
        transpose_pattern(A, T);
        S.n = n;
        S.start.assign(static_cast<size_t>(n) + 1, 0);
        share_rows(n, [&](int32_t, int32_t a, int32_t b) {
            for (int32_t i = a; i < b; ++i)
                S.start[static_cast<size_t>(i) + 1] = merge_row(A, T, i, nullptr, nullptr);
        });
        for (int32_t i = 0; i < n; ++i) S.start[i + 1] += S.start[i];
        S.column.resize(static_cast<size_t>(S.entries()));
        S.value.resize(static_cast<size_t>(S.entries()));
        std::vector<double> row_sum(static_cast<size_t>(n), 0.0);
        share_rows(n, [&](int32_t, int32_t a, int32_t b) {
            for (int32_t i = a; i < b; ++i) {
                const int64_t from = S.start[i];
                const int64_t count =
                    merge_row(A, T, i, S.column.data() + from, S.value.data() + from);
                double sum = 0.0;
                for (int64_t e = 0; e < count; ++e) sum += S.value[from + e];
                row_sum[static_cast<size_t>(i)] = sum;
            }
        });
        double total = 0.0;
        for (const double s : row_sum) total += s;
        // As the dense routines divide: by the reciprocal of the sum; an
        // empty matrix stays empty.
        if (total != 0.0) {
            const double scale = 1.0 / total;
            share_rows(n, [&](int32_t, int32_t a, int32_t b) {
                for (int64_t e = S.start[a]; e < S.start[b]; ++e) S.value[e] *= scale;
            });
        }
    } catch (const std::bad_alloc&) {
        S = sparse_rows{};
        return out_of_memory();
    }
    return status_ok();
}

emb_status sparse_gaussian_affinities(const double* data, int32_t input_dims,
                                      const int32_t* landmark_index, int32_t n,
                                      double perplexity, sparse_rows& P,
                                      nearest_method method) {
    P = sparse_rows{};
    P.n = n;
    const double three_perplexity = std::floor(3.0 * perplexity);
    const int32_t k =
        n < 2 ? 0
              : static_cast<int32_t>(std::clamp(three_perplexity, 1.0, static_cast<double>(n - 1)));
    if (k == 0) {
        P.start.assign(static_cast<size_t>(n) + 1, 0);
        return status_ok();
    }
    try {
        const size_t entries = static_cast<size_t>(n) * static_cast<size_t>(k);
        sparse_rows A;  // the calibrated conditional rows
        A.n = n;
        A.column.resize(entries);
        A.value.resize(entries);
        {
            std::vector<const double*> rows(static_cast<size_t>(n));
            for (int32_t s = 0; s < n; ++s)
                rows[s] = data + static_cast<size_t>(landmark_index[s]) * input_dims;
            const emb_status found = nearest_neighbours(rows.data(), n, input_dims, k, method,
                                                        A.column.data(), A.value.data());
            if (!found.ok()) return found;
        }
        A.start.resize(static_cast<size_t>(n) + 1);
        for (int32_t i = 0; i <= n; ++i) A.start[i] = static_cast<int64_t>(i) * k;

        // Each row: calibrated on its neighbours' distances (A's values),
        // the conditional probabilities replacing them, then sorted by column.
        const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), n));
        struct row_work {
            std::vector<double> p, dp;
            std::vector<std::pair<int32_t, double>> sorted;
        };
        std::vector<row_work> work(static_cast<size_t>(threads));
        for (row_work& w : work) {
            w.p.resize(static_cast<size_t>(k));
            w.dp.resize(static_cast<size_t>(k));
            w.sorted.resize(static_cast<size_t>(k));
        }
        const double log_perplexity = std::log(perplexity);
        for (int32_t start = 0; start < n; start += kProgressEvery) {
            std::printf("Computing P-values for datapoint %d of %d...\n", start + 1, n);
            std::fflush(stdout);
            const int32_t rows = std::min(kProgressEvery, n - start);
            run_on_threads(std::min(threads, rows), [&](int32_t t, int32_t count) {
                const int32_t a = start + share_start(rows, t, count);
                const int32_t b = start + share_start(rows, t + 1, count);
                row_work& w = work[static_cast<size_t>(t)];
                for (int32_t i = a; i < b; ++i) {
                    int32_t* column = A.column.data() + A.start[i];
                    double* value = A.value.data() + A.start[i];
                    calibrate_gaussian_row(value, k, -1, log_perplexity, w.p.data(), w.dp.data());
                    for (int32_t m = 0; m < k; ++m) w.sorted[m] = {column[m], w.p[m]};
                    std::sort(w.sorted.begin(), w.sorted.end());
                    for (int32_t m = 0; m < k; ++m) {
                        column[m] = w.sorted[m].first;
                        value[m] = w.sorted[m].second;
                    }
                }
            });
        }
        std::fputs("Symmetrising P-values...\n", stdout);
        std::fflush(stdout);
        return symmetrise_sparse(A, P);
    } catch (const std::bad_alloc&) {
        P = sparse_rows{};
        return out_of_memory();
    }
}

emb_status sparse_walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                                  const int32_t* landmark_index, int32_t landmark_count,
                                  const int32_t* landmark_slot, int32_t walk_neighbours,
                                  sparse_rows& P) {
    const int32_t n = landmark_count;
    P = sparse_rows{};
    try {
        // The counts by starting landmark: row c of C holds, for each slot r
        // that walks from c reached (r != c: the diagonal is cleared), how
        // many did. C is the transpose of the dense routine's count matrix.
        sparse_rows C;
        C.n = n;
        C.start.reserve(static_cast<size_t>(n) + 1);
        C.start.push_back(0);
        std::vector<int64_t> row_sum(static_cast<size_t>(n), 0);  // the counts' row sums
        std::vector<int32_t> order;
        const emb_status walked = random_walk_counts(
            data, point_count, input_dims, landmark_index, landmark_count, landmark_slot,
            walk_neighbours,
            [&](int32_t c, const int32_t* reached, const int32_t* touched, int32_t count) {
                try {
                    order.assign(touched, touched + count);
                    std::sort(order.begin(), order.end());
                    for (const int32_t r : order) {
                        if (r == c) continue;
                        C.column.push_back(r);
                        C.value.push_back(static_cast<double>(reached[r]));
                        row_sum[static_cast<size_t>(r)] += reached[r];
                    }
                    C.start.push_back(static_cast<int64_t>(C.column.size()));
                } catch (const std::bad_alloc&) {
                    return false;
                }
                return true;
            });
        if (!walked.ok()) return walked;
        if (static_cast<int32_t>(C.start.size()) != n + 1)  // no neighbours: no walks
            C.start.assign(static_cast<size_t>(n) + 1, 0);

        // The counts by landmark reached, each row normalised as the dense
        // routine does (a multiplication by the reciprocal of its sum; the
        // sums of whole counts are exact in any order).
        sparse_rows A;
        transpose(C, A);
        C = sparse_rows{};
        for (int32_t r = 0; r < n; ++r) {
            if (row_sum[static_cast<size_t>(r)] == 0) continue;
            const double scale = 1.0 / static_cast<double>(row_sum[static_cast<size_t>(r)]);
            for (int64_t e = A.start[r]; e < A.start[r + 1]; ++e) A.value[e] *= scale;
        }
        return symmetrise_sparse(A, P);
    } catch (const std::bad_alloc&) {
        P = sparse_rows{};
        return out_of_memory();
    }
}
