// TRingBuffer operations over one process's attachment.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "region.h"
#include "shmring/shmring.h"

using shmring::Geometry;
using shmring::Published;
using shmring::TUseMMapRingBuf;
using shmring::WriteCounter;
namespace h = shmring::header;
namespace platform = shmring::platform;

namespace {

// How long Pop and HaveData wait for the ring's mutex.
constexpr uint32_t kMutexWaitMs = 100;
// How long Pop and HaveData wait for a record write in progress to finish
// (the Protect event). A write keeps it reset for one record copy, a few
// microseconds; even a writer preempted mid-record resumes well within
// this. After it, the reader takes the writer for dead (or the event for
// one created afresh, never set) and sets the event itself, so that every
// reader is delayed once, not for good.
constexpr uint32_t kProtectWaitMs = 200;
// How long the tail operations wait for the ring's mutex.
constexpr uint32_t kTailLockWaitMs = 1000;

bool valid_tail(int tail) {
    return tail >= 0 && tail < h::kTailCount;
}

// Holds the ring's named mutex for a scope.
class MutexLock {
  public:
    MutexLock(platform::Handle mutex, uint32_t timeout_ms) : mutex_(mutex) {
        platform::WaitResult r = platform::wait(mutex, timeout_ms);
        // Abandoned: the previous holder died; we hold it now. Readers'
        // shared state is only Tail[i], stored in one write at the end of a
        // copy, so the ring is consistent and we simply go on.
        held_ = r == platform::kWaitObject0 || r == platform::kWaitAbandoned;
    }
    ~MutexLock() {
        if (held_) platform::release_mutex(mutex_);
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    bool held() const { return held_; }

  private:
    platform::Handle mutex_;
    bool held_;
};

// The record counter of this attachment, or null. Readers look again for
// one that the writer made after they attached, at most every 200 ms.
WriteCounter* reader_counter(TUseMMapRingBuf& u) {
    // acquire: pairs with the release store below and in the constructor.
    WriteCounter* c = u.counter.load(std::memory_order_acquire);
    if (c || u.safe_distance == 0) return c;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t due = u.next_counter_look_ns.load(std::memory_order_relaxed);
    if (now < due || !u.next_counter_look_ns.compare_exchange_strong(
                         due, now + 200'000'000, std::memory_order_relaxed)) {
        return nullptr;
    }
    WriteCounter* found =
        WriteCounter::open(u.name, u.geometry, u.at(0), WriteCounter::Mode::kExisting);
    WriteCounter* expected = nullptr;
    if (found && !u.counter.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
        delete found;  // another thread of this process found it first
        return expected;
    }
    return found;
}

// The writer's first record in this attachment: takes the record number
// from the counter. When Head is not where the counter left it, another
// program wrote records without counting them: no tail's anchor can be
// trusted any more.
void drop_anchors(TUseMMapRingBuf& u, WriteCounter* c) {
    // Anchors are written under the ring's mutex; a writer that cannot get
    // it within the readers' own wait drops them all the same. (A ring
    // written by two programs in turn, one of them not counting, is beyond
    // what the counter can follow exactly; this keeps the common cases,
    // a restarted writer and a damaged Head, sound.)
    MutexLock lock(u.mutex, kMutexWaitMs);
    for (int i = 0; i < h::kTailCount; ++i) {
        c->anchor_position(i).store(shmring::counter::kNoAnchor, std::memory_order_relaxed);
    }
}

void start_counting(TUseMMapRingBuf& u, WriteCounter* c) {
    Published pub = c->read();
    if (pub.head != u.head().load(std::memory_order_relaxed)) drop_anchors(u, c);
    // A writer that died in the middle of a record left begun one ahead:
    // that number is given to this record again.
    u.writer_next = pub.done;
    u.writer_counting = true;
}

// Writes one record of min(n, RecordSize) bytes at Head. Writer only.
void write_record(TUseMMapRingBuf& u, const void* bytes, size_t n) {
    const Geometry& g = u.geometry;
    if (!g.has_data_area()) return;  // header-only ring: nowhere to write
    n = std::min<size_t>(n, g.record_size);
    // The writer makes the counter if it has none (readers only look for
    // one). writer_* are read and written by the writing thread only.
    WriteCounter* c = u.counter.load(std::memory_order_acquire);
    if (!c && u.safe_distance > 0) {
        c = WriteCounter::open(u.name, g, u.at(0), WriteCounter::Mode::kCreate);
        WriteCounter* expected = nullptr;
        if (c && !u.counter.compare_exchange_strong(expected, c, std::memory_order_acq_rel)) {
            delete c;
            c = expected;
        }
    }
    if (c && !u.writer_counting) start_counting(u, c);
    // relaxed: only this (the writing) thread stores Head.
    uint32_t p = u.head().load(std::memory_order_relaxed);
    // The whole record, length word and payload, must lie in the data area,
    // as readers check before they copy. A Head that is not the position of
    // a record (a damaged header) starts over at the first slot, which
    // always holds a whole record.
    if (!g.length_word_fits(p) || !g.payload_fits(g.advance(p, 4))) {
        p = g.header_size;
        // Records no longer follow the position rule from the last one:
        // how far a tail is behind cannot be told from the count.
        if (c) drop_anchors(u, c);
    }
    const uint64_t number = u.writer_next;
    if (c) {
        // The record is started before any of its bytes is written: a
        // reader that copies bytes of this record sees begun past it when
        // it looks again after its copy. relaxed store + release fence:
        // the stores below are not seen before this one; pairs with the
        // acquire fence in Pop between its copy and its second look.
        c->begun().store(number + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    shmring::store_u32(u.at(p), g.record_size);
    platform::reset_event(u.protect);
    uint32_t q = g.advance(p, 4);
    if (n) std::memcpy(u.at(q), bytes, n);
    const uint32_t next = g.advance(q, g.record_size);
    if (c) {
        // release: the record is complete before readers count it; pairs
        // with the acquire load in WriteCounter::read. Before Head, so
        // that a reader never finds Head ahead of the count.
        c->published().store(WriteCounter::pack(number + 1, next), std::memory_order_release);
        u.writer_next = number + 1;
    }
    // release: the length word and payload are in place before Head moves;
    // pairs with the acquire loads of Head in Pop and HaveData.
    u.head().store(next, std::memory_order_release);
    platform::set_event(u.protect);
}

// What a reader finds at its tail.
enum class Next { kEmpty, kRecord, kLost };

// Looks at the next record of tail i. Caller holds the ring's mutex.
// kLost: the tail is not at a record (lapped off the record boundaries or
// a damaged position); nothing there may be copied.
Next next_record(TUseMMapRingBuf& u, int i, uint32_t* payload) {
    const Geometry& g = u.geometry;
    // relaxed: Tail[i] is only stored under the mutex, which we hold.
    uint32_t t = u.tail(i).load(std::memory_order_relaxed);
    // acquire: pairs with the release store in write_record, so the record
    // before Head is complete when we copy it.
    uint32_t head = u.head().load(std::memory_order_acquire);
    if (t == head) return Next::kEmpty;
    if (!g.length_word_fits(t)) return Next::kLost;
    uint32_t length = shmring::load_u32(u.at(t));
    uint32_t q = g.advance(t, 4);
    // The writer always stores RecordSize; any other word is not a length.
    if (length != g.record_size || !g.payload_fits(q)) return Next::kLost;
    *payload = q;
    return length == 0 ? Next::kEmpty : Next::kRecord;
}

// Waits, within a bound, for a record write in progress to finish. Going on
// after the bound is safe: a record is visible only once Head has moved
// past it (release/acquire), and Head moves after the payload is in place.
// For the same reason a reader with a complete record ahead of it need not
// wait at all: the wait only matters when the next record is the one being
// written, i.e. when the tail has reached the head.
bool enter_reader(TUseMMapRingBuf& u, int tail) {
    // relaxed/acquire: a hint only; the decision is made again under the mutex.
    if (u.tail(tail).load(std::memory_order_relaxed) != u.head().load(std::memory_order_acquire)) {
        return true;
    }
    platform::WaitResult r = platform::wait(u.protect, kProtectWaitMs);
    if (r == platform::kWaitTimeout) platform::set_event(u.protect);
    return r != platform::kWaitFailed;
}

}  // namespace

TRingBuffer::TRingBuffer(const char* name, unsigned int count, int size)
    : ring_(new TUseMMapRingBuf(name, count, size)) {}

TRingBuffer::~TRingBuffer() {
    delete ring_;
}

bool TRingBuffer::IsOpen() const {
    return ring_ && ring_->is_open();
}

const char* TRingBuffer::OpenError() const {
    return ring_ ? ring_->error.c_str() : "";
}

int TRingBuffer::RecordSize() const {
    return IsOpen() ? static_cast<int>(ring_->geometry.record_size) : 0;
}

void TRingBuffer::Push(const char* bytes, int n) {
    if (!IsOpen() || n < 0 || (n > 0 && !bytes)) return;
    write_record(*ring_, bytes, static_cast<size_t>(n));
    SetNamedEvents();
}

namespace {

// What the writer's counter says about the record at tail i. Caller holds
// the ring's mutex.
enum class Guard {
    kNone,    // no counter, or the tail is not anchored to it: read as before
    kEmpty,   // the tail is at the last completed record's end
    kRecord,  // record *number is complete and not yet written over
    kLapped,  // the writer has started a record that writes over it
};

Guard look_at_tail(TUseMMapRingBuf& u, WriteCounter* c, int i, uint64_t* number) {
    if (!c) return Guard::kNone;
    // relaxed: tails and anchors are stored under the mutex, which we hold.
    uint32_t t = u.tail(i).load(std::memory_order_relaxed);
    if (c->anchor_position(i).load(std::memory_order_relaxed) != t) return Guard::kNone;
    uint64_t r = c->anchor_record(i).load(std::memory_order_relaxed);
    Published pub = c->read();
    *number = r;
    // Ahead of the count, or at it but not at its Head: another program
    // writes this ring without counting.
    if (r > pub.done) return Guard::kNone;
    if (r == pub.done) return t == pub.head ? Guard::kEmpty : Guard::kNone;
    return pub.begun > r + u.safe_distance ? Guard::kLapped : Guard::kRecord;
}

// Whether the record at position t lies where the writer puts records: its
// length word says RecordSize and it fits the data area. *payload: where
// its payload is.
bool record_at(const TUseMMapRingBuf& u, uint32_t t, uint32_t* payload) {
    const Geometry& g = u.geometry;
    if (!g.length_word_fits(t)) return false;
    uint32_t q = g.advance(t, 4);
    if (shmring::load_u32(u.at(t)) != g.record_size || !g.payload_fits(q)) return false;
    *payload = q;
    return true;
}

// Whether the counter's pair fits Head as read after it: equal, or Head
// one record behind while the writer stores it (the count is stored
// first). Else another program has written without counting.
bool counter_fits_head(const Geometry& g, const Published& pub, uint32_t head, uint64_t begun) {
    if (head == pub.head) return true;
    return begun == pub.done && g.advance(g.advance(head, 4), g.record_size) == pub.head;
}

// Tail[i] := the head, anchored to the counter when it fits Head (then the
// counter's Head, which may be one record ahead of Head). Caller holds the
// ring's mutex.
void move_to_head(TUseMMapRingBuf& u, WriteCounter* c, int i) {
    // acquire: pairs with the writer's release store of Head.
    if (!c) {
        u.tail(i).store(u.head().load(std::memory_order_acquire), std::memory_order_relaxed);
        return;
    }
    Published pub = c->read();
    uint32_t head = u.head().load(std::memory_order_acquire);
    // acquire, after Head.
    uint64_t begun = c->begun().load(std::memory_order_acquire);
    if (counter_fits_head(u.geometry, pub, head, begun)) {
        u.tail(i).store(pub.head, std::memory_order_relaxed);
        c->anchor_record(i).store(pub.done, std::memory_order_relaxed);
        c->anchor_position(i).store(pub.head, std::memory_order_relaxed);
    } else {
        u.tail(i).store(head, std::memory_order_relaxed);
        c->anchor_position(i).store(shmring::counter::kNoAnchor, std::memory_order_relaxed);
    }
}

// A tail read as before that has caught up with the head is anchored, when
// the counter's pair shows that very Head (and no second record has been
// started since the pair, so Head has not come round to the same position
// again).
void anchor_if_at_head(TUseMMapRingBuf& u, WriteCounter* c, int i) {
    uint32_t t = u.tail(i).load(std::memory_order_relaxed);
    if (c->anchor_position(i).load(std::memory_order_relaxed) == t) return;
    Published pub = c->read();
    uint32_t head = u.head().load(std::memory_order_acquire);
    uint64_t begun = c->begun().load(std::memory_order_acquire);
    if (head == t && pub.head == t && begun <= pub.done + 1) {
        c->anchor_record(i).store(pub.done, std::memory_order_relaxed);
        c->anchor_position(i).store(t, std::memory_order_relaxed);
    }
}

// The writer has passed over the record at tail i (number r): the records
// from r to the last completed one are lost. The tail goes on from the
// counter's Head, a record boundary.
void lapped(TUseMMapRingBuf& u, WriteCounter* c, int i, uint64_t r) {
    Published pub = c->read();
    u.tail(i).store(pub.head, std::memory_order_relaxed);
    c->anchor_record(i).store(pub.done, std::memory_order_relaxed);
    c->anchor_position(i).store(pub.head, std::memory_order_relaxed);
    u.lost[i].fetch_add(pub.done - r, std::memory_order_relaxed);
}

}  // namespace

int TRingBuffer::Pop(char* buffer, int tail) {
    if (!IsOpen() || !valid_tail(tail) || !buffer) return 0;
    TUseMMapRingBuf& u = *ring_;
    if (!enter_reader(u, tail)) return 0;
    WriteCounter* c = reader_counter(u);
    MutexLock lock(u.mutex, kMutexWaitMs);
    if (!lock.held()) return 0;
    platform::reset_event(u.tail_events[tail]);
    const Geometry& g = u.geometry;
    uint32_t q = 0;
    uint64_t r = 0;
    switch (look_at_tail(u, c, tail, &r)) {
        case Guard::kEmpty:
            return 0;
        case Guard::kLapped:
            lapped(u, c, tail, r);
            return 0;
        case Guard::kRecord: {
            // A complete record that nothing has started to write over
            // (even with the head come round onto it); it must still be
            // one where the writer put it.
            if (!record_at(u, u.tail(tail).load(std::memory_order_relaxed), &q)) {
                lapped(u, c, tail, r);
                return 0;
            }
            std::memcpy(buffer, u.at(q), g.record_size);
            // acquire fence: the copy's loads come before the second look
            // at begun; pairs with the writer's release fence after it
            // stored begun. A record started during the copy that writes
            // over this one shows here, and the copy is not delivered.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (c->begun().load(std::memory_order_relaxed) > r + u.safe_distance) {
                lapped(u, c, tail, r);
                return 0;
            }
            uint32_t next = g.advance(q, g.record_size);
            u.tail(tail).store(next, std::memory_order_relaxed);
            c->anchor_record(tail).store(r + 1, std::memory_order_relaxed);
            c->anchor_position(tail).store(next, std::memory_order_relaxed);
            return static_cast<int>(g.record_size);
        }
        case Guard::kNone:
            break;
    }
    // Read as before: only the length word tells a record.
    const uint32_t t = u.tail(tail).load(std::memory_order_relaxed);
    // Anchored but ahead of the count: another program writes; the anchor
    // follows the tail until our writer writes again (and drops it).
    const bool anchored = c && c->anchor_position(tail).load(std::memory_order_relaxed) == t;
    switch (next_record(u, tail, &q)) {
        case Next::kEmpty:
            if (c) anchor_if_at_head(u, c, tail);
            return 0;
        case Next::kLost:
            // Lapped: the records it missed are gone (how many is not
            // known without the counter: at least one); go on from the
            // head.
            move_to_head(u, c, tail);
            u.lost[tail].fetch_add(1, std::memory_order_relaxed);
            return 0;
        case Next::kRecord:
            break;
    }
    std::memcpy(buffer, u.at(q), g.record_size);
    uint32_t next = g.advance(q, g.record_size);
    u.tail(tail).store(next, std::memory_order_relaxed);
    if (anchored) {
        c->anchor_record(tail).store(r + 1, std::memory_order_relaxed);
        c->anchor_position(tail).store(next, std::memory_order_relaxed);
    }
    return static_cast<int>(g.record_size);
}

int TRingBuffer::HaveData(int tail) {
    if (!IsOpen() || !valid_tail(tail)) return 0;
    TUseMMapRingBuf& u = *ring_;
    if (!enter_reader(u, tail)) return 0;
    WriteCounter* c = reader_counter(u);
    MutexLock lock(u.mutex, kMutexWaitMs);
    if (!lock.held()) return 0;
    uint32_t q = 0;
    uint64_t r = 0;
    switch (look_at_tail(u, c, tail, &r)) {
        case Guard::kEmpty:
        case Guard::kLapped:
            return 0;
        case Guard::kRecord:
            return record_at(u, u.tail(tail).load(std::memory_order_relaxed), &q)
                       ? static_cast<int>(u.geometry.record_size)
                       : 0;
        case Guard::kNone:
            break;
    }
    return next_record(u, tail, &q) == Next::kRecord ? static_cast<int>(u.geometry.record_size) : 0;
}

uint64_t TRingBuffer::TakeLostRecords(int tail) {
    if (!IsOpen() || !valid_tail(tail)) return 0;
    return ring_->lost[tail].exchange(0, std::memory_order_relaxed);
}

namespace {

// Takes the first free tail under the ring's mutex. divider 0: plain tail.
int acquire(TUseMMapRingBuf& u, bool counter, int divider) {
    MutexLock lock(u.mutex, kTailLockWaitMs);
    if (!lock.held()) return -1;
    uint8_t mask = u.tail_mask().load(std::memory_order_relaxed);
    for (int i = 0; i < h::kTailCount; ++i) {
        if (mask & (1u << i)) continue;
        if (!u.open_tail_event(i)) return -1;
        u.tail_mask().store(static_cast<uint8_t>(mask | (1u << i)), std::memory_order_relaxed);
        // The new reader sees only records written from now on.
        move_to_head(u, reader_counter(u), i);
        u.lost[i].store(0, std::memory_order_relaxed);
        u.tail_active(i).store(1, std::memory_order_relaxed);
        if (counter) {
            shmring::store_u16(u.clock_divider(i), static_cast<uint16_t>(divider));
            shmring::store_u32(u.clock_phase(i), shmring::load_u32(u.clock()));
        }
        return i;
    }
    return -1;
}

}  // namespace

int TRingBuffer::AcquireTail() {
    return IsOpen() ? acquire(*ring_, false, 0) : -1;
}

int TRingBuffer::AcquireCounter(int divider) {
    return IsOpen() ? acquire(*ring_, true, divider) : -1;
}

int TRingBuffer::ReleaseTail(int tail) {
    if (!IsOpen() || !valid_tail(tail)) return -1;
    TUseMMapRingBuf& u = *ring_;
    MutexLock lock(u.mutex, kTailLockWaitMs);
    if (!lock.held()) return -1;
    uint8_t mask = u.tail_mask().load(std::memory_order_relaxed);
    u.tail_mask().store(static_cast<uint8_t>(mask & ~(1u << tail)), std::memory_order_relaxed);
    u.tail_active(tail).store(0, std::memory_order_relaxed);
    shmring::store_u16(u.clock_divider(tail), 0);
    u.close_tail_event(tail);
    // Whoever takes the tail next (perhaps a program that keeps no anchors)
    // starts from a position of its own.
    if (WriteCounter* c = u.counter.load(std::memory_order_acquire)) {
        c->anchor_position(tail).store(shmring::counter::kNoAnchor, std::memory_order_relaxed);
    }
    return tail;
}

void TRingBuffer::ResetTail(int tail) {
    if (!IsOpen() || !valid_tail(tail)) return;
    TUseMMapRingBuf& u = *ring_;
    // Under the mutex, so that a Pop on this tail cannot store an older
    // position over the reset.
    MutexLock lock(u.mutex, kTailLockWaitMs);
    if (!lock.held()) return;
    move_to_head(u, reader_counter(u), tail);
    u.lost[tail].store(0, std::memory_order_relaxed);
}

namespace {

// Opens the events of tails acquired elsewhere, drops those released.
void refresh_tail_event(TUseMMapRingBuf& u, int i) {
    // relaxed: a late view only delays opening the event by one record.
    uint8_t active = u.tail_active(i).load(std::memory_order_relaxed);
    if (active == 1 && !u.tail_events[i]) u.open_tail_event(i);
    if (active == 0 && u.tail_events[i]) u.close_tail_event(i);
}

}  // namespace

void TRingBuffer::SetNamedEvents() {
    if (!IsOpen()) return;
    TUseMMapRingBuf& u = *ring_;
    for (int i = 0; i < h::kTailCount; ++i) {
        refresh_tail_event(u, i);
        if (u.tail_events[i] && platform::wait(u.tail_events[i], 0) != platform::kWaitObject0) {
            platform::set_event(u.tail_events[i]);
        }
    }
}

void TRingBuffer::SetClockEvents(uint32_t clock) {
    if (!IsOpen()) return;
    TUseMMapRingBuf& u = *ring_;
    uint32_t ticks[h::kTailCount] = {};
    shmring::store_u32(u.clock(), clock);
    for (int i = 0; i < h::kTailCount; ++i) {
        refresh_tail_event(u, i);
        if (!u.tail_events[i]) continue;
        uint32_t divider = shmring::load_u16(u.clock_divider(i));
        uint32_t phase = shmring::load_u32(u.clock_phase(i));
        if (divider != 0 && (clock - phase) % divider == 0) ticks[i] = clock;
    }
    // A ring with records shorter than 32 bytes gets the first RecordSize
    // bytes of the tick record.
    write_record(u, ticks, sizeof ticks);
    for (int i = 0; i < h::kTailCount; ++i) {
        if (ticks[i] != 0) platform::set_event(u.tail_events[i]);
    }
}

int TRingBuffer::SetUserData(const char* bytes, int n) {
    if (!IsOpen() || n < 0 || (n > 0 && !bytes)) return 0;
    TUseMMapRingBuf& u = *ring_;
    int capacity = static_cast<int>(u.geometry.header_size - h::kUserData);
    int stored = std::min(n, capacity);
    shmring::store_u32(u.at(h::kUserDataLength), static_cast<uint32_t>(stored));
    if (stored) std::memcpy(u.at(h::kUserData), bytes, static_cast<size_t>(stored));
    return stored;
}

char* TRingBuffer::GetUserDataPtr() {
    return IsOpen() ? reinterpret_cast<char*>(ring_->at(h::kUserData)) : nullptr;
}

shmring_handle TRingBuffer::Event(int tail) {
    return IsOpen() && valid_tail(tail) ? ring_->tail_events[tail] : nullptr;
}

void TRingBuffer::UseCriticalSection(shmring_critical_section* cs) {
    if (ring_) ring_->critical_section = cs;
}

unsigned int TRingBuffer::GetPosition(int tail) {
    if (!IsOpen() || tail >= h::kTailCount) return 0;
    TUseMMapRingBuf& u = *ring_;
    const Geometry& g = u.geometry;
    uint32_t d = g.record_count * g.record_size;
    if (d == 0) return 0;
    uint32_t p = tail < 0 ? u.head().load(std::memory_order_acquire)
                          : u.tail(tail).load(std::memory_order_relaxed);
    return ((p - g.header_size) * 100u) / d;
}

int TRingBuffer::GetDatasize() {
    if (!IsOpen()) return 0;
    return static_cast<int>(ring_->geometry.record_count * ring_->geometry.record_size);
}

char* TRingBuffer::GetBufferName() {
    // One buffer per thread, so threads never see each other's names.
    thread_local char buffer[h::kMaxNameLength + 1];
    buffer[0] = '\0';
    if (ring_) std::snprintf(buffer, sizeof buffer, "%s", ring_->name.c_str());
    return buffer;
}

char* TRingBuffer::GetVersionNumber() {
    return shmring_version_number();
}

extern "C" char* shmring_version_number(void) {
    // Copied afresh on every call: a caller that writes into the text it
    // got does not change what the next call returns.
    thread_local char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", "TAVRO ver.7.01, May 30 2008, 13:19:21");
    return buffer;
}

bool TRingBuffer::ReadHeader(TRingHeader* out) const {
    if (!IsOpen() || !out) return false;
    const TUseMMapRingBuf& u = *ring_;
    using shmring::load_u16;
    using shmring::load_u32;
    out->Head = u.head().load(std::memory_order_acquire);
    out->HeaderSize = load_u32(u.at(h::kHeaderSize));
    out->RecordCount = load_u32(u.at(h::kRecordCount));
    for (int i = 0; i < h::kTailCount; ++i) {
        out->Tail[i] = u.tail(i).load(std::memory_order_relaxed);
        out->TailActive[i] = u.tail_active(i).load(std::memory_order_relaxed);
        out->ClockDivider[i] = load_u16(u.at(h::kClockDivider + 2 * i));
        out->ClockPhase[i] = load_u32(u.at(h::kClockPhase + 4 * i));
    }
    out->TailMask = u.tail_mask().load(std::memory_order_relaxed);
    out->RecordSize = static_cast<int32_t>(load_u32(u.at(h::kRecordSize)));
    out->Clock = load_u32(u.at(h::kClock));
    out->UserDataLength = static_cast<int32_t>(load_u32(u.at(h::kUserDataLength)));
    return true;
}

shmring_handle InitEvent(const char* name, bool /*flag*/) {
    if (!name) return nullptr;
    std::string reason;
    shmring_handle h = platform::open_event(shmring::named_event_name(name), &reason);
    if (!h) platform::keep_last_error(reason);
    return h;
}
