// fullclone: deep copies that share no storage with the original.
#include "mex_test_util.hpp"

using namespace mextest;

namespace {

// True when no data buffer or element of `a` (at any depth) is also one of `b`.
bool shares_nothing(const mxArray* a, const mxArray* b) {
    // Unset cells and fields read as null, as in nested(), where each struct element leaves x or y
    // unset; null holds no storage to share.
    if (!a || !b) return true;
    if (a == b) return false;
    if (mxIsCell(a)) {
        // Walks b with a's indexes, so both must have the same kind and size. Element i is
        // compared with element i of b alone, not with b's other elements.
        for (size_t i = 0; i < mxGetNumberOfElements(a); ++i) {
            if (!shares_nothing(mxGetCell(a, i), mxGetCell(b, i))) return false;
        }
        return true;
    }
    if (mxIsStruct(a)) {
        for (size_t i = 0; i < mxGetNumberOfElements(a); ++i) {
            for (int k = 0; k < mxGetNumberOfFields(a); ++k) {
                if (!shares_nothing(mxGetFieldByNumber(a, i, k), mxGetFieldByNumber(b, i, k))) {
                    return false;
                }
            }
        }
        return true;
    }
    // Imaginary and index pointers are compared just for complex or sparse arrays; on real arrays
    // both imaginary pointers are null, and comparing them would report sharing.
    return mxGetData(a) != mxGetData(b) &&
           (!mxIsComplex(a) || mxGetImagData(a) != mxGetImagData(b)) &&
           (!mxIsSparse(a) || (mxGetIr(a) != mxGetIr(b) && mxGetJc(a) != mxGetJc(b)));
}

ArrayPtr nested() {
    ArrayPtr c(mxCreateCellMatrix(2, 1));
    // Setting a cell or field hands the child to its container, so destroying c frees the whole
    // tree.
    mxSetCell(c.get(), 0, mxCreateString("text"));
    const char* names[] = {"x", "y"};
    mxArray* s = mxCreateStructMatrix(1, 2, 2, names);
    mxSetField(s, 0, "x", mxCreateDoubleScalar(1));
    mxArray* inner = mxCreateCellMatrix(1, 1);
    mxSetCell(inner, 0, mxCreateNumericMatrix(2, 2, mxINT16_CLASS, mxCOMPLEX));
    mxSetField(s, 1, "y", inner);
    mxSetCell(c.get(), 1, s);
    return c;
}

}  // namespace

TEST(Fullclone, CopiesEveryKindOfArrayDeeply) {
    std::vector<ArrayPtr> cases;
    cases.push_back(dbl({1, 2, 3}));
    cases.push_back(array<std::uint64_t>({2, 1, 3}, {1, 2, 3, 4, 5, 18446744073709551615ull}));
    cases.push_back(array<double>({0, 5}, {}));
    cases.push_back(ArrayPtr(mxCreateNumericMatrix(2, 2, mxINT32_CLASS, mxCOMPLEX)));
    cases.push_back(ArrayPtr(mxCreateLogicalScalar(true)));
    cases.push_back(ArrayPtr(mxCreateString("abc")));
    ArrayPtr sp(mxCreateSparse(3, 3, 2, mxCOMPLEX));
    // One entry, 4+5i at row 3 of column 1, in room for two. The column offsets 0, 1, 1, 1 leave
    // columns 2 and 3 empty.
    mxGetPr(sp.get())[0] = 4, mxGetPi(sp.get())[0] = 5, mxGetIr(sp.get())[0] = 2;
    mxGetJc(sp.get())[1] = 1, mxGetJc(sp.get())[2] = 1, mxGetJc(sp.get())[3] = 1;
    cases.push_back(std::move(sp));
    cases.push_back(ArrayPtr(mxCreateCellMatrix(0, 0)));
    cases.push_back(ArrayPtr(mxCreateStructMatrix(0, 1, 0, nullptr)));
    cases.push_back(nested());
    for (const auto& a : cases) {
        SCOPED_TRACE(shn::mexhost::describe(a.get()));
        auto r = expect_ok("fullclone", 1, {a.get()});
        ASSERT_EQ(r.outputs.size(), 1u);
        // Both checks are needed: handing back the input itself would pass the equality check and
        // fail the sharing one.
        EXPECT_TRUE(shn::mexhost::arrays_equal(a.get(), r.outputs[0].get()));
        EXPECT_TRUE(shares_nothing(a.get(), r.outputs[0].get()));
    }
}

TEST(Fullclone, ZeroOutputsStillDeliverTheCopy) {
    auto a = dbl({7});
    auto r = expect_ok("fullclone", 0, {a.get()});
    // Ends the test on null, because the next line reads through the pointer.
    ASSERT_NE(r.outputs[0], nullptr);
    EXPECT_EQ(mxGetScalar(r.outputs[0].get()), 7.0);
}

TEST(Fullclone, ArgumentErrorsInCheckOrder) {
    auto a = dbl({1});
    expect_error("fullclone", 2, {}, "Invalid number of output arguments");
    expect_error("fullclone", 2, {a.get()}, "Invalid number of output arguments");
    expect_error("fullclone", 1, {}, "Invalid number of input arguments");
    expect_error("fullclone", 1, {a.get(), a.get()}, "Invalid number of input arguments");
}
