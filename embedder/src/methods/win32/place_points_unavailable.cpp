// Placing points in the Windows build: like the fast method it needs the FFT
// library, which the Windows cross tree does not have; maps are refused with
// one line (reading and writing map files is the same as on Linux).
#include "gradient/reference_field.h"
#include "methods/place_points.h"

namespace {
emb_status unavailable() {
    return failure(emb_error::bad_input,
                   "Error: maps are not available in the Windows build; use the Linux program.\n");
}
}  // namespace

emb_status make_map(const double*, const double*, int32_t, int32_t, int32_t, double, double,
                    double, embedding_map& map) {
    map = embedding_map{};
    return unavailable();
}

// Nothing here walks a map's graph: it stays unread.
emb_status check_index_graph(const map_index&, int32_t) { return status_ok(); }

emb_status make_reference_search(const embedding_map&, std::unique_ptr<reference_search>& search) {
    search.reset();
    return unavailable();
}

map_placer::map_placer() = default;
map_placer::~map_placer() = default;
emb_status map_placer::prepare(const embedding_map&) { return unavailable(); }
emb_status map_placer::place(const double*, int32_t, double*, double*) const {
    return unavailable();
}
emb_status place_points(const embedding_map&, const double*, int32_t, double*, double*) {
    return unavailable();
}
