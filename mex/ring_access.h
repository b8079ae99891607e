// Shared by the ring functions (ringcreate, ringinfo, ringtail, ringrelease,
// ringpop, ringpush): argument checks and the attachment to a ring.
//
// Every call attaches to the ring by name and detaches before it returns,
// so the functions keep no state between calls. The work runs inside a
// scope that owns the attachment; a refusal is written into a message
// buffer, and mexErrMsgTxt is called only after that scope has closed (a
// host may leave by a jump that runs no destructor). Nothing is written to
// a ring before every check has passed.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "mex.h"
#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"

namespace ring_mex {

// Ring names are at most 100 characters (the library's limit).
constexpr int kMaxName = 100;
constexpr int kTails = 8;

// A refusal message, formatted in place.
struct Message {
    char text[512] = "";
    bool failed() const { return text[0] != '\0'; }
    bool set(const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        return false;
    }
};

// The entry of a ring function: the argument counts (nrhs == n_in, at most
// max_out outputs, else the usage line), then the work, whose refusal is
// raised once it has returned, and so after the ring has been detached.
template <class Work>
void run(int nlhs, int nrhs, int n_in, int max_out, const char* usage, Work&& work) {
    if (nrhs != n_in || nlhs > max_out) mexErrMsgTxt(usage);
    Message msg;
    work(&msg);
    if (msg.failed()) mexErrMsgTxt(msg.text);
}

// The ring name argument: a non-empty character row of at most 100
// characters, copied into name (kMaxName + 1 bytes).
inline bool get_name(const mxArray* a, char* name, Message* msg) {
    if (!mxIsChar(a) || mxGetM(a) != 1 || mxGetN(a) < 1) {
        return msg->set("Ring name must be a non-empty character row");
    }
    if (mxGetN(a) > static_cast<size_t>(kMaxName)) {
        return msg->set("Ring name must not be longer than %d characters", kMaxName);
    }
    if (mxGetString(a, name, kMaxName + 1) != 0) {
        return msg->set("Ring name must be a non-empty character row");
    }
    // A NUL would end the name early: "a\0b" is not ring a.
    if (std::strlen(name) != mxGetN(a)) {
        return msg->set("Ring name must not contain a NUL character");
    }
    return true;
}

// A real numeric scalar holding a whole number in [lo, hi] (Inf allowed
// when inf_ok, reported as hi). Compared as a double before conversion,
// so NaN and values beyond the range are refused.
inline bool get_whole(const mxArray* a, double lo, double hi, bool inf_ok, double* out) {
    if (!mxIsNumeric(a) || mxIsComplex(a) || mxIsSparse(a) || mxGetNumberOfElements(a) != 1) {
        return false;
    }
    double v = mxGetScalar(a);
    if (inf_ok && v == HUGE_VAL) {
        *out = hi;
        return true;
    }
    if (!(v >= lo && v <= hi) || v != static_cast<double>(static_cast<int64_t>(v))) return false;
    *out = v;
    return true;
}

// The tail argument: 0 to 7, as the ring numbers its tails.
inline bool get_tail(const mxArray* a, int* tail, Message* msg) {
    double v = 0;
    if (!get_whole(a, 0, kTails - 1, false, &v)) {
        return msg->set("Tail must be a whole number from 0 to 7");
    }
    *tail = static_cast<int>(v);
    return true;
}

// Attaches to the existing ring `name`; never creates one.
inline std::unique_ptr<TRingBuffer> attach(const char* name, Message* msg) {
    if (!shmring_exists(name)) {
        msg->set("No ring named '%s'", name);
        return nullptr;
    }
    // The geometry comes from the ring's header when it exists.
    auto ring = std::make_unique<TRingBuffer>(name, 0u, 0);
    if (!ring->IsOpen()) {
        msg->set("Cannot open ring '%s': %s", name, ring->OpenError());
        return nullptr;
    }
    return ring;
}

// Whether tail `tail` of the ring is taken (its bit in TailMask).
inline bool tail_taken(const TRingBuffer& ring, int tail) {
    TRingHeader h{};
    return ring.ReadHeader(&h) && (h.TailMask & (1u << tail)) != 0;
}

inline bool require_taken(const TRingBuffer& ring, const char* name, int tail, Message* msg) {
    if (!tail_taken(ring, tail)) return msg->set("Tail %d of ring '%s' is not taken", tail, name);
    return true;
}

}  // namespace ring_mex
