// Sparse affinities: the Gaussian kernel over the nearest neighbours against
// a plain calibration over the same neighbours and against the dense routine,
// the random-walk affinities against the dense routine, the shape of the
// matrix (symmetric, sums to 1, columns ascending, no diagonal) and its
// independence of the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "affinities/affinities.h"
#include "program/exports.h"
#include "neighbours/distances.h"
#include "embedder.h"
#include "support/parallel.h"
#include "affinities/sparse_affinities.h"
#include "affinities/uniform15.h"

namespace {

// expect_dense_equal needs an absent pair to equal this value exactly, so the dense routine's own
// part of such an entry has to be exactly 0.
constexpr double kFloor = 1e-14;  // what the dense routines add to every entry

// Point i goes to cluster i % clusters, so cluster sizes differ by at most one: 248 points in 8
// clusters make 8 groups of 31. Centres are uniform in [0, spread) on each axis and the noise has
// unit deviation, so spread is in units of the noise. Centres and noise come from one generator,
// so equal arguments give equal points.
std::vector<double> clustered(int32_t n, int32_t D, int32_t clusters, double spread,
                              uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> centre(0.0, spread);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> c(static_cast<size_t>(clusters) * D);
    for (double& v : c) v = centre(rng);
    std::vector<double> x(static_cast<size_t>(n) * D);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t t = 0; t < D; ++t)
            x[static_cast<size_t>(i) * D + t] = c[static_cast<size_t>(i % clusters) * D + t] + noise(rng);
    return x;
}

// A permutation of 0..n-1 makes row i of an affinity matrix stand for point index[i] rather than
// point i, so code that mixed up the two numberings would fail the comparisons. Cutting the result
// short still leaves distinct points.
std::vector<int32_t> shuffled(int32_t n, uint32_t seed) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

// Every entry of a sparse matrix in an n x n array (absent pairs 0).
std::vector<double> to_dense(const sparse_rows& S) {
    // The cast comes before the product so that n * n is computed in size_t and not in int32_t. An
    // entry stored as 0 would look the same as an absent one here, which is why expect_shape
    // insists on positive values.
    std::vector<double> d(static_cast<size_t>(S.n) * S.n, 0.0);
    for (int32_t i = 0; i < S.n; ++i)
        for (int64_t e = S.start[i]; e < S.start[i + 1]; ++e)
            d[static_cast<size_t>(i) * S.n + S.column[e]] = S.value[e];
    return d;
}

// Rows of n, columns strictly ascending in range, no diagonal, no zeros,
// every value equal to its mirror, the values summing to 1.
void expect_shape(const sparse_rows& S, int32_t n) {
    // A failed ASSERT leaves this helper only, not the calling test. The sizes are checked first
    // because the loops below index start, column and value without further tests.
    ASSERT_EQ(S.n, n);
    ASSERT_EQ(S.start.size(), static_cast<size_t>(n) + 1);
    ASSERT_EQ(S.start[0], 0);
    ASSERT_EQ(S.column.size(), static_cast<size_t>(S.entries()));
    ASSERT_EQ(S.value.size(), static_cast<size_t>(S.entries()));
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_LE(S.start[i], S.start[i + 1]);
        for (int64_t e = S.start[i]; e < S.start[i + 1]; ++e) {
            ASSERT_GE(S.column[e], 0);
            ASSERT_LT(S.column[e], n);
            ASSERT_NE(S.column[e], i) << "diagonal entry in row " << i;
            if (e > S.start[i]) {
                // Strictly less also rules out a column held twice. The first entry of a row has
                // no predecessor, hence the condition around it.
                ASSERT_LT(S.column[e - 1], S.column[e]) << "row " << i;
            }
            ASSERT_GT(S.value[e], 0.0);
            total += S.value[e];
        }
    }
    // This has to wait until the loop has shown the columns to be in range, since to_dense writes
    // at them unchecked. An entry without its mirror then shows up as a positive value against 0,
    // and the comparison allows no rounding difference.
    const std::vector<double> d = to_dense(S);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j)
            ASSERT_EQ(d[static_cast<size_t>(i) * n + j], d[static_cast<size_t>(j) * n + i])
                << i << ", " << j;
    EXPECT_NEAR(total, 1.0, 1e-12);
}

// Exact equality of the doubles, with no tolerance: a sum taken in another order on another thread
// count could already make this false.
bool same(const sparse_rows& a, const sparse_rows& b) {
    return a.n == b.n && a.start == b.start && a.column == b.column && a.value == b.value;
}

// The sparse entries against a dense matrix with the floor: stored values
// equal the dense ones less the floor, absent pairs are the floor alone.
void expect_dense_equal(const sparse_rows& S, const std::vector<double>& dense, double tolerance) {
    const int32_t n = S.n;
    const std::vector<double> s = to_dense(S);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            const size_t e = static_cast<size_t>(i) * n + j;
            if (s[e] == 0.0) {
                ASSERT_EQ(dense[e], kFloor) << i << ", " << j;
            } else {
                // The floor is added to the sparse value instead of being subtracted from the
                // dense one, which would lose digits in entries close to 1e-14. The tolerance is
                // relative, so small affinities are held to as many digits as large ones.
                ASSERT_NEAR(s[e] + kFloor, dense[e], tolerance * dense[e]) << i << ", " << j;
            }
        }
    }
}

// Whatever the routine prints is captured and dropped. A failed status is reported with EXPECT,
// because ASSERT can't be used in a function that returns a value; the caller then goes on with
// whatever P holds.
sparse_rows gaussian(const std::vector<double>& x, int32_t D, const std::vector<int32_t>& index,
                     double perplexity, nearest_method method = nearest_method::automatic) {
    sparse_rows P;
    testing::internal::CaptureStdout();
    const emb_status status = sparse_gaussian_affinities(
        x.data(), D, index.data(), static_cast<int32_t>(index.size()), perplexity, P, method);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status.ok()) << status.text();
    return P;
}

// The result is row-major, n x n, with rows in the order of index, the same layout to_dense gives,
// so the two can be compared entry by entry.
std::vector<double> dense_gaussian(const std::vector<double>& x, int32_t D,
                                   const std::vector<int32_t>& index, double perplexity) {
    const int32_t n = static_cast<int32_t>(index.size());
    std::vector<double> P(static_cast<size_t>(n) * n);
    testing::internal::CaptureStdout();
    const int32_t status = compute_gaussian_affinities(x.data(), D, index.data(), n, P.data(), perplexity);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    return P;
}

// The plain procedure: each row's k nearest by brute force, a bisection on
// beta over their distances alone (tolerance 1e-5 on the entropy, 200 tries,
// doubling or halving without a bound), then (P + P^T) / sum.
std::vector<double> plain_sparse_gaussian(const std::vector<double>& x, int32_t D,
                                          const std::vector<int32_t>& index, double perplexity,
                                          int32_t k) {
    const int32_t n = static_cast<int32_t>(index.size());
    std::vector<double> P(static_cast<size_t>(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) {
        const double* xi = x.data() + static_cast<size_t>(index[i]) * D;
        std::vector<std::pair<double, int32_t>> all;
        for (int32_t j = 0; j < n; ++j)
            if (j != i) all.emplace_back(pair_distance(xi, x.data() + static_cast<size_t>(index[j]) * D, D), j);
        // Pairs sort by distance first and by row number second, so equal distances are settled in
        // favour of the lower row.
        std::sort(all.begin(), all.end());
        // k has to be at most n - 1; a larger one would make resize append pairs of distance 0 and
        // row 0.
        all.resize(static_cast<size_t>(k));
        // The infinite bounds mean "not bracketed yet". While one side is open beta doubles or
        // halves, afterwards it bisects: 1, 2, 4 with the entropy too high at 1 and 2 and too low
        // at 4 gives the bracket 2..4 and next 3.
        double beta = 1.0, lo = -INFINITY, hi = INFINITY;
        std::vector<double> p(static_cast<size_t>(k));
        for (int tries = 0; tries < 200; ++tries) {
            double sum_p = 0.0, sum_dp = 0.0;
            for (int32_t m = 0; m < k; ++m) {
                p[m] = std::exp(-beta * all[m].first);
                sum_p += p[m];
                sum_dp += all[m].first * p[m];
            }
            // Entropy of the normalised row, without normalising it first: log of the sum plus
            // beta times the mean distance. For k equal distances d this is (log k - beta * d) +
            // beta * d = log k, the largest entropy k neighbours can have.
            const double h = std::log(sum_p) + beta * sum_dp / sum_p;
            const double diff = h - std::log(perplexity);
            if (std::fabs(diff) < 1e-5) break;
            // Too much entropy means the kernel is too wide, so beta must grow. If every
            // exponential underflows to 0, h is NaN and both comparisons are false; the else
            // branch then halves beta, which is the direction that brings the weights back.
            if (diff > 0) {
                lo = beta;
                beta = std::isinf(hi) ? beta * 2 : (beta + hi) / 2;
            } else {
                hi = beta;
                beta = std::isinf(lo) ? beta / 2 : (beta + lo) / 2;
            }
        }
        // p belongs to the last beta that was evaluated, since the break comes before beta is
        // changed. When the perplexity can't be reached, as with 39 neighbours and a perplexity of
        // 100, beta is halved through all 200 tries and the row ends up uniform, 1/39 each.
        const double sum = std::accumulate(p.begin(), p.end(), 0.0);
        for (int32_t m = 0; m < k; ++m) P[static_cast<size_t>(i) * n + all[m].second] = p[m] / sum;
    }
    // Rows of P sum to 1 each, so the sum of P + P^T is about 2n, 600 for 300 points. Dividing by
    // the accumulated total makes the whole matrix sum to 1.
    std::vector<double> S(P.size());
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            S[static_cast<size_t>(i) * n + j] = P[static_cast<size_t>(i) * n + j] + P[static_cast<size_t>(j) * n + i];
            total += S[static_cast<size_t>(i) * n + j];
        }
    for (double& v : S) v /= total;
    return S;
}

// TearDown runs after a failed ASSERT too, so a thread count set by one test doesn't carry over
// into the next.
class SparseAffinities : public ::testing::Test {
  protected:
    void SetUp() override { select_primitive_level(query_processor_code()); }
    void TearDown() override { set_thread_count(0); }
};

// ---- Gaussian ------------------------------------------------------------

struct gaussian_case {
    const char* name;
    int32_t n, D, clusters;
    double spread, perplexity;
    int32_t k;  // expected neighbours per row
};

// Lets a failure message show the case's name instead of the raw bytes of the struct.
void PrintTo(const gaussian_case& c, std::ostream* os) { *os << c.name; }

// The expected k is three times the perplexity rounded down, capped at n - 1: 7.9 gives 23.7 and
// so 23, 1.2 gives 3, while 100 with 40 points gives 39 and two points leave 1.
const gaussian_case kGaussianCases[] = {
    {"k_thirty", 400, 5, 6, 10.0, 10.0, 30},
    {"k_floor_of_three_perplexity", 300, 3, 4, 8.0, 7.9, 23},
    {"k_three", 50, 2, 5, 10.0, 1.2, 3},
    {"k_all_others", 40, 4, 2, 5.0, 100.0, 39},
    {"two_points", 2, 3, 1, 1.0, 5.0, 1},
    {"wide_rows", 200, 784, 5, 3.0, 30.0, 90},
};

class SparseGaussian : public SparseAffinities,
                       public ::testing::WithParamInterface<gaussian_case> {};

TEST_P(SparseGaussian, EqualsAPlainCalibrationOverTheSameNeighbours) {
    const gaussian_case& c = GetParam();
    const std::vector<double> x = clustered(c.n, c.D, c.clusters, c.spread, 20);
    const std::vector<int32_t> index = shuffled(c.n, 21);
    const sparse_rows P = gaussian(x, c.D, index, c.perplexity);
    expect_shape(P, c.n);
    const std::vector<double> plain = plain_sparse_gaussian(x, c.D, index, c.perplexity, c.k);
    const std::vector<double> s = to_dense(P);
    for (size_t e = 0; e < s.size(); ++e) {
        // The pattern is compared first because the relative tolerance below is 0 where plain is
        // 0. A neighbour chosen differently fails here, with the position, before any value is
        // looked at.
        ASSERT_EQ(s[e] == 0.0, plain[e] == 0.0) << "pattern differs at " << e;
        ASSERT_NEAR(s[e], plain[e], 1e-9 * plain[e]) << e;
    }
    // Each row holds its own k neighbours and the points that list it.
    for (int32_t i = 0; i < c.n; ++i) EXPECT_GE(P.start[i + 1] - P.start[i], c.k);
}

// The generator turns the case name into the last part of the test's name, so names in the table
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, SparseGaussian, ::testing::ValuesIn(kGaussianCases),
                         [](const ::testing::TestParamInfo<gaussian_case>& test) {
                             return std::string(test.param.name);
                         });

TEST_F(SparseAffinities, GaussianEqualsTheDenseRoutineWhereOnlyNeighboursCount) {
    // Clusters of k + 1 points, far apart: outside its cluster every kernel
    // value of the dense routine is exactly 0, so its calibration runs on the
    // same neighbours as the sparse one. And with k = n - 1 the two calibrate
    // over the same points anyway.
    struct setup {
        int32_t clusters, size, D;
        double spread, perplexity;
    };
    // With perplexity 10 the sparse routine takes 30 neighbours, exactly the others in a cluster
    // of 31. In the second setup 3 * 20 = 60 is capped at 59, all the other points of the single
    // cluster. Changing size or perplexity alone would break this match.
    for (const setup& s : {setup{8, 31, 4, 1e6, 10.0}, setup{1, 60, 3, 1.0, 20.0}}) {
        const int32_t n = s.clusters * s.size;
        const std::vector<double> x = clustered(n, s.D, s.clusters, s.spread, 22);
        const std::vector<int32_t> index = shuffled(n, 23);
        const sparse_rows P = gaussian(x, s.D, index, s.perplexity);
        expect_shape(P, n);
        expect_dense_equal(P, dense_gaussian(x, s.D, index, s.perplexity), 1e-9);
    }
}

TEST_F(SparseAffinities, GaussianIsTheSameOnAnyThreadCountWithEitherSearch) {
    const int32_t n = 3000, D = 20;
    const std::vector<double> x = clustered(n, D, 12, 15.0, 24);
    const std::vector<int32_t> index = shuffled(n, 25);
    // Runs are compared within one search method only; the exact and the approximate search aren't
    // required to agree with each other.
    for (const nearest_method method : {nearest_method::exact, nearest_method::approximate}) {
        set_thread_count(1);
        const sparse_rows one = gaussian(x, D, index, 30.0, method);
        // Checking the shape of the first run is enough, since the others must equal it exactly.
        expect_shape(one, n);
        set_thread_count(2);
        const sparse_rows two = gaussian(x, D, index, 30.0, method);
        set_thread_count(3);
        const sparse_rows three = gaussian(x, D, index, 30.0, method);
        EXPECT_TRUE(same(one, two));
        EXPECT_TRUE(same(one, three));
        EXPECT_TRUE(same(one, gaussian(x, D, index, 30.0, method))) << "repeated run differs";
    }
}

TEST_F(SparseAffinities, SinglePointHasNoEntries) {
    const std::vector<double> x = {1.0, 2.0};
    // The one row is empty but start still needs its n + 1 = 2 offsets. expect_shape doesn't fit
    // here: it wants the values to sum to 1, and there are none.
    const sparse_rows P = gaussian(x, 2, {0}, 30.0);
    EXPECT_EQ(P.n, 1);
    EXPECT_EQ(P.start, (std::vector<int64_t>{0, 0}));
    EXPECT_TRUE(P.column.empty());
}

// ---- Random walks --------------------------------------------------------

struct walk_case {
    const char* name;
    int32_t N, D, landmarks, walk_neighbours;
    bool far_landmark;  // a landmark far from every point: no walk ends there
};

void PrintTo(const walk_case& c, std::ostream* os) { *os << c.name; }

// The third case asks for 50 neighbours where a point has only 29 others, so the routines must
// cope with the shortage in the same way.
const walk_case kWalkCases[] = {
    {"landmarks_a_tenth", 600, 4, 60, 10, false},
    {"program_neighbours", 500, 3, 40, 50, false},
    {"fewer_points_than_neighbours", 30, 2, 8, 50, false},
    {"unreached_landmark", 300, 2, 25, 8, true},
};

class SparseWalks : public SparseAffinities, public ::testing::WithParamInterface<walk_case> {};

TEST_P(SparseWalks, EqualTheDenseRoutinesEntriesLessTheFloor) {
    const walk_case& c = GetParam();
    std::vector<double> x = clustered(c.N, c.D, 5, 10.0, 26);
    std::vector<int32_t> index = shuffled(c.N, 27);
    index.resize(static_cast<size_t>(c.landmarks));
    if (c.far_landmark) {
        // The other points lie around centres in [0, 10), so coordinates of 1e4 and up put this
        // landmark out of their reach. It is done before either routine runs, so both see the same
        // data.
        for (int32_t t = 0; t < c.D; ++t) x[static_cast<size_t>(index[0]) * c.D + t] = 1e4 + t;
    }
    // The inverse of index, with -1 for points that aren't landmarks: index {7, 2} gives slot[7] =
    // 0 and slot[2] = 1.
    std::vector<int32_t> slot(static_cast<size_t>(c.N), -1);
    for (int32_t s = 0; s < c.landmarks; ++s) slot[index[s]] = s;
    const int32_t n = c.landmarks;

    std::vector<double> dense(static_cast<size_t>(n) * n);
    uniform15_seed(77);
    testing::internal::CaptureStdout();
    ASSERT_EQ(compute_walk_affinities(x.data(), c.N, c.D, index.data(), n, slot.data(),
                                      dense.data(), c.walk_neighbours),
              0);
    testing::internal::GetCapturedStdout();
    // Read before the generator is seeded again below, which would wipe out the state the dense
    // routine left.
    const uint32_t after_dense = uniform15_state();

    // Both routines must start from the same state to draw the same walks; only then can the
    // entries be compared to 1e-12.
    uniform15_seed(77);
    sparse_rows P;
    testing::internal::CaptureStdout();
    const emb_status status = sparse_walk_affinities(x.data(), c.N, c.D, index.data(), n,
                                                     slot.data(), c.walk_neighbours, P);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status.ok()) << status.text();
    EXPECT_EQ(uniform15_state(), after_dense) << "the walks drew a different number of values";
    expect_shape(P, n);
    expect_dense_equal(P, dense, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseWalks, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<walk_case>& test) {
                             return std::string(test.param.name);
                         });

TEST_F(SparseAffinities, WalksAreTheSameOnAnyThreadCount) {
    const int32_t N = 800, D = 6, n = 50;
    const std::vector<double> x = clustered(N, D, 7, 10.0, 28);
    std::vector<int32_t> index = shuffled(N, 29);
    index.resize(n);
    std::vector<int32_t> slot(N, -1);
    for (int32_t s = 0; s < n; ++s) slot[index[s]] = s;
    std::vector<sparse_rows> runs;
    // The second run on one thread comes after one on three, so anything a threaded run left
    // behind would show as well.
    for (const int32_t threads : {1, 3, 1}) {
        set_thread_count(threads);
        // The walks advance a generator that outlives the call, so without a new seed the second
        // run would start where the first one ended.
        uniform15_seed(5);
        sparse_rows P;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sparse_walk_affinities(x.data(), N, D, index.data(), n, slot.data(), 20, P).ok());
        testing::internal::GetCapturedStdout();
        runs.push_back(std::move(P));
    }
    EXPECT_TRUE(same(runs[0], runs[1]));
    EXPECT_TRUE(same(runs[0], runs[2]));
}

TEST_F(SparseAffinities, SymmetriseAddsBothDirectionsOverTheUnion) {
    // A = [0 1 2; 0 0 3; 4 0 0]: A + A^T = [0 1 6; 1 0 3; 6 3 0], sum 20.
    sparse_rows A;
    // Row i holds the entries start[i] up to but not including start[i + 1]: row 0 has entries 0
    // and 1, row 1 has entry 2 and row 2 has entry 3.
    A.n = 3;
    A.start = {0, 2, 3, 4};
    A.column = {1, 2, 2, 0};
    A.value = {1.0, 2.0, 3.0, 4.0};
    sparse_rows S;
    // A is passed without std::move and must come out unchanged, because the second half of the
    // test uses it again and expects the same result.
    ASSERT_TRUE(symmetrise_sparse(A, S).ok());
    EXPECT_EQ(S.start, (std::vector<int64_t>{0, 2, 4, 6}));
    EXPECT_EQ(S.column, (std::vector<int32_t>{1, 2, 0, 2, 0, 1}));
    // The comparison is exact, so the expected values are formed by multiplying with the
    // reciprocal: in doubles 6 * (1.0 / 20.0) is 0.30000000000000004, while 6.0 / 20.0 is 0.3.
    const double q = 1.0 / 20.0;
    EXPECT_EQ(S.value, (std::vector<double>{1 * q, 6 * q, 1 * q, 3 * q, 6 * q, 3 * q}));

    // Handed over with room for S, A's storage becomes S's (no second copy
    // of the matrix is held), with the same result.
    A.column.reserve(2 * A.column.size());
    // An entry brings in at most one mirror, so twice the entries is room enough for the union: 8
    // places for the 6 needed here.
    A.value.reserve(2 * A.value.size());
    // Taken after the reserve calls, which may move the storage.
    const int32_t* column_storage = A.column.data();
    const double* value_storage = A.value.data();
    sparse_rows T;
    ASSERT_TRUE(symmetrise_sparse(std::move(A), T).ok());
    EXPECT_EQ(T.column.data(), column_storage);
    EXPECT_EQ(T.value.data(), value_storage);
    EXPECT_EQ(T.start, S.start);
    EXPECT_EQ(T.column, S.column);
    EXPECT_EQ(T.value, S.value);
}


// A larger matrix against the dense sum: rows of every length (empty ones,
// a full one), entries one-sided and mutual, a diagonal entry; the union's
// columns ascend, every value is A(i, j) + A(j, i) divided by the sum taken
// row by row, on one and on three threads alike.
TEST_F(SparseAffinities, SymmetriseMatchesTheDenseSumOnAnyThreadCount) {
    const int32_t n = 300;
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> value(0.01, 1.0);
    sparse_rows A;
    A.n = n;
    A.start.push_back(0);
    for (int32_t i = 0; i < n; ++i) {
        // Rows 0, 37, 74 and so on are empty, row 5 is full, and the others draw 0 to 24 columns.
        // Cutting a shuffled list of all columns and sorting the rest gives distinct ascending
        // ones.
        const int32_t length = i % 37 == 0 ? 0 : i == 5 ? n : static_cast<int32_t>(rng() % 25);
        std::vector<int32_t> cols(static_cast<size_t>(n));
        std::iota(cols.begin(), cols.end(), 0);
        std::shuffle(cols.begin(), cols.end(), rng);
        cols.resize(static_cast<size_t>(length));
        std::sort(cols.begin(), cols.end());
        for (int32_t j : cols) {
            if (j == i && i != 5) continue;  // only row 5 keeps its diagonal
            A.column.push_back(j);
            A.value.push_back(value(rng));
        }
        A.start.push_back(static_cast<int64_t>(A.column.size()));
    }
    const std::vector<double> a = to_dense(A);
    std::vector<double> sum(static_cast<size_t>(n) * n, 0.0);
    std::vector<bool> held(static_cast<size_t>(n) * n, false);
    for (int32_t i = 0; i < n; ++i)
        for (int64_t e = A.start[i]; e < A.start[i + 1]; ++e) {
            const int32_t j = A.column[e];
            // Marks the pair in both directions, so held is the pattern of the union and row i of
            // it lists the columns expected in row i of S.
            held[static_cast<size_t>(i) * n + j] = held[static_cast<size_t>(j) * n + i] = true;
        }
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        // Row subtotals are added up rather than single values, because rounding depends on the
        // order of additions and the values below are compared exactly.
        double row = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            const size_t ij = static_cast<size_t>(i) * n + j, ji = static_cast<size_t>(j) * n + i;
            if (!held[ij]) continue;
            // One-sided entries are the one value; mutual ones the sum.
            const bool both = a[ij] != 0.0 && a[ji] != 0.0;
            // The diagonal entry of row 5 is its own mirror, so it counts as mutual and is
            // doubled, as in A + A^T.
            sum[ij] = both ? a[ij] + a[ji] : a[ij] != 0.0 ? a[ij] : a[ji];
            row += sum[ij];
        }
        total += row;
    }
    for (const int32_t threads : {1, 3}) {
        set_thread_count(threads);
        sparse_rows S;
        ASSERT_TRUE(symmetrise_sparse(A, S).ok());
        ASSERT_EQ(S.start.size(), static_cast<size_t>(n) + 1);
        for (int32_t i = 0; i < n; ++i) {
            std::vector<int32_t> expected;
            for (int32_t j = 0; j < n; ++j)
                if (held[static_cast<size_t>(i) * n + j]) expected.push_back(j);
            // Comparing whole rows catches a missing column, an extra one and a wrong order at
            // once, and it must hold before the columns are used to look up sum.
            ASSERT_EQ(std::vector<int32_t>(S.column.begin() + S.start[i], S.column.begin() + S.start[i + 1]),
                      expected) << "row " << i << ", " << threads << " threads";
            for (int64_t e = S.start[i]; e < S.start[i + 1]; ++e)
                ASSERT_EQ(S.value[e], sum[static_cast<size_t>(i) * n + S.column[e]] * (1.0 / total))
                    << "(" << i << ", " << S.column[e] << ")";
        }
    }
    set_thread_count(0);
}

}  // namespace
