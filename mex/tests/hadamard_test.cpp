// hadamard: fast Walsh-Hadamard transform of every column.
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "hadamard_reference.hpp"
#include "num_test_util.hpp"

using namespace mextest;

namespace {

// Checks the column transform against hand-worked results, the explicit matrix and the plain
// butterfly loop, then the messages of refused calls. transform is the path for all accepted
// calls: it wraps x, stored column by column, in an m-by-c array, calls the function and checks
// that the shape is kept. On a refusal it records a failure and returns an empty vector, so a
// caller must check the size before indexing. sylvester and hadamard_plain supply expected values
// without using the function under test.
std::vector<double> transform(std::size_t m, std::size_t c, const std::vector<double>& x) {
    auto a = array<double>({m, c}, x);
    auto r = expect_ok("hadamard", 1, {a.get()});
    if (!r.ok) return {};
    EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<mwSize>{m, c}));
    return values<double>(r.outputs[0].get());
}

// Entry (i, j) of the Sylvester Hadamard matrix: (-1)^popcount(i & j).
double sylvester(std::size_t i, std::size_t j) {
    // 1 & 1 has one bit set and gives -1; 3 & 3 has two and gives 1. Column 1 over rows 0 to 3 is
    // therefore 1, -1, 1, -1, as in the fourth case below.
    return std::popcount(i & j) % 2 ? -1.0 : 1.0;
}

}  // namespace

TEST(Hadamard, SmallTransformsMatchTheDefinition) {
    struct Case {
        std::vector<double> x, y;
    };
    const Case cases[] = {
        {{1, 0}, {1, 1}},
        {{1, 1}, {2, 0}},
        {{1, 0, 0, 0}, {1, 1, 1, 1}},
        {{0, 1, 0, 0}, {1, -1, 1, -1}},
        {{0, 0, 1, 0}, {1, 1, -1, -1}},
    };
    for (const auto& k : cases) EXPECT_EQ(transform(k.x.size(), 1, k.x), k.y);

    // Against the explicit matrix for every size up to 64 (integers: exact).
    std::mt19937 rng(7);
    // With digits of at most 9 no partial sum exceeds 64 * 9 = 576 in size, so the comparison
    // needs no tolerance.
    std::uniform_int_distribution<int> digit(-9, 9);
    for (std::size_t n = 2; n <= 64; n *= 2) {
        std::vector<double> x(n);
        for (double& v : x) v = digit(rng);
        std::vector<double> y = transform(n, 1, x);
        // Stops the test after a refused call, when y is empty and the loop would read past it.
        ASSERT_EQ(y.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            double s = 0;
            for (std::size_t j = 0; j < n; ++j) s += sylvester(i, j) * x[j];
            EXPECT_EQ(y[i], s) << "n " << n << " row " << i;
        }
    }
}

TEST(Hadamard, ColumnsAreIndependentAndTwiceGivesNTimesTheInput) {
    const std::vector<double> x = {1, 0, 0, 0, 0, 1, 0, 0, 3, -1, 2, 5};  // 4x3
    std::vector<double> y = transform(4, 3, x);
    // The third column (3, -1, 2, 5) gives 3 - 1 + 2 + 5 = 9, 3 + 1 + 2 - 5 = 1, 3 - 1 - 2 - 5 =
    // -5 and 3 + 1 - 2 + 5 = 7.
    EXPECT_EQ(y, (std::vector<double>{1, 1, 1, 1, 1, -1, 1, -1, 9, 1, -5, 7}));
    // The matrix times itself is n times the identity, so the second pass returns 4 times x.
    EXPECT_EQ(transform(4, 3, y), (std::vector<double>{4, 0, 0, 0, 0, 4, 0, 0, 12, -4, 8, 20}));
    EXPECT_TRUE(transform(4, 0, {}).empty());
}

TEST(Hadamard, FastScheduleIsBitIdenticalToThePlainLoop) {
    // Sizes around every blocking boundary, single columns and matrices wide
    // enough to be split over threads; values of very different magnitudes so
    // that every rounding shows, plus signed zeros and infinities.
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_int_distribution<int> scale(-40, 40);
    struct Shape {
        std::size_t m, c;
    };
    std::vector<Shape> shapes;
    for (std::size_t m = 2; m <= (std::size_t{1} << 17); m *= 2) shapes.push_back({m, 1});
    shapes.push_back({std::size_t{1} << 20, 1});
    shapes.push_back({8, 9000});
    shapes.push_back({1024, 70});
    shapes.push_back({4096, 17});
    for (const auto& s : shapes) {
        SCOPED_TRACE("m " + std::to_string(s.m) + " c " + std::to_string(s.c));
        std::vector<double> x(s.m * s.c);
        for (double& v : x) v = std::ldexp(unit(rng), scale(rng));
        // The smallest arrays have no element 3 or 5, so the special values need this guard.
        if (x.size() >= 16) {
            x[3] = -0.0;
            x[5] = 0.0;
            // A single infinity cannot produce a NaN: at each stage the block it has reached is
            // paired with one that is still finite, so inf - inf never arises.
            x[x.size() - 2] = std::numeric_limits<double>::infinity();
        }
        std::vector<double> want(x.size());
        for (std::size_t c = 0; c < s.c; ++c) hadamard_plain(&want[c * s.m], &x[c * s.m], s.m);
        // Equality with == would not do here, since it treats -0.0 and 0.0 as equal.
        EXPECT_TRUE(same_bits(transform(s.m, s.c, x), want));
    }
}

TEST(Hadamard, RefusesBadCallsInCheckOrder) {
    auto col4 = array<double>({4, 1}, {1, 2, 3, 4});
    auto row = dbl({1, 2, 3, 4});
    auto empty = array<double>({0, 0}, {});
    auto six = array<double>({6, 1}, {1, 2, 3, 4, 5, 6});
    ArrayPtr z4(mxCreateDoubleMatrix(4, 1, mxCOMPLEX));
    ArrayPtr z3(mxCreateDoubleMatrix(3, 1, mxCOMPLEX));
    auto i8 = array<std::int8_t>({4, 1}, {1, 2, 3, 4});
    auto sgl = array<float>({2, 2}, {1, 2, 3, 4});
    ArrayPtr sp(mxCreateSparse(4, 2, 2, mxREAL));
    const char* const klass = "Input must be a full double matrix.";
    // Inputs with two faults show which check comes first: the row with two outputs fails on the
    // outputs, and the complex 3-by-1 on its length. A 1-by-4 row counts as four columns of length
    // 1, hence the length message.
    const Refusal cases[] = {
        {1, {}, "One and only one input required."},
        {2, {col4.get(), col4.get()}, "One and only one input required."},
        {2, {col4.get()}, "Too many output arguments."},
        {2, {row.get()}, "Too many output arguments."},
        {1, {row.get()}, "Vector length must be greater than 1."},
        {1, {empty.get()}, "Vector length must be greater than 1."},
        {1, {six.get()}, "Vector length must be power of 2."},
        {1, {z3.get()}, "Vector length must be power of 2."},
        {1, {z4.get()}, "Input must be real."},
        {1, {i8.get()}, klass},
        {1, {sgl.get()}, klass},
        {1, {sp.get()}, klass},
    };
    expect_refusals("hadamard", cases);
}
