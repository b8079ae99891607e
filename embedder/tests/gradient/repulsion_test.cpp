// The interpolated repulsion against the exact sums over all pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gradient/repulsion.h"
#include "kernel_levels.h"

namespace {

struct exact_result {
    std::vector<double> F;
    double Z = 0.0;
};

// F(i) = sum_{j != i} k_ij^2 (y_i - y_j), Z = sum_{i != j} k_ij, pair by pair.
exact_result exact_repulsion(const std::vector<double>& Y, int32_t n, int32_t d) {
    exact_result r;
    r.F.assign(Y.size(), 0.0);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) {
            if (j == i) continue;
            double diff[3] = {0.0, 0.0, 0.0}, r2 = 0.0;
            for (int32_t c = 0; c < d; ++c) {
                diff[c] = Y[size_t(i) * d + c] - Y[size_t(j) * d + c];
                r2 += diff[c] * diff[c];
            }
            const double k = 1.0 / (1.0 + r2);
            r.Z += k;
            for (int32_t c = 0; c < d; ++c) r.F[size_t(i) * d + c] += k * k * diff[c];
        }
    return r;
}

enum class layout { uniform, clusters, ring };

// n points in d dimensions of extent about `extent`, centred on `offset`.
std::vector<double> make_embedding(layout kind, int32_t n, int32_t d, double extent, double offset,
                                   uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uni(-0.5, 0.5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> Y(size_t(n) * d);
    if (kind == layout::uniform) {
        for (double& v : Y) v = offset + extent * uni(rng);
    } else if (kind == layout::clusters) {
        // Ten tight clusters of different widths, as t-SNE makes them.
        const int32_t k = 10;
        std::vector<double> centre(size_t(k) * d);
        for (double& v : centre) v = 0.8 * extent * uni(rng);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t c = i % k;
            const double width = extent * (0.01 + 0.01 * (c % 3));
            for (int32_t a = 0; a < d; ++a)
                Y[size_t(i) * d + a] = offset + centre[size_t(c) * d + a] + width * gauss(rng);
        }
    } else {  // a thin ring: forces that mostly cancel along it
        for (int32_t i = 0; i < n; ++i) {
            const double t = 2.0 * M_PI * i / n;
            Y[size_t(i) * d] = offset + 0.5 * extent * std::cos(t) + 0.002 * extent * gauss(rng);
            Y[size_t(i) * d + 1] = offset + 0.5 * extent * std::sin(t);
            for (int32_t a = 2; a < d; ++a) Y[size_t(i) * d + a] = offset + 0.01 * extent * uni(rng);
        }
    }
    return Y;
}

double relative_error(const std::vector<double>& got, const std::vector<double>& want) {
    double num = 0.0, den = 0.0;
    for (size_t k = 0; k < want.size(); ++k) {
        num += (got[k] - want[k]) * (got[k] - want[k]);
        den += want[k] * want[k];
    }
    return std::sqrt(num / den);
}

using form = repulsion_grid::form;

}  // namespace

// The kernel's form by name (the enumeration lives in the library's namespace).
static void PrintTo(repulsion_grid::form f, std::ostream* os) {
    *os << (f == repulsion_grid::form::split ? "split" : "whole");
}

namespace {

// Prepares rep to always use the grid (never the direct pair sums), for the
// tests of the grid itself, with the kernel whole or split.
bool allocate_grid(interpolated_repulsion& rep, int32_t n, int32_t d, int32_t threads,
                   form kernel_form = form::whole) {
    if (!rep.allocate(n, d, threads)) return false;
    repulsion_grid g = repulsion_grid::for_dims(d);
    g.direct_when_cheaper = false;
    g.kernel_form = kernel_form;
    return rep.set_grid(g);
}

struct accuracy_case {
    const char* name;
    int32_t d;
    layout kind;
    int32_t n;
    double extent;
    double offset;
    double tolerance = 1e-3;  // of the force field
};

void PrintTo(const accuracy_case& c, std::ostream* os) { *os << c.name; }

// Every case with the whole kernel on the fine grid and with the kernel
// split into near pairs and a far grid.
class RepulsionAccuracy : public ::testing::TestWithParam<std::tuple<accuracy_case, form>> {};

TEST_P(RepulsionAccuracy, ForceFieldAndZWithinOneInAThousandOfExactSums) {
    const accuracy_case& c = std::get<0>(GetParam());
    const form kernel_form = std::get<1>(GetParam());
    const std::vector<double> Y = make_embedding(c.kind, c.n, c.d, c.extent, c.offset, 17);
    interpolated_repulsion rep;
    ASSERT_TRUE(allocate_grid(rep, c.n, c.d, 2, kernel_form));
    std::vector<double> F(Y.size(), -1.0);
    const double Z = rep.compute(Y.data(), F.data());
    EXPECT_EQ(rep.split_used(), kernel_form == form::split);
    const exact_result want = exact_repulsion(Y, c.n, c.d);
    EXPECT_LT(relative_error(F, want.F), c.tolerance) << "grid nodes per dimension " << rep.grid_nodes();
    EXPECT_LT(std::fabs(Z - want.Z) / want.Z, 1e-3);
}

// Extents from the start of a run (1e-4) over the exaggeration phase to
// final embeddings; 3-D up to the extent its grid cap holds at full accuracy.
const accuracy_case accuracy_cases[] = {
    {"tiny2d", 2, layout::uniform, 2000, 1e-4, 0.0},
    {"tiny_clusters2d", 2, layout::clusters, 2000, 1e-4, 3e-4},
    {"unit2d", 2, layout::uniform, 2000, 1.0, 0.0},
    {"clusters_mid2d", 2, layout::clusters, 3000, 10.0, 0.0},
    {"uniform_mid2d", 2, layout::uniform, 3000, 5.0, 0.0},
    {"clusters_wide2d", 2, layout::clusters, 3000, 60.0, 0.0},
    {"uniform_wide2d", 2, layout::uniform, 3000, 50.0, 0.0},
    {"sparse_far_from_origin2d", 2, layout::uniform, 1500, 150.0, 1000.0},
    // Along a thin ring the pair forces nearly cancel, so the net field is
    // small against the pair terms and their errors weigh more (1.4e-3).
    {"ring2d", 2, layout::ring, 2000, 30.0, -7.0, 2e-3},
    {"tiny3d", 3, layout::uniform, 1500, 1e-4, 0.0},
    {"unit3d", 3, layout::uniform, 1500, 1.0, 0.0},
    {"clusters_mid3d", 3, layout::clusters, 2000, 5.0, 2.0},
    {"uniform_wide3d", 3, layout::uniform, 2000, 12.0, 0.0},
    {"clusters_wide3d", 3, layout::clusters, 2000, 12.0, -50.0},
};

INSTANTIATE_TEST_SUITE_P(
    Embeddings, RepulsionAccuracy,
    ::testing::Combine(::testing::ValuesIn(accuracy_cases), ::testing::Values(form::whole, form::split)),
    [](const ::testing::TestParamInfo<std::tuple<accuracy_case, form>>& p) {
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) == form::split ? "_split" : "_whole");
    });

// The smallest radius the cost estimate may choose for the split (three
// fifths of the rule's, boxes as much narrower) holds the same accuracy on
// every case.
TEST(Repulsion, SmallestSplitRadiusWithinOneInAThousandOfExactSums) {
    for (const accuracy_case& c : accuracy_cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> Y = make_embedding(c.kind, c.n, c.d, c.extent, c.offset, 17);
        interpolated_repulsion rep;
        ASSERT_TRUE(rep.allocate(c.n, c.d, 2));
        repulsion_grid g = repulsion_grid::for_dims(c.d);
        g.direct_when_cheaper = false;
        g.kernel_form = form::split;
        g.near_radius *= 0.6;
        g.far_box_width *= 0.6;
        ASSERT_TRUE(rep.set_grid(g));
        std::vector<double> F(Y.size(), -1.0);
        const double Z = rep.compute(Y.data(), F.data());
        EXPECT_TRUE(rep.split_used());
        const exact_result want = exact_repulsion(Y, c.n, c.d);
        EXPECT_LT(relative_error(F, want.F), c.tolerance) << "grid nodes per dimension " << rep.grid_nodes();
        EXPECT_LT(std::fabs(Z - want.Z) / want.Z, 1e-3);
    }
}

// Where the 3-D node cap widens the boxes (an embedding 90 units wide), the
// whole kernel's peak is no longer resolved and a smaller split radius's far
// kernel is interpolated coarser than the rule's: the form picked is then
// the split at the rule's radius (or a larger one), as accurate as that.
TEST(Repulsion, AtTheNodeCapTheSplitAtTheRulesRadius) {
    const int32_t n = 4000, d = 3;
    const std::vector<double> Y = make_embedding(layout::uniform, n, d, 90.0, 0.0, 29);
    const exact_result want = exact_repulsion(Y, n, d);
    auto error_of = [&](form kernel_form, double radius_factor, bool* split) {
        interpolated_repulsion rep;
        EXPECT_TRUE(rep.allocate(n, d, 2));
        repulsion_grid g = repulsion_grid::for_dims(d);
        g.direct_when_cheaper = false;
        g.kernel_form = kernel_form;
        g.near_radius *= radius_factor;
        g.far_box_width *= radius_factor;
        EXPECT_TRUE(rep.set_grid(g));
        std::vector<double> F(Y.size());
        rep.compute(Y.data(), F.data());
        if (split != nullptr) *split = rep.split_used();
        return relative_error(F, want.F);
    };
    bool split = false;
    const double picked = error_of(form::cheaper, 1.0, &split);
    const double rule = error_of(form::split, 1.0, nullptr);
    const double whole = error_of(form::whole, 1.0, nullptr);
    const double smaller = error_of(form::split, 0.6, nullptr);
    // The case shows both faults.
    ASSERT_GT(whole, 0.1);
    ASSERT_GT(smaller, 3.0 * rule);
    EXPECT_TRUE(split);
    EXPECT_LE(picked, rule * (1.0 + 1e-9));
    EXPECT_LT(picked, 1e-2);
}

TEST(Repulsion, SameThreadCountGivesTheSameBits) {
    for (form kernel_form : {form::whole, form::split})
    for (int32_t d : {2, 3}) {
        const int32_t n = 3001;
        const std::vector<double> Y = make_embedding(layout::clusters, n, d, d == 2 ? 30.0 : 6.0, 0.0, 5);
        for (int32_t threads : {1, 2, 3}) {
            interpolated_repulsion a, b;
            ASSERT_TRUE(allocate_grid(a, n, d, threads, kernel_form));
            ASSERT_TRUE(allocate_grid(b, n, d, threads, kernel_form));
            std::vector<double> Fa(Y.size()), Fb(Y.size()), Fc(Y.size());
            // b first sees another embedding, so its grid, plans and kernel
            // transforms come from a different history.
            const std::vector<double> other = make_embedding(layout::uniform, n, d, 3.0, 1.0, 6);
            b.compute(other.data(), Fb.data());
            const double Za = a.compute(Y.data(), Fa.data());
            const double Zb = b.compute(Y.data(), Fb.data());
            const double Zc = a.compute(Y.data(), Fc.data());
            EXPECT_EQ(std::memcmp(&Za, &Zb, sizeof Za), 0) << "d " << d << " threads " << threads;
            EXPECT_EQ(std::memcmp(&Za, &Zc, sizeof Za), 0);
            EXPECT_EQ(std::memcmp(Fa.data(), Fb.data(), Fa.size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(Fa.data(), Fc.data(), Fa.size() * sizeof(double)), 0);
        }
    }
}

// Every form (the whole kernel, the split one, the direct sums) gives the
// same bits on any thread count: on clustered points, whose boxes hold very
// different numbers of points (and many none), so that the threads' shares
// of the spreading end at uneven places.
TEST(Repulsion, ThreadCountsGiveTheSameBits) {
    struct bits_case {
        const char* name;
        int32_t d;
        form kernel_form;
        bool direct;  // the rule's default choice, which sums these pairs directly
        int32_t n;
        double extent;
        int32_t min_nodes = 0;  // the grid's nodes per dimension at least
    };
    const bits_case cases[] = {
        {"whole 2-D", 2, form::whole, false, 5003, 30.0},
        {"split 2-D", 2, form::split, false, 5003, 60.0},
        {"whole 3-D", 3, form::whole, false, 3001, 6.0},
        // At the 3-D node cap the fields outgrow the caches and are gathered
        // in the spreading's order of boxes.
        {"whole 3-D at the node cap", 3, form::whole, false, 3001, 40.0, 125},
        {"split 3-D", 3, form::split, false, 3001, 20.0},
        {"direct 2-D", 2, form::cheaper, true, 700, 100.0},
        {"direct 3-D", 3, form::cheaper, true, 700, 100.0},
    };
    for (const bits_case& c : cases) {
        const std::vector<double> Y = make_embedding(layout::clusters, c.n, c.d, c.extent, 0.5, 9);
        std::vector<double> F1(Y.size());
        double Z1 = 0.0;
        for (int32_t threads : {1, 2, 3, 8}) {
            interpolated_repulsion rep;
            if (c.direct) {
                ASSERT_TRUE(rep.allocate(c.n, c.d, threads));
            } else {
                ASSERT_TRUE(allocate_grid(rep, c.n, c.d, threads, c.kernel_form));
            }
            std::vector<double> F(Y.size());
            const double Z = rep.compute(Y.data(), F.data());
            ASSERT_EQ(rep.grid_nodes() == 0, c.direct) << c.name;
            ASSERT_EQ(rep.split_used(), c.kernel_form == form::split) << c.name;
            ASSERT_GE(rep.grid_nodes(), c.min_nodes) << c.name;
            if (threads == 1) {
                F1 = F;
                Z1 = Z;
                continue;
            }
            EXPECT_EQ(std::memcmp(&Z, &Z1, sizeof Z), 0) << c.name << ", threads " << threads;
            EXPECT_EQ(std::memcmp(F.data(), F1.data(), F.size() * sizeof(double)), 0)
                << c.name << ", threads " << threads;
        }
    }
}

// One and two points: exact by the pair sums that the default rule picks
// for them; on the grid, whose single-precision transforms carry errors of
// the order of the largest node values, a field of two charges is close
// only to a percent.
TEST(Repulsion, OneAndTwoPoints) {
    for (bool grid : {false, true})
        for (int32_t d : {2, 3}) {
            const double tolerance = grid ? 2e-2 : 1e-12;
            interpolated_repulsion rep;
            auto prepare = [&](int32_t n) { return grid ? allocate_grid(rep, n, d, 2) : rep.allocate(n, d, 2); };
            ASSERT_TRUE(prepare(1));
            std::vector<double> Y1 = {3.0, -2.0, 1.0}, F1(3, 7.0);
            EXPECT_EQ(rep.compute(Y1.data(), F1.data()), 0.0);
            for (int32_t c = 0; c < d; ++c) EXPECT_EQ(F1[size_t(c)], 0.0);

            // Two points at distance 2 along the first axis: k = 1/5, so Z = 2/5
            // and F = +-k^2 (y_i - y_j) = +-(2/25, 0, 0).
            ASSERT_TRUE(prepare(2));
            std::vector<double> Y2(size_t(2) * d, 0.5), F2(size_t(2) * d);
            Y2[0] = -1.0;
            Y2[size_t(d)] = 1.0;
            const double Z = rep.compute(Y2.data(), F2.data());
            EXPECT_EQ(rep.grid_nodes() > 0, grid);
            EXPECT_NEAR(Z, 0.4, 0.4 * tolerance) << "grid " << grid << " d " << d;
            EXPECT_NEAR(F2[0], -0.08, 0.08 * tolerance);
            EXPECT_NEAR(F2[size_t(d)], 0.08, 0.08 * tolerance);
            for (int32_t c = 1; c < d; ++c) {
                EXPECT_NEAR(F2[size_t(c)], 0.0, 0.08 * tolerance);
                EXPECT_NEAR(F2[size_t(d + c)], 0.0, 0.08 * tolerance);
            }
        }
}

// All points in one place: the extent is zero, so the grid takes its
// narrowest boxes; Z = n (n - 1) and no force, to single precision.
TEST(Repulsion, AllPointsEqual) {
    for (int32_t d : {2, 3}) {
        const int32_t n = 500;
        std::vector<double> Y(size_t(n) * d, 42.5), F(Y.size(), 7.0);
        interpolated_repulsion rep;
        ASSERT_TRUE(allocate_grid(rep, n, d, 2));
        const double Z = rep.compute(Y.data(), F.data());
        EXPECT_NEAR(Z, double(n) * (n - 1), 1e-4 * n * n);
        for (double f : F) EXPECT_NEAR(f, 0.0, 1e-5);
    }
}

TEST(Repulsion, NonFiniteCoordinatesGiveNaN) {
    const int32_t n = 50, d = 2;
    std::vector<double> Y = make_embedding(layout::uniform, n, d, 5.0, 0.0, 3), F(Y.size());
    interpolated_repulsion rep;
    ASSERT_TRUE(allocate_grid(rep, n, d, 2));
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        std::vector<double> Yb = Y;
        Yb[37] = bad;
        EXPECT_TRUE(std::isnan(rep.compute(Yb.data(), F.data())));
        for (double f : F) EXPECT_TRUE(std::isnan(f));
    }
    // And the same object recovers on a sound embedding.
    EXPECT_TRUE(std::isfinite(rep.compute(Y.data(), F.data())));
}

TEST(Repulsion, AllocateAcceptsOnlyTwoOrThreeDimensions) {
    interpolated_repulsion rep;
    for (int32_t d : {-1, 0, 1, 4, 10}) EXPECT_FALSE(rep.allocate(100, d, 2)) << "d " << d;
    EXPECT_FALSE(rep.allocate(-1, 2, 2));
    EXPECT_TRUE(rep.allocate(100, 2, 2));
    EXPECT_TRUE(rep.allocate(100, 3, 1));
}

TEST(Repulsion, GridRuleIsChecked) {
    interpolated_repulsion rep;
    ASSERT_TRUE(rep.allocate(10, 2, 1));
    repulsion_grid g = repulsion_grid::for_dims(2);
    EXPECT_TRUE(rep.set_grid(g));
    repulsion_grid bad = g;
    bad.nodes_per_box = 1;
    EXPECT_FALSE(rep.set_grid(bad));
    bad = g;
    bad.box_width = 0.0;
    EXPECT_FALSE(rep.set_grid(bad));
    bad = g;
    bad.box_width = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(rep.set_grid(bad));
    bad = g;
    bad.max_nodes = 100000;
    EXPECT_FALSE(rep.set_grid(bad));
    for (double v : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
        bad = g;
        bad.near_radius = v;
        EXPECT_FALSE(rep.set_grid(bad)) << v;
        bad = g;
        bad.far_box_width = v;
        EXPECT_FALSE(rep.set_grid(bad)) << v;
    }
    bad = g;
    bad.kernel_form = static_cast<form>(7);
    EXPECT_FALSE(rep.set_grid(bad));
}

// Split forced on an embedding so wide that its cells of the near pairs
// would not fit in memory: the whole kernel is used instead (here on a
// small capped grid, so only finiteness and the form are checked).
TEST(Repulsion, SplitFallsBackToTheWholeKernelWhenCellsWouldNotFit) {
    const int32_t n = 600, d = 2;
    std::vector<double> Y = make_embedding(layout::uniform, n, d, 4.0, 0.0, 12);
    Y[0] = 1e7;  // one point far away
    Y[3] = -1e7;
    interpolated_repulsion rep;
    ASSERT_TRUE(rep.allocate(n, d, 2));
    repulsion_grid g = repulsion_grid::for_dims(d);
    g.direct_when_cheaper = false;
    g.kernel_form = form::split;
    g.max_nodes = 200;
    ASSERT_TRUE(rep.set_grid(g));
    std::vector<double> F(Y.size());
    EXPECT_TRUE(std::isfinite(rep.compute(Y.data(), F.data())));
    EXPECT_FALSE(rep.split_used());
    EXPECT_GT(rep.grid_nodes(), 0);
    for (double f : F) EXPECT_TRUE(std::isfinite(f));
}

// The pair sums replace the grid where they cost less: few points, or an
// extent so wide that the grid would be large; then the result is exact.
// Many points in a narrow extent keep the whole kernel on the fine grid;
// many points spread wide split it (near pairs and a coarse far grid).
TEST(Repulsion, TakesTheCheapestForm) {
    struct form_case {
        int32_t d, n;
        double extent;
        bool direct, split;
    };
    const form_case cases[] = {
        {2, 300, 10.0, true, false},   {3, 300, 10.0, true, false},  {2, 2500, 400.0, true, false},
        {3, 2500, 40.0, true, false},  {2, 6000, 2.0, false, false}, {3, 6000, 1.0, false, false},
        {2, 6000, 150.0, false, true}, {3, 8000, 30.0, false, true},
    };
    for (const form_case& c : cases) {
        const std::vector<double> Y = make_embedding(layout::uniform, c.n, c.d, c.extent, 3.0, 4);
        interpolated_repulsion rep;
        ASSERT_TRUE(rep.allocate(c.n, c.d, 2));
        std::vector<double> F(Y.size());
        const double Z = rep.compute(Y.data(), F.data());
        EXPECT_EQ(rep.grid_nodes() == 0, c.direct) << "d " << c.d << " n " << c.n;
        EXPECT_EQ(rep.split_used(), c.split) << "d " << c.d << " n " << c.n;
        const exact_result want = exact_repulsion(Y, c.n, c.d);
        const double tolerance = c.direct ? 1e-12 : 1e-3;
        EXPECT_LT(relative_error(F, want.F), tolerance) << "d " << c.d << " n " << c.n;
        EXPECT_NEAR(Z, want.Z, tolerance * want.Z);
    }
}

// The direct pair sums at every kernel level give the bits of the baseline
// level (each point's sums run over the others in the same order whatever
// the lanes), and the exact sums to rounding. 403 points: rows in lanes, a
// block's rows one by one at the end, and each point beside itself in its
// lane group.
class DirectRepulsionLevels : public KernelLevelTest {};

TEST_P(DirectRepulsionLevels, SameBitsAsTheBaselineLevel) {
    for (int32_t d : {2, 3}) {
        const int32_t n = 403;
        const std::vector<double> Y = make_embedding(layout::clusters, n, d, 100.0, 0.5, 21);
        auto run = [&](std::vector<double>& F) {
            interpolated_repulsion rep;
            EXPECT_TRUE(rep.allocate(n, d, 3));
            F.assign(Y.size(), 0.0);
            const double Z = rep.compute(Y.data(), F.data());
            EXPECT_EQ(rep.grid_nodes(), 0);  // summed directly
            return Z;
        };
        std::vector<double> F, F0;
        const double Z = run(F);
        double Z0 = 0.0;
        {
            const kernel_level_scope baseline(kernel_level::baseline);
            ASSERT_TRUE(baseline.ok());
            Z0 = run(F0);
        }
        EXPECT_EQ(std::memcmp(&Z, &Z0, sizeof Z), 0) << d << "-D";
        EXPECT_EQ(std::memcmp(F.data(), F0.data(), F.size() * sizeof(double)), 0) << d << "-D";
        // Each point's sums in the same order as the reference's: the same bits.
        const exact_result want = exact_repulsion(Y, n, d);
        EXPECT_EQ(std::memcmp(F.data(), want.F.data(), F.size() * sizeof(double)), 0) << d << "-D";
        EXPECT_NEAR(Z, want.Z, 1e-12 * want.Z);
    }
}

INSTANTIATE_FOR_KERNEL_LEVELS(DirectRepulsionLevels);

}  // namespace
