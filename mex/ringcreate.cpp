// ringcreate(name, count, size): makes the ring `name` of `count` records
// of `size` bytes. A ring of that name and geometry that exists already is
// left as it is (its records and tails included); one of another geometry
// is refused. The call returns nothing.
#include "mex_checks.h"
#include "ring_access.h"

namespace {

enum { IN_NAME, IN_COUNT, IN_SIZE, N_IN };

bool create(const mxArray* prhs[], ring_mex::Message* msg) {
    char name[ring_mex::kMaxName + 1];
    if (!ring_mex::get_name(prhs[IN_NAME], name, msg)) return false;
    double count = 0, size = 0;
    if (!ring_mex::get_whole(prhs[IN_COUNT], 1, 2147483647.0, false, &count)) {
        return msg->set("Record count must be a whole number from 1 to 2147483647");
    }
    if (!ring_mex::get_whole(prhs[IN_SIZE], 1, 2147483647.0, false, &size)) {
        return msg->set("Record size must be a whole number from 1 to 2147483647");
    }
    std::unique_ptr<TRingBuffer> ring;
    if (shmring_exists(name)) {
        ring = ring_mex::attach(name, msg);
        if (!ring) return false;
    } else {
        ring = std::make_unique<TRingBuffer>(name, static_cast<unsigned>(count),
                                             static_cast<int>(size));
        if (!ring->IsOpen()) {
            return msg->set("Cannot create ring '%s': %s", name, ring->OpenError());
        }
    }
    // Also catches a ring that another process made in the meantime.
    TRingHeader h{};
    ring->ReadHeader(&h);
    if (h.RecordCount != count || h.RecordSize != size) {
        return msg->set("Ring '%s' exists already with %u records of %d bytes", name,
                        h.RecordCount, h.RecordSize);
    }
    return true;
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)plhs;
    ring_mex::run(nlhs, nrhs, N_IN, 0, "Usage: ringcreate (name, count, size)",
                  [&](ring_mex::Message* msg) { create(prhs, msg); });
}
