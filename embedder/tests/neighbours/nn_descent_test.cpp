// The neighbour-descent index: its lists against brute force, the same bytes
// on any thread count, sets full of equal points, and the query entry for
// points outside the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "neighbours/distances.h"
#include "neighbours/nn_descent.h"
#include "support/parallel.h"

namespace {

struct point_set {
    int32_t n = 0, D = 0;
    std::vector<double> x;
    std::vector<const double*> rows;

    point_set(int32_t n_, int32_t D_) : n(n_), D(D_), x(static_cast<size_t>(n_) * D_) {}
    void finish() {
        rows.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = x.data() + static_cast<size_t>(i) * D;
    }
};

// A mixture of `clusters` unit Gaussians whose centres are drawn with
// spread 3 (as the benchmarks' mixture).
point_set mixture(int32_t n, int32_t D, int32_t clusters, uint32_t seed) {
    point_set p(n, D);
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> centre(static_cast<size_t>(clusters) * D);
    for (double& c : centre) c = 3.0 * normal(rng);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c = static_cast<int32_t>(rng() % static_cast<uint32_t>(clusters));
        for (int32_t t = 0; t < D; ++t)
            p.x[static_cast<size_t>(i) * D + t] = centre[static_cast<size_t>(c) * D + t] + normal(rng);
    }
    p.finish();
    return p;
}

// `distinct` points of a mixture, each repeated `copies` times, the copies
// spread through the rows.
point_set repeated(int32_t distinct, int32_t copies, int32_t D, uint32_t seed) {
    const point_set base = mixture(distinct, D, 4, seed);
    point_set p(distinct * copies, D);
    for (int32_t i = 0; i < p.n; ++i)
        std::copy_n(base.rows[static_cast<size_t>(i % distinct)], D, p.x.data() + static_cast<size_t>(i) * D);
    p.finish();
    return p;
}

struct lists {
    std::vector<int32_t> j;
    std::vector<double> d;
};

// The k nearest indexed points of each query (skipping the query's own row
// `self[q]` when it is one of them), by the kernel's distance, ties by index.
lists brute_force(const point_set& data, const std::vector<const double*>& queries,
                  const std::vector<int32_t>& self, int32_t k) {
    lists r;
    for (size_t q = 0; q < queries.size(); ++q) {
        std::vector<std::pair<double, int32_t>> all;
        for (int32_t j = 0; j < data.n; ++j)
            if (j != self[q]) all.emplace_back(pair_distance(queries[q], data.rows[static_cast<size_t>(j)], data.D), j);
        std::partial_sort(all.begin(), all.begin() + k, all.end());
        for (int32_t m = 0; m < k; ++m) {
            r.j.push_back(all[static_cast<size_t>(m)].second);
            r.d.push_back(all[static_cast<size_t>(m)].first);
        }
    }
    return r;
}

lists all_neighbours_exactly(const point_set& p, int32_t k) {
    std::vector<int32_t> self(static_cast<size_t>(p.n));
    for (int32_t i = 0; i < p.n; ++i) self[static_cast<size_t>(i)] = i;
    return brute_force(p, p.rows, self, k);
}

double recall(const lists& found, const lists& truth, int32_t k) {
    const size_t rows = truth.j.size() / static_cast<size_t>(k);
    int64_t hits = 0;
    for (size_t i = 0; i < rows; ++i) {
        const std::set<int32_t> want(truth.j.begin() + static_cast<std::ptrdiff_t>(i * k),
                                     truth.j.begin() + static_cast<std::ptrdiff_t>((i + 1) * k));
        for (int32_t m = 0; m < k; ++m) hits += want.count(found.j[i * static_cast<size_t>(k) + m]);
    }
    return static_cast<double>(hits) / static_cast<double>(truth.j.size());
}

// Every row: k distinct indexed points (other than `self`), their
// distances (`exact`: the double-precision kernel's, bit for bit; else the
// descent's single-precision ones, within 1e-5 of it), ascending, equal
// distances by index.
void expect_valid(const point_set& data, const std::vector<const double*>& queries,
                  const std::vector<int32_t>& self, int32_t k, const lists& r, bool exact) {
    for (size_t q = 0; q < queries.size(); ++q) {
        std::set<int32_t> seen;
        for (int32_t m = 0; m < k; ++m) {
            const size_t e = q * static_cast<size_t>(k) + m;
            const int32_t j = r.j[e];
            ASSERT_GE(j, 0);
            ASSERT_LT(j, data.n);
            ASSERT_NE(j, self[q]) << "row " << q << " lists itself";
            ASSERT_TRUE(seen.insert(j).second) << "row " << q << " lists " << j << " twice";
            const double want = pair_distance(queries[q], data.rows[static_cast<size_t>(j)], data.D);
            if (exact)
                ASSERT_EQ(r.d[e], want);
            else
                ASSERT_NEAR(r.d[e], want, 1e-5 * want) << "row " << q << " entry " << m;
            if (m > 0) {
                ASSERT_TRUE(r.d[e - 1] < r.d[e] || (r.d[e - 1] == r.d[e] && r.j[e - 1] < j))
                    << "row " << q << " out of order at " << m;
            }
        }
    }
}

struct built {
    emb_status status;
    lists found;
};

built build_and_list(const point_set& p, int32_t k, const knn_index_params& params = {}) {
    built b;
    knn_index index;
    testing::internal::CaptureStdout();
    b.status = index.build(p.rows.data(), p.n, p.D, k, params);
    testing::internal::GetCapturedStdout();
    if (!b.status.ok()) return b;
    b.found.j.assign(static_cast<size_t>(p.n) * k, -1);
    b.found.d.assign(static_cast<size_t>(p.n) * k, -1.0);
    b.status = index.neighbours(k, b.found.j.data(), b.found.d.data());
    return b;
}

class NnDescent : public ::testing::Test {
  protected:
    void TearDown() override { set_thread_count(0); }
};

struct recall_case {
    const char* name;
    int32_t n, D, clusters, k;
    double least_recall;
};

// One Gaussian in 100 dimensions has no structure for the trees or the
// descent to use (every point nearly as far as any other): the hardest
// case, held to a lower bar.
const recall_case kRecallCases[] = {
    {"k30_dim50", 3000, 50, 10, 30, 0.98},
    {"k90_dim50", 3000, 50, 10, 90, 0.98},
    {"k60_dim7_odd_width", 2500, 7, 6, 60, 0.98},
    {"k90_dim100_one_cluster", 2000, 100, 1, 90, 0.95},
};

class NnDescentRecall : public NnDescent, public ::testing::WithParamInterface<recall_case> {};

TEST_P(NnDescentRecall, FindsTheNearestAndTheSameListsOnAnyThreadCount) {
    const recall_case& c = GetParam();
    const point_set p = mixture(c.n, c.D, c.clusters, 17);
    set_thread_count(1);
    const built one = build_and_list(p, c.k);
    ASSERT_TRUE(one.status.ok()) << one.status.text();
    std::vector<int32_t> self(static_cast<size_t>(p.n));
    for (int32_t i = 0; i < p.n; ++i) self[static_cast<size_t>(i)] = i;
    expect_valid(p, p.rows, self, c.k, one.found, false);
    EXPECT_GE(recall(one.found, all_neighbours_exactly(p, c.k), c.k), c.least_recall);
    for (const int32_t threads : {2, 3}) {
        set_thread_count(threads);
        const built more = build_and_list(p, c.k);
        ASSERT_TRUE(more.status.ok());
        EXPECT_EQ(more.found.j, one.found.j) << threads << " threads";
        EXPECT_EQ(more.found.d, one.found.d) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NnDescentRecall, ::testing::ValuesIn(kRecallCases),
                         [](const ::testing::TestParamInfo<recall_case>& test) {
                             return std::string(test.param.name);
                         });

TEST_F(NnDescent, SetsOfEqualPointsGiveKOtherPointsEach) {
    // All points equal (every distance zero, no split of a tree separates
    // them), and half the points copies of the other half.
    struct dup_case {
        const char* name;
        point_set p;
        int32_t k;
    };
    const dup_case cases[] = {
        {"all_equal", repeated(1, 2000, 20, 21), 90},
        {"half_duplicated", repeated(1500, 2, 20, 22), 30},
        {"forty_copies", repeated(60, 40, 5, 23), 45},
    };
    for (const dup_case& c : cases) {
        SCOPED_TRACE(c.name);
        set_thread_count(1);
        const built one = build_and_list(c.p, c.k);
        ASSERT_TRUE(one.status.ok());
        std::vector<int32_t> self(static_cast<size_t>(c.p.n));
        for (int32_t i = 0; i < c.p.n; ++i) self[static_cast<size_t>(i)] = i;
        expect_valid(c.p, c.p.rows, self, c.k, one.found, false);
        // Nearly every list entry is as near as brute force's (which of the
        // points at equal distance it holds is free).
        const lists truth = all_neighbours_exactly(c.p, c.k);
        int64_t worse = 0;
        for (size_t e = 0; e < truth.d.size(); ++e) worse += one.found.d[e] > truth.d[e] * (1.0 + 1e-5);
        EXPECT_LE(static_cast<double>(worse), 0.05 * static_cast<double>(truth.d.size()));
        set_thread_count(3);
        const built three = build_and_list(c.p, c.k);
        EXPECT_EQ(three.found.j, one.found.j);
    }
}

TEST_F(NnDescent, RefusesCountsOutsideOneToNMinusOne) {
    const point_set p = mixture(20, 3, 2, 24);
    knn_index index;
    for (const int32_t k : {0, 20, 21})
        EXPECT_EQ(index.build(p.rows.data(), p.n, p.D, k).code, emb_error::bad_input) << "k = " << k;
    EXPECT_EQ(index.size(), 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(index.build(p.rows.data(), p.n, p.D, 5).ok());
    testing::internal::GetCapturedStdout();
    std::vector<int32_t> j(static_cast<size_t>(p.n) * 6);
    std::vector<double> d(j.size());
    EXPECT_EQ(index.neighbours(6, j.data(), d.data()).code, emb_error::bad_input);
    EXPECT_EQ(index.query(p.rows.data(), 1, 21, j.data(), d.data()).code, emb_error::bad_input);
}

TEST_F(NnDescent, QueriesFindTheNearestIndexedPointsOfNewPoints) {
    // The first 4000 points of a mixture indexed, the last 300 new.
    point_set data = mixture(4300, 30, 8, 25);
    std::vector<const double*> fresh_rows(data.rows.end() - 300, data.rows.end());
    data.n = 4000;
    data.rows.resize(4000);
    const int32_t k = 40;
    knn_index index;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(index.build(data.rows.data(), data.n, data.D, 30).ok());
    testing::internal::GetCapturedStdout();

    auto run = [&](const std::vector<const double*>& q, int32_t threads) {
        set_thread_count(threads);
        lists r;
        r.j.assign(q.size() * k, -1);
        r.d.assign(q.size() * k, -1.0);
        EXPECT_TRUE(index.query(q.data(), static_cast<int32_t>(q.size()), k, r.j.data(), r.d.data()).ok());
        return r;
    };
    // New points: near brute force, the same on any thread count and
    // whatever the other queries of the call.
    const std::vector<int32_t> none(fresh_rows.size(), -1);
    const lists one = run(fresh_rows, 1);
    expect_valid(data, fresh_rows, none, k, one, true);
    EXPECT_GE(recall(one, brute_force(data, fresh_rows, none, k), k), 0.98);
    const lists three = run(fresh_rows, 3);
    EXPECT_EQ(three.j, one.j);
    EXPECT_EQ(three.d, one.d);
    const std::vector<const double*> last{fresh_rows.back()};
    const lists alone = run(last, 2);
    EXPECT_TRUE(std::equal(alone.j.begin(), alone.j.end(), one.j.end() - k));

    // An indexed point finds itself first, at distance zero.
    const std::vector<const double*> own{data.rows[7], data.rows[3999]};
    const lists found = run(own, 1);
    EXPECT_EQ(found.j[0], 7);
    EXPECT_EQ(found.d[0], 0.0);
    EXPECT_EQ(found.j[static_cast<size_t>(k)], 3999);
}

// An index kept as bytes and loaded again answers every query as the one
// that was built (on any thread count), and the loaded one writes nothing
// in itself while answering; bytes that do not fit the points are refused
// with a reason, leaving no index.
TEST_F(NnDescent, AKeptIndexLoadsAndAnswersAsTheBuiltOne) {
    point_set data = mixture(2300, 12, 6, 31);
    std::vector<const double*> fresh_rows(data.rows.end() - 300, data.rows.end());
    data.n = 2000;
    data.rows.resize(2000);
    const int32_t k = 25;
    knn_index built, renumbered;
    knn_index_params kept;
    kept.renumber = false;  // as a map's index is built
    testing::internal::CaptureStdout();
    ASSERT_TRUE(built.build(data.rows.data(), data.n, data.D, 15, kept).ok());
    ASSERT_TRUE(renumbered.build(data.rows.data(), data.n, data.D, 15).ok());
    testing::internal::GetCapturedStdout();
    std::vector<unsigned char> bytes;
    // An index in its own numbering is refused, not kept in a form that
    // would answer otherwise once loaded.
    EXPECT_EQ(renumbered.serialise(bytes).code, emb_error::bad_input);
    EXPECT_TRUE(bytes.empty());
    ASSERT_TRUE(built.serialise(bytes).ok());
    ASSERT_EQ(bytes.size() % 8, 0u);
    knn_index loaded;
    ASSERT_TRUE(loaded.load(data.rows.data(), data.n, data.D, bytes.data(), bytes.size()).ok());
    EXPECT_EQ(loaded.size(), data.n);
    EXPECT_EQ(loaded.dims(), data.D);

    const int32_t m = static_cast<int32_t>(fresh_rows.size());
    lists a, b;
    for (lists* l : {&a, &b}) {
        l->j.assign(static_cast<size_t>(m) * k, -1);
        l->d.assign(l->j.size(), -1.0);
    }
    set_thread_count(1);
    ASSERT_TRUE(built.query(fresh_rows.data(), m, k, a.j.data(), a.d.data(), 60).ok());
    set_thread_count(2);
    ASSERT_TRUE(loaded.query(fresh_rows.data(), m, k, b.j.data(), b.d.data(), 60).ok());
    EXPECT_EQ(a.j, b.j);
    EXPECT_EQ(a.d, b.d);
    std::vector<unsigned char> again;
    ASSERT_TRUE(loaded.serialise(again).ok());
    EXPECT_EQ(again, bytes);
    // The build lists are not kept.
    EXPECT_EQ(loaded.neighbours(1, a.j.data(), a.d.data()).code, emb_error::bad_input);

    const struct {
        const char* name;
        int32_t n;                // points given to load
        size_t keep;              // bytes kept (0: all)
        size_t word;              // word to change (0: none)
        int32_t value;
        const char* reason;
    } refused[] = {
        {"OtherPointCount", 1999, 0, 0, 0, "made for other points"},
        {"CutInTheTrees", 2000, 64, 0, 0, "cut short"},
        {"NotWholeWords", 2000, bytes.size() - 4, 0, 0, "not whole words"},
        {"NoTrees", 2000, 0, 2, 0, "a tree count out of range"},
        {"TooManyNodes", 2000, 0, 3, 4000, "a node count out of range"},
        {"ALeafBeyondThePoints", 2000, 0, 3 + 1 + 5, 2001, "a leaf range out of range"},
        {"ALinkBeyondThePoints", 2000, 0, bytes.size() / 4 - 3, 2000, "a link out of range"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> b2(bytes.begin(), c.keep > 0 ? bytes.begin() + static_cast<std::ptrdiff_t>(c.keep) : bytes.end());
        if (c.word > 0) std::memcpy(b2.data() + 4 * c.word, &c.value, 4);
        knn_index bad;
        const emb_status st = bad.load(data.rows.data(), c.n, data.D, b2.data(), b2.size());
        EXPECT_EQ(st.code, emb_error::bad_input);
        EXPECT_NE(std::string(st.text()).find(c.reason), std::string::npos) << st.text();
        EXPECT_EQ(bad.size(), 0);
    }
}

}  // namespace
