// The sized names of the array API: every operation under its `_730` name
// (pointer-sized sizes, the same operation as the plain name) and its `_700`
// name (32-bit `int` sizes). Both sets are generated from the one list
// below; each entry gives the return type, the plain name, the parameters
// and the arguments of the plain call, written with these markers:
//   SIZE, INDEX   a size or an index: mwSize / mwIndex, or int in `_700`;
//   S(x)          a size or index argument handed on; in `_700` a negative
//                 value refuses the call;
//   NDIM(n, d), DIMS(n, d)
//                 a dimension count and list; in `_700` the list is copied
//                 into sizes, and a negative count or dimension (or no list
//                 for a positive count) refuses the call.
// A refused `_700` call returns NULL (arrays), 1 (mxGetString's failure
// status) or nothing, and does not reach the plain operation.
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "matrix.h"

// clang-format off
// X(return type, plain name, parameters, arguments): both sized names.
// X730(...): the `_730` name only (mxGetDimensions_700 hands out a 32-bit
// copy that the array keeps: see mx.cpp).
#define SHN_MX_SIZED_NAMES(X, X730)                                                              \
    X(mxArray*, mxCreateDoubleMatrix, (SIZE m, SIZE n, mxComplexity flag), (S(m), S(n), flag))   \
    X(mxArray*, mxCreateNumericMatrix, (SIZE m, SIZE n, mxClassID cls, mxComplexity flag),       \
      (S(m), S(n), cls, flag))                                                                   \
    X(mxArray*, mxCreateNumericArray,                                                            \
      (SIZE ndim, const SIZE* dims, mxClassID cls, mxComplexity flag),                           \
      (NDIM(ndim, dims), DIMS(ndim, dims), cls, flag))                                           \
    X(mxArray*, mxCreateLogicalMatrix, (SIZE m, SIZE n), (S(m), S(n)))                           \
    X(mxArray*, mxCreateCharArray, (SIZE ndim, const SIZE* dims),                                \
      (NDIM(ndim, dims), DIMS(ndim, dims)))                                                      \
    X(mxArray*, mxCreateCellMatrix, (SIZE m, SIZE n), (S(m), S(n)))                              \
    X(mxArray*, mxCreateCellArray, (SIZE ndim, const SIZE* dims),                                \
      (NDIM(ndim, dims), DIMS(ndim, dims)))                                                      \
    X(mxArray*, mxCreateStructMatrix, (SIZE m, SIZE n, int nfields, const char** names),         \
      (S(m), S(n), nfields, names))                                                              \
    X(mxArray*, mxCreateStructArray, (SIZE ndim, const SIZE* dims, int nfields, const char** names), \
      (NDIM(ndim, dims), DIMS(ndim, dims), nfields, names))                                      \
    X(mxArray*, mxCreateSparse, (SIZE m, SIZE n, SIZE nzmax, mxComplexity flag),                 \
      (S(m), S(n), S(nzmax), flag))                                                              \
    X(SIZE, mxGetNumberOfDimensions, (const mxArray* a), (a))                                    \
    X730(const mwSize*, mxGetDimensions, (const mxArray* a), (a))                                \
    X730(mwIndex*, mxGetIr, (const mxArray* a), (a))                                             \
    X730(mwIndex*, mxGetJc, (const mxArray* a), (a))                                             \
    X(int, mxGetString, (const mxArray* a, char* buf, SIZE buflen), (a, buf, S(buflen)))         \
    X(mxArray*, mxGetCell, (const mxArray* c, INDEX i), (c, S(i)))                               \
    X(void, mxSetCell, (mxArray* c, INDEX i, mxArray* value), (c, S(i), value))                  \
    X(mxArray*, mxGetField, (const mxArray* s, INDEX i, const char* name), (s, S(i), name))      \
    X(void, mxSetField, (mxArray* s, INDEX i, const char* name, mxArray* value),                 \
      (s, S(i), name, value))                                                                    \
    X(mxArray*, mxGetFieldByNumber, (const mxArray* s, INDEX i, int k), (s, S(i), k))            \
    X(void, mxSetFieldByNumber, (mxArray* s, INDEX i, int k, mxArray* value), (s, S(i), k, value))
// clang-format on

namespace {

// The arguments of one `_700` call, turned into sizes; `ok` turns false at
// the first one that a size cannot hold.
struct Narrow {
    bool ok = true;
    std::vector<mwSize> dims;

    mwSize size(int v) {
        if (v < 0) ok = false;
        return v < 0 ? 0 : static_cast<mwSize>(v);
    }
    static bool dims_ok(int n, const int* d) {
        if (n < 0 || (n > 0 && !d)) return false;
        for (int i = 0; i < n; ++i)
            if (d[i] < 0) return false;
        return true;
    }
    mwSize count(int n, const int* d) {
        if (!dims_ok(n, d)) ok = false;
        return n < 0 ? 0 : static_cast<mwSize>(n);
    }
    const mwSize* list(int n, const int* d) {
        if (!dims_ok(n, d)) {
            ok = false;
            return nullptr;
        }
        dims.assign(d, d + n);
        return dims.data();
    }
};

// What a refused `_700` call returns.
template <class R>
R refusal() {
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else if constexpr (std::is_same_v<R, int>) {
        return 1;
    }
}

}  // namespace

extern "C" {

#define SIZE mwSize
#define INDEX mwIndex
#define S(x) x
#define NDIM(n, d) n
#define DIMS(n, d) d
#define SHN_FORWARD_730(ret, name, params, args) \
    ret name##_730 params {                      \
        return name args;                        \
    }
SHN_MX_SIZED_NAMES(SHN_FORWARD_730, SHN_FORWARD_730)
#undef SIZE
#undef INDEX
#undef S
#undef NDIM
#undef DIMS

#define SIZE int
#define INDEX int
#define S(x) narrow.size(x)
#define NDIM(n, d) narrow.count(n, d)
#define DIMS(n, d) narrow.list(n, d)
#define SHN_FORWARD_700(ret, name, params, args)                     \
    ret name##_700 params {                                          \
        Narrow narrow;                                               \
        auto sized = std::make_tuple args;                           \
        if (!narrow.ok) return refusal<ret>();                       \
        return static_cast<ret>(std::apply(name, std::move(sized))); \
    }
#define SHN_NO_700(ret, name, params, args)
SHN_MX_SIZED_NAMES(SHN_FORWARD_700, SHN_NO_700)

}  // extern "C"
