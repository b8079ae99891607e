// The repulsion along a line against the exact sums over all pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gradient/repulsion_1d.h"

namespace {

// Tests the one-dimensional repulsion by comparing it with a plain double-precision sum over all
// pairs. Points are drawn from a fixed seed, a repulsion object is prepared by allocate and then,
// to choose the grid's rule, set_grid, and compute fills the forces F and returns the sum Z.
// Further tests check for identical bits across thread counts, cases small enough to work out by
// hand, non-finite input, refused grid rules and a capped grid. Each test builds its own objects,
// so no state passes between tests.
struct exact_result {
    std::vector<double> F;
    double Z = 0.0;
};

// F(i) = sum_{j != i} k_ij^2 (y_i - y_j), Z = sum_{i != j} k_ij, pair by pair.
exact_result exact_repulsion(const std::vector<double>& Y) {
    exact_result r;
    const size_t n = Y.size();
    r.F.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            // The point itself would add k = 1 to Z, n too much in all, though nothing to the
            // force, since diff is 0.
            if (j == i) continue;
            const double diff = Y[i] - Y[j];
            const double k = 1.0 / (1.0 + diff * diff);
            // Ordered pairs are summed, so each unordered pair counts twice: two points at
            // distance 2 give 1/5 + 1/5 = 0.4.
            r.Z += k;
            r.F[i] += k * k * diff;
        }
    return r;
}

enum class layout { uniform, clusters };

// n points spread over about `extent`, centred on `offset`; clusters: ten
// tight groups of different widths, as an embedding ends up.
std::vector<double> make_line(layout kind, int32_t n, double extent, double offset,
                              uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uni(-0.5, 0.5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> Y(static_cast<size_t>(n));
    std::vector<double> centre(10);
    // Centres stay within 0.4 extent of the middle, which leaves room for the groups' own spread.
    for (double& c : centre) c = 0.8 * extent * uni(rng);
    for (int32_t i = 0; i < n; ++i) {
        if (kind == layout::uniform) {
            Y[size_t(i)] = offset + extent * uni(rng);
        } else {
            const int32_t c = i % 10;
            // The width cycles through 0.005, 0.010 and 0.015 of the extent with c % 3: at extent
            // 2000 the standard deviations are 10, 20 and 30.
            Y[size_t(i)] = offset + centre[size_t(c)] + extent * (0.005 + 0.005 * (c % 3)) * gauss(rng);
        }
    }
    return Y;
}

// Ratio of Euclidean norms over the whole field, so a point whose net force is near zero does not
// blow up the error. An all-zero want divides by zero, so tests that expect no force compare
// entries with an absolute bound instead.
double relative_error(const std::vector<double>& got, const std::vector<double>& want) {
    double num = 0.0, den = 0.0;
    for (size_t k = 0; k < want.size(); ++k) {
        num += (got[k] - want[k]) * (got[k] - want[k]);
        den += want[k] * want[k];
    }
    return std::sqrt(num / den);
}

// Always the grid, never the direct pair sums.
bool allocate_grid(repulsion_1d& rep, int32_t n, int32_t threads) {
    if (!rep.allocate(n, threads)) return false;
    repulsion_grid_1d g;
    // Otherwise small inputs could be summed directly, and the comparison would say nothing about
    // the grid.
    g.direct_when_cheaper = false;
    return rep.set_grid(g);
}

struct accuracy_case {
    // Becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    layout kind;
    int32_t n;
    // The exact result depends only on differences, so moving all points by offset should change
    // it by no more than rounding.
    double extent, offset;
};

class Repulsion1DAccuracy : public ::testing::TestWithParam<accuracy_case> {};

TEST_P(Repulsion1DAccuracy, ForceFieldAndZWithinOneInAThousandOfExactSums) {
    const accuracy_case& c = GetParam();
    const std::vector<double> Y = make_line(c.kind, c.n, c.extent, c.offset, 17);
    repulsion_1d rep;
    ASSERT_TRUE(allocate_grid(rep, c.n, 2));
    // Filled with -1 so that an entry compute failed to write shows up as an error.
    std::vector<double> F(Y.size(), -1.0);
    const double Z = rep.compute(Y.data(), F.data());
    EXPECT_GT(rep.grid_nodes(), 0);
    const exact_result want = exact_repulsion(Y);
    const double f_error = relative_error(F, want.F);
    const double z_error = std::fabs(Z - want.Z) / want.Z;
    EXPECT_LT(f_error, 1e-3) << "nodes " << rep.grid_nodes();
    EXPECT_LT(z_error, 1e-3) << "nodes " << rep.grid_nodes();
    // Stored in the test report, so the margin below the limit can be read even when the test
    // passes.
    RecordProperty("force_error", testing::PrintToString(f_error));
    RecordProperty("z_error", testing::PrintToString(z_error));
}

// Extents from a run's start (1e-4) to final embeddings of many points along
// a line (thousands of units: the nodes' cap is far away).
INSTANTIATE_TEST_SUITE_P(
    Lines, Repulsion1DAccuracy,
    ::testing::Values(accuracy_case{"tiny", layout::uniform, 2000, 1e-4, 0.0},
                      accuracy_case{"tiny_clusters", layout::clusters, 2000, 1e-4, 3e-4},
                      accuracy_case{"unit", layout::uniform, 2000, 1.0, 0.0},
                      accuracy_case{"clusters_mid", layout::clusters, 3000, 30.0, 0.0},
                      accuracy_case{"uniform_mid", layout::uniform, 3000, 20.0, 0.0},
                      accuracy_case{"clusters_wide", layout::clusters, 3000, 2000.0, 0.0},
                      accuracy_case{"uniform_wide", layout::uniform, 3000, 500.0, 0.0},
                      accuracy_case{"far_from_origin", layout::uniform, 1500, 150.0, 1e4}),
    [](const ::testing::TestParamInfo<accuracy_case>& p) { return std::string(p.param.name); });

TEST(Repulsion1D, AnyThreadCountGivesTheSameBits) {
    const int32_t n = 5001;
    const std::vector<double> Y = make_line(layout::clusters, n, 300.0, 0.0, 5);
    const std::vector<double> other = make_line(layout::uniform, n, 3.0, 1.0, 6);
    std::vector<double> F1(Y.size());
    double Z1 = 0.0;
    // One thread must come first: its run sets F1 and Z1, which the later counts are compared
    // with.
    for (int32_t threads : {1, 2, 3}) {
        repulsion_1d rep;
        ASSERT_TRUE(allocate_grid(rep, n, threads));
        std::vector<double> F(Y.size()), again(Y.size());
        // A different embedding first: the plans and kernels come from
        // another history.
        rep.compute(other.data(), F.data());
        const double Z = rep.compute(Y.data(), F.data());
        if (threads == 1) {
            F1 = F;
            Z1 = Z;
        }
        // Comparing bytes is stricter than ==, which would take 0.0 and -0.0 as equal.
        EXPECT_EQ(std::memcmp(&Z, &Z1, sizeof Z), 0) << threads;
        EXPECT_EQ(std::memcmp(F.data(), F1.data(), F.size() * sizeof(double)), 0) << threads;
    }
}

// Small n takes the pair sums (exact); the grid gets two points to a percent
// (its single-precision transforms err by about 1e-7 of the largest node
// values, which two charges barely exceed).
TEST(Repulsion1D, OneAndTwoPoints) {
    for (bool grid : {false, true}) {
        // Relative to the expected value: on the grid Z may miss 0.4 by 0.008, while the pair sums
        // may miss it by only a few units in the last place.
        const double tolerance = grid ? 2e-2 : 1e-15;
        repulsion_1d rep;
        auto prepare = [&](int32_t n) { return grid ? allocate_grid(rep, n, 2) : rep.allocate(n, 2); };
        ASSERT_TRUE(prepare(1));
        // F1 starts at 7 so that the zero expected below must have been written by compute.
        std::vector<double> Y1 = {3.0}, F1 = {7.0};
        EXPECT_EQ(rep.compute(Y1.data(), F1.data()), 0.0);
        EXPECT_EQ(F1[0], 0.0);
        // Distance 2: k = 1/5, Z = 2/5, F = -+k^2 * 2 = -+2/25.
        ASSERT_TRUE(prepare(2));
        std::vector<double> Y2 = {-1.0, 1.0}, F2(2);
        const double Z = rep.compute(Y2.data(), F2.data());
        // Confirms which path ran, since the tolerance was chosen for that path.
        EXPECT_EQ(rep.grid_nodes() > 0, grid);
        EXPECT_NEAR(Z, 0.4, 0.4 * tolerance) << "grid " << grid;
        EXPECT_NEAR(F2[0], -0.08, 0.08 * tolerance);
        EXPECT_NEAR(F2[1], 0.08, 0.08 * tolerance);
    }
}

TEST(Repulsion1D, AllPointsEqual) {
    const int32_t n = 500;
    std::vector<double> Y(size_t(n), -42.5), F(Y.size(), 7.0);
    repulsion_1d rep;
    ASSERT_TRUE(allocate_grid(rep, n, 2));
    const double Z = rep.compute(Y.data(), F.data());
    // Every k is 1, so Z = 500 * 499 = 249500, with an allowance of 25.
    EXPECT_NEAR(Z, double(n) * (n - 1), 1e-4 * n * n);
    for (double f : F) EXPECT_NEAR(f, 0.0, 1e-5);
}

TEST(Repulsion1D, NonFiniteCoordinatesGiveNaN) {
    const int32_t n = 50;
    std::vector<double> Y = make_line(layout::uniform, n, 5.0, 0.0, 3), F(Y.size());
    for (bool grid : {false, true}) {
        repulsion_1d rep;
        ASSERT_TRUE(grid ? allocate_grid(rep, n, 2) : rep.allocate(n, 2));
        for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
            std::vector<double> Yb = Y;
            Yb[37] = bad;
            // One bad coordinate must turn Z and the whole field into NaN, not just the entry of
            // that point.
            EXPECT_TRUE(std::isnan(rep.compute(Yb.data(), F.data())));
            for (double f : F) EXPECT_TRUE(std::isnan(f));
        }
        // The same object must work again on finite points, so nothing from the NaN runs may
        // linger in it.
        EXPECT_TRUE(std::isfinite(rep.compute(Y.data(), F.data())));
    }
}

TEST(Repulsion1D, GridRuleIsChecked) {
    repulsion_1d rep;
    EXPECT_FALSE(rep.allocate(-1, 1));
    ASSERT_TRUE(rep.allocate(10, 1));
    EXPECT_TRUE(rep.set_grid(repulsion_grid_1d{}));
    const repulsion_grid_1d good;
    for (int32_t p : {1, 9}) {
        // Each bad rule is a copy of the accepted one with a single field changed, so a refusal
        // can only come from that field.
        repulsion_grid_1d bad = good;
        bad.nodes_per_box = p;
        EXPECT_FALSE(rep.set_grid(bad)) << p;
    }
    // NaN is listed because it compares false with everything, so a plain w <= 0 test would let it
    // through.
    for (double w : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        repulsion_grid_1d bad = good;
        bad.box_width = w;
        EXPECT_FALSE(rep.set_grid(bad)) << w;
    }
    repulsion_grid_1d bad = good;
    bad.min_boxes = 0;
    EXPECT_FALSE(rep.set_grid(bad));
    // Restores min_boxes, which would otherwise cause the next refusal by itself.
    bad = good;
    bad.max_nodes = 4;
    EXPECT_FALSE(rep.set_grid(bad));
}

// Past the node cap the boxes widen: fewer nodes, the field still close.
TEST(Repulsion1D, NodeCapWidensTheBoxes) {
    const int32_t n = 2000;
    const std::vector<double> Y = make_line(layout::uniform, n, 400.0, 0.0, 4);
    repulsion_1d rep;
    ASSERT_TRUE(rep.allocate(n, 2));
    repulsion_grid_1d g;
    g.direct_when_cheaper = false;
    g.max_nodes = 2000;  // boxes of 1 unit instead of 0.4
    ASSERT_TRUE(rep.set_grid(g));
    std::vector<double> F(Y.size());
    const double Z = rep.compute(Y.data(), F.data());
    EXPECT_LE(rep.grid_nodes(), 2000);
    const exact_result want = exact_repulsion(Y);
    // Ten times looser than the accuracy cases, because wider boxes interpolate the kernel more
    // coarsely.
    EXPECT_LT(relative_error(F, want.F), 1e-2);
    EXPECT_NEAR(Z, want.Z, 1e-2 * want.Z);
}

}  // namespace
