// The fast method's sparse gradient against the reference gradient over the
// same P as a dense matrix, its early exaggeration, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "affinities/sparse_rows.h"
#include "gradient/dense_gradient.h"
#include "gradient/sparse_gradient.h"
#include "test_support.h"

namespace {

using namespace embtest;

// A symmetric sparse P over random neighbour pairs (about `per_row` per row),
// normalised to sum 1, and the same P as a dense matrix with the exact
// method's floor 1e-14 on every entry.
struct SparseCase {
    sparse_rows P;
    std::vector<double> dense;
};

SparseCase random_sparse(int32_t n, int32_t per_row, uint32_t seed) {
    uint32_t s = seed;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    std::vector<double> dense(static_cast<size_t>(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t m = 0; m < per_row; ++m) {
            const int32_t j = static_cast<int32_t>(next() % static_cast<uint32_t>(n));
            if (j == i) continue;
            const double v = 1.0 + (next() % 1000) / 100.0;
            dense[static_cast<size_t>(i) * n + j] += v;
            dense[static_cast<size_t>(j) * n + i] += v;
        }
    }
    double total = 0.0;
    for (double v : dense) total += v;
    SparseCase c;
    c.P.n = n;
    c.P.start.push_back(0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            double& v = dense[static_cast<size_t>(i) * n + j];
            v /= total;
            if (v > 0.0) {
                c.P.column.push_back(j);
                c.P.value.push_back(v);
            }
            v += 1e-14;
        }
        c.P.start.push_back(static_cast<int64_t>(c.P.column.size()));
    }
    c.dense = std::move(dense);
    return c;
}

std::vector<double> spread_points(int32_t n, int32_t d, double spread, uint32_t seed) {
    std::vector<double> Y = clustered_points(n, d, seed);
    for (double& y : Y) y *= spread;
    return Y;
}

double relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double diff = 0.0, norm = 0.0;
    for (size_t e = 0; e < a.size(); ++e) {
        diff += (a[e] - b[e]) * (a[e] - b[e]);
        norm += b[e] * b[e];
    }
    return std::sqrt(diff / norm);
}

class SparseGradient : public ::testing::TestWithParam<int32_t> {};

TEST_P(SparseGradient, MatchesTheReferenceGradientErrorAndCosts) {
    const int32_t d = GetParam();
    const int32_t n = 600;
    SparseCase c = random_sparse(n, 8, 11);
    for (double spread : {0.3, 3.0}) {
        const std::vector<double> Y = spread_points(n, d, spread, 5);
        std::vector<double> G_ref(static_cast<size_t>(n) * d), costs_ref(n);
        double error_ref = 0.0;
        ASSERT_EQ(reference_gradient(c.dense.data(), Y.data(), n, d, G_ref.data(), &error_ref,
                                     costs_ref.data()),
                  0);

        sparse_gradient method(c.P, d);
        ASSERT_TRUE(method.allocate(2));
        std::vector<double> G(static_cast<size_t>(n) * d), costs(n);
        const double error = method.gradient(Y.data(), G.data(), true, costs.data());
        // The gradient is attraction less repulsion; in a compact embedding it
        // is much smaller than either, so the grid's error (1e-3 of the
        // repulsion at most) weighs more in it.
        EXPECT_LT(relative_difference(G, G_ref), 2e-3) << "spread " << spread;
        EXPECT_NEAR(error, error_ref, 1e-4 * std::fabs(error_ref)) << "spread " << spread;
        EXPECT_LT(relative_difference(costs, costs_ref), 1e-3) << "spread " << spread;

        // The same thread count gives the same bits.
        std::vector<double> again(G.size());
        EXPECT_EQ(method.gradient(Y.data(), again.data(), false, nullptr), 0.0);
        EXPECT_EQ(again, G);
    }
}

// The exaggeration scales the attraction: the gradient moves with
// the exaggeration and comes back to the plain one when the exaggeration ends.
TEST_P(SparseGradient, ExaggerationScalesTheAttractionAndIsUndoneExactly) {
    const int32_t d = GetParam();
    const int32_t n = 300;
    SparseCase c = random_sparse(n, 6, 3);
    const std::vector<double> Y = spread_points(n, d, 1.0, 9);
    sparse_gradient method(c.P, d);
    ASSERT_TRUE(method.allocate(1));
    std::vector<double> G1(static_cast<size_t>(n) * d), G12(G1.size()), G_after(G1.size());
    std::vector<double> costs1(n), costs_after(n);
    method.gradient(Y.data(), G1.data(), false, costs1.data());
    method.exaggerate(12.0);
    method.gradient(Y.data(), G12.data(), false, nullptr);
    method.end_exaggeration(12.0);
    method.gradient(Y.data(), G_after.data(), false, costs_after.data());
    // The exaggerated gradient differs from the plain one...
    EXPECT_GT(relative_difference(G12, G1), 0.1);
    // ...and after the exaggeration ends the gradient and the costs are the
    // plain ones again, bit for bit (the stored values are never scaled).
    EXPECT_EQ(G_after, G1);
    EXPECT_EQ(costs_after, costs1);
}

// The method's attraction against the same sums in double (over P's values
// as stored, in single precision), relative over the whole field; taken
// from the exaggerated and the plain gradient, whose repulsion is the same:
// G(12) - G(1) = 4 x 11 x the attraction.
double attraction_error(int32_t d, double spread, double offset) {
    const int32_t n = 2000;
    const SparseCase c = random_sparse(n, 30, 7);
    std::vector<double> Y = spread_points(n, d, spread, 5);
    for (double& y : Y) y += offset;
    sparse_gradient method(c.P, d);
    if (!method.allocate(2)) return 1.0;
    std::vector<double> G1(static_cast<size_t>(n) * d), G12(G1.size());
    method.gradient(Y.data(), G1.data(), false, nullptr);
    method.exaggerate(12.0);
    method.gradient(Y.data(), G12.data(), false, nullptr);
    double err = 0.0, norm = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        double a[3] = {0.0, 0.0, 0.0};
        for (int64_t e = c.P.start[i]; e < c.P.start[i + 1]; ++e) {
            const int32_t j = c.P.column[e];
            const double p = static_cast<double>(static_cast<float>(c.P.value[e]));
            double q = 1.0, diff[3];
            for (int m = 0; m < d; ++m) {
                diff[m] = Y[static_cast<size_t>(i) * d + m] - Y[static_cast<size_t>(j) * d + m];
                q += diff[m] * diff[m];
            }
            for (int m = 0; m < d; ++m) a[m] += p / q * diff[m];
        }
        for (int m = 0; m < d; ++m) {
            const size_t at = static_cast<size_t>(i) * d + m;
            const double got = (G12[at] - G1[at]) / 44.0;
            err += (got - a[m]) * (got - a[m]);
            norm += a[m] * a[m];
        }
    }
    return std::sqrt(err / norm);
}

// In 2-D and 3-D the attraction is summed in single precision: it stays
// within 2e-5 of double sums on compact and wide embeddings and on one lying
// far from the origin.
TEST_P(SparseGradient, AttractionInSinglePrecisionAgreesWithDoubleSums) {
    const struct {
        double spread, offset;
    } cases[] = {{0.3, 0.0}, {3.0, 0.0}, {30.0, 0.0}, {3.0, 1000.0}};
    for (const auto& k : cases)
        EXPECT_LT(attraction_error(GetParam(), k.spread, k.offset), 2e-5)
            << "spread " << k.spread << ", offset " << k.offset;
}

// A line is summed in double (1-D embeddings are wide and dense; single
// precision erred by 4e-4 on this one, 2000 units wide).
TEST(SparseGradient, AttractionOfALineIsSummedInDouble) {
    EXPECT_LT(attraction_error(1, 2000.0, 0.0), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Dims, SparseGradient, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                             return "d" + std::to_string(p.param);
                         });

TEST(SparseGradient, RefusesOutputDimensionsOtherThanOneToThree) {
    SparseCase c = random_sparse(10, 2, 1);
    for (int32_t d : {0, 4}) {
        sparse_gradient method(c.P, d);
        EXPECT_FALSE(method.allocate(1)) << d;
    }
}

}  // namespace
