// reset and increment: in-place writes of the first value of a double array.
#include <cmath>
#include <cstring>
#include <limits>

#include "mex_test_util.hpp"

using namespace mextest;

namespace {

// Calls the two modules through the host and reads the caller's own input array afterwards,
// because the result is written there instead of being returned. One test feeds refused calls and
// checks both the message and that the data stayed put. The others pass accepted arrays and
// compare the first value with its neighbours, the imaginary part or the sparse indexes.
// Neighbours hold different values, so a write to the wrong place shows up.
const char* const kCounters[] = {"reset", "increment"};

}  // namespace

TEST(Counters, ArgumentErrorsInCheckOrderWriteNothing) {
    auto c = dbl({5, 7});
    auto i32 = array<std::int32_t>({1, 1}, {5});
    auto sgl = array<float>({1, 1}, {5.f});
    auto empty = array<double>({0, 0}, {});
    auto empty_col = array<double>({0, 3}, {});
    // Nine elements but no stored value: a new sparse array has room for 4 entries and column
    // offsets of zero, so there is nothing to write to.
    ArrayPtr no_stored(mxCreateSparse(3, 3, 4, mxREAL));
    struct Case {
        int nlhs;
        std::vector<const mxArray*> in;
        const char* message;
    };
    const Case cases[] = {
        {1, {c.get()}, "Invalid number of output arguments"},
        {2, {}, "Invalid number of output arguments"},  // outputs before inputs
        {0, {}, "Invalid number of input arguments"},
        {0, {c.get(), c.get()}, "Invalid number of input arguments"},
        {0, {i32.get()}, "Invalid type of input arguments (should be double)"},
        {0, {sgl.get()}, "Invalid type of input arguments (should be double)"},
        {0, {empty.get()}, "Input array has no element to change"},
        {0, {empty_col.get()}, "Input array has no element to change"},
        {0, {no_stored.get()}, "Input array has no element to change"},
    };
    for (const char* name : kCounters) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(name) + ": " + k.message);
            auto r = load(name).call(k.nlhs, k.in);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, k.message);
        }
        EXPECT_EQ(values<double>(c.get()), (std::vector<double>{5, 7}));
        EXPECT_EQ(values<std::int32_t>(i32.get()), (std::vector<std::int32_t>{5}));
    }
}

TEST(Counters, IncrementAddsOneToTheFirstValueOnly) {
    struct Case {
        double before, after;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Adding 1 to 9007199254740992 (2^53) gives a tie that rounds back to the even 2^53, so the
    // value stays; the infinities stay as well.
    const Case cases[] = {
        {5, 6},     {-1, 0},      {0.5, 1.5},
        {inf, inf}, {-inf, -inf}, {9007199254740992.0, 9007199254740992.0},
    };
    for (const auto& k : cases) {
        auto c = array<double>({2, 2}, {k.before, 10, 20, 30});
        auto r = expect_ok("increment", 0, {c.get()});
        EXPECT_EQ(values<double>(c.get()), (std::vector<double>{k.after, 10, 20, 30}));
        EXPECT_EQ(r.outputs.size(), 1u);
        EXPECT_EQ(r.outputs[0], nullptr);
    }
    // NaN compares unequal to itself, so it cannot go in the table above.
    auto nan = scalar(std::nan(""));
    expect_ok("increment", 0, {nan.get()});
    EXPECT_TRUE(std::isnan(mxGetScalar(nan.get())));
}

TEST(Counters, ResetStoresPositiveZero) {
    auto c = array<double>({1, 3}, {-4.5, 1, 2});
    expect_ok("reset", 0, {c.get()});
    double first = mxGetPr(c.get())[0];
    // -0.0 == 0 holds, so the comparison below would accept a negative zero; the sign bit needs
    // its own check.
    EXPECT_FALSE(std::signbit(first));
    EXPECT_EQ(values<double>(c.get()), (std::vector<double>{0, 1, 2}));
    auto neg = scalar(-0.0);
    expect_ok("reset", 0, {neg.get()});
    EXPECT_FALSE(std::signbit(mxGetScalar(neg.get())));
}

TEST(Counters, ComplexAndSparseArraysChangeOnlyTheFirstRealValue) {
    ArrayPtr z(mxCreateDoubleMatrix(1, 2, mxCOMPLEX));
    mxGetPr(z.get())[0] = 3, mxGetPr(z.get())[1] = 4;
    mxGetPi(z.get())[0] = 7, mxGetPi(z.get())[1] = 8;
    expect_ok("increment", 0, {z.get()});
    expect_ok("increment", 0, {z.get()});
    EXPECT_EQ(mxGetPr(z.get())[0], 5);
    EXPECT_EQ(mxGetPr(z.get())[1], 4);
    expect_ok("reset", 0, {z.get()});
    EXPECT_EQ(mxGetPr(z.get())[0], 0);
    EXPECT_EQ(mxGetPi(z.get())[0], 7);

    ArrayPtr s(mxCreateSparse(3, 2, 2, mxREAL));
    // Stores 9 at row 2, column 1 and 1 at row 3, column 2. Element (1,1) is an implicit zero, so
    // the first value means the first stored one: 9 becomes 10 and its row index stays 1.
    mxGetPr(s.get())[0] = 9, mxGetPr(s.get())[1] = 1;
    mxGetIr(s.get())[0] = 1, mxGetIr(s.get())[1] = 2;
    mxGetJc(s.get())[1] = 1, mxGetJc(s.get())[2] = 2;
    expect_ok("increment", 0, {s.get()});
    EXPECT_EQ(mxGetPr(s.get())[0], 10);
    EXPECT_EQ(mxGetPr(s.get())[1], 1);
    EXPECT_EQ(mxGetIr(s.get())[0], 1u);
}
