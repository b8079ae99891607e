// The principal-component start against a direct computation: the
// covariance summed naively and its eigenvectors by Jacobi rotations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_levels.h"
#include "optimise/pca_start.h"
#include "support/parallel.h"

namespace {

// n x D rows x_i = mean + sum_c z_ic s_c r_c with orthonormal directions r_c
// (Gram-Schmidt of random vectors) and standard normal z: spreads s_c along
// known axes.
std::vector<double> data_with_spreads(int32_t n, int32_t D, const std::vector<double>& spread,
                                      uint64_t seed) {
    // One generator supplies the axes first and the scores afterwards, so equal arguments give
    // equal data; drawing in another order would change every matrix built here.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<std::vector<double>> axis;
    for (size_t c = 0; c < spread.size(); ++c) {
        std::vector<double> r(static_cast<size_t>(D));
        for (double& v : r) v = gauss(rng);
        // Each projection is taken from the already reduced r, which keeps the directions
        // orthogonal to rounding. There can be at most D of them: one more would be reduced to
        // rounding noise and then normalised as if it were a direction.
        for (const auto& q : axis) {
            double s = 0.0;
            for (int32_t e = 0; e < D; ++e) s += r[size_t(e)] * q[size_t(e)];
            for (int32_t e = 0; e < D; ++e) r[size_t(e)] -= s * q[size_t(e)];
        }
        double norm = 0.0;
        for (double v : r) norm += v * v;
        for (double& v : r) v /= std::sqrt(norm);
        axis.push_back(r);
    }
    std::vector<double> X(static_cast<size_t>(n) * D);
    // Column e is centred near 0.5 + 0.1 e, so column 3 lies near 0.8. The non-zero means make a
    // missing or wrong centring show in the covariance and in the start.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t e = 0; e < D; ++e) X[size_t(i) * D + e] = 0.5 + 0.1 * e;
    for (int32_t i = 0; i < n; ++i)
        for (size_t c = 0; c < spread.size(); ++c) {
            // The sample variance along an axis is only near spread squared, since z is random.
            // The tests therefore compare with the covariance computed from the rows, not with the
            // spreads.
            const double z = gauss(rng) * spread[c];
            for (int32_t e = 0; e < D; ++e) X[size_t(i) * D + e] += z * axis[c][size_t(e)];
        }
    return X;
}

std::vector<double> naive_covariance(const std::vector<double>& X, int32_t D,
                                     const std::vector<int32_t>& rows) {
    // The divisor is the number of listed rows, not that number less one. With 200 rows the two
    // differ by half a per cent, far beyond the tolerance of the comparison. A row listed twice
    // counts twice.
    const size_t n = rows.size();
    std::vector<double> mean(size_t(D), 0.0), C(size_t(D) * D, 0.0);
    for (int32_t r : rows)
        for (int32_t e = 0; e < D; ++e) mean[size_t(e)] += X[size_t(r) * D + e] / double(n);
    for (int32_t r : rows)
        for (int32_t a = 0; a < D; ++a)
            for (int32_t b = 0; b < D; ++b)
                C[size_t(a) * D + b] += (X[size_t(r) * D + a] - mean[size_t(a)]) *
                                        (X[size_t(r) * D + b] - mean[size_t(b)]) / double(n);
    return C;
}

// Eigenvalues (descending) and eigenvectors (rows) by cyclic Jacobi rotations.
void jacobi_eigen(std::vector<double> A, int32_t D, std::vector<double>& values,
                  std::vector<double>& vectors) {
    // V starts as the identity and collects the rotations in its columns. A is passed by value, so
    // the rotations work on a copy and the caller's matrix stays as it was.
    std::vector<double> V(size_t(D) * D, 0.0);
    for (int32_t i = 0; i < D; ++i) V[size_t(i) * D + i] = 1.0;
    auto a = [&](int32_t i, int32_t j) -> double& { return A[size_t(i) * D + j]; };
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int32_t i = 0; i < D; ++i)
            for (int32_t j = i + 1; j < D; ++j) off += a(i, j) * a(i, j);
        // The threshold is absolute, on the sum of squares above the diagonal, so it means a norm
        // of 1e-15. For a matrix with large entries rounding can hold the sum above it, and then
        // the sweep limit ends the loop.
        if (off < 1e-30) break;
        for (int32_t p = 0; p < D; ++p)
            for (int32_t q = p + 1; q < D; ++q) {
                // A zero entry needs no rotation, and theta below would divide by it.
                if (a(p, q) == 0.0) continue;
                const double theta = (a(q, q) - a(p, p)) / (2.0 * a(p, q));
                // The smaller root of t * t + 2 * theta * t - 1 = 0, which keeps the rotation
                // within 45 degrees, in a form without cancellation. For diagonal entries 2 and 2
                // and off-diagonal 1, theta is 0 and t is 1, and the rotation leaves 1 and 3 on
                // the diagonal.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                // Columns first, then rows on the result: together they apply the rotation from
                // both sides, which keeps A symmetric and its eigenvalues unchanged. Both old
                // values are read before either is written.
                for (int32_t k = 0; k < D; ++k) {  // columns p, q
                    const double akp = a(k, p), akq = a(k, q);
                    a(k, p) = c * akp - s * akq;
                    a(k, q) = s * akp + c * akq;
                }
                for (int32_t k = 0; k < D; ++k) {  // rows p, q
                    const double apk = a(p, k), aqk = a(q, k);
                    a(p, k) = c * apk - s * aqk;
                    a(q, k) = s * apk + c * aqk;
                }
                // The eigenvectors take the column rotation only, so column i of V keeps belonging
                // to diagonal entry i.
                for (int32_t k = 0; k < D; ++k) {
                    const double vkp = V[size_t(k) * D + p], vkq = V[size_t(k) * D + q];
                    V[size_t(k) * D + p] = c * vkp - s * vkq;
                    V[size_t(k) * D + q] = s * vkp + c * vkq;
                }
            }
    }
    std::vector<int32_t> idx(static_cast<size_t>(D));
    for (int32_t i = 0; i < D; ++i) idx[size_t(i)] = i;
    // Sorting indices instead of values keeps each eigenvector with its eigenvalue.
    std::sort(idx.begin(), idx.end(), [&](int32_t x, int32_t y) { return a(x, x) > a(y, y); });
    values.resize(size_t(D));
    vectors.resize(size_t(D) * D);
    for (int32_t r = 0; r < D; ++r) {
        values[size_t(r)] = a(idx[size_t(r)], idx[size_t(r)]);
        // Column idx[r] of V becomes row r, the layout in which leading_eigenvectors returns its
        // axes.
        for (int32_t e = 0; e < D; ++e) vectors[size_t(r) * D + e] = V[size_t(e) * D + idx[size_t(r)]];
    }
}

std::vector<int32_t> all_rows(int32_t n) {
    std::vector<int32_t> rows(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) rows[size_t(i)] = i;
    return rows;
}

// n rows of D inputs are reduced to d outputs. The spreads may be fewer than D: odd_sizes has five
// in 37 columns, which leaves 32 eigenvalues at zero up to rounding. Each of the d wanted
// directions needs its own distinct spread, or its axis would not be determined.
struct pca_case {
    const char* name;
    int32_t n, D, d;
    std::vector<double> spread;  // along random orthogonal axes
};

class PcaStart : public ::testing::TestWithParam<pca_case> {};

TEST_P(PcaStart, MatchesTheDirectComputationUpToSigns) {
    const pca_case& c = GetParam();
    const std::vector<double> X = data_with_spreads(c.n, c.D, c.spread, 3);
    const std::vector<int32_t> rows = all_rows(c.n);

    std::vector<double> mean, cov;
    ASSERT_TRUE(row_covariance(X.data(), c.D, rows.data(), c.n, mean, cov).ok());
    const std::vector<double> want_cov = naive_covariance(X, c.D, rows);
    // The tolerance follows the largest entry, because an entry near zero is a sum of large terms
    // that cancel and carries their rounding error.
    double largest = 0.0;
    for (double v : want_cov) largest = std::max(largest, std::fabs(v));
    for (size_t e = 0; e < cov.size(); ++e) EXPECT_NEAR(cov[e], want_cov[e], 1e-12 * largest) << e;

    std::vector<double> axes, values, want_values, want_vectors;
    // Each solver gets the covariance of its own side, so the comparison covers both steps
    // together.
    leading_eigenvectors(cov, c.D, c.d, axes, values);
    jacobi_eigen(want_cov, c.D, want_values, want_vectors);
    for (int32_t k = 0; k < c.d; ++k) {
        EXPECT_NEAR(values[size_t(k)], want_values[size_t(k)], 1e-10 * want_values[0]) << k;
        const double* axis = axes.data() + size_t(k) * c.D;
        double dot = 0.0, biggest = 0.0;
        for (int32_t e = 0; e < c.D; ++e) {
            // An eigenvector is fixed only up to its sign. Two unit vectors have a dot product of
            // 1 or -1 only when they lie on the same line.
            dot += axis[e] * want_vectors[size_t(k) * c.D + e];
            // Magnitudes are compared but the signed value is kept: for (0.3, -0.9) biggest is
            // -0.9 and the check below fails.
            if (std::fabs(axis[e]) > std::fabs(biggest)) biggest = axis[e];
        }
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9) << "axis " << k;
        EXPECT_GT(biggest, 0.0) << "axis " << k;  // the largest loading is positive
    }

    // The start: the centred rows on the axes, scaled so that the first
    // column's deviation is 1e-4.
    std::vector<double> Y(size_t(c.n) * c.d);
    bool usable = false;
    ASSERT_TRUE(pca_start(X.data(), c.D, rows.data(), c.n, c.d, Y.data(), &usable).ok());
    ASSERT_TRUE(usable);
    // Mean and deviation of the first output column, with the same divisor n as the covariance.
    double m0 = 0.0, q0 = 0.0;
    for (int32_t i = 0; i < c.n; ++i) m0 += Y[size_t(i) * c.d] / c.n;
    for (int32_t i = 0; i < c.n; ++i) q0 += (Y[size_t(i) * c.d] - m0) * (Y[size_t(i) * c.d] - m0) / c.n;
    EXPECT_NEAR(std::sqrt(q0), kPcaStartDeviation, 1e-12);
    // The deviation along the first axis is the root of its eigenvalue, and this one factor serves
    // all columns. Their proportions survive: spreads of 5 and 2 become deviations of about 1e-4
    // and 4e-5.
    const double scale = kPcaStartDeviation / std::sqrt(want_values[0]);
    for (int32_t i = 0; i < c.n; ++i)
        for (int32_t k = 0; k < c.d; ++k) {
            // Here the signs do count: the rows are projected on the axes from
            // leading_eigenvectors, so pca_start has to orient its axes in the same way.
            double p = 0.0;
            for (int32_t e = 0; e < c.D; ++e)
                p += (X[size_t(i) * c.D + e] - mean[size_t(e)]) * axes[size_t(k) * c.D + e];
            EXPECT_NEAR(Y[size_t(i) * c.d + k], p * scale, 1e-9 * kPcaStartDeviation);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, PcaStart,
    ::testing::Values(
        pca_case{"distinct_spreads", 200, 6, 2, {5.0, 2.0, 1.0, 0.5, 0.2, 0.1}},
        // Width not a multiple of the tiles, rows not of the blocks.
        pca_case{"odd_sizes", 333, 37, 3, {4.0, 3.0, 2.5, 1.0, 0.5}},
        // The tail all equal (a cluster of eigenvalues below the wanted ones).
        pca_case{"equal_tail", 150, 12, 2, {3.0, 2.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
        pca_case{"as_many_outputs_as_inputs", 60, 3, 3, {2.0, 1.0, 0.3}},
        pca_case{"one_output", 129, 2, 1, {1.0, 0.25}}),
    [](const ::testing::TestParamInfo<pca_case>& p) { return std::string(p.param.name); });

// A covariance already diagonal (the reflections have nothing to do).
TEST(PcaStart, DiagonalCovarianceGivesTheUnitAxes) {
    const int32_t D = 5;
    std::vector<double> A(size_t(D) * D, 0.0);
    // Deliberately unsorted, so the result has to be ordered by value: 3.0, 2.0 and 1.0 sit in
    // columns 1, 3 and 4. The axes are compared with +1, not up to sign.
    const double diag[D] = {0.5, 3.0, 0.1, 2.0, 1.0};
    for (int32_t i = 0; i < D; ++i) A[size_t(i) * D + i] = diag[i];
    std::vector<double> axes, values;
    leading_eigenvectors(A, D, 3, axes, values);
    const int32_t want_axis[3] = {1, 3, 4};
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(values[size_t(k)], diag[want_axis[k]], 1e-14);
        for (int32_t e = 0; e < D; ++e)
            EXPECT_NEAR(axes[size_t(k) * D + e], e == want_axis[k] ? 1.0 : 0.0, 1e-12) << k << " " << e;
    }
}

// In a landmark run the start comes from the landmarks' rows, listed in any
// order and possibly twice: the same as for those rows copied out.
TEST(PcaStart, UsesTheListedRowsOnly) {
    const int32_t N = 400, D = 9, d = 2;
    const std::vector<double> X = data_with_spreads(N, D, {3.0, 1.5, 0.5}, 8);
    std::vector<int32_t> rows;
    // 37 and 400 share no factor, so these 150 rows are distinct and out of order: 0, 37, 74, and
    // 7 at i = 11. Row 185, at rows[5], is then listed a second time, which makes n 151.
    for (int32_t i = 0; i < 150; ++i) rows.push_back((i * 37) % N);
    rows.push_back(rows[5]);
    const int32_t n = static_cast<int32_t>(rows.size());
    // The repeated row is copied twice as well, so it has the same weight in both runs.
    std::vector<double> copied(size_t(n) * D);
    for (int32_t i = 0; i < n; ++i)
        std::memcpy(&copied[size_t(i) * D], &X[size_t(rows[size_t(i)]) * D], D * sizeof(double));
    std::vector<double> Y(size_t(n) * d), Yc(Y.size());
    bool usable = false, usable_c = false;
    ASSERT_TRUE(pca_start(X.data(), D, rows.data(), n, d, Y.data(), &usable).ok());
    const std::vector<int32_t> identity = all_rows(n);
    ASSERT_TRUE(pca_start(copied.data(), D, identity.data(), n, d, Yc.data(), &usable_c).ok());
    ASSERT_TRUE(usable && usable_c);
    // Exact equality, without a tolerance: the result may depend on the listed values and their
    // order, not on where the rows lie in memory.
    EXPECT_EQ(Y, Yc);
}

// The same bits whatever the thread count and kernel level.
TEST(PcaStart, SameBitsOnAnyThreadCountAndKernelLevel) {
    const int32_t n = 1000, D = 45, d = 3;
    const std::vector<double> X = data_with_spreads(n, D, {3.0, 2.0, 1.5, 1.0, 0.7, 0.2}, 4);
    const std::vector<int32_t> rows = all_rows(n);
    std::vector<double> first_cov, first_Y;
    // The thread count outlives the test, so the setting found here is put back at the end.
    const int32_t saved = thread_count_setting();
    for (kernel_level level : kernel_levels_supported())
        for (int32_t threads : {1, 2, 3, 5}) {
            kernel_level_scope scope(level);
            ASSERT_TRUE(scope.ok());
            set_thread_count(threads);
            std::vector<double> mean, cov, Y(size_t(n) * d);
            bool usable = false;
            ASSERT_TRUE(row_covariance(X.data(), D, rows.data(), n, mean, cov).ok());
            ASSERT_TRUE(pca_start(X.data(), D, rows.data(), n, d, Y.data(), &usable).ok());
            ASSERT_TRUE(usable);
            // The first combination of level and thread count becomes the reference for all later
            // ones. memcmp is stricter than comparing values, as it also tells 0.0 from -0.0.
            if (first_cov.empty()) {
                first_cov = cov;
                first_Y = Y;
            }
            EXPECT_EQ(std::memcmp(cov.data(), first_cov.data(), cov.size() * sizeof(double)), 0)
                << kernel_level_name(level) << " threads " << threads;
            EXPECT_EQ(std::memcmp(Y.data(), first_Y.data(), Y.size() * sizeof(double)), 0)
                << kernel_level_name(level) << " threads " << threads;
        }
    set_thread_count(saved);
}

// Data that do not spread in d directions leave the start to the caller.
TEST(PcaStart, RefusesDataWithoutSpreadInEveryOutputDirection) {
    // None of these inputs is an error: the call still returns ok and reports through usable. The
    // rows on a line are 0 to 3 times (1, 2, 3), so their covariance has the eigenvalue 1.25 * 14
    // = 17.5 and otherwise zeros, which is too few for two outputs.
    struct {
        const char* name;
        int32_t n, D, d;
        std::vector<double> X;
    } cases[] = {
        {"all rows equal", 4, 2, 2, {1, 2, 1, 2, 1, 2, 1, 2}},
        {"fewer inputs than outputs", 4, 1, 2, {0, 1, 2, 3}},
        {"rows on a line", 4, 3, 2, {0, 0, 0, 1, 2, 3, 2, 4, 6, 3, 6, 9}},
        {"one row", 1, 3, 2, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        const std::vector<int32_t> rows = all_rows(c.n);
        // The 7.0 marks Y so that any write shows, and usable starts true so that the call has to
        // clear it.
        std::vector<double> Y(size_t(c.n) * c.d, 7.0);
        bool usable = true;
        ASSERT_TRUE(pca_start(c.X.data(), c.D, rows.data(), c.n, c.d, Y.data(), &usable).ok());
        EXPECT_FALSE(usable) << c.name;
        for (double y : Y) EXPECT_EQ(y, 7.0) << c.name;  // untouched
    }
    // The line is enough for one output dimension.
    const std::vector<double> line = {0, 0, 0, 1, 2, 3, 2, 4, 6, 3, 6, 9};
    const std::vector<int32_t> rows = all_rows(4);
    std::vector<double> Y(4);
    bool usable = false;
    ASSERT_TRUE(pca_start(line.data(), 3, rows.data(), 4, 1, Y.data(), &usable).ok());
    EXPECT_TRUE(usable);
    // The centred rows run from -1.5 to 1.5 times (1, 2, 3), so a positive axis puts the first row
    // below the last.
    EXPECT_LT(Y[0], Y[3]);  // the axis points along (1, 2, 3): its largest entry positive
}

}  // namespace
