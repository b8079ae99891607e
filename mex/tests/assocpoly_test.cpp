// assocpoly: associated Legendre functions with the Condon-Shortley phase.
#include <cmath>
#include <limits>

#include "num_test_util.hpp"

using namespace mextest;

namespace {

const double qnan = std::numeric_limits<double>::quiet_NaN();

// Evaluates one value through the module and checks that the result is 1 by 1. A failed call
// yields -999, a value that no case in the tests below expects.
double P(double l, double m, double x) {
    auto a = scalar(l), b = scalar(m), c = scalar(x);
    auto r = expect_ok("assocpoly", 1, {a.get(), b.get(), c.get()});
    if (!r.ok) return -999;
    EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<mwSize>{1, 1}));
    return values<double>(r.outputs[0].get())[0];
}

}  // namespace

TEST(Assocpoly, KnownValues) {
    struct Case {
        double l, m, x, p;
    };
    // The comparison is exact, so the expected values follow a particular rounding sequence:
    // sqrt(1 - x) * sqrt(1 + x) may differ in the last bit from sqrt(1 - x^2). The case for degree
    // 2, order 1 is 3 * x times the one for degree 1, order 1, which at x = 0.5 is the factor 1.5.
    const Case cases[] = {
        {0, 0, 0.3, 1},
        {0, 0, -1, 1},
        {1, 0, 0.5, 0.5},
        {2, 0, 0.5, -0.125},
        {1, 1, 0.5, -std::sqrt(0.5) * std::sqrt(1.5)},
        {2, 1, 0.5, 1.5 * (-std::sqrt(0.5) * std::sqrt(1.5))},
        {2, 2, 0, 3},
        {-0.5, 0, 0, 1},  // l truncates to 0
    };
    for (const auto& k : cases) EXPECT_EQ(P(k.l, k.m, k.x), k.p) << k.l << " " << k.m << " " << k.x;
    EXPECT_EQ(P(3, 1.9, 0.2), P(3, 1, 0.2));  // m truncates to 1
}

TEST(Assocpoly, AgreesWithClosedFormsAcrossDegreesAndOrders) {
    // Closed forms with the Condon-Shortley phase, s = sqrt(1 - x^2).
    struct Case {
        int l, m;
        double (*f)(double x, double s);
    };
    const Case cases[] = {
        {3, 0, [](double x, double) { return 0.5 * (5 * x * x * x - 3 * x); }},
        {3, 1, [](double x, double s) { return -1.5 * (5 * x * x - 1) * s; }},
        {3, 2, [](double x, double s) { return 15 * x * s * s; }},
        {3, 3, [](double, double s) { return -15 * s * s * s; }},
        {4, 0, [](double x, double) { return (35 * x * x * x * x - 30 * x * x + 3) / 8; }},
        {4, 2, [](double x, double s) { return 7.5 * (7 * x * x - 1) * s * s; }},
        {5, 5, [](double, double s) { return -945 * std::pow(s, 5); }},
    };
    for (const auto& k : cases) {
        // The step 0.125 is exact in binary, so x lands on 0 and 1 without drift and 1 - x * x
        // does not go below zero under the root. The slack in the bound is not needed to reach 1
        // but does no harm, as the next x would be 1.125.
        for (double x = -1; x <= 1.0001; x += 0.125) {
            const double s = std::sqrt(1 - x * x);
            const double want = k.f(x, s);
            // The tolerance is absolute near zero and relative for large values. For degree 5,
            // order 5 at x = 0 the value is -945, which allows an error of about 9.5e-10.
            EXPECT_NEAR(P(k.l, k.m, x), want, 1e-12 * (1 + std::fabs(want)))
                << "l " << k.l << " m " << k.m << " x " << x;
        }
    }
}

TEST(Assocpoly, EndpointsGiveSignedZerosAndNanPassesTheCheck) {
    // This function equals -3 * x * s with s = 0 at both ends, so x = 1 gives -0.0 and x = -1
    // gives +0.0. Equality treats the two zeros alike, hence the separate signbit checks.
    const double at_plus = P(2, 1, 1), at_minus = P(2, 1, -1);
    EXPECT_EQ(at_plus, 0);
    EXPECT_TRUE(std::signbit(at_plus));
    EXPECT_EQ(at_minus, 0);
    EXPECT_FALSE(std::signbit(at_minus));
    EXPECT_TRUE(std::isnan(P(3, 1, qnan)));
    // Degree 0 is the constant 1 and does not depend on x, so a NaN argument leaves no trace in
    // the result.
    EXPECT_EQ(P(0, 0, qnan), 1);
}

TEST(Assocpoly, RefusesBadArguments) {
    auto one = scalar(1), two = scalar(2), zero = scalar(0), minus = scalar(-1), wide = scalar(1.5),
         huge = scalar(3e9);
    auto empty = array<double>({0, 0}, {});
    const char* const bad = "Bad arguments in routine assocpoly";
    const char* const count = "invalid number of arguments for ASSOCPOLY";
    const Refusal cases[] = {
        {1, {two.get(), one.get()}, count},
        {1, {two.get(), one.get(), zero.get(), zero.get()}, count},
        {1, {one.get(), two.get(), zero.get()}, bad},    // m > l
        {1, {two.get(), minus.get(), zero.get()}, bad},  // m < 0
        {1, {two.get(), one.get(), wide.get()}, bad},    // |x| > 1
        {1, {huge.get(), one.get(), zero.get()}, bad},   // l beyond 32 bits
        {1, {two.get(), one.get(), empty.get()}, bad},   // no value to read
    };
    expect_refusals("assocpoly", cases);
}
