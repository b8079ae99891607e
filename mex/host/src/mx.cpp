// The plain names of the array API of our minimal extension host: thin
// forwarders to the array storage (array_store.cpp). The `_730` and `_700`
// names are generated in mx_sized.cpp.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "array.hpp"

using namespace shn::mexhost::store;

extern "C" {

// ---- creation ----

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) {
    return create_full({m, n}, mxDOUBLE_CLASS, flag);
}
mxArray* mxCreateDoubleScalar(double value) {
    mxArray* a = create_full({1, 1}, mxDOUBLE_CLASS, mxREAL);
    // Creation can yield null, so the value is written only when there is an array.
    if (a) *static_cast<double*>(a->re) = value;
    return a;
}
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls, mxComplexity flag) {
    // Classes that is_numeric refuses give null here and in mxCreateNumericArray. mxIsNumeric uses
    // the same test.
    if (!is_numeric(cls)) return nullptr;
    return create_full({m, n}, cls, flag);
}
mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID cls, mxComplexity flag) {
    if (!is_numeric(cls)) return nullptr;
    return create_full(dims_of(ndim, dims), cls, flag);
}
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) {
    return create_full({m, n}, mxLOGICAL_CLASS, mxREAL);
}
mxArray* mxCreateLogicalScalar(mxLogical value) {
    mxArray* a = create_full({1, 1}, mxLOGICAL_CLASS, mxREAL);
    if (a) *static_cast<mxLogical*>(a->re) = value;
    return a;
}
mxArray* mxCreateCharArray(mwSize ndim, const mwSize* dims) {
    return create_full(dims_of(ndim, dims), mxCHAR_CLASS, mxREAL);
}
mxArray* mxCreateString(const char* text) {
    // Null text is treated as empty text. An empty text gives a 0-by-0 array and "abc" a 1-by-3
    // one; the terminator is not stored.
    if (!text) text = "";
    std::size_t len = std::strlen(text);
    mxArray* a = create_full({len == 0 ? 0u : 1u, len}, mxCHAR_CLASS, mxREAL);
    if (!a) return nullptr;
    auto* c = static_cast<mxChar*>(a->re);
    // Going through unsigned char keeps bytes above 127 positive: 0xE9 becomes 233, where a signed
    // char would be sign-extended into a different character code.
    for (std::size_t i = 0; i < len; ++i) c[i] = static_cast<unsigned char>(text[i]);
    return a;
}
mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
    // Cells and structures share one creation path; a cell is the case with no fields and no
    // names.
    return create_container({m, n}, mxCELL_CLASS, 0, nullptr);
}
mxArray* mxCreateCellArray(mwSize ndim, const mwSize* dims) {
    return create_container(dims_of(ndim, dims), mxCELL_CLASS, 0, nullptr);
}
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** names) {
    return create_container({m, n}, mxSTRUCT_CLASS, nfields, names);
}
mxArray* mxCreateStructArray(mwSize ndim, const mwSize* dims, int nfields, const char** names) {
    return create_container(dims_of(ndim, dims), mxSTRUCT_CLASS, nfields, names);
}
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity flag) {
    return create_sparse(m, n, nzmax, mxDOUBLE_CLASS, flag);
}
mxArray* mxCreateSparseLogicalMatrix(mwSize m, mwSize n, mwSize nzmax) {
    return create_sparse(m, n, nzmax, mxLOGICAL_CLASS, mxREAL);
}
mxArray* mxDuplicateArray(const mxArray* a) {
    return duplicate(a);
}

void mxDestroyArray(mxArray* a) {
    destroy(a);
}

// ---- inspection ----

mxClassID mxGetClassID(const mxArray* a) {
    // Null maps to mxUNKNOWN_CLASS, so the class tests below that compare with one class answer 0
    // for null without a check of their own.
    return a ? a->cls : mxUNKNOWN_CLASS;
}

const char* mxGetClassName(const mxArray* a) {
    switch (mxGetClassID(a)) {
        case mxCELL_CLASS:
            return "cell";
        case mxSTRUCT_CLASS:
            return "struct";
        case mxLOGICAL_CLASS:
            return "logical";
        case mxCHAR_CLASS:
            return "char";
        case mxDOUBLE_CLASS:
            return "double";
        case mxSINGLE_CLASS:
            return "single";
        case mxINT8_CLASS:
            return "int8";
        case mxUINT8_CLASS:
            return "uint8";
        case mxINT16_CLASS:
            return "int16";
        case mxUINT16_CLASS:
            return "uint16";
        case mxINT32_CLASS:
            return "int32";
        case mxUINT32_CLASS:
            return "uint32";
        case mxINT64_CLASS:
            return "int64";
        case mxUINT64_CLASS:
            return "uint64";
        case mxFUNCTION_CLASS:
            return "function_handle";
        default:
            return "unknown";
    }
}

size_t mxGetM(const mxArray* a) {
    return a ? a->dims[0] : 0;
}

// Folds all dimensions after the first into one column count, so a 2-by-3-by-4 array has 12
// columns. For a two-dimensional array this is simply dims[1].
size_t mxGetN(const mxArray* a) {
    if (!a) return 0;
    std::size_t n = 1;
    for (std::size_t k = 1; k < a->dims.size(); ++k) n *= a->dims[k];
    return n;
}

void mxSetM(mxArray* a, mwSize m) {
    if (!a) return;
    // fit_storage receives no size, only the array, so the new dimension has to be in place before
    // it is called.
    a->dims[0] = m;
    fit_storage(a);
}

void mxSetN(mxArray* a, mwSize n) {
    if (a) set_columns(a, n);
}

mwSize mxGetNumberOfDimensions(const mxArray* a) {
    return a ? a->dims.size() : 0;
}
const mwSize* mxGetDimensions(const mxArray* a) {
    // The pointer leads into the array's own dims vector. It must not be kept across a call that
    // changes the dimensions, such as mxSetDimensions, which assigns a new list.
    return a ? a->dims.data() : nullptr;
}
// The only `_700` name kept by hand: the 32-bit copy lives in the array.
const int* mxGetDimensions_700(const mxArray* a) {
    // The const is cast away because keeping the 32-bit copy in the array means writing to it.
    return a ? dims_as_int(const_cast<mxArray*>(a)) : nullptr;
}

// Returns 0 on success and 1 on refusal. Null and sparse arrays are refused before anything
// changes.
int mxSetDimensions(mxArray* a, const mwSize* dims, mwSize ndim) {
    if (!a || a->sparse) return 1;
    a->dims = dims_of(ndim, dims);
    fit_storage(a);
    return 0;
}

size_t mxGetNumberOfElements(const mxArray* a) {
    return element_count(a);
}

// The size depends on the class alone, so a complex array reports the size of one part, not of the
// pair. arrays_equal relies on this when it compares the real and imaginary data separately.
size_t mxGetElementSize(const mxArray* a) {
    return a ? element_size(a->cls) : 0;
}
// For a sparse array this is the capacity, which can exceed the number of values in use; that
// number is the last entry of jc. A full array reports its element count.
mwSize mxGetNzmax(const mxArray* a) {
    return a ? (a->sparse ? a->nzmax : mxGetNumberOfElements(a)) : 0;
}

// Converts the first stored value to double, whatever the numeric, logical or character class.
// Null, missing data and classes without a case, such as cells, give 0.0, so a zero result alone
// does not prove that there was a value.
double mxGetScalar(const mxArray* a) {
    if (!a || !a->re) return 0.0;
    // A full array without elements has no first value, so it is answered before the data is read.
    if (!a->sparse && mxGetNumberOfElements(a) == 0) return 0.0;
    switch (a->cls) {
        case mxDOUBLE_CLASS:
            return *static_cast<const double*>(a->re);
        case mxSINGLE_CLASS:
            return *static_cast<const float*>(a->re);
        case mxINT8_CLASS:
            return *static_cast<const std::int8_t*>(a->re);
        case mxUINT8_CLASS:
            return *static_cast<const std::uint8_t*>(a->re);
        case mxINT16_CLASS:
            return *static_cast<const std::int16_t*>(a->re);
        case mxUINT16_CLASS:
            return *static_cast<const std::uint16_t*>(a->re);
        case mxINT32_CLASS:
            return *static_cast<const std::int32_t*>(a->re);
        case mxUINT32_CLASS:
            return *static_cast<const std::uint32_t*>(a->re);
        case mxINT64_CLASS:
            // A double holds integers exactly only up to 2^53, so larger 64-bit values may be
            // rounded: 9007199254740993 comes back as 9007199254740992.
            return static_cast<double>(*static_cast<const std::int64_t*>(a->re));
        case mxUINT64_CLASS:
            return static_cast<double>(*static_cast<const std::uint64_t*>(a->re));
        case mxLOGICAL_CLASS:
            return *static_cast<const mxLogical*>(a->re) ? 1.0 : 0.0;
        case mxCHAR_CLASS:
            return *static_cast<const mxChar*>(a->re);
        default:
            return 0.0;
    }
}

int mxIsDouble(const mxArray* a) {
    return mxGetClassID(a) == mxDOUBLE_CLASS;
}
int mxIsSingle(const mxArray* a) {
    return mxGetClassID(a) == mxSINGLE_CLASS;
}
int mxIsInt8(const mxArray* a) {
    return mxGetClassID(a) == mxINT8_CLASS;
}
int mxIsUint8(const mxArray* a) {
    return mxGetClassID(a) == mxUINT8_CLASS;
}
int mxIsInt16(const mxArray* a) {
    return mxGetClassID(a) == mxINT16_CLASS;
}
int mxIsUint16(const mxArray* a) {
    return mxGetClassID(a) == mxUINT16_CLASS;
}
int mxIsInt32(const mxArray* a) {
    return mxGetClassID(a) == mxINT32_CLASS;
}
int mxIsUint32(const mxArray* a) {
    return mxGetClassID(a) == mxUINT32_CLASS;
}
int mxIsInt64(const mxArray* a) {
    return mxGetClassID(a) == mxINT64_CLASS;
}
int mxIsUint64(const mxArray* a) {
    return mxGetClassID(a) == mxUINT64_CLASS;
}
int mxIsNumeric(const mxArray* a) {
    return is_numeric(mxGetClassID(a));
}
int mxIsLogical(const mxArray* a) {
    return mxGetClassID(a) == mxLOGICAL_CLASS;
}
int mxIsChar(const mxArray* a) {
    return mxGetClassID(a) == mxCHAR_CLASS;
}
int mxIsCell(const mxArray* a) {
    return mxGetClassID(a) == mxCELL_CLASS;
}
int mxIsStruct(const mxArray* a) {
    return mxGetClassID(a) == mxSTRUCT_CLASS;
}
int mxIsComplex(const mxArray* a) {
    return a && a->complex;
}
int mxIsSparse(const mxArray* a) {
    return a && a->sparse;
}
int mxIsEmpty(const mxArray* a) {
    return mxGetNumberOfElements(a) == 0;
}
// Compares with the exact names from mxGetClassName, so a group name such as "numeric" matches
// nothing. A null array or name gives 0.
int mxIsClass(const mxArray* a, const char* name) {
    return a && name && std::strcmp(mxGetClassName(a), name) == 0;
}

double mxGetInf(void) {
    return std::numeric_limits<double>::infinity();
}
double mxGetNaN(void) {
    return std::numeric_limits<double>::quiet_NaN();
}
double mxGetEps(void) {
    // The gap between 1.0 and the next larger double, 2^-52.
    return std::numeric_limits<double>::epsilon();
}
int mxIsInf(double x) {
    return std::isinf(x);
}
int mxIsNaN(double x) {
    return std::isnan(x);
}
int mxIsFinite(double x) {
    return std::isfinite(x);
}

// ---- data ----

double* mxGetPr(const mxArray* a) {
    // Any class but double gives null, so data of another type is never handed out as doubles.
    // mxGetData is the accessor without that restriction.
    return a && a->cls == mxDOUBLE_CLASS ? static_cast<double*>(a->re) : nullptr;
}
double* mxGetPi(const mxArray* a) {
    return a && a->cls == mxDOUBLE_CLASS ? static_cast<double*>(a->im) : nullptr;
}
void* mxGetData(const mxArray* a) {
    if (!a) return nullptr;
    // Containers keep their contents as array pointers in elements, so the result here is a list
    // of mxArray*, not numbers. mxAddField replaces that list, after which an earlier pointer is
    // stale.
    if (a->cls == mxCELL_CLASS || a->cls == mxSTRUCT_CLASS) {
        return const_cast<mxArray**>(a->elements.data());
    }
    return a->re;
}
void* mxGetImagData(const mxArray* a) {
    return a ? a->im : nullptr;
}
mxLogical* mxGetLogicals(const mxArray* a) {
    return a && a->cls == mxLOGICAL_CLASS ? static_cast<mxLogical*>(a->re) : nullptr;
}
mxChar* mxGetChars(const mxArray* a) {
    return a && a->cls == mxCHAR_CLASS ? static_cast<mxChar*>(a->re) : nullptr;
}
mwIndex* mxGetIr(const mxArray* a) {
    // Full arrays have no index lists and give null, as in mxGetJc; callers test mxIsSparse before
    // reading through either.
    return a && a->sparse ? a->ir : nullptr;
}
mwIndex* mxGetJc(const mxArray* a) {
    return a && a->sparse ? a->jc : nullptr;
}

// Copies as much text as fits and returns 0 only if all of it did. For "hello", a buffer of 4
// receives "hel" and the result is 1, while a buffer of 6 takes everything and gives 0.
int mxGetString(const mxArray* a, char* buf, mwSize buflen) {
    if (!buf || buflen == 0) return 1;
    // Terminating the buffer before the class check leaves a valid empty string when the array is
    // not text.
    buf[0] = '\0';
    if (!mxIsChar(a)) return 1;
    std::size_t n = mxGetNumberOfElements(a);
    const auto* c = static_cast<const mxChar*>(a->re);
    std::size_t k = 0;
    // The test on k + 1 keeps one byte free for the terminator. Each character is narrowed to a
    // char, in storage order, so a text of several rows comes out column by column.
    for (; k < n && k + 1 < buflen; ++k) buf[k] = static_cast<char>(c[k]);
    buf[k] = '\0';
    return k < n ? 1 : 0;
}
char* mxArrayToString(const mxArray* a) {
    if (!mxIsChar(a)) return nullptr;
    std::size_t n = mxGetNumberOfElements(a);
    // One extra byte holds the terminator, so the copy below always fits and its status needs no
    // check. The block comes from mxCalloc and is therefore tracked; it is given back with mxFree.
    auto* s = static_cast<char*>(mxCalloc(n + 1, 1));
    if (s) mxGetString(a, s, n + 1);
    return s;
}

// ---- cells and structures ----

mxArray* mxGetCell(const mxArray* c, mwIndex i) {
    // Null means a wrong class, an index past the end or an unset slot. Otherwise the contained
    // array itself is returned, not a copy.
    if (!is_container(c, mxCELL_CLASS) || i >= c->elements.size()) return nullptr;
    return c->elements[i];
}
void mxSetCell(mxArray* c, mwIndex i, mxArray* value) {
    // A cell may not be put into itself: a walk through its contents, as in arrays_equal, would
    // never end.
    if (!is_container(c, mxCELL_CLASS) || value == c) return;
    slot_set(c, i, value);
}

int mxGetNumberOfFields(const mxArray* s) {
    return is_container(s, mxSTRUCT_CLASS) ? static_cast<int>(s->fields.size()) : 0;
}
const char* mxGetFieldNameByNumber(const mxArray* s, int k) {
    if (!is_container(s, mxSTRUCT_CLASS) || k < 0 ||
        static_cast<std::size_t>(k) >= s->fields.size())
        return nullptr;
    // The text belongs to the structure's own field list. Adding a field can move that list, so
    // the pointer should not be kept across mxAddField.
    return s->fields[static_cast<std::size_t>(k)].c_str();
}
// Returns the position of an exact, case-sensitive match, or -1. The setter by name hands that -1
// to mxSetFieldByNumber, which ignores negative numbers.
int mxGetFieldNumber(const mxArray* s, const char* name) {
    if (!is_container(s, mxSTRUCT_CLASS) || !name) return -1;
    for (std::size_t k = 0; k < s->fields.size(); ++k) {
        if (s->fields[k] == name) return static_cast<int>(k);
    }
    return -1;
}
int mxAddField(mxArray* s, const char* name) {
    if (!is_container(s, mxSTRUCT_CLASS) || !name) return -1;
    int existing = mxGetFieldNumber(s, name);
    // Adding a name that is already there changes nothing and returns its position, so names stay
    // unique here.
    if (existing >= 0) return existing;
    std::size_t nf = s->fields.size();
    std::size_t n = mxGetNumberOfElements(s);
    std::vector<mxArray*> grown(n * (nf + 1), nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        // Slots are grouped by element, so one more field widens every group. With two fields,
        // element 1 starts at slot 2; with three it starts at slot 3, and slots 2 and 5 are the
        // new null ones. Only pointers move, so the contained arrays stay where they are.
        for (std::size_t k = 0; k < nf; ++k) grown[i * (nf + 1) + k] = s->elements[i * nf + k];
    }
    s->elements = std::move(grown);
    s->fields.emplace_back(name);
    return static_cast<int>(nf);
}
mxArray* mxGetFieldByNumber(const mxArray* s, mwIndex i, int k) {
    return field_slot_get(s, i, k);
}
mxArray* mxGetField(const mxArray* s, mwIndex i, const char* name) {
    return field_slot_get(s, i, mxGetFieldNumber(s, name));
}
void mxSetFieldByNumber(mxArray* s, mwIndex i, int k, mxArray* value) {
    // The field number and the element index must be checked separately, because a field number
    // that is too large could still compute a slot inside the list, belonging to the next element.
    if (!is_container(s, mxSTRUCT_CLASS) || value == s || k < 0 ||
        static_cast<std::size_t>(k) >= s->fields.size() || i >= mxGetNumberOfElements(s))
        return;
    // Slot of field k in element i: with three fields, field 1 of element 2 is slot 2 * 3 + 1 = 7.
    // mxAddField lays the slots out in the same order.
    slot_set(s, i * s->fields.size() + static_cast<std::size_t>(k), value);
}
void mxSetField(mxArray* s, mwIndex i, const char* name, mxArray* value) {
    mxSetFieldByNumber(s, i, mxGetFieldNumber(s, name), value);
}

// ---- scratch memory ----

void* mxCalloc(size_t count, size_t size) {
    void* p = zero_buffer(count, size);
    // Each successful block is registered, and mxFree takes it off the register again.
    if (p) track_block(p);
    return p;
}
void* mxMalloc(size_t size) {
    // Going through mxCalloc means that this memory is zeroed and tracked as well.
    return mxCalloc(size, 1);
}
void* mxRealloc(void* p, size_t size) {
    // Without an old block this is a plain allocation.
    if (!p) return mxMalloc(size);
    return resize_block(p, size);
}
void mxFree(void* p) {
    if (!p) return;
    // The block leaves the register before it is freed, so the register never holds an address
    // that has already been given back.
    untrack_block(p);
    std::free(p);
}

}  // extern "C"
