// The shared region: header field access at fixed offsets, the position
// rule, object naming, and one process's attachment to a ring.
//
// Lock order: a reader takes the ring's mutex only; the writer takes no lock.
// Head is written by the writer only; Tail[i], TailMask, TailActive and the
// clock fields of tails are written under the ring's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "shmring/ring_buffer.h"

namespace shmring {

// Unaligned little-endian fields (ClockPhase, Clock) are byte copies.
inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store_u32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store_u16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

// Aligned 32-bit fields shared between processes (Head, Tail[i]).
inline std::atomic_ref<uint32_t> shared_u32(uint8_t* p) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p));
}
inline std::atomic_ref<uint8_t> shared_u8(uint8_t* p) {
    return std::atomic_ref<uint8_t>(*p);
}

// The geometry a ring is stepped through, from its header.
struct Geometry {
    uint32_t header_size = 0;
    uint32_t record_count = 0;
    uint32_t record_size = 0;
    uint32_t wrap_limit() const { return header_size + record_count * record_size; }
    uint32_t data_end() const { return header_size + record_count * (record_size + 4); }
    bool has_data_area() const { return record_count != 0; }
    // Position step: wrap test on the position just used, then add.
    uint32_t advance(uint32_t p, uint32_t n) const {
        if (p >= wrap_limit()) p = header_size;
        return p + n;
    }
    // Whether a length word at p, or a record payload at q, lies inside the
    // data area. Positions come from shared memory and are checked before
    // every access.
    bool length_word_fits(uint32_t p) const {
        return p >= header_size && uint64_t{p} + 4 <= data_end();
    }
    bool payload_fits(uint32_t q) const {
        return q >= header_size && uint64_t{q} + record_size <= data_end();
    }
};

// Why a geometry or a file is refused; empty when acceptable.
std::string check_new_geometry(unsigned int count, int size, uint64_t* file_size);
std::string check_attached_geometry(const uint8_t* view, size_t file_size);
std::string check_name(const char* name);

// The mapped backing file of one attachment.
class TMMapRingBuf {
  public:
    // Opens `path`, or creates it with `size` bytes and `init` applied.
    TMMapRingBuf(const std::string& path, size_t size, platform::FileInit init, void* ctx);
    ~TMMapRingBuf();
    uint8_t* view = nullptr;
    bool opened = false;  // true: the file already existed
    size_t size = 0;
    std::string error;
};

// One process's attachment to a ring (held by TRingBuffer).
class TUseMMapRingBuf {
  public:
    TUseMMapRingBuf(const char* name, unsigned int count, int size);
    ~TUseMMapRingBuf();

    bool is_open() const { return open_; }
    uint8_t* at(uint32_t offset) const { return map_->view + offset; }
    std::atomic_ref<uint32_t> head() const { return shared_u32(at(header::kHead)); }
    std::atomic_ref<uint32_t> tail(int i) const { return shared_u32(at(header::kTail + 4 * i)); }
    std::atomic_ref<uint8_t> tail_active(int i) const {
        return shared_u8(at(header::kTailActive + i));
    }
    std::atomic_ref<uint8_t> tail_mask() const { return shared_u8(at(header::kTailMask)); }
    uint8_t* clock_divider(int i) const { return at(header::kClockDivider + 2 * i); }
    uint8_t* clock_phase(int i) const { return at(header::kClockPhase + 4 * i); }
    uint8_t* clock() const { return at(header::kClock); }
    // Opens this process's handle of tail event i if it has none.
    bool open_tail_event(int i);
    void close_tail_event(int i);

    TMMapRingBuf* map_ = nullptr;
    platform::Handle mutex = nullptr;
    Geometry geometry;  // read once at construction, never refreshed
    std::string name;
    platform::Handle protect = nullptr;
    platform::Handle tail_events[header::kTailCount] = {};
    shmring_critical_section* critical_section = nullptr;
    std::string error;

  private:
    bool open_ = false;
};

// Names of the kernel objects of ring `name` (platform/common.cpp, from the
// backend's platform::kObjectNames).
//
// Windows: the names every program of a ring uses, the mutex N, the Protect
// event "Protect" + N and the tail events N0..N7 (kernel objects), beside
// the file N.mmf.
//
// Linux: the objects are files in one directory, and each kind carries its
// own suffix: N.mmf, N.mutex, N.protect, N.tail0..N.tail7, and X.event for
// an event opened by name through InitEvent. No suffix ends another, so two
// different (ring, kind) pairs never give the same name: ring r10's mutex
// is not ring r1's tail event 0, and ring Protectfoo's mutex is not ring
// foo's Protect event.
std::string ring_file_path(const std::string& name);
std::string mutex_name(const std::string& name);
std::string protect_event_name(const std::string& name);
// Formats the name of tail event i into a per-thread buffer and returns it.
const char* tail_event_name(const std::string& name, int i);
// The object behind InitEvent(name).
std::string named_event_name(const std::string& name);

// Why tail event i of ring `name` cannot be opened by this process; empty
// when it can. For tools that report a failed AcquireTail by its cause.
std::string tail_event_error(const std::string& name, int i);

}  // namespace shmring
