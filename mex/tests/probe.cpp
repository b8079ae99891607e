// A test module that exercises the host's call rules: arrays and scratch
// memory made during a call, outputs handed back, errors ending the call.
// The first input selects what it does.
#include "mex.h"

namespace {

mxArray* make_nested() {
    mxArray* c = mxCreateCellMatrix(1, 2);
    mxSetCell(c, 0, mxCreateDoubleScalar(1.0));
    const char* names[] = {"a", "b"};
    mxArray* s = mxCreateStructMatrix(1, 1, 2, names);
    mxSetField(s, 0, "b", mxCreateString("text"));
    mxSetCell(c, 1, s);
    return c;
}

}  // namespace

extern "C" const char* mexVersion(void) {
    return "MATLAB R14 native";
}

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    int mode = nrhs > 0 ? static_cast<int>(mxGetScalar(prhs[0])) : 0;
    mxArray* loose = mxCreateDoubleMatrix(3, 3, mxREAL);
    mxArray* nested = make_nested();
    void* kept = mxCalloc(100, 8);
    void* freed = mxCalloc(10, 8);
    mxFree(freed);
    (void)kept;
    (void)loose;
    switch (mode) {
        case 0:
            mexErrMsgTxt("probe failed");
        case 1:
            plhs[0] = nested;
            if (nlhs >= 2 && nrhs > 0) plhs[1] = const_cast<mxArray*>(prhs[0]);
            if (nlhs >= 3) plhs[2] = mxGetCell(nested, 1);
            return;
        case 2:
            mexErrMsgIdAndTxt("shn:probe", "value %d of %s", 7, "x");
        case 3:
            plhs[0] = mxCreateString(mexFunctionName());
            return;
        case 4: {
            // Replace an element, and destroy one before setting it anew.
            mxSetCell(nested, 0, mxCreateDoubleScalar(2.0));
            mxDestroyArray(mxGetCell(nested, 1));
            mxSetCell(nested, 1, mxCreateDoubleScalar(3.0));
            plhs[0] = nested;
            return;
        }
        default:
            return;
    }
}
