// [h1, ..., h5] = readpacket(): header word k of every packet, as five
// 1-by-600 int32 rows (as many as requested, the first always).
// d = readpacket(p) and d = readpacket(p, n): the first n (default 28160)
// data values of packet p as a 1-by-n int32 row.
#include <string.h>

#include "mex_checks.h"
#include "packet_segment.h"

namespace {
enum { IN_P, IN_N, N_IN_MAX };
}

namespace {

void read_headers(int nlhs, mxArray* plhs[], int32_t* segment) {
    using namespace packet_segment;
    int outputs = nlhs < 1 ? 1 : nlhs > HEADER_WORDS ? HEADER_WORDS : nlhs;
    mxArray* rows[HEADER_WORDS] = {NULL, NULL, NULL, NULL, NULL};
    for (int k = 0; k < outputs; ++k) {
        rows[k] = mxCreateNumericMatrix(1, PACKETS, mxINT32_CLASS, mxREAL);
        if (!rows[k]) fail(segment, "Could not create the result array");
    }
    for (int p = 0; p < PACKETS; ++p) {
        const int32_t* source = packet(segment, p);
        for (int k = 0; k < outputs; ++k) static_cast<int32_t*>(mxGetData(rows[k]))[p] = source[k];
    }
    for (int k = 0; k < outputs; ++k) plhs[k] = rows[k];
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    using namespace packet_segment;
    int32_t* segment = attach();
    if (nrhs == 0) {
        read_headers(nlhs, plhs, segment);
    } else {
        if (nrhs > N_IN_MAX) fail(segment, "Too many input arguments");
        // The value count: truncated and limited to 0 ... 28160. NaN reads
        // nothing; +Inf reads the whole packet.
        const int count = nrhs == N_IN_MAX ? mex_checks::truncate_int32_clamped(
                                                 mxGetScalar(prhs[IN_N]), DATA_VALUES)
                                           : DATA_VALUES;
        // 1 is subtracted from the packet number, then the difference is
        // truncated. The range is checked on the difference itself (a tiny
        // positive number minus 1 rounds to -1), which also refuses NaN and
        // numbers beyond the int32 range.
        const double q = mxGetScalar(prhs[IN_P]) - 1.0;
        if (!(q > -1.0)) fail(segment, "Cannot read before the first packet");
        if (q >= PACKETS) fail(segment, "Cannot read after the last packet");
        const int index = static_cast<int>(q);
        mxArray* d = mxCreateNumericMatrix(1, static_cast<size_t>(count), mxINT32_CLASS, mxREAL);
        if (!d) fail(segment, "Could not create the result array");
        if (count != 0) {
            memcpy(mxGetData(d), packet(segment, index) + HEADER_WORDS,
                   static_cast<size_t>(count) * sizeof(int32_t));
        }
        plhs[0] = d;
    }
    if (!detach(segment)) mexErrMsgTxt("shmdt");
}
