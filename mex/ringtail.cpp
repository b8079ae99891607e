// t = ringtail(name): takes a free tail of the ring `name` and returns its
// number, 0 to 7 as the ring numbers its tails. The tail sees the records
// written from now on; ringrelease gives it back.
#include "mex_checks.h"
#include "ring_access.h"

namespace {

enum { IN_NAME, N_IN };

bool take(const mxArray* prhs[], int* tail, ring_mex::Message* msg) {
    char name[ring_mex::kMaxName + 1];
    if (!ring_mex::get_name(prhs[IN_NAME], name, msg)) return false;
    std::unique_ptr<TRingBuffer> ring = ring_mex::attach(name, msg);
    if (!ring) return false;
    *tail = ring->AcquireTail();
    if (*tail >= 0) return true;
    TRingHeader h{};
    if (ring->ReadHeader(&h) && h.TailMask == 0xFF) {
        return msg->set("All eight tails of ring '%s' are taken", name);
    }
    // A free tail whose event cannot be opened (a file of another user, a
    // link): name the object and why; trying again would not help.
    int free_tail = 0;
    while (free_tail < ring_mex::kTails && (h.TailMask & (1u << free_tail))) ++free_tail;
    shmring_handle event = shmring_open_tail_event(name, free_tail);
    if (!event) {
        return msg->set("Cannot take tail %d of ring '%s': %s", free_tail, name,
                        shmring_last_error());
    }
    shmring_close_handle(event);
    return msg->set("Ring '%s' is busy (another process holds its mutex); try again", name);
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    int tail = -1;
    ring_mex::run(nlhs, nrhs, N_IN, 1, "Usage: t = ringtail (name)",
                  [&](ring_mex::Message* msg) { take(prhs, &tail, msg); });
    plhs[0] = mxCreateDoubleScalar(tail);
}
