// projout: repeated classical / modified Gram-Schmidt against chosen columns.
#include <cmath>
#include <limits>

#include "num_test_util.hpp"

using namespace mextest;

namespace {

const double qnan = std::numeric_limits<double>::quiet_NaN();

// The -1 defaults mark values that were not obtained. A norm or a count of products cannot be
// negative, so they are not mistaken for results.
struct Result {
    std::vector<double> r2;
    double rnorm2 = -1;
    double products = -1;
};

// Builds the six inputs from plain values and unpacks the outputs. nlhs must be at least 2,
// because the second output is read unconditionally; with 2, `products` keeps its -1. A failed
// call returns the defaults with an empty r2.
Result run(const mxArray* B, const std::vector<double>& r, const std::vector<double>& cols,
           double factor, double method, double rnorm = 0, int nlhs = 3) {
    auto ra = array<double>({r.size(), 1}, r);
    auto ca = dbl(cols);
    auto rn = scalar(rnorm), f = scalar(factor), m = scalar(method);
    auto out = expect_ok("projout", nlhs, {B, ra.get(), rn.get(), ca.get(), f.get(), m.get()});
    Result res;
    if (!out.ok) return res;
    EXPECT_EQ(dims(out.outputs[0].get()), (std::vector<mwSize>{r.size(), 1}));
    res.r2 = values<double>(out.outputs[0].get());
    res.rnorm2 = values<double>(out.outputs[1].get())[0];
    if (nlhs > 2) res.products = values<double>(out.outputs[2].get())[0];
    return res;
}

// 4x3 basis with unit columns, the first two not orthogonal (b1'b2 = 0.6).
ArrayPtr basis() {
    // Values are stored column by column: [1 0 0 0], [0.6 0.8 0 0] and [0 0 1 0].
    return array<double>({4, 3}, {1, 0, 0, 0, 0.6, 0.8, 0, 0, 0, 0, 1, 0});
}

// Compares with an absolute tolerance of 1e-14. Different sizes end the helper before the loop
// could index past the shorter vector.
void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-14) << i;
}

double norm(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

}  // namespace

// Because the first two basis columns are not orthogonal, the two methods give different vectors
// after a single pass, and the result reveals which one ran.
TEST(Projout, MethodAndColumnListChooseClassicalOrModified) {
    // factor 0: exactly one pass. r = [1 2 3 4].
    // classical over columns 1,2: r - B12 * (B12' r) = r - b1*1 - b2*2.2
    // modified over 1,2: after b1, v = [0 2 3 4]; then b2'v = 1.6
    // modified over 1,3: [0 2 0 4]
    const std::vector<double> classical = {-1.32, 0.24, 3, 4};
    // After b1 the vector is [0 2 3 4]; taking away 1.6 * b2 = [0.96 1.28 0 0] leaves these
    // values.
    const std::vector<double> modified = {-0.96, 0.72, 3, 4};
    const std::vector<double> modified13 = {0, 2, 0, 4};
    struct Case {
        const char* what;
        std::vector<double> cols;
        double method;
        // A reference to one of the three vectors above, which outlive the table.
        const std::vector<double>& expected;
    };
    const Case cases[] = {
        {"classical", {1, 2}, 1, classical},
        {"1.9 truncates to classical", {1, 2}, 1.9, classical},
        {"columns 1.5 2.7 truncate to 1 2", {1.5, 2.7}, 1, classical},
        {"method 0 is modified", {1, 2}, 0, modified},
        {"method 2 is modified", {1, 2}, 2, modified},
        {"method -1 is modified", {1, 2}, -1, modified},
        {"classical needs exactly 1..k", {1, 3}, 1, modified13},
    };
    auto B = basis();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Result res = run(B.get(), {1, 2, 3, 4}, k.cols, 0.0, k.method);
        expect_near(res.r2, k.expected);
        // The returned norm has to belong to the returned vector, so it is checked against a norm
        // computed here.
        EXPECT_NEAR(res.rnorm2, norm(res.r2), 1e-14);
        // One product is counted per column and pass: two columns, one pass.
        EXPECT_EQ(res.products, 2);
    }
    // columns 2 then 1: after b2 (b2'r = 2.2) v = [-0.32 0.24 3 4]; then b1'v = -0.32
    Result res = run(B.get(), {1, 2, 3, 4}, {2, 1}, 0.0, 0);
    expect_near(res.r2, {0, 0.24, 3, 4});
}

// The expected counts fit a pass being repeated while the new norm is below factor times the
// previous one. For [3 0 0 4] and 0.9 the norm falls from 5 to 4, below 4.5, so a second pass
// follows; 4 is then not below 3.6 and it ends with 2 products. With NaN the comparison is false.
TEST(Projout, RepetitionFollowsTheFactor) {
    // The two columns are orthonormal unit vectors, so both methods must agree and the results can
    // be compared exactly, without a tolerance.
    auto I = array<double>({4, 2}, {1, 0, 0, 0, 0, 1, 0, 0});
    struct Case {
        const char* what;
        std::vector<double> r, cols;
        double factor;
        std::vector<double> r2;
        double rnorm2, products;
    };
    const Case cases[] = {
        {"already orthogonal: one pass", {0, 0, 3, 4}, {1, 2}, 0.5, {0, 0, 3, 4}, 5, 2},
        {"no columns", {1, 2, 2, 0}, {}, 0.9, {1, 2, 2, 0}, 3, 0},
        {"zero vector", {0, 0, 0, 0}, {1, 2}, 0.5, {0, 0, 0, 0}, 0, 2},
        {"second pass when the first removes too much", {3, 0, 0, 4}, {1}, 0.9, {0, 0, 0, 4}, 4, 2},
        {"NaN factor: one pass", {3, 0, 0, 4}, {1}, qnan, {0, 0, 0, 4}, 4, 1},
        // factor above 1 asks for another pass every time: five, then zero
        {"gives up after five passes", {1, 1, 1, 1}, {1}, 2, {0, 0, 0, 0}, 0, 5},
        {"gives up, two columns", {1, 1, 1, 1}, {2, 1}, 1.5, {0, 0, 0, 0}, 0, 10},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (double method : {1.0, 0.0}) {
            Result res = run(I.get(), k.r, k.cols, k.factor, method);
            EXPECT_EQ(res.r2, k.r2);
            EXPECT_EQ(res.rnorm2, k.rnorm2);
            EXPECT_EQ(res.products, k.products);
        }
    }
}

// r is sqrt(2) times the only column, so after the projection at most rounding residue is left.
// The test demands exact zeros, not merely small numbers.
TEST(Projout, VectorInTheSpanComesBackAsZero) {
    const double h = std::sqrt(0.5);
    auto B = array<double>({2, 1}, {h, h});
    Result res = run(B.get(), {1, 1}, {1}, 0.5, 1);
    EXPECT_EQ(res.r2, (std::vector<double>{0, 0}));
    EXPECT_EQ(res.rnorm2, 0);
}

// rnorm is 123 in one call and NaN in the other. If it entered the computation, the NaN would
// spread into the result and the bitwise comparison would fail.
TEST(Projout, RnormDoesNotInfluenceTheResultAndTwoOutputsSuffice) {
    auto B = basis();
    Result a = run(B.get(), {1, 2, 3, 4}, {1, 3}, 0.7, 0, 123.0);
    Result b = run(B.get(), {1, 2, 3, 4}, {1, 3}, 0.7, 0, qnan, 2);
    EXPECT_TRUE(same_bits(a.r2, b.r2));
    EXPECT_EQ(a.rnorm2, b.rnorm2);
    EXPECT_EQ(b.products, -1);  // not requested, not created
    // r may hold more values than B has rows; only the first n are used.
    auto r6 = dbl({1, 2, 3, 4, 5, 6});
    auto cols = dbl({1, 3});
    auto rn = scalar(0), f = scalar(0.7), m = scalar(0);
    auto out = expect_ok("projout", 2, {B.get(), r6.get(), rn.get(), cols.get(), f.get(), m.get()});
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.outputs.size(), 2u);
    // same_bits also compares the sizes, so the output must have four values although r held six.
    EXPECT_TRUE(same_bits(values<double>(out.outputs[0].get()), a.r2));
}

TEST(Projout, RefusesBadCalls) {
    auto B = basis();
    auto r = dbl({1, 2, 3, 4}), r3 = dbl({1, 2, 3}), rn = scalar(0), f = scalar(0.5), m = scalar(1),
         cols = dbl({1, 2});
    auto col0 = dbl({0}), col4 = dbl({1, 2, 3, 4}), col_nan = dbl({qnan});
    auto empty = array<double>({0, 0}, {});
    // Has the same 4 by 3 shape as B, so the class is the only thing wrong with it.
    auto i32 = array<std::int32_t>({4, 3}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
    const char* const range =
        "projout: column numbers must lie between 1 and the column count of B";
    const char* const empties = "projout: rnorm, factor and method must not be empty";
    // Puts the six inputs in order, so that a case differs from a valid call in just one argument.
    auto call = [&](const mxArray* b, const mxArray* rr, const mxArray* rnn, const mxArray* c,
                    const mxArray* ff, const mxArray* mm) {
        return std::vector<const mxArray*>{b, rr, rnn, c, ff, mm};
    };
    // The first case has too few inputs and too few outputs and expects the message about the
    // inputs, which fixes the order of those checks. B has three columns, so column 4 is the first
    // number beyond the range.
    const Refusal cases[] = {
        {1,
         {B.get(), r.get(), rn.get(), cols.get(), f.get()},
         "projout requires 6 input arguments"},
        {3, {}, "projout requires 6 input arguments"},
        {1, call(B.get(), r.get(), rn.get(), cols.get(), f.get(), m.get()),
         "projout requires at least 2 output arguments"},
        {0, call(B.get(), r.get(), rn.get(), cols.get(), f.get(), m.get()),
         "projout requires at least 2 output arguments"},
        {2, call(i32.get(), r.get(), rn.get(), cols.get(), f.get(), m.get()),
         "projout: B, r, rnorm, cols and factor must be full double arrays"},
        {2, call(B.get(), r3.get(), rn.get(), cols.get(), f.get(), m.get()),
         "projout: r has fewer values than B has rows"},
        {2, call(B.get(), r.get(), empty.get(), cols.get(), f.get(), m.get()), empties},
        {2, call(B.get(), r.get(), rn.get(), cols.get(), empty.get(), m.get()), empties},
        {2, call(B.get(), r.get(), rn.get(), cols.get(), f.get(), empty.get()), empties},
        {2, call(B.get(), r.get(), rn.get(), col0.get(), f.get(), m.get()), range},
        {2, call(B.get(), r.get(), rn.get(), col4.get(), f.get(), m.get()), range},
        {2, call(B.get(), r.get(), rn.get(), col_nan.get(), f.get(), m.get()), range},
    };
    expect_refusals("projout", cases);
}
