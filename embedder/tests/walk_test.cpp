// Random-walk affinities: the fast neighbour search, step choice and
// threads against a deliberately plain version of the same procedure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "affinities.h"
#include "parallel.h"
#include "walks.h"

namespace {

// ---- The plain procedure ------------------------------------------------

void plain_quicksort(std::vector<double>& dist, std::vector<int32_t>& idx, int lo, int hi) {
    // The first element is the pivot, parked at hi while strictly smaller values are swapped to
    // the front. The swap sequence decides how ties end up: {2, 1, 2} with indices 0, 1, 2 comes
    // out as 1, 0, 2. A range of equal values keeps its order, because both pivot swaps cancel.
    // NaN is never less than the pivot, and a NaN pivot stays at lo, so the result need not be in
    // ascending order. Only the left part recurses; the loop continues with the right.
    while (lo < hi) {
        const double pivot = dist[lo];
        std::swap(dist[lo], dist[hi]);
        std::swap(idx[lo], idx[hi]);
        int s = lo;
        for (int m = lo; m <= hi; ++m) {
            if (dist[m] < pivot) {
                std::swap(dist[m], dist[s]);
                std::swap(idx[m], idx[s]);
                ++s;
            }
        }
        std::swap(dist[s], dist[hi]);
        std::swap(idx[s], idx[hi]);
        plain_quicksort(dist, idx, lo, s - 1);
        lo = s + 1;
    }
}

// Builds the n-by-n result in stages: nearest neighbours of every point, running sums of their
// weights, simulated walks between landmarks, then row scaling and symmetrising. It goes through
// the same vec_ primitives and random stream as the rest of the program, since the caller compares
// results exactly.
std::vector<double> plain_walk_P(const std::vector<double>& data, int32_t N, int32_t D,
                                 const std::vector<int32_t>& index, int32_t k_param) {
    const int32_t n = static_cast<int32_t>(index.size());
    // With N = 30 and k_param = 50, k is 29, every point but itself. With N = 50 and k_param = 50,
    // k stays 50, so the point is its own last neighbour.
    const int32_t k = N >= k_param ? k_param : N - 1;
    std::vector<int32_t> slot(N, -1);
    // Maps a point to its landmark position, -1 for other points. A repeated landmark keeps its
    // last position: for {3, 7, 3, 12}, slot[3] is 2, so arrivals at point 3 count in row 2, not
    // row 0.
    for (int32_t j = 0; j < n; ++j) slot[index[j]] = j;

    std::vector<int32_t> nbr(static_cast<size_t>(N) * k);
    double* w = vec_alloc(N * k);
    for (int32_t i = 0; i < N; ++i) {
        std::vector<double> dist(N);
        std::vector<int32_t> idx(N);
        for (int32_t j = 0; j < N; ++j) {
            double s = 0.0;
            for (int32_t c = 0; c < D; ++c) {
                const double diff = data[i * D + c] - data[j * D + c];
                s += diff * diff;
            }
            // 2^63 exceeds every squared distance in these tests, so a point sorts behind all
            // others.
            dist[j] = j == i ? 9223372036854775808.0 : s;
            idx[j] = j;
        }
        // Ties make the neighbour list depend on this exact sort. With 20 identical points and k =
        // 5, point 0 gets neighbours 19, 1, 2, 3, 4; another sort could choose differently and
        // change the walks.
        plain_quicksort(dist, idx, 0, N - 1);
        for (int32_t m = 0; m < k; ++m) {
            w[i * k + m] = dist[m];
            nbr[i * k + m] = idx[m];
        }
    }
    // Dividing by -0.5 turns a squared distance d into -2d, so the weight is exp(-2d): 1 at
    // distance 0, about 0.135 at d = 1.
    vec_div_const(-0.5, w, N * k);
    vec_exp(w, N * k);
    for (int32_t i = 0; i < N; ++i) {
        double sum = 0.0;
        vec_sum(w + i * k, k, &sum);
        vec_div_const(sum, w + i * k, k);
        // Running sums let one uniform number select a step: weights 0.2, 0.3, 0.5 become 0.2,
        // 0.5, 1.0.
        for (int32_t m = 1; m < k; ++m) w[i * k + m] = w[i * k + m - 1] + w[i * k + m];
    }
    std::vector<double> P(static_cast<size_t>(n) * n, 0.0);
    for (int32_t c = 0; c < n; ++c) {
        for (int walk = 0; walk < 50000; ++walk) {
            int32_t u = index[c];
            // One random number is used per step, in the order landmark, walk, step; a different
            // order would change the counts. The walk moves before it tests for a landmark, so it
            // may return to its start. After 500 steps without a landmark it counts nowhere.
            for (int steps = 0; steps < 500; ++steps) {
                const double x = uniform15_next() * (1.0 / 32767);
                // Takes the first running sum not below x. The last neighbour is taken without a
                // comparison, so a final sum rounded slightly below 1 cannot push m past the row.
                int32_t m = 0;
                while (m < k - 1 && !(x <= w[u * k + m])) ++m;
                u = nbr[u * k + m];
                if (slot[u] != -1) {
                    // The row is the landmark reached, the column the one the walk started from.
                    P[slot[u] * n + c] += 1.0;
                    break;
                }
            }
        }
    }
    vec_free(w);
    // Cleared before the row sums, so that walks returning to their start take no share of a row.
    for (int32_t c = 0; c < n; ++c) P[c * n + c] = 0.0;
    for (int32_t r = 0; r < n; ++r) {
        double sum = 0.0;
        vec_sum(&P[r * n], n, &sum);
        vec_div_const(sum, &P[r * n], n);
    }
    // A separate array is needed: adding the transpose in place would read entries already
    // changed.
    std::vector<double> S(P.size());
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c) S[r * n + c] = P[r * n + c] + P[c * n + r];
    double total = 0.0;
    vec_sum(S.data(), n * n, &total);
    vec_div_const(total, S.data(), n * n);
    // The floor is added after normalising, so the total is 1 + n * n * 1e-14 rather than 1.
    vec_add_const(1e-14, S.data(), n * n);
    return S;
}

std::vector<double> fast_walk_P(const std::vector<double>& data, int32_t N, int32_t D,
                                const std::vector<int32_t>& index, int32_t k) {
    const int32_t n = static_cast<int32_t>(index.size());
    std::vector<int32_t> slot(N, -1);
    for (int32_t j = 0; j < n; ++j) slot[index[j]] = j;
    double* P = vec_alloc(n * n);
    double* X = vec_alloc(N * D);
    // Requires data to hold N * D values, the size of the block.
    std::copy(data.begin(), data.end(), X);
    testing::internal::CaptureStdout();
    compute_walk_affinities(X, N, D, index.data(), n, slot.data(), P, k);
    testing::internal::GetCapturedStdout();
    std::vector<double> out(P, P + n * n);
    vec_free(P);
    vec_free(X);
    return out;
}

// Resets the thread count after each test so that a count set in one does not carry over to the
// next.
class Walks : public ::testing::Test {
  protected:
    void SetUp() override { select_primitive_level(query_processor_code()); }
    void TearDown() override { set_thread_count(0); }
};

// Small integer coordinates: many exactly equal distances.
std::vector<double> grid_points(int32_t N, int32_t D, int32_t values, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<double> v(static_cast<size_t>(N) * D);
    // The modulus is applied to raw mt19937 output, which the standard fixes, so the points are
    // the same with every library. values = 1 makes all points identical.
    for (double& x : v) x = static_cast<double>(rng() % values);
    return v;
}

struct WalkCase {
    const char* name;
    int32_t N, D, k, values;
    std::vector<int32_t> landmarks;
};

// Walks already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class WalkAgainstPlain : public Walks, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkAgainstPlain, GivesBitIdenticalP) {
    const WalkCase& c = GetParam();
    const std::vector<double> data = grid_points(c.N, c.D, c.values, 11);
    uniform15_seed(1);
    const std::vector<double> expected = plain_walk_P(data, c.N, c.D, c.landmarks, c.k);
    // Both versions draw from the same generator, so it must restart here; otherwise the second
    // would continue where the first stopped.
    uniform15_seed(1);
    const std::vector<double> got = fast_walk_P(data, c.N, c.D, c.landmarks, c.k);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << c.name << " " << i;
}

// The case names contain spaces and commas, which gtest does not accept in test names, so the
// index is used instead.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, WalkAgainstPlain,
    ::testing::Values(
        WalkCase{"grid with ties", 60, 2, 5, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        WalkCase{"fewer points than neighbours, repeated row", 30, 3, 50, 4, {3, 7, 3, 12}},
        WalkCase{"exactly k points", 50, 2, 50, 5, {0, 1, 2, 3, 4}},
        WalkCase{"all points identical", 20, 2, 5, 1, {0, 5}}),
    [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

// Both ways of taking the prefix, partial_quicksort in place and
// nearest_prefix by filters, against the full quicksort: tie-heavy values
// (few distinct), continuous values, values with NaN among them, and the
// self distance 2^63 in one place.
TEST_F(Walks, PartialSortsMatchTheFullQuicksortOnTheirPrefix) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    for (int32_t count : {1, 2, 3, 17, 1000, 5000}) {
        for (int32_t values : {1, 3, 50, 0, -1}) {  // 0: continuous, -1: with NaN
            std::vector<double> dist(count);
            for (double& d : dist) {
                d = values > 0 ? static_cast<double>(rng() % values) : u(rng);
                if (values < 0 && rng() % 10 == 0) d = std::nan("");
            }
            // May replace a NaN, so a small array can end up without one.
            dist[rng() % count] = 9223372036854775808.0;
            std::vector<int32_t> idx(count);
            for (int32_t i = 0; i < count; ++i) idx[i] = i;
            std::vector<double> full_d = dist;
            std::vector<int32_t> full_i = idx;
            plain_quicksort(full_d, full_i, 0, count - 1);
            for (int32_t needed : {1, 2, 5, 50, count - 1, count}) {
                // Skips sizes that do not fit: for count = 1, only the requests for 1 element
                // remain.
                if (needed < 1 || needed > count) continue;
                const std::string what = std::to_string(count) + " values " +
                                         std::to_string(values) + " needed " +
                                         std::to_string(needed);
                std::vector<double> d = dist;
                std::vector<int32_t> ix = idx;
                partial_quicksort(d.data(), ix.data(), count, needed);
                std::vector<double> fd = dist;
                std::vector<int32_t> fi = idx;
                std::vector<double> sd(count);
                std::vector<int32_t> si(count);
                nearest_prefix(fd.data(), fi.data(), count, needed, sd.data(), si.data());
                // Only the first needed positions are compared; the order behind them is left
                // open.
                for (int32_t m = 0; m < needed; ++m) {
                    ASSERT_EQ(ix[m], full_i[m]) << what << " position " << m;
                    ASSERT_EQ(fi[m], full_i[m]) << what << " position " << m;
                    // NaN != NaN: compare the bits.
                    ASSERT_EQ(std::memcmp(&d[m], &full_d[m], 8), 0) << what << " position " << m;
                    ASSERT_EQ(std::memcmp(&fd[m], &full_d[m], 8), 0) << what << " position " << m;
                }
            }
        }
    }
}

TEST_F(Walks, StepChoiceEqualsTheLinearScanAlsoAtExactRunningSums) {
    // Repeated sums stand for steps of zero weight. For x = 0.3 the first of the three equal
    // entries, index 2, must win, which a binary search stopping at any match would miss.
    const double w[] = {0.1, 0.1, 0.3, 0.3, 0.3, 0.7, 1.0};
    const int32_t k = 7;
    auto scan = [&](double x) {
        for (int32_t m = 0; m < k - 1; ++m)
            if (x <= w[m]) return m;
        return k - 1;
    };
    EXPECT_EQ(choose_step(w, k, 0.1), 0);
    EXPECT_EQ(choose_step(w, k, 0.3), 2);
    EXPECT_EQ(choose_step(w, k, 0.9), 6);
    std::vector<double> xs(w, w + k);
    // 32767 is 7 * 4681, so the stride hits both ends, 0 and 1.
    for (int r = 0; r <= 32767; r += 7) xs.push_back(r * (1.0 / 32767));
    xs.push_back(std::nextafter(0.3, 1.0));
    xs.push_back(std::nextafter(0.7, 0.0));
    for (double x : xs) EXPECT_EQ(choose_step(w, k, x), scan(x)) << x;
    // A single neighbour is chosen even though 0.5 exceeds w[0] = 0.1.
    EXPECT_EQ(choose_step(w, 1, 0.5), 0);
}

TEST_F(Walks, PIsTheSameForAnyThreadCountAndEveryRun) {
    const int32_t N = 120, D = 7;
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> data(N * D);
    for (double& x : data) x = u(rng);
    const std::vector<int32_t> landmarks = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    std::vector<double> first;
    for (int32_t threads : {1, 2, 5}) {
        set_thread_count(threads);
        uniform15_seed(1);
        std::vector<double> P = fast_walk_P(data, N, D, landmarks, 50);
        // The single-thread run becomes the reference for the runs with 2 and 5 threads.
        if (first.empty()) {
            first = P;
            continue;
        }
        ASSERT_EQ(std::memcmp(P.data(), first.data(), P.size() * sizeof(double)), 0) << threads;
    }
    // Symmetric, floored, normalised.
    const int32_t n = static_cast<int32_t>(landmarks.size());
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            EXPECT_EQ(first[i * n + j], first[j * n + i]);
            EXPECT_GE(first[i * n + j], 1e-14);
            total += first[i * n + j];
        }
    }
    EXPECT_NEAR(total, 1.0 + n * n * 1e-14, 1e-12);
}

TEST_F(Walks, ProgressLinesEveryTwoThousandPoints) {
    // Isolated groups of four or five equal points, scattered over the rows
    // (rows in sorted order would make every sort quadratic): with three
    // neighbours each, a walk from landmark 0 stays in its group {0, 1001,
    // 2002, 3003, 4004} and ends within a few steps.
    const int32_t N = 4001;
    std::vector<double> data(N);
    // 7919 and 1001 share no factor, so two points coincide exactly when their indices differ by a
    // multiple of 1001. Landmark 0 thus has points 1001, 2002 and 3003 at distance 0, which fill
    // its three neighbour places.
    for (int32_t i = 0; i < N; ++i) data[i] = static_cast<double>((i * 7919) % 1001) * 10.0;
    std::vector<int32_t> slot(N, -1);
    const int32_t index[] = {0, 1001};
    slot[0] = 0;
    slot[1001] = 1;
    double* P = vec_alloc(4);
    double* X = vec_alloc(N);
    std::copy(data.begin(), data.end(), X);
    testing::internal::CaptureStdout();
    compute_walk_affinities(X, N, 1, index, 2, slot.data(), P, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Processing point 2000 of 4001...\n"
              "Processing point 4000 of 4001...\n"
              "Computing Gaussian weights...\n"
              "Performing random walks...\n");
    // Walks from each landmark reach the other one: half of P each way.
    EXPECT_EQ(P[0], 1e-14);
    // With the diagonal cleared, each row has one entry, scaled to 1 whatever the walk counts
    // were. Symmetrising gives 2 and 2, and dividing by the total 4 gives 0.5, so no seed is
    // needed.
    EXPECT_EQ(P[1], 0.5 + 1e-14);
    EXPECT_EQ(P[2], 0.5 + 1e-14);
    vec_free(P);
    vec_free(X);
}

}  // namespace
