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

    // Laps of the position rule. A lap is the run of records from one
    // wrap to the next: it starts at `start` and ends with the record that
    // wraps (its length word at or beyond wrap_limit() - 4). Records of one
    // lap lie one after another at a stride of RecordSize + 4; the wrapping
    // record puts its payload at the wrap limit (payload first at the wrap,
    // next lap at HeaderSize + RecordSize) or at HeaderSize + 4 (length
    // word first, next lap at HeaderSize + RecordSize + 4). Needs a data
    // area (record_count > 0).
    struct Lap {
        uint64_t records;     // records of the lap, the wrapping one included
        uint32_t next_start;  // where the next lap's first length word goes
        bool payload_first;   // the wrapping record's payload lies at the wrap limit
    };
    Lap lap_from(uint32_t start) const;
    // The laps a ring goes through from a new header: the first (from
    // HeaderSize), then at most two that repeat for ever. laps[0..n).
    int laps(Lap out[4], uint32_t starts[4]) const;
    // Fewest records in any lap: a reader may fall at most this many
    // records behind before the head comes round onto its tail.
    uint64_t min_lap_records() const;
    // How many records after record r the first record is that writes over
    // any byte of r (length word or payload), for every r: record r is
    // intact while the writer has begun no record numbered r + distance or
    // later. Exact for laps of up to kExactLapRecords records (found by
    // stepping through the laps), one less than the fewest records of a
    // lap otherwise (every lap's records lie at least one short lap away
    // from the ones they cover). 0 when a lap holds fewer than two records.
    uint64_t safe_distance() const;
    static constexpr uint64_t kExactLapRecords = 64;
};

// The writer's record counter, kept beside the ring in a file of its own
// (WriteCounter below), so that readers can tell whether the writer has
// passed over the record at their tail before or while they copy it. The
// ring's header is not touched: it has no spare bytes, and programs that
// know nothing of the counter share the ring as before.
//
// Layout (little-endian, 4096-byte file N.writes beside N.mmf):
//   0  uint32 magic "SRWC"        4  uint32 layout version (1)
//   8  uint32 HeaderSize         12  uint32 RecordCount     16  int32 RecordSize
//      (the geometry of the ring it counts; another geometry: not used)
//  24  uint64 begun: records the writer has started; stored before the
//      record's first byte is written
//  32  uint64 published: (records completed mod 2^32) << 32 | Head after
//      them; stored after Head, one word so a reader gets a matching pair
//  40 + 16 i  uint32 anchor position of tail i, 48 + 16 i  uint64 anchor
//      record: the number of the record at that position (records count
//      from 0 in the order written). Valid only while Tail[i] still equals
//      the anchor position; written and read under the ring's mutex.
namespace counter {
constexpr uint32_t kMagic = 0x43575253;  // "SRWC"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMagicAt = 0, kVersionAt = 4, kHeaderSizeAt = 8, kRecordCountAt = 12,
                   kRecordSizeAt = 16, kBegunAt = 24, kPublishedAt = 32, kAnchorAt = 40;
constexpr uint32_t kAnchorStride = 16;
constexpr size_t kFileSize = 4096;
// An anchor position no record can have (positions stay below 2^31).
constexpr uint32_t kNoAnchor = 0xFFFFFFFFu;
}  // namespace counter

// What the counter says at one moment.
struct Published {
    uint64_t done;   // records completed
    uint32_t head;   // Head after record done - 1 (a record boundary)
    uint64_t begun;  // records started, read after the pair: >= done
};

class WriteCounter {
  public:
    // kExisting: a reader's look for the writer's counter. kCreate: the
    // writer's, made (filled from the ring's header `ring`) when there is
    // none, started afresh when it was made for another geometry. kFresh:
    // for a ring just made; any counter of that name is started afresh.
    enum class Mode { kExisting, kCreate, kFresh };
    // Null when there is none or it cannot be used.
    static WriteCounter* open(const std::string& name, const Geometry& g, const uint8_t* ring,
                              Mode mode);
    ~WriteCounter();

    std::atomic_ref<uint64_t> begun() const { return u64(counter::kBegunAt); }
    std::atomic_ref<uint64_t> published() const { return u64(counter::kPublishedAt); }
    std::atomic_ref<uint32_t> anchor_position(int i) const {
        return shared_u32(view_ + counter::kAnchorAt + counter::kAnchorStride * i);
    }
    std::atomic_ref<uint64_t> anchor_record(int i) const {
        return u64(counter::kAnchorAt + counter::kAnchorStride * i + 8);
    }
    // The completed count and its Head, with the started count after them.
    Published read() const;
    static uint64_t pack(uint64_t done, uint32_t head) { return (done << 32) | head; }

  private:
    explicit WriteCounter(platform::MappedFile f) : view_(f.view), size_(f.size) {}
    std::atomic_ref<uint64_t> u64(uint32_t at) const {
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(view_ + at));
    }
    uint8_t* view_;
    size_t size_;
};

// Why a geometry or a file is refused; empty when acceptable.
std::string check_new_geometry(unsigned int count, int size, uint64_t* file_size);
std::string check_attached_geometry(const uint8_t* view, size_t file_size);
// A new ring's laps must hold two records each (count 0: no laps).
std::string check_new_laps(unsigned int count, int size);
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

    // The writer's record counter (null: none, or not usable); set once,
    // by construction or by the first Pop, HaveData or write that finds it.
    std::atomic<WriteCounter*> counter{nullptr};
    // Readers look for a counter made after they attached at most this often.
    std::atomic<int64_t> next_counter_look_ns{0};
    uint64_t safe_distance = 0;  // geometry.safe_distance(), 0: no guard
    // Writer only: the number of the next record, once read from the counter.
    bool writer_counting = false;
    uint64_t writer_next = 0;
    // Records each tail lost to the writer lapping it, found by this
    // attachment's Pop since the last TakeLostRecords.
    std::atomic<uint64_t> lost[header::kTailCount] = {};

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
// The writer's record counter: N.writes beside N.mmf.
std::string write_counter_path(const std::string& name);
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
