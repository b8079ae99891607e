// The `_730` and `_700` names of our host: the same operations as the plain
// names, and in the `_700` names a negative size, index or dimension refuses
// the call without reaching the operation.
#include <cstring>
#include <functional>

#include "mex_test_util.hpp"

using namespace mextest;

namespace {

// A null array gives an empty shape instead of being passed to dims().
std::vector<mwSize> shape(const mxArray* a) {
    return a ? dims(a) : std::vector<mwSize>{};
}

// One creator: its array through the plain name, the `_730` name and the
// `_700` name with valid sizes, and `_700` calls that must refuse.
struct Creator {
    const char* name;
    // Each call makes a new array that belongs to the caller; the loop below wraps the three
    // results in ArrayPtr at once, so a failed assertion still frees them.
    std::function<mxArray*()> plain, large, small;
    // These results are only compared with null and never kept, so a call that did return an array
    // would show up in the live-array count as well.
    std::vector<std::function<mxArray*()>> refused;
};

TEST(SizedNames, CreatorsMatchThePlainNamesAndRefuseNegativeSizes) {
    // The same 2x3 shape is held twice because the `_700` names take int dimensions and the others
    // mwSize. In `neg` the first dimension is valid, so a check that stops after the first entry
    // would let it through.
    const int d2[] = {2, 3}, neg[] = {2, -1};
    const mwSize m2[] = {2, 3};
    const char* f[] = {"a", "b"};
    // The lambdas that capture by reference use the local arrays above, so the table must not
    // outlive them. Besides negative sizes, NumericArray also refuses a dimension count of -1 and
    // a null dimension pointer with a count of 2.
    const Creator cases[] = {
        {"DoubleMatrix",
         [] { return mxCreateDoubleMatrix(2, 3, mxCOMPLEX); },
         [] { return mxCreateDoubleMatrix_730(2, 3, mxCOMPLEX); },
         [] { return mxCreateDoubleMatrix_700(2, 3, mxCOMPLEX); },
         {[] { return mxCreateDoubleMatrix_700(-1, 3, mxREAL); },
          [] { return mxCreateDoubleMatrix_700(2, -3, mxREAL); }}},
        {"NumericMatrix",
         [] { return mxCreateNumericMatrix(3, 1, mxINT16_CLASS, mxREAL); },
         [] { return mxCreateNumericMatrix_730(3, 1, mxINT16_CLASS, mxREAL); },
         [] { return mxCreateNumericMatrix_700(3, 1, mxINT16_CLASS, mxREAL); },
         {[] { return mxCreateNumericMatrix_700(-3, 1, mxINT16_CLASS, mxREAL); }}},
        {"NumericArray",
         [&] { return mxCreateNumericArray(2, m2, mxUINT8_CLASS, mxREAL); },
         [&] { return mxCreateNumericArray_730(2, m2, mxUINT8_CLASS, mxREAL); },
         [&] { return mxCreateNumericArray_700(2, d2, mxUINT8_CLASS, mxREAL); },
         {[&] { return mxCreateNumericArray_700(2, neg, mxUINT8_CLASS, mxREAL); },
          [&] { return mxCreateNumericArray_700(-1, d2, mxUINT8_CLASS, mxREAL); },
          [] { return mxCreateNumericArray_700(2, nullptr, mxUINT8_CLASS, mxREAL); }}},
        {"LogicalMatrix",
         [] { return mxCreateLogicalMatrix(1, 4); },
         [] { return mxCreateLogicalMatrix_730(1, 4); },
         [] { return mxCreateLogicalMatrix_700(1, 4); },
         {[] { return mxCreateLogicalMatrix_700(1, -4); }}},
        {"CharArray",
         [&] { return mxCreateCharArray(2, m2); },
         [&] { return mxCreateCharArray_730(2, m2); },
         [&] { return mxCreateCharArray_700(2, d2); },
         {[&] { return mxCreateCharArray_700(2, neg); }}},
        {"CellMatrix",
         [] { return mxCreateCellMatrix(2, 2); },
         [] { return mxCreateCellMatrix_730(2, 2); },
         [] { return mxCreateCellMatrix_700(2, 2); },
         {[] { return mxCreateCellMatrix_700(-2, 2); }}},
        {"CellArray",
         [&] { return mxCreateCellArray(2, m2); },
         [&] { return mxCreateCellArray_730(2, m2); },
         [&] { return mxCreateCellArray_700(2, d2); },
         {[&] { return mxCreateCellArray_700(2, neg); }}},
        {"StructMatrix",
         [&] { return mxCreateStructMatrix(1, 2, 2, f); },
         [&] { return mxCreateStructMatrix_730(1, 2, 2, f); },
         [&] { return mxCreateStructMatrix_700(1, 2, 2, f); },
         {[&] { return mxCreateStructMatrix_700(1, -2, 2, f); }}},
        {"StructArray",
         [&] { return mxCreateStructArray(2, m2, 2, f); },
         [&] { return mxCreateStructArray_730(2, m2, 2, f); },
         [&] { return mxCreateStructArray_700(2, d2, 2, f); },
         {[&] { return mxCreateStructArray_700(2, neg, 2, f); }}},
        {"Sparse",
         [] { return mxCreateSparse(4, 3, 5, mxREAL); },
         [] { return mxCreateSparse_730(4, 3, 5, mxREAL); },
         [] { return mxCreateSparse_700(4, 3, 5, mxREAL); },
         {[] { return mxCreateSparse_700(4, 3, -5, mxREAL); },
          [] { return mxCreateSparse_700(-4, 3, 5, mxREAL); }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayPtr want(c.plain()), large(c.large()), small(c.small());
        ASSERT_NE(want, nullptr);
        // Both sized variants are held against the array from the plain name by shape, class,
        // complexity, sparsity and field count. Element values are not compared.
        for (const mxArray* got : {large.get(), small.get()}) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(shape(got), shape(want.get()));
            EXPECT_EQ(mxGetClassID(got), mxGetClassID(want.get()));
            EXPECT_EQ(mxIsComplex(got), mxIsComplex(want.get()));
            EXPECT_EQ(mxIsSparse(got), mxIsSparse(want.get()));
            // For arrays that are not structs the field count is 0 on both sides, so this check
            // needs no special case.
            EXPECT_EQ(mxGetNumberOfFields(got), mxGetNumberOfFields(want.get()));
        }
        // Read while `want`, `large` and `small` are alive, so the number includes them and only a
        // change during the refused calls matters.
        const std::size_t before = shn::mexhost::live_arrays();
        for (const auto& r : c.refused) EXPECT_EQ(r(), nullptr);
        // Catches a call that returns null but leaves a half-built array behind, which the null
        // check alone cannot see.
        EXPECT_EQ(shn::mexhost::live_arrays(), before);
    }
}

TEST(SizedNames, IndexedAccessRefusesNegativeIndices) {
    const char* f[] = {"a"};
    ArrayPtr c(mxCreateCellMatrix(1, 2)), s(mxCreateStructMatrix(1, 2, 1, f));
    // A cell or field takes over the array stored in it, so these temporaries are not freed here.
    // The values 1 to 4 all differ, so a value that lands in the wrong slot is noticed when it is
    // read back.
    mxSetCell_700(c.get(), 1, mxCreateDoubleScalar(1));
    mxSetCell_730(c.get(), 0, mxCreateDoubleScalar(2));
    mxSetField_700(s.get(), 1, "a", mxCreateDoubleScalar(3));
    mxSetFieldByNumber_730(s.get(), 0, 0, mxCreateDoubleScalar(4));
    EXPECT_EQ(mxGetScalar(mxGetCell(c.get(), 1)), 1.0);
    // Pointers are compared, not values: every getter must hand back the stored array itself, not
    // a copy.
    EXPECT_EQ(mxGetCell_700(c.get(), 1), mxGetCell(c.get(), 1));
    EXPECT_EQ(mxGetCell_730(c.get(), 0), mxGetCell(c.get(), 0));
    EXPECT_EQ(mxGetScalar(mxGetField_730(s.get(), 1, "a")), 3.0);
    // Field number 0 and the name "a" are the same field, as the struct has just one. This ties
    // the write by number to the read by name.
    EXPECT_EQ(mxGetFieldByNumber_700(s.get(), 0, 0), mxGetField(s.get(), 0, "a"));
    EXPECT_EQ(mxGetScalar(mxGetFieldByNumber(s.get(), 0, 0)), 4.0);

    // A negative index reads nothing and writes nothing (the value given is
    // left to its owner).
    EXPECT_EQ(mxGetCell_700(c.get(), -1), nullptr);
    EXPECT_EQ(mxGetField_700(s.get(), -1, "a"), nullptr);
    EXPECT_EQ(mxGetFieldByNumber_700(s.get(), -1, 0), nullptr);
    // `v` stays owned by this ArrayPtr throughout. If one of the refused setters stored it, the
    // container and `v` would both destroy the same array.
    ArrayPtr v(mxCreateDoubleScalar(9));
    mxSetCell_700(c.get(), -1, v.get());
    mxSetField_700(s.get(), -1, "a", v.get());
    mxSetFieldByNumber_700(s.get(), -2, 0, v.get());
    // The elements read here were filled earlier through valid indices, so a refused write that
    // reached one of them would replace its 2 or 3 with 9.
    EXPECT_EQ(mxGetScalar(mxGetCell(c.get(), 0)), 2.0);
    EXPECT_EQ(mxGetScalar(mxGetField(s.get(), 1, "a")), 3.0);
    EXPECT_EQ(mxGetScalar(v.get()), 9.0);
}

TEST(SizedNames, SizesAndStringsReadTheSameThroughEveryName) {
    // No elements, but a dimension beyond the int range.
    const mwSize d[] = {0, 1, 3000000000ull};
    // The element count is 0 x 1 x 3000000000 = 0, so the huge dimension can be tested without
    // storage for any cells.
    ArrayPtr big(mxCreateCellArray(3, d));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(mxGetNumberOfDimensions_730(big.get()), 3u);
    EXPECT_EQ(mxGetNumberOfDimensions_700(big.get()), 3);
    // The same pointer is expected, so the `_730` name exposes the array's own dimension list. The
    // `_700` name returns int values and is checked by content instead.
    EXPECT_EQ(mxGetDimensions_730(big.get()), mxGetDimensions(big.get()));
    const int* d700 = mxGetDimensions_700(big.get());
    EXPECT_EQ(d700[0], 0);
    // 3000000000 is above 2147483647. Plain narrowing to 32 bits would give -1294967296, which a
    // caller would take for a negative size.
    EXPECT_EQ(d700[2], INT32_MAX);  // larger dimensions read as the largest int

    ArrayPtr sp(mxCreateSparse(3, 2, 4, mxREAL));
    // Pointer equality again: writes through either name must reach the same index arrays.
    EXPECT_EQ(mxGetIr_730(sp.get()), mxGetIr(sp.get()));
    EXPECT_EQ(mxGetJc_730(sp.get()), mxGetJc(sp.get()));

    ArrayPtr text(mxCreateString("abc"));
    // Seven letters and the terminator fill the buffer, so it is a valid string before the first
    // call and any stray write changes the comparison.
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(mxGetString_700(text.get(), buf, -1), 1);
    EXPECT_STREQ(buf, "zzzzzzz");  // refused before anything is written
    // A size of 3 leaves room for two characters and the terminator. The text is cut to "ab" and
    // the result 1 reports the truncation; with all 8 bytes "abc" fits and the result is 0.
    EXPECT_EQ(mxGetString_700(text.get(), buf, 3), 1);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(mxGetString_730(text.get(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc");
}

}  // namespace
