// Map files. Layout (version 2), little-endian, no padding:
//
//   offset  bytes  field
//        0      8  magic "EMBMAP" 0x1A 0x0A
//        8      4  uint32 version (2; 1 is read too)
//       12      4  int32  n, reference points (>= 2)
//       16      4  int32  D, input dimensions (>= 1)
//       20      4  int32  d, output dimensions (2 or 3)
//       24      4  int32  k, neighbours per point (1 .. n)
//       28      4  int32  bytes per reference value (8: float64)
//       32      4  int32  placement iterations (0 .. 100000)
//       36      4  int32  iteration of the momentum switch (>= 0)
//       40      8  double perplexity (finite, > 0)
//       48      8  double input minimum (finite)
//       56      8  double input maximum (finite, >= minimum)
//       64      8  double Z of the embedding (finite, > 0)
//       72      8  double learning rate (finite, > 0)
//       80      8  double initial momentum (0 <= m < 1)
//       88      8  double final momentum (0 <= m < 1)
//       96      8  double exaggeration of the attraction (finite, > 0)
//      104      4  int32  p, principal axes of the neighbour index (0: none; 0 .. min(D, 256))
//      108      4  int32  candidates a walk of the index keeps (k .. n; 0 without index)
//      112      8  int64  G, bytes of the index graph (multiple of 8, >= 16; 0 without index)
//      120  8 n D  reference points, row-major float64, normalised
//        .  8 n d  embedding, row-major float64
//   with an index (p > 0):
//        .    8 D  centre of the projection, float64
//        .  8 p D  principal axes, row-major float64
//        .  8 n p  reference points on the axes, row-major float64
//        .      G  the graph (knn_index::serialise)
//        .      8  uint64 checksum of every byte before it (map_checksum)
//
// Version 1 is the same file without the index: bytes 104 .. 119 are zero
// (reserved) and nothing lies between the embedding and the checksum.
//
// Reading checks, in this order: the magic, the version, the header values,
// that the counts fit (n x D and n x d at most 2^31 - 1 values), that the
// file is exactly as long as the header says, the checksum, that every
// value is finite, and that the graph's every count and point is sound; the
// first failure is the one line reported.
#include "io/map_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/files.h"

namespace {

constexpr unsigned char kMagic[8] = {'E', 'M', 'B', 'M', 'A', 'P', 0x1A, 0x0A};
constexpr int32_t kMaxIterations = 100000;
constexpr int32_t kMaxIndexDims = 256;
constexpr int64_t kMaxIndexBytes = int64_t{1} << 40;

struct file_closer {
    std::FILE* f;
    ~file_closer() {
        if (f != nullptr) std::fclose(f);
    }
};

// The header as it lies in the file.
struct header_fields {
    uint32_t version;
    int32_t n, D, d, k, value_bytes, iterations, momentum_switch;
    double perplexity, lowest, highest, z, learning_rate, momentum0, momentum1, exaggeration;
    int32_t index_dims, index_candidates;
    int64_t index_bytes;
};

template <class T>
T get(const unsigned char* h, int offset) {
    T v;
    std::memcpy(&v, h + offset, sizeof v);
    return v;
}
template <class T>
void put(unsigned char* h, int offset, T v) {
    std::memcpy(h + offset, &v, sizeof v);
}

header_fields decode(const unsigned char* h) {
    header_fields f{};
    f.version = get<uint32_t>(h, 8);
    f.n = get<int32_t>(h, 12);
    f.D = get<int32_t>(h, 16);
    f.d = get<int32_t>(h, 20);
    f.k = get<int32_t>(h, 24);
    f.value_bytes = get<int32_t>(h, 28);
    f.iterations = get<int32_t>(h, 32);
    f.momentum_switch = get<int32_t>(h, 36);
    f.perplexity = get<double>(h, 40);
    f.lowest = get<double>(h, 48);
    f.highest = get<double>(h, 56);
    f.z = get<double>(h, 64);
    f.learning_rate = get<double>(h, 72);
    f.momentum0 = get<double>(h, 80);
    f.momentum1 = get<double>(h, 88);
    f.exaggeration = get<double>(h, 96);
    f.index_dims = get<int32_t>(h, 104);
    f.index_candidates = get<int32_t>(h, 108);
    f.index_bytes = get<int64_t>(h, 112);
    return f;
}

void encode(const embedding_map& map, unsigned char* h) {
    std::memset(h, 0, kMapHeaderBytes);
    std::memcpy(h, kMagic, sizeof kMagic);
    put<uint32_t>(h, 8, kMapVersion);
    put<int32_t>(h, 12, map.n);
    put<int32_t>(h, 16, map.input_dims);
    put<int32_t>(h, 20, map.output_dims);
    put<int32_t>(h, 24, map.k);
    put<int32_t>(h, 28, 8);
    put<int32_t>(h, 32, map.settings.iterations);
    put<int32_t>(h, 36, map.settings.momentum_switch);
    put<double>(h, 40, map.perplexity);
    put<double>(h, 48, map.input_lowest);
    put<double>(h, 56, map.input_highest);
    put<double>(h, 64, map.z);
    put<double>(h, 72, map.settings.learning_rate);
    put<double>(h, 80, map.settings.initial_momentum);
    put<double>(h, 88, map.settings.final_momentum);
    put<double>(h, 96, map.settings.exaggeration);
    put<int32_t>(h, 104, map.index.dims);
    put<int32_t>(h, 108, map.index.candidates);
    put<int64_t>(h, 112, static_cast<int64_t>(map.index.graph.size()));
}

// "NaN", "+Inf", "-Inf" or "%g".
std::string describe(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

bool is_momentum(double m) { return std::isfinite(m) && m >= 0.0 && m < 1.0; }

// The first header value that is out of range, as "name value", or "".
std::string bad_header_value(const header_fields& f) {
    auto whole = [](const char* name, int32_t v) { return std::string(name) + " " + std::to_string(v); };
    auto real = [](const char* name, double v) { return std::string(name) + " " + describe(v); };
    if (f.n < 2) return whole("point count", f.n);
    if (f.D < 1) return whole("input dimensions", f.D);
    if (f.d != 2 && f.d != 3) return whole("output dimensions", f.d);
    if (f.k < 1 || f.k > f.n) return whole("neighbour count", f.k);
    if (f.value_bytes != 8) return whole("reference value size", f.value_bytes);
    if (f.iterations < 0 || f.iterations > kMaxIterations) return whole("iterations", f.iterations);
    if (f.momentum_switch < 0) return whole("momentum switch", f.momentum_switch);
    if (!std::isfinite(f.perplexity) || !(f.perplexity > 0.0)) return real("perplexity", f.perplexity);
    if (!std::isfinite(f.lowest)) return real("input minimum", f.lowest);
    if (!std::isfinite(f.highest) || !(f.highest >= f.lowest)) return real("input maximum", f.highest);
    if (!std::isfinite(f.z) || !(f.z > 0.0)) return real("Z", f.z);
    if (!std::isfinite(f.learning_rate) || !(f.learning_rate > 0.0))
        return real("learning rate", f.learning_rate);
    if (!is_momentum(f.momentum0)) return real("initial momentum", f.momentum0);
    if (!is_momentum(f.momentum1)) return real("final momentum", f.momentum1);
    if (!std::isfinite(f.exaggeration) || !(f.exaggeration > 0.0))
        return real("exaggeration", f.exaggeration);
    if (f.index_dims < 0 || f.index_dims > std::min(f.D, kMaxIndexDims))
        return whole("index dimensions", f.index_dims);
    if (f.index_dims == 0) {
        if (f.index_candidates != 0) return whole("index candidates", f.index_candidates);
        if (f.index_bytes != 0) return "index bytes " + std::to_string(f.index_bytes);
    } else {
        if (f.index_candidates < f.k || f.index_candidates > f.n)
            return whole("index candidates", f.index_candidates);
        if (f.index_bytes < 16 || f.index_bytes % 8 != 0 || f.index_bytes > kMaxIndexBytes)
            return "index bytes " + std::to_string(f.index_bytes);
    }
    return "";
}

// The blocks of float64 values of a map, in file order.
struct value_block {
    const double* values;
    size_t count;
};

bool read_exact(std::FILE* f, void* dst, size_t bytes) {
    return std::fread(dst, 1, bytes, f) == bytes;
}

// read_exact of a block of whole words that also carries the checksum over
// them, a piece at a time while the piece is still in the cache.
bool read_summed(std::FILE* f, void* dst, size_t bytes, uint64_t& sum) {
    constexpr size_t kPiece = size_t{1} << 20;
    unsigned char* p = static_cast<unsigned char*>(dst);
    for (size_t at = 0; at < bytes; at += kPiece) {
        const size_t piece = std::min(kPiece, bytes - at);
        if (!read_exact(f, p + at, piece)) return false;
        sum = map_checksum(p + at, piece, sum);
    }
    return true;
}

}  // namespace

uint64_t map_checksum(const void* data, size_t bytes, uint64_t h) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t at = 0; at + 8 <= bytes; at += 8) {
        uint64_t word;
        std::memcpy(&word, p + at, 8);
        h = (h ^ word) * 0x100000001b3ULL;
    }
    return h;
}

emb_status load_map(const char* path, embedding_map& map) {
    map = embedding_map{};
    std::FILE* f = nullptr;
    switch (open_regular_input(path, &f)) {
        case open_input_status::ok:
            break;
        case open_input_status::not_regular:
            return failure(emb_error::file, "Error: map file '%s' is not a regular file.\n", path);
        case open_input_status::cannot_open:
        case open_input_status::directory:
            return failure(emb_error::file, "Error: could not open map file '%s'.\n", path);
    }
    file_closer closer{f};
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) {
        return failure(emb_error::file, "Error: could not open map file '%s'.\n", path);
    }
    const long long file_bytes = static_cast<long long>(st.st_size);

    unsigned char h[kMapHeaderBytes];
    const size_t got = std::fread(h, 1, sizeof h, f);
    if (got < sizeof kMagic || std::memcmp(h, kMagic, sizeof kMagic) != 0) {
        // A prefix of the magic number is a truncated map, anything else foreign.
        if (got < sizeof kMagic && std::memcmp(h, kMagic, got) == 0) {
            return failure(emb_error::bad_input,
                           "Error: map file '%s' is truncated: %lld bytes, shorter than its "
                           "%lld-byte header.\n",
                           path, file_bytes, static_cast<long long>(kMapHeaderBytes));
        }
        return failure(emb_error::bad_input,
                       "Error: '%s' is not a map file (it does not start with the map magic "
                       "number).\n",
                       path);
    }
    if (got < 12) {
        return failure(emb_error::bad_input,
                       "Error: map file '%s' is truncated: %lld bytes, shorter than its %lld-byte "
                       "header.\n",
                       path, file_bytes, static_cast<long long>(kMapHeaderBytes));
    }
    const uint32_t version = get<uint32_t>(h, 8);
    if (version != 1 && version != kMapVersion) {
        return failure(emb_error::bad_input,
                       "Error: map file '%s' has format version %u; this program reads versions "
                       "1 to %u.\n",
                       path, version, kMapVersion);
    }
    if (got < sizeof h) {
        return failure(emb_error::bad_input,
                       "Error: map file '%s' is truncated: %lld bytes, shorter than its %lld-byte "
                       "header.\n",
                       path, file_bytes, static_cast<long long>(kMapHeaderBytes));
    }
    // Version 1 keeps the index fields zero (reserved).
    for (int at = 104; version == 1 && at < kMapHeaderBytes; ++at) {
        if (h[at] != 0) {
            return failure(emb_error::bad_input,
                           "Error: map file '%s' has an invalid header: reserved byte %d is not "
                           "zero.\n",
                           path, at);
        }
    }
    const header_fields hf = decode(h);
    const std::string bad = bad_header_value(hf);
    if (!bad.empty()) {
        return failure(emb_error::bad_input, "Error: map file '%s' has an invalid header: %s.\n",
                       path, bad.c_str());
    }
    const long long ref_values = static_cast<long long>(hf.n) * hf.D;
    const long long emb_values = static_cast<long long>(hf.n) * hf.d;
    if (ref_values > INT32_MAX) {
        return failure(emb_error::too_large,
                       "Error: map file '%s' announces %d x %d reference values, too many to "
                       "read (at most 2147483647).\n",
                       path, hf.n, hf.D);
    }
    // p <= D, so n x p and p x D fit as n x D does.
    const long long p = hf.index_dims;
    const long long index_values = p > 0 ? hf.D + p * hf.D + static_cast<long long>(hf.n) * p : 0;
    const long long expected =
        kMapHeaderBytes + 8 * (ref_values + emb_values + index_values) + hf.index_bytes + 8;
    if (file_bytes < expected) {
        return failure(emb_error::bad_input,
                       "Error: map file '%s' is truncated: %lld bytes where its header announces "
                       "%lld.\n",
                       path, file_bytes, expected);
    }
    if (file_bytes > expected) {
        return failure(emb_error::bad_input,
                       "Error: map file '%s' is damaged: %lld bytes where its header announces "
                       "%lld.\n",
                       path, file_bytes, expected);
    }

    embedding_map m;
    map_index& ix = m.index;
    try {
        m.reference.resize(static_cast<size_t>(ref_values));
        m.embedding.resize(static_cast<size_t>(emb_values));
        if (p > 0) {
            ix.mean.resize(static_cast<size_t>(hf.D));
            ix.axes.resize(static_cast<size_t>(p * hf.D));
            ix.projected.resize(static_cast<size_t>(hf.n * p));
            ix.graph.resize(static_cast<size_t>(hf.index_bytes));
        }
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    uint64_t stored = 0;
    const value_block blocks[] = {{m.reference.data(), m.reference.size()},
                                  {m.embedding.data(), m.embedding.size()},
                                  {ix.mean.data(), ix.mean.size()},
                                  {ix.axes.data(), ix.axes.size()},
                                  {ix.projected.data(), ix.projected.size()}};
    uint64_t sum = map_checksum(h, sizeof h);
    bool read_ok = true;
    for (const value_block& block : blocks) {
        read_ok = read_ok && read_summed(f, const_cast<double*>(block.values),
                                         sizeof(double) * block.count, sum);
    }
    read_ok = read_ok && read_summed(f, ix.graph.data(), ix.graph.size(), sum) &&
              read_exact(f, &stored, sizeof stored);
    if (!read_ok) {
        return failure(emb_error::file, "Error: could not read map file '%s'.\n", path);
    }
    if (sum != stored) {
        return failure(emb_error::bad_input,
                       "Error: map file '%s' is damaged: its checksum does not match its "
                       "contents.\n",
                       path);
    }
    const int32_t cols[] = {hf.D, hf.d, hf.D, hf.D, hf.index_dims};
    const char* names[] = {"reference points", "embedding", "index centre", "index axes",
                           "index projections"};
    for (int b = 0; b < 5; ++b) {
        const value_block& block = blocks[b];
        for (size_t e = 0; e < block.count; ++e) {
            if (!std::isfinite(block.values[e])) {
                return failure(emb_error::bad_input,
                               "Error: map file '%s' holds %s at row %lld of its %s; every value "
                               "must be finite.\n",
                               path, describe(block.values[e]).c_str(),
                               static_cast<long long>(e / static_cast<size_t>(cols[b])), names[b]);
            }
        }
    }
    if (p > 0) {
        // The graph is read as the placer will read it: every count and
        // point checked before anything follows them.
        ix.dims = hf.index_dims;
        ix.candidates = hf.index_candidates;
        const emb_status loaded = check_index_graph(ix, hf.n);
        if (loaded.code == emb_error::out_of_memory) return loaded;
        if (!loaded.ok()) {
            return failure(emb_error::bad_input,
                           "Error: map file '%s' has a damaged neighbour index: %s.\n", path,
                           loaded.text());
        }
    }
    m.n = hf.n;
    m.input_dims = hf.D;
    m.output_dims = hf.d;
    m.k = hf.k;
    m.perplexity = hf.perplexity;
    m.input_lowest = hf.lowest;
    m.input_highest = hf.highest;
    m.z = hf.z;
    m.settings.iterations = hf.iterations;
    m.settings.momentum_switch = hf.momentum_switch;
    m.settings.learning_rate = hf.learning_rate;
    m.settings.initial_momentum = hf.momentum0;
    m.settings.final_momentum = hf.momentum1;
    m.settings.exaggeration = hf.exaggeration;
    map = std::move(m);
    return status_ok();
}

emb_status save_map(const char* path, const embedding_map& map) {
    unsigned char h[kMapHeaderBytes];
    encode(map, h);
    const map_index& ix = map.index;
    const size_t p = static_cast<size_t>(std::max(ix.dims, 0));
    const bool index_sound =
        p == 0 ? ix.mean.empty() && ix.axes.empty() && ix.projected.empty() && ix.graph.empty()
               : ix.mean.size() == static_cast<size_t>(map.input_dims) &&
                     ix.axes.size() == p * map.input_dims &&
                     ix.projected.size() == p * map.n;
    if (!bad_header_value(decode(h)).empty() || !index_sound ||
        map.reference.size() != static_cast<size_t>(map.n) * map.input_dims ||
        map.embedding.size() != static_cast<size_t>(map.n) * map.output_dims) {
        return failure(emb_error::bad_input, "Error: the map to write to '%s' is not sound.\n",
                       path);
    }
    const value_block blocks[] = {{map.reference.data(), map.reference.size()},
                                  {map.embedding.data(), map.embedding.size()},
                                  {ix.mean.data(), ix.mean.size()},
                                  {ix.axes.data(), ix.axes.size()},
                                  {ix.projected.data(), ix.projected.size()}};
    uint64_t sum = map_checksum(h, sizeof h);
    for (const value_block& block : blocks)
        sum = map_checksum(block.values, sizeof(double) * block.count, sum);
    sum = map_checksum(ix.graph.data(), ix.graph.size(), sum);

    // Written whole beside the target, then renamed over it, as result.dat.
    std::string temp;
    std::FILE* f = create_file_beside(path, &temp);
    if (f == nullptr) {
        return failure(emb_error::file, "Error: could not create map file '%s'.\n", path);
    }
    bool ok = std::fwrite(h, sizeof h, 1, f) == 1;
    // Empty blocks (a map without an index) are skipped: fwrite takes no
    // null pointer, even for nothing.
    for (const value_block& block : blocks) {
        ok = ok && (block.count == 0 ||
                    std::fwrite(block.values, sizeof(double), block.count, f) == block.count);
    }
    ok = ok && (ix.graph.empty() ||
                std::fwrite(ix.graph.data(), 1, ix.graph.size(), f) == ix.graph.size());
    ok = ok && std::fwrite(&sum, sizeof sum, 1, f) == 1;
    ok = flush_and_close(f) && ok;
    if (!ok || !replace_file(temp.c_str(), path)) {
        std::remove(temp.c_str());
        return failure(emb_error::file, "Error: could not write map file '%s'.\n", path);
    }
    std::printf("Wrote the map of %i points to %s.\n", map.n, path);
    std::fflush(stdout);
    return status_ok();
}
