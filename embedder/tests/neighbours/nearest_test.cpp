// Nearest neighbours: the exact search against brute force, the graph index's
// recall against the exact search, and both methods' independence of the
// thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "neighbours/distances.h"
#include "kernel_levels.h"
#include "neighbours/nearest.h"
#include "support/parallel.h"

namespace {

// A data set of n points with D coordinates each, held row by row in x, with rows giving one
// pointer per point for the search. The pointers go into x's own buffer, so x must not be resized
// after finish(), and a copied object would still point into the source's buffer. Moving keeps the
// buffer, so the makers below can return by value.
struct points {
    int32_t n = 0, D = 0;
    std::vector<double> x;
    std::vector<const double*> rows;

    points(int32_t n_, int32_t D_) : n(n_), D(D_), x(static_cast<size_t>(n_) * D_) {}
    void finish() {
        rows.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) rows[i] = x.data() + static_cast<size_t>(i) * D;
    }
};

// Gaussian clusters: `clusters` centres spread over a cube of side 20.
points clustered(int32_t n, int32_t D, int32_t clusters, uint32_t seed) {
    points p(n, D);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> centre(0.0, 20.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> c(static_cast<size_t>(clusters) * D);
    for (double& v : c) v = centre(rng);
    // Point i takes centre i % clusters, so the members of a cluster are interleaved through the
    // rows: with 3 clusters, rows 0, 3 and 6 share a centre.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t t = 0; t < D; ++t)
            p.x[static_cast<size_t>(i) * D + t] = c[static_cast<size_t>(i % clusters) * D + t] + noise(rng);
    p.finish();
    return p;
}

// Small integer coordinates: many equal distances.
points grid(int32_t n, int32_t D, int32_t values, uint32_t seed) {
    points p(n, D);
    std::mt19937 rng(seed);
    // Coordinates are the whole numbers 0 to values - 1. With D = 2 and values = 6 there are only
    // 36 distinct positions, so 200 points must share them and ties are certain.
    for (double& v : p.x) v = static_cast<double>(rng() % values);
    p.finish();
    return p;
}

// Every point repeated `copies` times, the copies spread through the rows.
points duplicated(int32_t distinct, int32_t copies, int32_t D, uint32_t seed) {
    points base = clustered(distinct, D, 3, seed);
    points p(distinct * copies, D);
    // Row i copies base point i % distinct. With 50 distinct points, the copies of point 7 land in
    // rows 7, 57, 107 and 157.
    for (int32_t i = 0; i < p.n; ++i)
        std::copy_n(base.rows[i % distinct], D, p.x.data() + static_cast<size_t>(i) * D);
    p.finish();
    return p;
}

// Neighbour lists stored flat: entry i * k + m of j and d is the index and squared distance of the
// m-th neighbour of point i.
struct result {
    std::vector<int32_t> j;
    std::vector<double> d;
    emb_status status;
};

result search(const points& p, int32_t k, nearest_method method,
              const nearest_index_params& params = {}) {
    result r;
    // An entry the search leaves unwritten keeps -1, which is no valid index, so
    // expect_well_formed stops on it.
    r.j.assign(static_cast<size_t>(p.n) * k, -1);
    r.d.assign(static_cast<size_t>(p.n) * k, -1.0);
    // The search's standard output is captured and dropped to keep the test log readable. Each
    // capture must be ended before the next one starts, so nothing may return between the two
    // calls.
    testing::internal::CaptureStdout();
    r.status = nearest_neighbours(p.rows.data(), p.n, p.D, k, method, r.j.data(), r.d.data(), params);
    testing::internal::GetCapturedStdout();
    return r;
}

// Brute force: every other point's kernel distance, sorted by (distance, index).
result brute_force(const points& p, int32_t k) {
    result r;
    for (int32_t i = 0; i < p.n; ++i) {
        std::vector<std::pair<double, int32_t>> all;
        for (int32_t j = 0; j < p.n; ++j)
            if (j != i) all.emplace_back(pair_distance(p.rows[i], p.rows[j], p.D), j);
        // Pairs compare by distance first and then by index, which is the tie order the exact
        // search must match. The list holds n - 1 entries, so k must not exceed that here.
        std::sort(all.begin(), all.end());
        for (int32_t m = 0; m < k; ++m) {
            r.d.push_back(all[static_cast<size_t>(m)].first);
            r.j.push_back(all[static_cast<size_t>(m)].second);
        }
    }
    return r;
}

// The share of true neighbours found, compared by index and not by distance: another point at the
// same distance as the last true neighbour counts as a miss. An index listed twice in found would
// count twice, so the rows need expect_well_formed as well.
double recall(const result& found, const result& truth, int32_t n, int32_t k) {
    int64_t hits = 0;
    for (int32_t i = 0; i < n; ++i) {
        const auto* t = truth.j.data() + static_cast<size_t>(i) * k;
        const std::set<int32_t> want(t, t + k);
        for (int32_t m = 0; m < k; ++m) hits += want.count(found.j[static_cast<size_t>(i) * k + m]);
    }
    return static_cast<double>(hits) / (static_cast<double>(n) * k);
}

// Each row: k distinct points other than itself, distances ascending (equal
// ones by index), each the pair's distance as the index computed it.
void expect_well_formed(const points& p, int32_t k, const result& r) {
    for (int32_t i = 0; i < p.n; ++i) {
        std::set<int32_t> seen;
        for (int32_t m = 0; m < k; ++m) {
            const size_t e = static_cast<size_t>(i) * k + m;
            const int32_t j = r.j[e];
            ASSERT_GE(j, 0);
            ASSERT_LT(j, p.n);
            ASSERT_NE(j, i);
            ASSERT_TRUE(seen.insert(j).second) << "point " << i << " lists " << j << " twice";
            // The index's single-precision distances, within 1e-5 of the
            // double-precision kernel's.
            const double want = pair_distance(p.rows[i], p.rows[j], p.D);
            ASSERT_NEAR(r.d[e], want, 1e-5 * want) << "point " << i << " entry " << m;
            if (m > 0) {
                ASSERT_TRUE(r.d[e - 1] < r.d[e] || (r.d[e - 1] == r.d[e] && r.j[e - 1] < j))
                    << "row " << i << " out of order at " << m;
            }
        }
    }
}

// Tests here change the thread count for the whole process, so it is put back after each one and
// cannot leak into the next.
class Nearest : public ::testing::Test {
  protected:
    void TearDown() override { set_thread_count(0); }
};

// One data set and its k, which must be below the number of points made. The set is built only
// when its test runs. The name becomes part of the test's name, so it must be unique and use only
// letters, digits and underscores.
struct exact_case {
    const char* name;
    points (*make)();
    int32_t k;
};

void PrintTo(const exact_case& c, std::ostream* os) { *os << c.name << " (k " << c.k << ")"; }

// Several k sit on a boundary. two_points and all_others ask for n - 1 neighbours; all_equal does
// too, with every distance zero, so index alone decides the order. In duplicates each point has 3
// copies at distance zero, and the other 4 places take the copies of the next nearest point.
const exact_case kExactCases[] = {
    {"two_points", [] { return clustered(2, 3, 1, 1); }, 1},
    {"all_others", [] { return clustered(40, 5, 2, 2); }, 39},
    {"grid_ties", [] { return grid(300, 3, 4, 3); }, 20},
    {"grid_ties_one_dimension", [] { return grid(200, 1, 5, 4); }, 60},
    {"duplicates", [] { return duplicated(50, 4, 6, 5); }, 7},
    {"all_equal", [] { return duplicated(1, 30, 2, 6); }, 29},
    {"odd_dimension_many_blocks", [] { return clustered(2600, 7, 9, 7); }, 15},
    {"wide_rows", [] { return clustered(120, 784, 4, 8); }, 90},
};

class ExactNearest : public Nearest, public ::testing::WithParamInterface<exact_case> {};

TEST_P(ExactNearest, EqualsBruteForceOnAnyThreadCount) {
    const exact_case& c = GetParam();
    const points p = c.make();
    const result truth = brute_force(p, c.k);
    for (const int32_t threads : {1, 3}) {
        set_thread_count(threads);
        const result r = search(p, c.k, nearest_method::exact);
        ASSERT_TRUE(r.status.ok()) << r.status.text();
        // Exact equality of doubles is fair because brute_force takes its distances from
        // pair_distance, which gives the same bits as the search's kernel.
        EXPECT_EQ(r.j, truth.j) << threads << " threads";
        EXPECT_EQ(r.d, truth.d) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExactNearest, ::testing::ValuesIn(kExactCases),
                         [](const ::testing::TestParamInfo<exact_case>& test) {
                             return std::string(test.param.name);
                         });

TEST_F(Nearest, DistancesAreSquaredEuclidean) {
    const points p = clustered(50, 13, 3, 9);
    const result r = search(p, 5, nearest_method::exact);
    ASSERT_TRUE(r.status.ok());
    for (int32_t i = 0; i < p.n; ++i) {
        for (int32_t m = 0; m < 5; ++m) {
            const int32_t j = r.j[static_cast<size_t>(i) * 5 + m];
            double s = 0.0;
            // A sum written out here, independent of pair_distance, shows that no square root is
            // taken. The tolerance is relative because the kernel may round differently, for
            // example by fusing multiply and add.
            for (int32_t t = 0; t < p.D; ++t) s += (p.rows[i][t] - p.rows[j][t]) * (p.rows[i][t] - p.rows[j][t]);
            EXPECT_NEAR(r.d[static_cast<size_t>(i) * 5 + m], s, 1e-12 * s);
        }
    }
}

TEST_F(Nearest, RefusesCountsOutsideOneToNMinusOne) {
    const points p = clustered(10, 2, 1, 10);
    for (const nearest_method method : {nearest_method::exact, nearest_method::approximate}) {
        // With 10 points the valid range is 1 to 9, so these are the values just outside it and
        // one beyond. A single point has no valid k, so even 1 is refused below.
        for (const int32_t k : {0, 10, 11}) {
            const result r = search(p, k, method);
            EXPECT_EQ(r.status.code, emb_error::bad_input) << "k = " << k;
        }
    }
    const points one = clustered(1, 2, 1, 11);
    EXPECT_EQ(search(one, 1, nearest_method::exact).status.code, emb_error::bad_input);
}

TEST_F(Nearest, AutomaticMethodIsExactForSmallSets) {
    // Only sizes far apart are checked, which leaves the switching point free to move between 1000
    // and 1000000 points.
    EXPECT_FALSE(nearest_uses_index(1000, 50));
    EXPECT_FALSE(nearest_uses_index(1000, 784));
    EXPECT_TRUE(nearest_uses_index(1000000, 50));
    EXPECT_TRUE(nearest_uses_index(1000000, 784));
    const points p = grid(200, 2, 6, 12);
    const result a = search(p, 12, nearest_method::automatic);
    const result e = search(p, 12, nearest_method::exact);
    EXPECT_EQ(a.j, e.j);
    EXPECT_EQ(a.d, e.d);
}

// The index with every kernel level's distance: recall against the exact
// search, well-formed rows, and the same answer on any thread count.
class IndexNearest : public KernelLevelTest {
  protected:
    void TearDown() override {
        set_thread_count(0);
        // This override replaces the base class's TearDown, which therefore has to be called by
        // hand.
        KernelLevelTest::TearDown();
    }
};

TEST_P(IndexNearest, RecallsNinetyEightPercentOfNinetyNeighbours) {
    const points p = clustered(5000, 50, 20, 13);
    const int32_t k = 90;
    const result truth = search(p, k, nearest_method::exact);
    ASSERT_TRUE(truth.status.ok());
    set_thread_count(1);
    const result one = search(p, k, nearest_method::approximate);
    ASSERT_TRUE(one.status.ok()) << one.status.text();
    expect_well_formed(p, k, one);
    // There are 5000 * 90 = 450000 entries, so at most 9000 may be missed. The runs below must
    // equal this one exactly, so their recall needs no check.
    EXPECT_GE(recall(one, truth, p.n, k), 0.98);
    for (const int32_t threads : {2, 3}) {
        set_thread_count(threads);
        const result more = search(p, k, nearest_method::approximate);
        EXPECT_EQ(one.j, more.j) << threads << " threads";
        EXPECT_EQ(one.d, more.d) << threads << " threads";
    }
}

// The index's lists and distances are its single-precision kernel's, whose
// sums run in one order on every level: the same bits as the baseline
// level's (odd dimensions: rows padded past their last coordinate).
TEST_P(IndexNearest, SameListsAsTheBaselineLevel) {
    const points p = clustered(3000, 37, 12, 17);
    const int32_t k = 30;
    set_thread_count(2);
    const result here = search(p, k, nearest_method::approximate);
    ASSERT_TRUE(here.status.ok());
    result base;
    {
        const kernel_level_scope baseline(kernel_level::baseline);
        ASSERT_TRUE(baseline.ok());
        base = search(p, k, nearest_method::approximate);
    }
    ASSERT_TRUE(base.status.ok());
    EXPECT_EQ(here.j, base.j);
    ASSERT_EQ(here.d.size(), base.d.size());
    EXPECT_EQ(std::memcmp(here.d.data(), base.d.data(), here.d.size() * sizeof(double)), 0);
}

TEST_P(IndexNearest, FindsEveryPointWhenItsCandidatesCoverTheSet) {
    // With one tree whose one leaf holds every point, each first list is
    // the best of all points: the answer is the exact one, duplicates and
    // ties included (the extra entries absorb single precision's ranking).
    for (const points& p : {grid(150, 2, 5, 14), duplicated(20, 6, 3, 15)}) {
        const int32_t k = 25;
        nearest_index_params params;
        params.trees = 1;
        params.leaf_size = 200;
        params.extra = 10;
        const result r = search(p, k, nearest_method::approximate, params);
        ASSERT_TRUE(r.status.ok());
        const result truth = brute_force(p, k);
        EXPECT_EQ(r.j, truth.j);
        ASSERT_EQ(r.d.size(), truth.d.size());
        for (size_t e = 0; e < r.d.size(); ++e) ASSERT_NEAR(r.d[e], truth.d[e], 1e-5 * truth.d[e]) << e;
    }
}

INSTANTIATE_FOR_KERNEL_LEVELS(IndexNearest);

TEST_F(Nearest, IndexKeepsKOtherPointsWhenDuplicatesCrowdOutItself) {
    // 40 copies of each point: a point's k + 1 nearest may all be other
    // copies, without the point itself.
    const points p = duplicated(30, 40, 4, 16);
    const int32_t k = 10;
    const result r = search(p, k, nearest_method::approximate);
    ASSERT_TRUE(r.status.ok());
    expect_well_formed(p, k, r);
    // Every point has 39 copies besides itself and k is 10, so only zero distances are right,
    // whichever copies are chosen.
    for (int32_t i = 0; i < p.n; ++i)
        for (int32_t m = 0; m < k; ++m) EXPECT_EQ(r.d[static_cast<size_t>(i) * k + m], 0.0);
}

}  // namespace
