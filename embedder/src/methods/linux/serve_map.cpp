// The serving program (methods/serve_map.h): one thread takes the records of
// the input ring as they arrive and queues them in chunks; the calling
// thread places each chunk on the map (over the library's threads) and
// writes the positions to the output ring in arrival order.
#include "methods/serve_map.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "methods/place_points.h"
#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"
#include "support/parallel.h"
#include "support/thread_count_scope.h"

namespace {

// Records taken from the input ring per chunk, at most: the largest batch
// placed at once. Smaller when fewer are waiting (a lone record is placed
// at once).
constexpr int32_t kChunkRecords = 256;
// Bytes of input held in the queue at most; past it the reader leaves the
// records in the ring until the placer catches up.
constexpr size_t kQueueBytes = size_t{64} << 20;
// How long the threads sleep on an event or the queue before they look at
// the stop flag again.
constexpr uint32_t kWaitMs = 50;

// The signal that asked the program to stop (0: none). Set by the handler,
// read by both threads.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal_number) {
    // relaxed: a flag only; the threads look at it between waits.
    g_stop_signal.store(signal_number, std::memory_order_relaxed);
}

// SIGINT and SIGTERM set the stop flag while serving; the previous
// handlers come back afterwards.
class stop_signals {
public:
    stop_signals() {
        g_stop_signal.store(0, std::memory_order_relaxed);
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &saved_int_);
        sigaction(SIGTERM, &action, &saved_term_);
    }
    ~stop_signals() {
        sigaction(SIGINT, &saved_int_, nullptr);
        sigaction(SIGTERM, &saved_term_, nullptr);
    }
    stop_signals(const stop_signals&) = delete;
    stop_signals& operator=(const stop_signals&) = delete;

private:
    struct sigaction saved_int_ {};
    struct sigaction saved_term_ {};
};

// The input records' layout, chosen by the ring's record size.
struct input_layout {
    bool numbered = false;  // a uint64 sender number before the values
    int32_t dims = 0;       // D
    int32_t bytes() const { return 8 * dims + (numbered ? 8 : 0); }
    const unsigned char* values(const unsigned char* record) const {
        return record + (numbered ? 8 : 0);
    }
};

double value_at(const unsigned char* values, int32_t j) {
    double v;
    std::memcpy(&v, values + 8 * static_cast<size_t>(j), 8);
    return v;
}

// The end record: every value NaN.
bool is_end_record(const input_layout& layout, const unsigned char* record) {
    const unsigned char* values = layout.values(record);
    for (int32_t j = 0; j < layout.dims; ++j) {
        if (!std::isnan(value_at(values, j))) return false;
    }
    return true;
}

bool all_finite(const input_layout& layout, const unsigned char* record) {
    const unsigned char* values = layout.values(record);
    for (int32_t j = 0; j < layout.dims; ++j) {
        if (!std::isfinite(value_at(values, j))) return false;
    }
    return true;
}

// A run of input records in arrival order; `end` marks the chunk that holds
// the end record (not among its records), `lost_after` the records the ring
// lost to the sender lapping the reader just after this chunk's records.
struct chunk {
    std::vector<unsigned char> bytes;
    int32_t count = 0;
    bool end = false;
    uint64_t lost_after = 0;
};

// Chunks from the reading thread to the placing thread. Lock: `lock`
// guards every member below it.
struct chunk_queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<chunk> chunks;
    size_t bytes = 0;
    bool reader_done = false;  // no chunk will follow
    bool give_up = false;      // the placer failed: the reader stops at once
};

// Input the ring lost, reported once per gap on stderr and counted. The
// numbered layout finds gaps in the senders' numbers; plain input learns
// them from the ring, which counts the records a lapped reader missed.
class loss_tally {
public:
    explicit loss_tally(const char* ring) : ring_(ring) {}
    // `records` input records were lost just before the one numbered `next`.
    void lost(uint64_t records, uint64_t next) {
        lost_ += records;
        std::fprintf(stderr,
                     "embedder: input ring '%s' lost %" PRIu64 " records before record %" PRIu64
                     " (the reader was lapped or started late)\n",
                     ring_, records, next);
    }
    // A sender number that goes back: a restarted sender (the count starts
    // again from it).
    void went_back(uint64_t expected, uint64_t got) {
        ++restarts_;
        std::fprintf(stderr,
                     "embedder: input ring '%s': record number %" PRIu64 " after %" PRIu64
                     " (the sender started again?)\n",
                     ring_, got, expected - 1);
    }
    uint64_t lost_records() const { return lost_; }

private:
    const char* ring_;
    uint64_t lost_ = 0;
    uint64_t restarts_ = 0;
};

// The reading thread: pops records into chunks until the end record, a stop
// signal (then it takes what is already in the ring, at most one ring's
// worth, and stops) or the placer gives up.
void read_records(TRingBuffer& in, int tail, const input_layout& layout, uint32_t ring_records,
                  chunk_queue& queue) {
    const size_t record_bytes = static_cast<size_t>(layout.bytes());
    const size_t queue_limit = std::max(kQueueBytes, record_bytes * kChunkRecords * 2);
    bool draining = false;
    uint64_t drained = 0;
    bool end = false;
    while (!end) {
        if (!draining && g_stop_signal.load(std::memory_order_relaxed) != 0) {
            draining = true;  // counts what it takes from here on
            drained = 0;
        }
        chunk c;
        try {
            // Room for a whole chunk, grown a record at a time: a chunk of
            // one record costs one record's bytes.
            c.bytes.reserve(record_bytes * kChunkRecords);
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
            continue;
        }
        while (c.count < kChunkRecords) {
            c.bytes.resize(record_bytes * static_cast<size_t>(c.count + 1));
            unsigned char* slot = c.bytes.data() + record_bytes * static_cast<size_t>(c.count);
            if (in.Pop(reinterpret_cast<char*>(slot), tail) <= 0) {
                // Nothing waiting, or the sender lapped this tail: the ring
                // moved the tail on and counted what it skipped.
                c.lost_after = in.TakeLostRecords(tail);
                break;
            }
            if (is_end_record(layout, slot)) {
                end = true;
                break;
            }
            ++c.count;
        }
        const int32_t taken = c.count;
        drained += static_cast<uint64_t>(taken);
        if (taken > 0 || end || c.lost_after > 0) {
            c.bytes.resize(record_bytes * static_cast<size_t>(taken));
            c.end = end;
            std::unique_lock<std::mutex> hold(queue.lock);
            // Waits for room; the records stay in order behind this chunk.
            while (!queue.give_up && queue.bytes > queue_limit) {
                queue.changed.wait_for(hold, std::chrono::milliseconds(kWaitMs));
            }
            if (queue.give_up) break;
            queue.bytes += c.bytes.size();
            queue.chunks.push_back(std::move(c));
            queue.changed.notify_all();
        }
        {
            std::lock_guard<std::mutex> hold(queue.lock);
            if (queue.give_up) break;
        }
        if (draining && (taken == 0 || drained >= ring_records)) break;
        // Nothing waiting: sleep on the tail's event (set by every Push) or
        // until it is time to look at the stop flag again.
        if (taken == 0 && !end) shmring_wait(in.Event(tail), kWaitMs);
    }
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.reader_done = true;
    queue.changed.notify_all();
}

// Takes the next chunk, and the chunks queued behind it while their records
// fit in one chunk (records that came in small chunks are placed in one
// batch once they wait); a chunk that ends the input or reports a loss
// after its records ends the batch, so both stay where they were.
// False when none will come.
bool next_chunk(chunk_queue& queue, chunk& c) {
    std::unique_lock<std::mutex> hold(queue.lock);
    while (queue.chunks.empty() && !queue.reader_done) {
        queue.changed.wait_for(hold, std::chrono::milliseconds(kWaitMs));
    }
    if (queue.chunks.empty()) return false;
    c = std::move(queue.chunks.front());
    queue.chunks.pop_front();
    queue.bytes -= c.bytes.size();
    while (!queue.chunks.empty() && !c.end && c.lost_after == 0 &&
           c.count + queue.chunks.front().count <= kChunkRecords) {
        chunk& next = queue.chunks.front();
        try {
            c.bytes.insert(c.bytes.end(), next.bytes.begin(), next.bytes.end());
        } catch (const std::bad_alloc&) {
            break;  // placed in its own batch
        }
        c.count += next.count;
        c.end = next.end;
        c.lost_after = next.lost_after;
        queue.bytes -= next.bytes.size();
        queue.chunks.pop_front();
    }
    queue.changed.notify_all();
    return true;
}

// Places one chunk and writes its records to the output ring.
class chunk_placer {
public:
    chunk_placer(const map_placer& placer, const input_layout& layout, int32_t output_dims,
                 TRingBuffer& out, loss_tally& losses, const char* input_ring)
        : placer_(placer),
          layout_(layout),
          d_(output_dims),
          out_(out),
          losses_(losses),
          input_ring_(input_ring) {}

    emb_status place(const chunk& c) {
        const size_t record_bytes = static_cast<size_t>(layout_.bytes());
        const size_t D = static_cast<size_t>(layout_.dims);
        const size_t m = static_cast<size_t>(c.count);
        try {
            numbers_.resize(m);
            sound_.resize(m);
            X_.resize(m * D);
            Y_.resize(m * static_cast<size_t>(d_));
            record_.resize(8 + 8 * static_cast<size_t>(d_));
        } catch (const std::bad_alloc&) {
            return out_of_memory();
        }
        int32_t placed = 0;
        for (size_t r = 0; r < m; ++r) {
            const unsigned char* rec = c.bytes.data() + r * record_bytes;
            numbers_[r] = number_of(rec);
            sound_[r] = all_finite(layout_, rec);
            if (!sound_[r]) {
                ++not_finite_;
                std::fprintf(stderr,
                             "embedder: record %" PRIu64
                             " of ring '%s' has a value that is not finite; its position is "
                             "NaN\n",
                             numbers_[r], input_ring_);
                continue;
            }
            std::memcpy(X_.data() + static_cast<size_t>(placed) * D, layout_.values(rec), 8 * D);
            ++placed;
        }
        if (placed > 0) {
            const emb_status status = placer_.place(X_.data(), placed, Y_.data(), nullptr);
            if (!status.ok()) return status;
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        int32_t next_placed = 0;
        for (size_t r = 0; r < m; ++r) {
            const double* y = sound_[r] ? Y_.data() + static_cast<size_t>(next_placed++) * d_
                                        : nullptr;
            write(numbers_[r], y, nan);
        }
        served_ += m;
        // Numbered input shows the gap in the senders' numbers at the next
        // record (counted there); plain input has only the ring's count.
        if (c.lost_after > 0 && !layout_.numbered) losses_.lost(c.lost_after, arrivals_);
        return status_ok();
    }

    // The end record: kEndOfStream, position NaN.
    void write_end() { write(kEndOfStream, nullptr, std::numeric_limits<double>::quiet_NaN()); }

    uint64_t served() const { return served_; }
    uint64_t not_finite() const { return not_finite_; }

private:
    // The record's number: its arrival index, or the sender's number (whose
    // gaps are input lost before it reached this reader).
    uint64_t number_of(const unsigned char* rec) {
        const uint64_t arrival = arrivals_++;
        if (!layout_.numbered) return arrival;
        uint64_t number;
        std::memcpy(&number, rec, 8);
        if (number > expected_) {
            losses_.lost(number - expected_, number);
        } else if (number < expected_) {
            losses_.went_back(expected_, number);
        }
        expected_ = number + 1;
        return number;
    }

    void write(uint64_t number, const double* y, double nan) {
        unsigned char* p = record_.data();
        std::memcpy(p, &number, 8);
        for (int32_t c = 0; c < d_; ++c) {
            const double v = y != nullptr ? y[c] : nan;
            std::memcpy(p + 8 + 8 * static_cast<size_t>(c), &v, 8);
        }
        out_.Push(reinterpret_cast<const char*>(p), static_cast<int>(record_.size()));
    }

    const map_placer& placer_;
    input_layout layout_;
    int32_t d_;
    TRingBuffer& out_;
    loss_tally& losses_;
    const char* input_ring_;
    std::vector<uint64_t> numbers_;
    std::vector<char> sound_;
    std::vector<double> X_, Y_;
    std::vector<unsigned char> record_;
    uint64_t arrivals_ = 0;
    uint64_t expected_ = 0;
    uint64_t served_ = 0;
    uint64_t not_finite_ = 0;
};

// Holds a tail of a ring for a scope.
class tail_scope {
public:
    tail_scope(TRingBuffer& ring, int tail) : ring_(ring), tail_(tail) {}
    ~tail_scope() { ring_.ReleaseTail(tail_); }
    tail_scope(const tail_scope&) = delete;
    tail_scope& operator=(const tail_scope&) = delete;

private:
    TRingBuffer& ring_;
    int tail_;
};

}  // namespace

emb_status serve_map(const embedder_options& options) {
    const char* in_name = options.input_ring;
    const char* out_name = options.output_ring;
    embedding_map map;
    emb_status status = load_map(options.serve_map, map);
    if (!status.ok()) return status;

    // The input ring is the sender's: it must exist, with records of the
    // map's D values (numbered or not).
    if (shmring_exists(in_name) != 1) {
        return failure(emb_error::bad_input,
                       "Error: there is no ring named '%s' (create the input ring first).\n",
                       in_name);
    }
    // Attaching takes the ring's own geometry; the one given only has to be
    // acceptable.
    TRingBuffer in(in_name, 1, 0);
    if (!in.IsOpen()) {
        return failure(emb_error::file, "Error: cannot open the ring '%s': %s.\n", in_name,
                       in.OpenError());
    }
    const int plain_bytes = 8 * map.input_dims;
    input_layout layout;
    layout.dims = map.input_dims;
    if (in.RecordSize() == plain_bytes + 8) {
        layout.numbered = true;
    } else if (in.RecordSize() != plain_bytes) {
        return failure(emb_error::bad_input,
                       "Error: the ring '%s' has records of %d bytes; the map '%s' takes %d "
                       "float64 values (%d bytes, or %d with a uint64 number first).\n",
                       in_name, in.RecordSize(), options.serve_map, map.input_dims, plain_bytes,
                       plain_bytes + 8);
    }
    TRingHeader in_header{};
    if (!in.ReadHeader(&in_header)) {
        return failure(emb_error::file, "Error: cannot read the ring '%s'.\n", in_name);
    }

    // The output ring: the reader's if it exists (with records of a number
    // and d values), else made here with as many records as the input ring.
    const int out_bytes = 8 + 8 * map.output_dims;
    const bool out_existed = shmring_exists(out_name) == 1;
    const uint32_t out_count =
        std::max<uint32_t>(in_header.RecordCount, static_cast<uint32_t>(out_bytes + 3) / 4);
    TRingBuffer out(out_name, out_existed ? 1u : out_count, out_existed ? 0 : out_bytes);
    if (!out.IsOpen()) {
        return failure(emb_error::file, "Error: cannot open the ring '%s': %s.\n", out_name,
                       out.OpenError());
    }
    if (out.RecordSize() != out_bytes) {
        return failure(emb_error::bad_input,
                       "Error: the ring '%s' has records of %d bytes; positions on the map '%s' "
                       "take %d (a uint64 number and %d float64 values).\n",
                       out_name, out.RecordSize(), options.serve_map, out_bytes, map.output_dims);
    }

    const thread_count_scope threads(options.threads);
    map_placer placer;
    status = placer.prepare(map);
    if (!status.ok()) return status;
    // A long-running server holds only what placing reads.
    if (!placer.reads_reference()) map.reference = reference_values();

    const stop_signals signals;
    const int tail = in.AcquireTail();
    if (tail < 0) {
        return failure(emb_error::file, "Error: cannot take a tail of the ring '%s'%s%s.\n",
                       in_name, shmring_last_error()[0] != '\0' ? ": " : " (all eight are taken)",
                       shmring_last_error());
    }
    const tail_scope hold_tail(in, tail);
    // The tail sees the records pushed from now on: senders may start.
    std::printf("Serving the map '%s' (%d points, %d to %d dimensions) from ring '%s' (%s) to "
                "ring '%s'.\n",
                options.serve_map, map.n, map.input_dims, map.output_dims, in_name,
                layout.numbered ? "numbered records" : "plain records", out_name);
    std::fflush(stdout);

    chunk_queue queue;
    std::thread reader;
    try {
        reader = std::thread(read_records, std::ref(in), tail, std::cref(layout),
                             std::max<uint32_t>(in_header.RecordCount, 1u), std::ref(queue));
    } catch (const std::exception&) {
        return failure(emb_error::out_of_memory, "Error: cannot start the reading thread.\n");
    }

    loss_tally losses(in_name);
    chunk_placer placing(placer, layout, map.output_dims, out, losses, in_name);
    bool ended = false;
    chunk c;
    while (status.ok() && next_chunk(queue, c)) {
        status = placing.place(c);
        ended = ended || c.end;
    }
    if (!status.ok()) {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.give_up = true;
        queue.changed.notify_all();
    }
    reader.join();
    if (!status.ok()) return status;
    placing.write_end();

    const int stop = g_stop_signal.load(std::memory_order_relaxed);
    std::printf("Served %" PRIu64 " records (%" PRIu64 " not finite, %" PRIu64
                " lost by the input ring); stopped by %s.\n",
                placing.served(), placing.not_finite(), losses.lost_records(),
                ended ? "the end record" : (stop == SIGINT ? "SIGINT" : "SIGTERM"));
    std::fflush(stdout);
    return status_ok();
}
