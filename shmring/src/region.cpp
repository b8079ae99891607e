#include "region.h"

#include <limits>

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

TUseMMapRingBuf::TUseMMapRingBuf(const char* ring_name, unsigned int count, int size) {
    error = check_name(ring_name);
    uint64_t file_size = 0;
    if (error.empty()) error = check_new_geometry(count, size, &file_size);
    if (!error.empty()) return;
    name = ring_name;
    mutex = platform::create_mutex(mutex_name(name), &error);
    if (!mutex) return;
    protect = platform::open_event(protect_event_name(name), &error);
    if (!protect) return;
    NewHeader init{count, size};
    map_ = new TMMapRingBuf(ring_file_path(name), file_size, init_header, &init);
    if (!map_->view) {
        error = map_->error;
        return;
    }
    // An attached file's geometry comes from its header, whatever the
    // arguments said; a file too small for it is refused.
    error = check_attached_geometry(map_->view, map_->size);
    if (!error.empty()) return;
    geometry.header_size = load_u32(at(h::kHeaderSize));
    geometry.record_count = load_u32(at(h::kRecordCount));
    geometry.record_size = load_u32(at(h::kRecordSize));
    open_ = true;
}

TUseMMapRingBuf::~TUseMMapRingBuf() {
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
    std::string error;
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
