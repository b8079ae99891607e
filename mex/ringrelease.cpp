// ringrelease(name, t): gives tail t (0 to 7) of the ring `name` back, so
// that ringtail may hand it out again. A tail that is not taken is refused.
#include "mex_checks.h"
#include "ring_access.h"

namespace {

enum { IN_NAME, IN_TAIL, N_IN };

bool release(const mxArray* prhs[], ring_mex::Message* msg) {
    char name[ring_mex::kMaxName + 1];
    if (!ring_mex::get_name(prhs[IN_NAME], name, msg)) return false;
    int tail = 0;
    if (!ring_mex::get_tail(prhs[IN_TAIL], &tail, msg)) return false;
    std::unique_ptr<TRingBuffer> ring = ring_mex::attach(name, msg);
    if (!ring) return false;
    if (!ring_mex::require_taken(*ring, name, tail, msg)) return false;
    if (ring->ReleaseTail(tail) < 0) return msg->set("Ring '%s' is busy; try again", name);
    return true;
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)plhs;
    ring_mex::run(nlhs, nrhs, N_IN, 0, "Usage: ringrelease (name, t)",
                  [&](ring_mex::Message* msg) { release(prhs, msg); });
}
