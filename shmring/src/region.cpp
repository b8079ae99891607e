#include "region.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace shmring {

namespace h = header;

std::string check_name(const char* name) {
    if (!name || !*name) return "a ring needs a name";
    size_t n = std::strlen(name);
    if (n > h::kMaxNameLength) return "ring name longer than 100 characters";
    // The name becomes part of file names in one directory.
    if (std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return std::string("ring name '") + name + "' is not usable as a file name";
    }
    return {};
}

Geometry::Lap Geometry::lap_from(uint32_t start) const {
    const int64_t stride = int64_t{record_size} + 4;
    // A record whose length word lies at or beyond this position wraps.
    const int64_t last = int64_t{wrap_limit()} - 4;
    const int64_t before = start >= last ? 0 : (last - start + stride - 1) / stride;
    const uint32_t wrapping = static_cast<uint32_t>(start + before * stride);
    const uint32_t payload = advance(wrapping, 4);
    return {static_cast<uint64_t>(before) + 1, advance(payload, record_size),
            payload >= wrap_limit()};
}

int Geometry::laps(Lap out[4], uint32_t starts[4]) const {
    // After the first lap every lap starts at HeaderSize + RecordSize or
    // + RecordSize + 4, and the start of a lap decides the next one: from
    // the second lap on the starts repeat with a period of one or two.
    uint32_t start = header_size;
    int n = 0;
    for (; n < 4; ++n) {
        for (int k = 1; k < n; ++k) {
            if (starts[k] == start) return n;
        }
        starts[n] = start;
        out[n] = lap_from(start);
        start = out[n].next_start;
    }
    return n;
}

uint64_t Geometry::min_lap_records() const {
    if (!has_data_area()) return 0;
    Lap lap[4];
    uint32_t starts[4];
    int n = laps(lap, starts);
    uint64_t fewest = lap[0].records;
    for (int k = 1; k < n; ++k) fewest = std::min(fewest, lap[k].records);
    return fewest;
}

namespace {

// Whether [a, a + n) and [b, b + m) share a byte.
bool intervals_meet(uint64_t a, uint64_t n, uint64_t b, uint64_t m) {
    return a < b + m && b < a + n;
}

}  // namespace

uint64_t Geometry::safe_distance() const {
    const uint64_t fewest = min_lap_records();
    if (fewest < 2 || record_size == 0) return 0;
    Lap lap[4];
    uint32_t starts[4];
    int n = laps(lap, starts);
    uint64_t most = 0;
    for (int k = 0; k < n; ++k) most = std::max(most, lap[k].records);
    if (most > kExactLapRecords) return fewest - 1;
    // Step through enough records to cover the first lap and two periods
    // of the repeating ones, with room after each for the records that
    // cover it, and take the shortest distance from a record to the first
    // later one that touches its bytes.
    const size_t total = static_cast<size_t>(8 * (most + 1));
    const size_t checked = static_cast<size_t>(4 * (most + 1));
    std::vector<uint32_t> at(total), payload(total);
    uint32_t p = header_size;
    for (size_t k = 0; k < total; ++k) {
        at[k] = p;
        payload[k] = advance(p, 4);
        p = advance(payload[k], record_size);
    }
    uint64_t shortest = UINT64_MAX;
    for (size_t r = 0; r < checked; ++r) {
        for (size_t k = r + 1; k < total && k - r < shortest; ++k) {
            bool meets = intervals_meet(at[k], 4, at[r], 4) ||
                         intervals_meet(at[k], 4, payload[r], record_size) ||
                         intervals_meet(payload[k], record_size, at[r], 4) ||
                         intervals_meet(payload[k], record_size, payload[r], record_size);
            if (meets) {
                shortest = k - r;
                break;
            }
        }
    }
    return shortest == UINT64_MAX ? fewest - 1 : shortest;
}

std::string check_new_geometry(unsigned int count, int size, uint64_t* file_size) {
    if (size < 0) return "negative record size";
    // Beyond this limit the wrapping record's length word would fall past
    // the end of the region.
    if (count > 0 && uint64_t(size) > 4 * uint64_t{count}) {
        return "record size " + std::to_string(size) + " exceeds 4 x record count " +
               std::to_string(count);
    }
    uint64_t bytes = h::kStandardHeaderSize + uint64_t{count} * (uint64_t(size) + 4);
    if (bytes > uint64_t(std::numeric_limits<int32_t>::max())) {
        return "ring of " + std::to_string(count) + " x " + std::to_string(size) +
               " bytes is too large";
    }
    *file_size = bytes;
    return {};
}

std::string check_new_laps(unsigned int count, int size) {
    // The position rule brings the head back onto the same positions every
    // lap; with fewer than two records in a lap a reader that keeps up
    // still finds its tail at the head and never gets a record.
    if (count == 0 || size < 0) return {};
    Geometry g{h::kStandardHeaderSize, count, static_cast<uint32_t>(size)};
    uint64_t fewest = g.min_lap_records();
    if (fewest >= 2) return {};
    return std::to_string(count) + (count == 1 ? " record of " : " records of ") +
           std::to_string(size) + (size == 1 ? " byte hold" : " bytes hold") +
           (count == 1 ? "s" : "") + " only " + std::to_string(fewest) +
           (fewest == 1 ? " record" : " records") + " per lap of the ring (at least 2 needed)";
}

std::string check_attached_geometry(const uint8_t* view, size_t file_size) {
    if (file_size < h::kUserData) return "ring file too small for a header";
    uint32_t header_size = load_u32(view + h::kHeaderSize);
    uint32_t count = load_u32(view + h::kRecordCount);
    int32_t size = static_cast<int32_t>(load_u32(view + h::kRecordSize));
    if (header_size < h::kUserData || header_size > file_size) {
        return "ring file has a bad header size " + std::to_string(header_size);
    }
    if (size < 0 || (count > 0 && uint64_t(size) > 4 * uint64_t{count})) {
        return "ring file has a bad geometry";
    }
    uint64_t needed = header_size + uint64_t{count} * (uint64_t(size) + 4);
    if (needed > file_size || needed > uint64_t(std::numeric_limits<int32_t>::max())) {
        return "ring file of " + std::to_string(file_size) + " bytes is too small for " +
               std::to_string(count) + " records of " + std::to_string(size) + " bytes";
    }
    return {};
}

TMMapRingBuf::TMMapRingBuf(const std::string& path, size_t bytes, platform::FileInit init,
                           void* ctx) {
    platform::MappedFile f;
    if (platform::map_named_file(path, bytes, init, ctx, &f, &error)) {
        view = f.view;
        opened = f.opened;
        size = f.size;
    }
}

TMMapRingBuf::~TMMapRingBuf() {
    platform::MappedFile f{view, size, opened};
    platform::unmap_file(&f);
}

namespace {

struct NewHeader {
    uint32_t count;
    int32_t size;
};

// Header of a new ring; runs before the file is visible under its name.
void init_header(uint8_t* view, size_t, void* ctx) {
    const auto* g = static_cast<const NewHeader*>(ctx);
    store_u32(view + h::kHeaderSize, h::kStandardHeaderSize);
    store_u32(view + h::kHead, h::kStandardHeaderSize);
    store_u32(view + h::kRecordCount, g->count);
    for (int i = 0; i < h::kTailCount; ++i) {
        store_u32(view + h::kTail + 4 * i, h::kStandardHeaderSize);
        view[h::kTailActive + i] = 0;
        store_u16(view + h::kClockDivider + 2 * i, 0);
    }
    view[h::kTailMask] = 0;
    store_u32(view + h::kRecordSize, static_cast<uint32_t>(g->size));
}

}  // namespace

namespace {

struct CounterInit {
    const Geometry* geometry;
    const uint8_t* ring;
};

// A counter that starts at record 0 at the ring's Head. Tails at the head
// are anchored there (their next record is record 0); the others are not
// anchored and are read as before until they catch up with the head.
void init_counter(uint8_t* view, size_t, void* ctx) {
    namespace c = counter;
    const auto* init = static_cast<const CounterInit*>(ctx);
    const Geometry& g = *init->geometry;
    // relaxed: the writer does not run while its counter is being made;
    // a reader moving its tail meanwhile finds its anchor stale.
    uint32_t head = shared_u32(const_cast<uint8_t*>(init->ring) + h::kHead).load(
        std::memory_order_acquire);
    store_u32(view + c::kVersionAt, c::kVersion);
    store_u32(view + c::kHeaderSizeAt, g.header_size);
    store_u32(view + c::kRecordCountAt, g.record_count);
    store_u32(view + c::kRecordSizeAt, g.record_size);
    uint64_t zero = 0, published = WriteCounter::pack(0, head);
    std::memcpy(view + c::kBegunAt, &zero, 8);
    std::memcpy(view + c::kPublishedAt, &published, 8);
    for (int i = 0; i < h::kTailCount; ++i) {
        uint32_t tail = shared_u32(const_cast<uint8_t*>(init->ring) + h::kTail + 4 * i)
                            .load(std::memory_order_relaxed);
        uint8_t* anchor = view + c::kAnchorAt + c::kAnchorStride * i;
        store_u32(anchor, tail == head ? head : c::kNoAnchor);
        std::memcpy(anchor + 8, &zero, 8);
    }
    // release: a reader that sees the magic sees the fields above.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view + c::kMagicAt))
        .store(c::kMagic, std::memory_order_release);
}

bool counter_matches(const uint8_t* view, size_t size, const Geometry& g) {
    namespace c = counter;
    return size >= c::kFileSize &&
           std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(view)))
                   .load(std::memory_order_acquire) == c::kMagic &&
           load_u32(view + c::kVersionAt) == c::kVersion &&
           load_u32(view + c::kHeaderSizeAt) == g.header_size &&
           load_u32(view + c::kRecordCountAt) == g.record_count &&
           load_u32(view + c::kRecordSizeAt) == g.record_size;
}

}  // namespace

WriteCounter* WriteCounter::open(const std::string& name, const Geometry& g, const uint8_t* ring,
                                 Mode mode) {
    const bool create = mode != Mode::kExisting;
    CounterInit init{&g, ring};
    platform::MappedFile f;
    std::string error;
    if (!platform::map_named_file(write_counter_path(name), create ? counter::kFileSize : 0,
                                  init_counter, &init, &f, &error)) {
        return nullptr;
    }
    if (f.opened && mode == Mode::kFresh && f.size >= counter::kFileSize) {
        // This ring was just made: a counter of that name is an earlier
        // ring's.
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(f.view))
            .store(0, std::memory_order_relaxed);
        init_counter(f.view, f.size, &init);
    } else if (!counter_matches(f.view, f.size, g)) {
        // Left by an earlier ring of this name with another geometry (or
        // damaged): the writer starts it afresh, readers do without it.
        if (!create || f.size < counter::kFileSize) {
            platform::unmap_file(&f);
            return nullptr;
        }
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(f.view))
            .store(0, std::memory_order_relaxed);
        init_counter(f.view, f.size, &init);
    }
    return new WriteCounter(f);
}

WriteCounter::~WriteCounter() {
    platform::MappedFile f{view_, size_, true};
    platform::unmap_file(&f);
}

Published WriteCounter::read() const {
    // acquire: pairs with the writer's release store of the pair, after
    // the record's bytes and Head.
    uint64_t pair = published().load(std::memory_order_acquire);
    // acquire, after the pair: at least the started count of that moment.
    uint64_t begun_now = begun().load(std::memory_order_acquire);
    uint32_t done_low = static_cast<uint32_t>(pair >> 32);
    // The writer has started fewer than 2^32 records since the pair.
    uint64_t done = begun_now - static_cast<uint32_t>(static_cast<uint32_t>(begun_now) - done_low);
    return {done, static_cast<uint32_t>(pair), begun_now};
}

TUseMMapRingBuf::TUseMMapRingBuf(const char* ring_name, unsigned int count, int size) {
    error = check_name(ring_name);
    uint64_t file_size = 0;
    if (error.empty()) error = check_new_geometry(count, size, &file_size);
    if (!error.empty()) return;
    name = ring_name;
    // A geometry whose laps are too short is refused for a new ring only;
    // an existing ring is attached whatever the arguments say.
    std::string laps_error = check_new_laps(count, size);
    if (!laps_error.empty()) {
        if (!platform::file_exists(ring_file_path(name))) {
            error = laps_error;
            return;
        }
        file_size = 0;  // attach only
    }
    mutex = platform::create_mutex(mutex_name(name), &error);
    if (!mutex) return;
    protect = platform::open_event(protect_event_name(name), &error);
    if (!protect) return;
    NewHeader init{count, size};
    map_ = new TMMapRingBuf(ring_file_path(name), file_size, init_header, &init);
    if (!map_->view) {
        error = laps_error.empty() ? map_->error : laps_error;
        return;
    }
    // An attached file's geometry comes from its header, whatever the
    // arguments said; a file too small for it is refused.
    error = check_attached_geometry(map_->view, map_->size);
    if (!error.empty()) return;
    geometry.header_size = load_u32(at(h::kHeaderSize));
    geometry.record_count = load_u32(at(h::kRecordCount));
    geometry.record_size = load_u32(at(h::kRecordSize));
    // The guard needs laps of at least two records; rings made elsewhere
    // with fewer are read as before.
    safe_distance = geometry.has_data_area() ? geometry.safe_distance() : 0;
    if (safe_distance > 0) {
        // A new ring gets a fresh counter (one left by an earlier ring of
        // this name is started afresh); an existing ring's is used if its
        // writer keeps one.
        counter.store(WriteCounter::open(name, geometry, map_->view,
                                         map_->opened ? WriteCounter::Mode::kExisting
                                                      : WriteCounter::Mode::kFresh),
                      std::memory_order_release);
    }
    open_ = true;
}

TUseMMapRingBuf::~TUseMMapRingBuf() {
    delete counter.load(std::memory_order_acquire);
    for (auto& ev : tail_events) platform::close_handle(ev);
    platform::close_handle(protect);
    platform::close_handle(mutex);
    delete map_;
}

bool TUseMMapRingBuf::open_tail_event(int i) {
    if (tail_events[i]) return true;
    std::string reason;
    tail_events[i] = platform::open_event(tail_event_name(name, i), &reason);
    if (!tail_events[i]) platform::keep_last_error(reason);
    return tail_events[i] != nullptr;
}

std::string tail_event_error(const std::string& name, int i) {
    std::string error = check_name(name.c_str());
    if (!error.empty()) return error;
    platform::Handle h = platform::open_event(tail_event_name(name, i), &error);
    if (!h) return error.empty() ? "cannot open tail event " + std::to_string(i) : error;
    platform::close_handle(h);
    return {};
}

void TUseMMapRingBuf::close_tail_event(int i) {
    platform::close_handle(tail_events[i]);
    tail_events[i] = nullptr;
}

}  // namespace shmring
