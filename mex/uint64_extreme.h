// Shared body of min and max on uint64 vectors: the extreme value and the
// 1-based position of its first occurrence, compared as unsigned 64-bit
// integers. Included by each function's own source.
#ifndef SHN_MEX_UINT64_EXTREME_H
#define SHN_MEX_UINT64_EXTREME_H

#include <stddef.h>
#include <stdint.h>

#include "mex.h"

namespace uint64_extreme {

enum { IN_X, N_IN };
enum { OUT_V, OUT_K, N_OUT };
const size_t LANES = 4;

// better(x, v) is true when x strictly beats the current extreme v; ties
// keep the earlier position.
template <class Better>
void run(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], Better better) {
    if (nlhs > N_OUT) mexErrMsgTxt("Invalid number of output arguments");
    if (nrhs != N_IN) mexErrMsgTxt("Invalid number of input arguments");
    const mxArray* X = prhs[IN_X];
    if (!mxIsUint64(X)) mexErrMsgTxt("Invalid type of input arguments (should be uint64)");
    const size_t m = mxGetM(X), n = mxGetN(X);
    if ((m > 1 && n > 1) || m == 0 || n == 0) {
        mexErrMsgTxt("This works only on 1-D arrays (i.e. vectors)");
    }

    mxArray* V = mxCreateNumericMatrix(1, 1, mxUINT64_CLASS, mxREAL);
    mxArray* K = nlhs == N_OUT ? mxCreateDoubleMatrix(1, 1, mxREAL) : NULL;
    if (!V || (nlhs == N_OUT && !K)) mexErrMsgTxt("Could not create the result array");

    const size_t count = m * n;
    const uint64_t* x = static_cast<const uint64_t*>(mxGetData(X));
    uint64_t best = x[0];
    size_t at = 0;
    size_t i = 1;
    if (count >= 2 * LANES) {
        // LANES independent scans (branch-free updates the compiler turns
        // into conditional moves), each keeping the first position of its
        // own extreme; merged below with ties going to the smaller position.
        uint64_t lane_best[LANES];
        size_t lane_at[LANES];
        for (size_t l = 0; l < LANES; ++l) {
            lane_best[l] = x[l];
            lane_at[l] = l;
        }
        for (i = LANES; i + LANES <= count; i += LANES) {
            for (size_t l = 0; l < LANES; ++l) {
                const uint64_t xi = x[i + l];
                const bool take = better(xi, lane_best[l]);
                lane_best[l] = take ? xi : lane_best[l];
                lane_at[l] = take ? i + l : lane_at[l];
            }
        }
        for (size_t l = 0; l < LANES; ++l) {
            if (better(lane_best[l], best) || (lane_best[l] == best && lane_at[l] < at)) {
                best = lane_best[l];
                at = lane_at[l];
            }
        }
    }
    for (; i < count; ++i) {
        if (better(x[i], best)) {
            best = x[i];
            at = i;
        }
    }
    *static_cast<uint64_t*>(mxGetData(V)) = best;
    plhs[OUT_V] = V;
    if (K) {
        *mxGetPr(K) = static_cast<double>(at + 1);
        plhs[OUT_K] = K;
    }
}

}  // namespace uint64_extreme

#endif
