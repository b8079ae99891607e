// d = fullclone(a): a deep copy of any array. Cells and structures are
// rebuilt element by element, because a host may duplicate them shallowly
// (their elements then keep sharing storage with the original, and an
// in-place write through one would show in the other).
#include "mex_checks.h"

namespace {

enum { IN_A, N_IN };
enum { OUT_D };

mxArray* deep_copy(const mxArray* a);

mxArray* copy_cell(const mxArray* a) {
    mxArray* d = mxCreateCellArray(mxGetNumberOfDimensions(a), mxGetDimensions(a));
    if (!d) return nullptr;
    size_t n = mxGetNumberOfElements(a);
    for (size_t i = 0; i < n; ++i) {
        const mxArray* e = mxGetCell(a, i);
        if (e) mxSetCell(d, i, deep_copy(e));
    }
    return d;
}

mxArray* copy_struct(const mxArray* a) {
    int nfields = mxGetNumberOfFields(a);
    const char** names = static_cast<const char**>(
        mxCalloc(static_cast<size_t>(nfields > 0 ? nfields : 1), sizeof(const char*)));
    for (int k = 0; k < nfields; ++k) names[k] = mxGetFieldNameByNumber(a, k);
    mxArray* d =
        mxCreateStructArray(mxGetNumberOfDimensions(a), mxGetDimensions(a), nfields, names);
    mxFree(names);
    if (!d) return nullptr;
    size_t n = mxGetNumberOfElements(a);
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < nfields; ++k) {
            const mxArray* e = mxGetFieldByNumber(a, i, k);
            if (e) mxSetFieldByNumber(d, i, k, deep_copy(e));
        }
    }
    return d;
}

mxArray* deep_copy(const mxArray* a) {
    if (mxIsCell(a)) return copy_cell(a);
    if (mxIsStruct(a)) return copy_struct(a);
    return mxDuplicateArray(a);
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nlhs > 1) mexErrMsgTxt("Invalid number of output arguments");
    if (nrhs != N_IN) mexErrMsgTxt("Invalid number of input arguments");
    plhs[OUT_D] = deep_copy(prhs[IN_A]);
}
