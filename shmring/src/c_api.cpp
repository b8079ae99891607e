// The C interface: each call forwards to the TRingBuffer operation.
#include "shmring/shmring.h"

#include "region.h"
#include "shmring/ring_buffer.h"

namespace {
// The C handle is the TRingBuffer's own address under another type, with no wrapper object between
// them, so only pointers that came from shmring_create may be passed in.
TRingBuffer* ring_of(shmring_ring* r) {
    return reinterpret_cast<TRingBuffer*>(r);
}
const TRingBuffer* ring_of(const shmring_ring* r) {
    return reinterpret_cast<const TRingBuffer*>(r);
}
}  // namespace

extern "C" {

// A refused ring still yields an object that carries its error text, so the caller must pass the
// result to shmring_destroy even when shmring_is_open returns 0.
shmring_ring* shmring_create(const char* name, unsigned int count, int record_size) {
    return reinterpret_cast<shmring_ring*>(new TRingBuffer(name, count, record_size));
}
void shmring_destroy(shmring_ring* ring) {
    delete ring_of(ring);
}
int shmring_is_open(const shmring_ring* ring) {
    return ring && ring_of(ring)->IsOpen();
}
// A null ring gets its own text, because "" would read as open.
const char* shmring_open_error(const shmring_ring* ring) {
    return ring ? ring_of(ring)->OpenError() : "no ring";
}
int shmring_record_size(const shmring_ring* ring) {
    return ring ? ring_of(ring)->RecordSize() : 0;
}
void shmring_push(shmring_ring* ring, const char* bytes, int n) {
    if (ring) ring_of(ring)->Push(bytes, n);
}
int shmring_pop(shmring_ring* ring, char* buffer, int tail) {
    return ring ? ring_of(ring)->Pop(buffer, tail) : 0;
}
uint64_t shmring_take_lost_records(shmring_ring* ring, int tail) {
    return ring ? ring_of(ring)->TakeLostRecords(tail) : 0;
}
int shmring_have_data(shmring_ring* ring, int tail) {
    return ring ? ring_of(ring)->HaveData(tail) : 0;
}
// Failure is -1 here rather than 0, since 0 is a valid tail number.
int shmring_acquire_tail(shmring_ring* ring) {
    return ring ? ring_of(ring)->AcquireTail() : -1;
}
int shmring_acquire_counter(shmring_ring* ring, int divider) {
    return ring ? ring_of(ring)->AcquireCounter(divider) : -1;
}
int shmring_release_tail(shmring_ring* ring, int tail) {
    return ring ? ring_of(ring)->ReleaseTail(tail) : -1;
}
void shmring_reset_tail(shmring_ring* ring, int tail) {
    if (ring) ring_of(ring)->ResetTail(tail);
}
void shmring_set_named_events(shmring_ring* ring) {
    if (ring) ring_of(ring)->SetNamedEvents();
}
void shmring_set_clock_events(shmring_ring* ring, uint32_t clock) {
    if (ring) ring_of(ring)->SetClockEvents(clock);
}
int shmring_set_user_data(shmring_ring* ring, const char* bytes, int n) {
    return ring ? ring_of(ring)->SetUserData(bytes, n) : 0;
}
char* shmring_user_data_ptr(shmring_ring* ring) {
    return ring ? ring_of(ring)->GetUserDataPtr() : nullptr;
}
shmring_handle shmring_event(shmring_ring* ring, int tail) {
    return ring ? ring_of(ring)->Event(tail) : nullptr;
}
unsigned int shmring_position(shmring_ring* ring, int tail) {
    return ring ? ring_of(ring)->GetPosition(tail) : 0;
}
int shmring_datasize(shmring_ring* ring) {
    return ring ? ring_of(ring)->GetDatasize() : 0;
}
char* shmring_buffer_name(shmring_ring* ring) {
    return ring ? ring_of(ring)->GetBufferName() : nullptr;
}
// The name is checked before it becomes part of a path; "prio" is looked up as prio.mmf in the
// object folder. A refused name counts as not existing.
int shmring_exists(const char* name) {
    if (!shmring::check_name(name).empty()) return 0;
    return shmring::platform::file_exists(shmring::ring_file_path(name));
}
shmring_handle shmring_init_event(const char* name) {
    return InitEvent(name, false);
}

shmring_handle shmring_open_tail_event(const char* name, int tail) {
    // Null is ruled out first because tail_event_name takes a std::string, which cannot be built
    // from a null pointer.
    if (name == nullptr || tail < 0 || tail >= 8) return nullptr;
    // A name the ring itself would refuse (too long, empty, a path) is
    // refused before any object is opened.
    std::string reason = shmring::check_name(name);
    if (!reason.empty()) {
        // The text is copied into a per-thread buffer, so it outlives the local string.
        shmring::platform::keep_last_error(reason);
        return nullptr;
    }
    // On Linux, tail 3 of "prio" is the object "prio.tail3", created non-signalled if absent. The
    // name sits in a per-thread buffer that the next tail_event_name call overwrites, but
    // open_event receives its own std::string copy.
    shmring_handle h =
        shmring::platform::open_event(shmring::tail_event_name(name, tail), &reason);
    // Stored on failure only, so a success leaves the thread's earlier message in place.
    if (!h) shmring::platform::keep_last_error(reason);
    return h;
}

}  // extern "C"
