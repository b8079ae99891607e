// info = ringinfo(name): every header field of the ring `name`, as read at
// one moment without taking the ring's mutex, in a structure of doubles:
// Name, Head, HeaderSize, RecordCount, RecordSize, DataSize (payload bytes,
// RecordCount x RecordSize), TailMask, Tail (1x8 positions), TailActive,
// ClockDivider, ClockPhase (1x8 each), Clock, UserDataLength; HeadPercent
// and TailPercent (1x8): positions as a percentage of DataSize, as the
// library reports them; UserData: the user data bytes (uint8 row).
#include <algorithm>
#include <vector>

#include "mex_checks.h"
#include "ring_access.h"

namespace {

enum { IN_NAME, N_IN };

struct Snapshot {
    TRingHeader header{};
    double data_size = 0;
    double head_percent = 0;
    double tail_percent[ring_mex::kTails] = {};
    std::vector<unsigned char> user_data;
};

bool read(const mxArray* prhs[], char* name, Snapshot* s, ring_mex::Message* msg) {
    if (!ring_mex::get_name(prhs[IN_NAME], name, msg)) return false;
    std::unique_ptr<TRingBuffer> ring = ring_mex::attach(name, msg);
    if (!ring) return false;
    ring->ReadHeader(&s->header);
    s->data_size = ring->GetDatasize();
    s->head_percent = ring->GetPosition(-1);
    for (int i = 0; i < ring_mex::kTails; ++i) s->tail_percent[i] = ring->GetPosition(i);
    // The stored length is read from shared memory: never beyond the header.
    int64_t room = int64_t{s->header.HeaderSize} - shmring::header::kUserData;
    int64_t n = s->header.UserDataLength;
    if (n < 0) n = 0;
    if (n > room) n = room;
    const char* p = ring->GetUserDataPtr();
    s->user_data.assign(p, p + n);
    return true;
}

mxArray* row(const double* v, int n) {
    mxArray* a = mxCreateDoubleMatrix(1, n, mxREAL);
    if (a) std::copy(v, v + n, mxGetPr(a));
    return a;
}

template <class T>
mxArray* row_of(const T* v) {
    double d[ring_mex::kTails];
    for (int i = 0; i < ring_mex::kTails; ++i) d[i] = v[i];
    return row(d, ring_mex::kTails);
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != N_IN || nlhs > 1) mexErrMsgTxt("Usage: info = ringinfo (name)");
    ring_mex::Message msg;
    char name[ring_mex::kMaxName + 1] = "";
    Snapshot s;
    read(prhs, name, &s, &msg);
    if (msg.failed()) mexErrMsgTxt(msg.text);

    const TRingHeader& h = s.header;
    static const char* fields[] = {"Name",         "Head",       "HeaderSize",  "RecordCount",
                                   "RecordSize",   "DataSize",   "TailMask",    "Tail",
                                   "TailActive",   "ClockDivider", "ClockPhase", "Clock",
                                   "UserDataLength", "HeadPercent", "TailPercent", "UserData"};
    mxArray* info = mex_checks::created_or_fail(
        mxCreateStructMatrix(1, 1, sizeof fields / sizeof *fields, fields),
        "Could not create the result structure");
    mxSetField(info, 0, "Name", mxCreateString(name));
    mxSetField(info, 0, "Head", mxCreateDoubleScalar(h.Head));
    mxSetField(info, 0, "HeaderSize", mxCreateDoubleScalar(h.HeaderSize));
    mxSetField(info, 0, "RecordCount", mxCreateDoubleScalar(h.RecordCount));
    mxSetField(info, 0, "RecordSize", mxCreateDoubleScalar(h.RecordSize));
    mxSetField(info, 0, "DataSize", mxCreateDoubleScalar(s.data_size));
    mxSetField(info, 0, "TailMask", mxCreateDoubleScalar(h.TailMask));
    mxSetField(info, 0, "Tail", row_of(h.Tail));
    mxSetField(info, 0, "TailActive", row_of(h.TailActive));
    mxSetField(info, 0, "ClockDivider", row_of(h.ClockDivider));
    mxSetField(info, 0, "ClockPhase", row_of(h.ClockPhase));
    mxSetField(info, 0, "Clock", mxCreateDoubleScalar(h.Clock));
    mxSetField(info, 0, "UserDataLength", mxCreateDoubleScalar(h.UserDataLength));
    mxSetField(info, 0, "HeadPercent", mxCreateDoubleScalar(s.head_percent));
    mxSetField(info, 0, "TailPercent", row(s.tail_percent, ring_mex::kTails));
    mxArray* user = mxCreateNumericMatrix(1, s.user_data.size(), mxUINT8_CLASS, mxREAL);
    if (user && !s.user_data.empty()) {
        std::memcpy(mxGetData(user), s.user_data.data(), s.user_data.size());
    }
    mxSetField(info, 0, "UserData", user);
    plhs[0] = info;
}
