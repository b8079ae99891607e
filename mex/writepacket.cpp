// writepacket(p, h1, h2, h3, h4, h5, d): stores five header words and up to
// 28160 int32 data values as packet p (1 to 600) of the packet segment.
// Inputs after the seventh are ignored; nothing is returned.
#include <string.h>

#include "mex_checks.h"
#include "packet_segment.h"

namespace {
enum { IN_P, IN_H1, IN_H2, IN_H3, IN_H4, IN_H5, IN_D, N_IN };
}

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;
    (void)plhs;
    using namespace packet_segment;
    int32_t* segment = attach();
    if (nrhs < N_IN) fail(segment, "Not enough input arguments");
    const double p = mxGetScalar(prhs[IN_P]);
    const mxArray* d = prhs[IN_D];
    if (mxGetClassID(d) != mxINT32_CLASS) fail(segment, "Invalid type of data, should be int32");
    // The packet number is truncated, then 1 is subtracted. Comparing the
    // double itself also refuses NaN and numbers beyond the int32 range.
    if (!(p >= 1.0)) fail(segment, "Cannot write before the first packet");
    if (p >= PACKETS + 1.0) fail(segment, "Cannot write after the last packet");
    const int index = static_cast<int>(p) - 1;

    size_t count = mxGetNumberOfElements(d);
    if (count > static_cast<size_t>(DATA_VALUES)) count = DATA_VALUES;

    int32_t* target = packet(segment, index);
    // Header words: truncated, saturating at the int32 ends, NaN stores 0.
    for (int k = 0; k < HEADER_WORDS; ++k)
        target[k] = mex_checks::truncate_int32_saturating(mxGetScalar(prhs[IN_H1 + k]));
    if (count != 0) memcpy(target + HEADER_WORDS, mxGetData(d), count * sizeof(int32_t));

    if (!detach(segment)) mexErrMsgTxt("shmdt");
}
