// sparsecount: non-zero count of a full or sparse double array.
#include <cmath>
#include <limits>

#include "num_test_util.hpp"

using namespace mextest;

namespace {

// NaN compares unequal to zero, so it counts as a non-zero, as both tests that use it expect.
const double qnan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// An m-by-n sparse double array storing `values` at (rows[k], column of k);
// jc gives the column starts.
ArrayPtr sparse(mwSize m, mwSize n, const std::vector<mwIndex>& jc,
                const std::vector<mwIndex>& rows, const std::vector<double>& values) {
    // With no values the array still gets room for one entry, so zero capacity is never requested.
    // `jc` needs n + 1 non-decreasing starts, the last equal to the number of values; nothing here
    // checks that, and longer lists would be copied past the array's buffers.
    ArrayPtr a(mxCreateSparse(m, n, values.empty() ? 1 : values.size(), mxREAL));
    std::copy(jc.begin(), jc.end(), mxGetJc(a.get()));
    std::copy(rows.begin(), rows.end(), mxGetIr(a.get()));
    std::copy(values.begin(), values.end(), mxGetPr(a.get()));
    return a;
}

// A failed call returns -1, which no count can equal, so the caller's comparison fails too.
double count(const mxArray* a) {
    auto r = expect_ok("sparsecount", 1, {a});
    if (!r.ok) return -1;
    EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<mwSize>{1, 1}));
    return values<double>(r.outputs[0].get())[0];
}

}  // namespace

TEST(Sparsecount, CountsFullArraysWithNanAndInfAsNonZero) {
    struct Case {
        const char* what;
        std::vector<mwSize> dims;
        std::vector<double> v;
        double expected;
    };
    // In the mixed case 1, inf and NaN count while 0, -0.0 and 0 do not, giving 3. The value
    // 5e-324 is the smallest positive double, so the comparison must be with exact zero and not
    // with a tolerance.
    const Case cases[] = {
        {"mixed 2x3", {2, 3}, {1, inf, 0, -0.0, qnan, 0}, 3},
        {"signed zeros only", {1, 2}, {0.0, -0.0}, 0},
        {"-inf and tiny", {3, 1}, {-inf, 5e-324, 0}, 2},
        {"empty 0x0", {0, 0}, {}, 0},
        {"empty 0x3", {0, 3}, {}, 0},
        {"3-d", {2, 2, 2}, {1, 0, 2, 0, 3, 0, 4, 0}, 4},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto a = array<double>(k.dims, k.v);
        EXPECT_EQ(count(a.get()), k.expected);
    }
}

TEST(Sparsecount, SparseCountsStoredNonZerosOnly) {
    // 3x3 with stored entries 2 at (0,0), an explicit 0 at (2,0), NaN at (1,2).
    auto s = sparse(3, 3, {0, 2, 2, 3}, {0, 2, 1}, {2.0, 0.0, qnan});
    // Column starts {0, 2, 2, 3} give column 0 two entries, column 1 none and column 2 one. Of the
    // three stored values only 2 and NaN count.
    EXPECT_EQ(count(s.get()), 2);
    // There is room for one entry here but the last column start is 0, so a count based on
    // capacity would wrongly give 1.
    auto none = sparse(4, 5, {0, 0, 0, 0, 0, 0}, {}, {});
    EXPECT_EQ(count(none.get()), 0);
    auto explicit_zeros = sparse(2, 1, {0, 2}, {0, 1}, {0.0, -0.0});
    EXPECT_EQ(count(explicit_zeros.get()), 0);
}

TEST(Sparsecount, ComplexInputReadsOnlyTheRealPart) {
    ArrayPtr z(mxCreateDoubleMatrix(1, 3, mxCOMPLEX));
    double* re = mxGetPr(z.get());
    double* im = mxGetPi(z.get());
    re[0] = 0, im[0] = 1;  // real part zero: not counted
    re[1] = 2, im[1] = 0;
    re[2] = 0, im[2] = 0;
    // Elements with either part non-zero would number two; the real part alone gives 1.
    EXPECT_EQ(count(z.get()), 1);
}

TEST(Sparsecount, RefusesBadCallsInCheckOrder) {
    auto a = dbl({1, 2});
    auto i32 = array<std::int32_t>({1, 2}, {1, 2});
    auto lg = ArrayPtr(mxCreateLogicalMatrix(1, 4));
    // Each row gives the number of outputs requested, the inputs and the expected message. The
    // second row breaks both count rules at once to fix which one is reported.
    const Refusal cases[] = {
        {1, {}, "sparsecount: requires 1 input arguments."},
        {3, {a.get(), a.get()}, "sparsecount: requires 1 input arguments."},  // inputs first
        {2, {a.get()}, "sparsecount: requires 1 output argument."},
        {1, {i32.get()}, "sparsecount: A must be a double array."},
        {1, {lg.get()}, "sparsecount: A must be a double array."},
    };
    expect_refusals("sparsecount", cases);
    EXPECT_EQ(count(a.get()), 2);  // zero outputs requested is served like one
}
