// [data, n, lost] = ringpop(name, t, maxcount, timeout_ms): takes up to
// maxcount records from tail t (0 to 7) of the ring `name`. When the tail
// has no record, waits up to timeout_ms milliseconds on the tail's event
// for one; then takes what is there, up to maxcount, without waiting
// again. data is a uint8 matrix with one record per column (RecordSize
// rows), n the number of records (columns). maxcount may be Inf (every
// record there is).
//
// A tail that the writer lapped loses the records written over: the ring
// moves it on to the head, and the call returns only whole records as they
// were pushed, in order; lost is the number of records lost during the
// call (at least 1 for each lap when the ring's writer keeps no count).
// Records that wait while another process keeps the ring's mutex are an
// error, not an empty result.
#include <chrono>
#include <vector>

#include "mex_checks.h"
#include "ring_access.h"

namespace {

enum { IN_NAME, IN_TAIL, IN_MAXCOUNT, IN_TIMEOUT, N_IN };
enum { OUT_DATA, OUT_N, OUT_LOST, N_OUT };

// Pops that find records waiting but not the ring's mutex (each waits
// 100 ms for it) before the call gives up, as ringtool pop does.
constexpr int kBusyTries = 5;

using Clock = std::chrono::steady_clock;

// Closes an event handle when the call ends.
struct EventHandle {
    shmring_handle h = nullptr;
    ~EventHandle() { shmring_close_handle(h); }
};

// Records between tail `tail` and the head, from the header read without
// the mutex (a count that Pop confirms record by record). Records lie every
// RecordSize + 4 bytes from HeaderSize; a position at or past HeaderSize +
// RecordCount x RecordSize wraps to HeaderSize. Pop is called only for
// records counted here, because a Pop at the head may wait for a record
// write in progress.
size_t records_ahead(const TRingBuffer& ring, int tail) {
    TRingHeader h{};
    if (!ring.ReadHeader(&h) || h.RecordSize < 0 || h.Tail[tail] == h.Head) return 0;
    const int64_t stride = int64_t{h.RecordSize} + 4;
    const int64_t span = int64_t{h.RecordCount} * h.RecordSize;
    const int64_t slots = (span + stride - 1) / stride;
    if (slots <= 0) return 0;
    const int64_t head = (int64_t{h.Head} - h.HeaderSize) / stride;
    const int64_t at = (int64_t{h.Tail[tail]} - h.HeaderSize) / stride;
    const int64_t ahead = ((head - at) % slots + slots) % slots;
    // A tail off the record boundaries (lapped): one Pop moves it on.
    return ahead == 0 ? 1 : static_cast<size_t>(ahead);
}

// What one round of popping found.
struct Taken {
    size_t n = 0;       // records taken
    uint64_t lost = 0;  // records lost to the writer lapping the tail
};

// Pops records into out until maxcount, or the tail reaches the head.
// false: records wait, but another process kept the ring's mutex.
bool take(TRingBuffer& ring, int tail, size_t maxcount, size_t size,
          std::vector<unsigned char>* out, Taken* got) {
    int busy = 0;
    while (got->n < maxcount) {
        size_t ahead = std::min(records_ahead(ring, tail), maxcount - got->n);
        if (ahead == 0) return true;
        if (out->size() < (got->n + ahead) * size) {
            out->resize(std::max(out->size() * 2, (got->n + ahead) * size));
        }
        for (size_t k = 0; k < ahead; ++k) {
            if (ring.Pop(reinterpret_cast<char*>(out->data() + got->n * size), tail) > 0) {
                ++got->n;
                busy = 0;
                continue;
            }
            // 0: the tail was lapped (the ring moved it to the head), the
            // writer is between two steps of a record, or the mutex stayed
            // busy; look at the header again.
            if (uint64_t lost = ring.TakeLostRecords(tail)) {
                got->lost += lost;
                busy = 0;
            } else if (++busy == kBusyTries) {
                return false;
            }
            break;
        }
    }
    return true;
}

bool pop(const mxArray* prhs[], std::vector<unsigned char>* out, size_t* size, Taken* got,
         ring_mex::Message* msg) {
    char name[ring_mex::kMaxName + 1];
    if (!ring_mex::get_name(prhs[IN_NAME], name, msg)) return false;
    int tail = 0;
    if (!ring_mex::get_tail(prhs[IN_TAIL], &tail, msg)) return false;
    double maxcount = 0, timeout = 0;
    if (!ring_mex::get_whole(prhs[IN_MAXCOUNT], 1, 2147483647.0, true, &maxcount)) {
        return msg->set("maxcount must be a whole number from 1 to 2147483647, or Inf");
    }
    if (!ring_mex::get_whole(prhs[IN_TIMEOUT], 0, 4294967294.0, false, &timeout)) {
        return msg->set("timeout_ms must be a whole number from 0 to 4294967294");
    }
    std::unique_ptr<TRingBuffer> ring = ring_mex::attach(name, msg);
    if (!ring) return false;
    if (!ring_mex::require_taken(*ring, name, tail, msg)) return false;
    *size = static_cast<size_t>(ring->RecordSize());
    const size_t limit = static_cast<size_t>(maxcount);
    // Room for the first records; it grows as more come.
    out->resize(std::min<size_t>(limit, 1024) * *size);

    auto busy = [&] {
        return msg->set("Ring '%s' is busy (another process holds its mutex); records are waiting "
                        "on tail %d",
                        name, tail);
    };
    if (!take(*ring, tail, limit, *size, out, got)) return busy();
    if (got->n > 0 || timeout == 0 || *size == 0) return true;

    // The tail's event, opened by the ring's own name for it (this
    // attachment has not taken the tail, so it holds no handle of it).
    EventHandle event{shmring_open_tail_event(name, tail)};
    if (!event.h) return msg->set("Cannot open the event of tail %d of ring '%s'", tail, name);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout));
    for (;;) {
        // Reset, then look: a record pushed after the look sets it again.
        shmring_reset_event(event.h);
        if (!take(*ring, tail, limit, *size, out, got)) return busy();
        if (got->n > 0) return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return true;
        if (shmring_wait(event.h, static_cast<uint32_t>(left)) == SHMRING_WAIT_FAILED) {
            return msg->set("Cannot wait on the event of tail %d of ring '%s'", tail, name);
        }
    }
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != N_IN || nlhs > N_OUT) {
        mexErrMsgTxt("Usage: [data, n, lost] = ringpop (name, t, maxcount, timeout_ms)");
    }
    ring_mex::Message msg;
    std::vector<unsigned char> records;
    size_t size = 0;
    Taken got;
    pop(prhs, &records, &size, &got, &msg);
    if (msg.failed()) mexErrMsgTxt(msg.text);
    const size_t n = got.n;
    mxArray* data = mex_checks::created_or_fail(
        mxCreateNumericMatrix(size, n, mxUINT8_CLASS, mxREAL), "Could not create the result array");
    if (n > 0 && size > 0) std::memcpy(mxGetData(data), records.data(), n * size);
    plhs[OUT_DATA] = data;
    if (nlhs > OUT_N) plhs[OUT_N] = mxCreateDoubleScalar(static_cast<double>(n));
    if (nlhs > OUT_LOST) plhs[OUT_LOST] = mxCreateDoubleScalar(static_cast<double>(got.lost));
}
