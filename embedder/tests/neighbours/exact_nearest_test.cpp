// The screened exact search against the plain one: the same neighbours and
// the same distance bits on every kernel level and thread count, on data
// where the single-precision ranking proves every row, where ties at the
// k-th distance or lost precision leave rows to the double precision, and
// where the bound does not apply at all.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_levels.h"
#include "neighbours/exact_nearest.h"
#include "support/parallel.h"

namespace {

struct points {
    int32_t n = 0, D = 0;
    std::vector<double> x;
    std::vector<const double*> rows;

    points(int32_t n_, int32_t D_) : n(n_), D(D_), x(static_cast<size_t>(n_) * D_) {}
    double& at(int32_t i, int32_t t) { return x[static_cast<size_t>(i) * D + t]; }
    points&& finish() && {
        rows.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            rows[static_cast<size_t>(i)] = x.data() + static_cast<size_t>(i) * D;
        return std::move(*this);
    }
};

// Gaussian clusters of unit spread around centres in a cube of side 20,
// scaled by `scale` and shifted by `offset` in every coordinate.
points clustered(int32_t n, int32_t D, int32_t clusters, uint32_t seed, double scale = 1.0,
                 double offset = 0.0) {
    points p(n, D);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> centre(0.0, 20.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> c(static_cast<size_t>(clusters) * D);
    for (double& v : c) v = centre(rng);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t t = 0; t < D; ++t)
            p.at(i, t) =
                offset + scale * (c[static_cast<size_t>(i % clusters) * D + t] + noise(rng));
    return std::move(p).finish();
}

// Small integer coordinates: many equal distances, at the k-th among them.
points grid(int32_t n, int32_t D, int32_t values, uint32_t seed) {
    points p(n, D);
    std::mt19937 rng(seed);
    for (double& v : p.x) v = static_cast<double>(rng() % values);
    return std::move(p).finish();
}

// `distinct` points, each `copies` times, the copies spread through the rows.
points duplicated(int32_t distinct, int32_t copies, int32_t D, uint32_t seed) {
    const points base = clustered(distinct, D, 3, seed);
    points p(distinct * copies, D);
    for (int32_t i = 0; i < p.n; ++i)
        for (int32_t t = 0; t < D; ++t)
            p.at(i, t) = base.x[static_cast<size_t>(i % distinct) * D + t];
    return std::move(p).finish();
}

// Rows of norms from 2^-30 to 2^30: each row a random direction times its
// own power of two, so near and far neighbours mix every scale.
points mixed_norms(int32_t n, int32_t D, uint32_t seed) {
    points p(n, D);
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int32_t i = 0; i < n; ++i) {
        const double s = std::ldexp(1.0, static_cast<int>(rng() % 61) - 30);
        for (int32_t t = 0; t < D; ++t) p.at(i, t) = s * g(rng);
    }
    return std::move(p).finish();
}

enum class falls_back { none, some, all, any };

struct screen_case {
    const char* name;
    points (*make)();
    int32_t k;
    falls_back expect;
};

void PrintTo(const screen_case& c, std::ostream* os) {
    *os << c.name << " (k " << c.k << ")";
}

const screen_case kScreenCases[] = {
    // Separate clusters in many dimensions: the ranking proves every row.
    {"wide_rows", [] { return clustered(700, 784, 7, 1); }, 90, falls_back::none},
    {"odd_sizes", [] { return clustered(1003, 37, 11, 2); }, 15, falls_back::none},
    // Ties at the k-th distance: equal distances are ordered by index,
    // which a float ranking cannot prove.
    {"grid_ties", [] { return grid(500, 3, 4, 3); }, 20, falls_back::some},
    {"duplicates", [] { return duplicated(60, 12, 6, 4); }, 5, falls_back::all},
    {"duplicates_beyond_k", [] { return duplicated(50, 3, 9, 5); }, 8, falls_back::any},
    // A common offset of 10^6 and a spread of 10^-3: rounding the values
    // to floats loses the differences, every row needs double precision.
    {"offset_lost_in_floats", [] { return clustered(300, 8, 3, 6, 1e-3, 1e6); }, 10,
     falls_back::all},
    {"mixed_norms", [] { return mixed_norms(400, 20, 7); }, 12, falls_back::any},
    // Values below single precision's normal range, and values near its top.
    {"tiny_values", [] { return clustered(300, 24, 4, 8, 1e-41); }, 9, falls_back::any},
    {"large_values", [] { return clustered(300, 24, 4, 9, 1e15); }, 9, falls_back::none},
    // Norms beyond what the bound covers: the plain search for all rows.
    {"beyond_the_bound", [] { return clustered(200, 5, 2, 10, 1e30); }, 7, falls_back::all},
    // Candidates a quarter of the points or more, and the smallest sets:
    // the plain search; 80 points at k = 10 are screened.
    {"all_others", [] { return clustered(40, 5, 2, 11); }, 39, falls_back::all},
    {"few_beyond_k", [] { return clustered(60, 9, 3, 12); }, 55, falls_back::all},
    {"two_points", [] { return clustered(2, 3, 1, 13); }, 1, falls_back::all},
    {"a_quarter_candidates", [] { return clustered(80, 6, 3, 14); }, 10, falls_back::any},
};

struct result {
    std::vector<int32_t> j;
    std::vector<double> d;
    int32_t fallback = -1;
};

// Every case on every kernel level.
class ScreenedNearest : public ::testing::TestWithParam<std::tuple<screen_case, kernel_level>> {
  protected:
    void SetUp() override { ASSERT_TRUE(level_.ok()); }
    void TearDown() override { set_thread_count(0); }

  private:
    kernel_level_scope level_{std::get<1>(GetParam())};
};

TEST_P(ScreenedNearest, EqualsThePlainSearchOnAnyThreadCount) {
    const screen_case& c = std::get<0>(GetParam());
    const points p = c.make();
    const size_t entries = static_cast<size_t>(p.n) * c.k;
    result plain;
    plain.j.assign(entries, -1);
    plain.d.assign(entries, -1.0);
    testing::internal::CaptureStdout();
    const emb_status plain_status =
        exact_nearest_plain(p.rows.data(), p.n, p.D, c.k, plain.j.data(), plain.d.data());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(plain_status.ok()) << plain_status.text();
    int32_t fallback_first = -1;
    for (const int32_t threads : {1, 2, 3}) {
        set_thread_count(threads);
        result r;
        r.j.assign(entries, -1);
        r.d.assign(entries, -1.0);
        testing::internal::CaptureStdout();
        const emb_status status = exact_nearest_screened(p.rows.data(), p.n, p.D, c.k, r.j.data(),
                                                         r.d.data(), &r.fallback);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(status.ok()) << status.text();
        ASSERT_EQ(r.j, plain.j) << threads << " threads";
        ASSERT_EQ(r.d, plain.d) << threads << " threads";
        if (fallback_first < 0) fallback_first = r.fallback;
        EXPECT_EQ(r.fallback, fallback_first) << threads << " threads";
    }
    switch (c.expect) {
        case falls_back::none:
            EXPECT_EQ(fallback_first, 0);
            break;
        case falls_back::some:
            EXPECT_GT(fallback_first, 0);
            EXPECT_LT(fallback_first, p.n);
            break;
        case falls_back::all:
            EXPECT_EQ(fallback_first, p.n);
            break;
        case falls_back::any:
            EXPECT_GE(fallback_first, 0);
            EXPECT_LE(fallback_first, p.n);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenedNearest,
                         ::testing::Combine(::testing::ValuesIn(kScreenCases),
                                            ::testing::ValuesIn(kernel_levels_supported())),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) + "_" +
                                    kernel_level_name(std::get<1>(test.param));
                         });

// A row whose k-th and (k+1)-th neighbours are as close as rounding allows
// in double precision but not equal: the proof needs the bound to be tight
// on the right side, and a wrong bound would show as a swapped pair.
TEST(ScreenedNearestBoundary, NeighboursOneUlpApartKeepTheirOrder) {
    const int32_t D = 4, n = 64, k = 10;
    points raw(n, D);
    // Point 0 at the origin; points 1 .. n-1 on the first axis at distances
    // growing in steps of 2^-50 around 1, the rest far away.
    for (int32_t i = 1; i < n; ++i) {
        raw.at(i, 0) =
            i < 2 * k ? 1.0 + std::ldexp(static_cast<double>((i * 7) % (2 * k)), -50) : 100.0 + i;
        raw.at(i, 1) = i < 2 * k ? 0.0 : 1.0;
    }
    const points p = std::move(raw).finish();
    const size_t entries = static_cast<size_t>(n) * k;
    std::vector<int32_t> pj(entries), sj(entries);
    std::vector<double> pd(entries), sd(entries);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(exact_nearest_plain(p.rows.data(), n, D, k, pj.data(), pd.data()).ok());
    ASSERT_TRUE(exact_nearest_screened(p.rows.data(), n, D, k, sj.data(), sd.data()).ok());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sj, pj);
    EXPECT_EQ(sd, pd);
}

}  // namespace
