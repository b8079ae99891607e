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
#include <cstring>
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
// of A that hold column j, ascending (filled in order of A's rows).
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

// Where row j of A holds column i (its columns ascend), or -1.
int64_t find_entry(const sparse_rows& A, int32_t j, int32_t i) {
    const int32_t* first = A.column.data() + A.start[j];
    const int32_t* last = A.column.data() + A.start[j + 1];
    const int32_t* at = std::lower_bound(first, last, i);
    return at != last && *at == i ? at - A.column.data() : -1;
}

}  // namespace

// Without a transpose: an entry (i, j) of A is mutual when A also holds
// (j, i); S's row i is A's row i (a mutual entry's value A(i, j) + A(j, i))
// merged with the rows j that hold i while i does not hold j (value
// A(j, i)). Those are counted first and the mutual sums written into A;
// then A's arrays grow to S's size (in place within their capacity), each
// row of A moves to the head of its row of S (last row first, so no row is
// overwritten before it moves), the gained entries are written behind the
// heads in order of the row that gives them (so ascending), and every row is
// merged in place. Beside S this holds a byte per entry of A and a count per
// row: at 10^6 points of 90 neighbours about 1 GB less than A and S at once.
emb_status symmetrise_sparse(sparse_rows A, sparse_rows& S) {
    const int32_t n = A.n;
    try {
        std::vector<uint8_t> mutual(static_cast<size_t>(A.entries()));
        std::vector<int32_t> extra(static_cast<size_t>(n), 0);
        // 1. Which entries are mutual; the rows that gain entries count them
        //    (whole counts: the same in any order).
        share_rows(n, [&](int32_t, int32_t a, int32_t b) {
            for (int32_t i = a; i < b; ++i)
                for (int64_t e = A.start[i]; e < A.start[i + 1]; ++e) {
                    const int32_t j = A.column[e];
                    mutual[e] = find_entry(A, j, i) >= 0;
                    if (!mutual[e]) __atomic_fetch_add(&extra[static_cast<size_t>(j)], 1, __ATOMIC_RELAXED);
                }
        });
        // 2. The mutual sums, into both entries of each pair: the pair
        //    (i, j), i <= j, by the thread of row i (entry (j, i) is written
        //    by no other thread, and row j's thread reads only its entries
        //    of columns j and above).
        share_rows(n, [&](int32_t, int32_t a, int32_t b) {
            for (int32_t i = a; i < b; ++i)
                for (int64_t e = A.start[i]; e < A.start[i + 1]; ++e) {
                    const int32_t j = A.column[e];
                    if (!mutual[e] || j < i) continue;
                    if (j == i) {
                        A.value[e] = A.value[e] + A.value[e];
                        continue;
                    }
                    const int64_t f = find_entry(A, j, i);
                    const double v = A.value[e] + A.value[f];
                    A.value[e] = v;
                    A.value[f] = v;
                }
        });
        S.n = n;
        S.start.assign(static_cast<size_t>(n) + 1, 0);
        for (int32_t i = 0; i < n; ++i)
            S.start[i + 1] = S.start[i] + (A.start[i + 1] - A.start[i]) + extra[static_cast<size_t>(i)];
        const size_t total_entries = static_cast<size_t>(S.entries());
        A.column.resize(total_entries);
        A.value.resize(total_entries);
        int32_t* const column = A.column.data();
        double* const value = A.value.data();
        // 3. Each row of A to the head of its row of S. S's row i starts at
        //    or after A's (the gained entries of rows before it lie between),
        //    so moving the last row first overwrites only rows already moved.
        for (int32_t i = n - 1; i >= 0; --i) {
            const int64_t from = A.start[i];
            const int64_t to = S.start[i];
            const size_t own = static_cast<size_t>(A.start[i + 1] - from);
            if (to == from || own == 0) continue;
            std::memmove(column + to, column + from, own * sizeof(int32_t));
            std::memmove(value + to, value + from, own * sizeof(double));
        }
        // 4. The gained entries behind each row's head, in order of the row
        //    that gives them (so ascending).
        for (int32_t j = 0; j < n; ++j) extra[static_cast<size_t>(j)] = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int64_t own = A.start[i + 1] - A.start[i];
            for (int64_t m = 0; m < own; ++m) {
                if (mutual[static_cast<size_t>(A.start[i] + m)]) continue;
                const int64_t e = S.start[i] + m;
                const int32_t j = column[e];
                const int64_t at = S.start[j] + (A.start[j + 1] - A.start[j]) + extra[static_cast<size_t>(j)]++;
                column[at] = i;
                value[at] = value[e];
            }
        }
        std::vector<int32_t>().swap(extra);
        std::vector<uint8_t>().swap(mutual);
        // 5. Each row merged in place, from its end: its head and its gained
        //    tail (copied aside) by column; then its sum, in column order.
        std::vector<double> row_sum(static_cast<size_t>(n), 0.0);
        const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), std::max(n, 1)));
        std::vector<std::vector<std::pair<int32_t, double>>> gained(static_cast<size_t>(threads));
        share_rows(n, [&](int32_t t, int32_t a, int32_t b) {
            std::vector<std::pair<int32_t, double>>& g = gained[static_cast<size_t>(t)];
            for (int32_t i = a; i < b; ++i) {
                const int64_t from = S.start[i];
                const int64_t own = A.start[i + 1] - A.start[i];
                const int64_t end = S.start[i + 1];
                g.clear();
                for (int64_t q = from + own; q < end; ++q) g.push_back({column[q], value[q]});
                int64_t x = from + own;  // one past the head's next entry
                size_t y = g.size();     // one past the tail's next entry
                for (int64_t w = end; y > 0;) {
                    --w;
                    if (x > from && column[x - 1] > g[y - 1].first) {
                        --x;
                        column[w] = column[x];
                        value[w] = value[x];
                    } else {
                        --y;
                        column[w] = g[y].first;
                        value[w] = g[y].second;
                    }
                }
                double sum = 0.0;
                for (int64_t w = from; w < end; ++w) sum += value[w];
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
                for (int64_t e = S.start[a]; e < S.start[b]; ++e) value[e] *= scale;
            });
        }
        S.column = std::move(A.column);
        S.value = std::move(A.value);
    } catch (const std::bad_alloc&) {
        S = sparse_rows{};
        return out_of_memory();
    }
    return status_ok();
}

emb_status sparse_gaussian_affinities(const double* data, int32_t input_dims,
                                      const int32_t* landmark_index, int32_t n,
                                      double perplexity, sparse_rows& P,
                                      nearest_method method,
                                      const std::function<void()>& data_done) {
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
        // Room for the symmetric matrix, made in the lists' own storage
        // (at most twice their entries). Pages not yet written are not
        // resident, so the room costs address space only; where even that
        // is refused, S is made in new storage.
        try {
            A.column.reserve(2 * entries);
            A.value.reserve(2 * entries);
        } catch (const std::bad_alloc&) {
            std::vector<int32_t>().swap(A.column);
            std::vector<double>().swap(A.value);
        }
        {
            std::vector<const double*> rows(static_cast<size_t>(n));
            for (int32_t s = 0; s < n; ++s)
                rows[s] = data + static_cast<size_t>(landmark_index[s]) * input_dims;
            // The lists are made once the search no longer needs its work
            // storage (the index's rounds), so the two are not held at once.
            const emb_status found =
                nearest_neighbours(rows.data(), n, input_dims, k, method, A.column, A.value);
            if (!found.ok()) return found;
        }
        if (data_done) data_done();
        if (A.column.size() != entries || A.value.size() != entries) return out_of_memory();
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
        return symmetrise_sparse(std::move(A), P);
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
        return symmetrise_sparse(std::move(A), P);
    } catch (const std::bad_alloc&) {
        P = sparse_rows{};
        return out_of_memory();
    }
}
