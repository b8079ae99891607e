// Readers that the writer laps: they never get bytes that were not pushed
// as one record, and they learn how many records they lost. Also the laps
// of the position rule that this rests on, against a byte-by-byte model.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "region.h"
#include "ring_dir.h"
#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"

using LapTest = RingDir;
using shmring::Geometry;

namespace {

// The records of a ring as the position rule places them, stepped through
// byte by byte: for every record, the first later record that writes over
// any of its bytes.
struct ByteModel {
    std::vector<uint64_t> first_overwrite;  // UINT64_MAX: none seen
    std::vector<uint64_t> lap_lengths;      // records between wraps
};

ByteModel model(const Geometry& g, size_t records) {
    ByteModel m;
    m.first_overwrite.assign(records, UINT64_MAX);
    std::vector<int64_t> owner(g.data_end(), -1);
    uint32_t p = g.header_size;
    uint64_t in_lap = 0;
    auto write = [&](uint32_t from, uint32_t n, uint64_t k) {
        for (uint32_t b = from; b < from + n; ++b) {
            int64_t o = owner[b];
            if (o >= 0 && uint64_t(o) != k && m.first_overwrite[size_t(o)] == UINT64_MAX) {
                m.first_overwrite[size_t(o)] = k;
            }
            owner[b] = int64_t(k);
        }
    };
    for (uint64_t k = 0; k < records; ++k) {
        write(p, 4, k);
        uint32_t q = g.advance(p, 4);
        write(q, g.record_size, k);
        ++in_lap;
        if (p >= g.wrap_limit() - 4 || q >= g.wrap_limit()) {
            m.lap_lengths.push_back(in_lap);
            in_lap = 0;
        }
        p = g.advance(q, g.record_size);
    }
    return m;
}

}  // namespace

// The guard's distance is never more than the real one (a reader would be
// handed a record already written over), and equal to it for small laps
// (a reader would lose records it could still have read). Every geometry
// of up to 24 records, and some larger ones where the distance is a bound.
TEST(LapRule, SafeDistanceMatchesTheFirstRecordThatWritesOverEach) {
    std::vector<std::pair<uint32_t, uint32_t>> geometries;
    for (uint32_t count = 1; count <= 24; ++count) {
        for (uint32_t size = 1; size <= 4 * count; ++size) geometries.emplace_back(count, size);
    }
    for (auto extra : {std::pair<uint32_t, uint32_t>{100, 13}, {120, 64}, {90, 100}, {200, 7},
                       {70, 280}, {300, 36}}) {
        geometries.push_back(extra);
    }
    int guarded = 0;
    for (auto [count, size] : geometries) {
        Geometry g{4096, count, size};
        uint64_t fewest = g.min_lap_records();
        const size_t records = size_t(12 * (count + 2));
        ByteModel m = model(g, records);
        ASSERT_GE(m.lap_lengths.size(), 6u) << count << " x " << size;
        uint64_t model_fewest = *std::min_element(m.lap_lengths.begin(), m.lap_lengths.end());
        EXPECT_EQ(fewest, model_fewest) << count << " x " << size;
        uint64_t distance = g.safe_distance();
        if (fewest < 2) {
            EXPECT_EQ(distance, 0u) << count << " x " << size;
            continue;
        }
        ++guarded;
        uint64_t real = UINT64_MAX;
        for (size_t r = 0; r < records / 2; ++r) {
            if (m.first_overwrite[r] != UINT64_MAX) real = std::min(real, m.first_overwrite[r] - r);
        }
        ASSERT_NE(real, UINT64_MAX);
        EXPECT_LE(distance, real) << count << " x " << size;
        EXPECT_GE(distance, 1u) << count << " x " << size;
        if (count <= Geometry::kExactLapRecords) {
            EXPECT_EQ(distance, real) << count << " x " << size;
        } else {
            EXPECT_GE(distance + 1, real) << count << " x " << size;
        }
    }
    EXPECT_GT(guarded, 1000);
}

// Refused or made: a new ring needs two records in every lap. Rings with
// fewer are still attached when they exist (made by other programs).
TEST_F(LapTest, NewRingNeedsTwoRecordsInEveryLap) {
    struct Case {
        unsigned count;
        int size;
        bool made;
    } cases[] = {
        {2, 4, false}, {1, 3, false},  {1, 4, false},  {3, 2, false},  {4, 1, false},
        {5, 1, false}, {2, 8, false},  {10, 0, false}, {3, 12, true},  {16, 8, true},
        {6, 1, false}, {5, 2, true},   {16, 64, true}, {0, 64, true},  {4096, 64, true},
    };
    for (const Case& c : cases) {
        std::string name = "g" + std::to_string(c.count) + "x" + std::to_string(c.size);
        TRingBuffer ring(name.c_str(), c.count, c.size);
        EXPECT_EQ(ring.IsOpen(), c.made) << name << ": " << ring.OpenError();
        if (!c.made) {
            EXPECT_NE(std::string(ring.OpenError()).find("per lap of the ring (at least 2 needed)"),
                      std::string::npos)
                << ring.OpenError();
            EXPECT_FALSE(exists(name + ".mmf"));
        }
    }
    shmring_ring* c = shmring_create("c2x4", 2, 4);
    EXPECT_FALSE(shmring_is_open(c));
    EXPECT_STREQ(shmring_open_error(c),
                 "2 records of 4 bytes hold only 1 record per lap of the ring (at least 2 needed)");
    shmring_destroy(c);
    // Made elsewhere: a file of 2 records of 4 bytes is attached as it is.
    { TRingBuffer make("old", 16, 8); }
    RawView raw;
    map_raw("old", &raw);
    raw.set_u32(8, 2);
    raw.set_u32(48, 4);
    TRingBuffer old("old", 2, 4);
    EXPECT_TRUE(old.IsOpen()) << old.OpenError();
    EXPECT_EQ(old.RecordSize(), 4);
}

// A tail left behind loses nothing while the writer has not started to
// write over its record, even when a whole lap brought the head exactly
// back onto it (which looked empty before); one record more, and Pop moves
// it to the head and reports every record in between as lost.
TEST_F(LapTest, PopReportsExactlyTheRecordsAReaderLost) {
    for (auto [count, size] : {std::pair<unsigned, int>{16, 8}, {50, 13}, {3, 12}, {64, 16}}) {
        std::string name = "r" + std::to_string(count) + "x" + std::to_string(size);
        SCOPED_TRACE(name);
        TRingBuffer ring(name.c_str(), count, size);
        ASSERT_TRUE(ring.IsOpen()) << ring.OpenError();
        Geometry g{4096, count, uint32_t(size)};
        const uint64_t distance = g.safe_distance();
        int tail = ring.AcquireTail();
        std::vector<char> buf(static_cast<size_t>(size));
        uint64_t next = 0;
        auto push = [&](uint64_t n) {
            for (uint64_t k = 0; k < n; ++k, ++next) {
                std::vector<char> rec(size_t(size), char('a' + next % 26));
                ring.Push(rec.data(), size);
            }
        };
        auto drain = [&](uint64_t pushed, uint64_t lost) {
            uint64_t first = next - pushed, got = 0;
            while (ring.Pop(buf.data(), tail) == size) {
                EXPECT_EQ(buf[0], char('a' + (first + lost + got) % 26));
                ++got;
            }
            EXPECT_EQ(ring.TakeLostRecords(tail), lost) << "after " << pushed;
            EXPECT_EQ(got, pushed - lost) << "after " << pushed;
            EXPECT_EQ(ring.TakeLostRecords(tail), 0u);
        };
        for (int round = 0; round < 3; ++round) {
            push(distance);  // as far behind as it can be
            drain(distance, 0);
            push(distance + 1);  // one more: lapped
            drain(distance + 1, distance + 1);
            push(1);
            drain(1, 0);
        }
        push(3 * count);
        drain(3 * count, 3 * count);
        // Steady laps: a whole lap brings the head exactly back onto the
        // tail, which looked empty before; its records are all intact.
        Geometry::Lap steady = g.lap_from(4096 + uint32_t(size) + 4);
        if (steady.next_start == 4096 + uint32_t(size) + 4) {
            ASSERT_GE(distance, steady.records);
            push(steady.records);
            TRingHeader h{};
            ring.ReadHeader(&h);
            EXPECT_EQ(h.Head, h.Tail[tail]);
            drain(steady.records, 0);
        }
        // The C interface reads the same count.
        shmring_ring* c = shmring_create(name.c_str(), 0, 0);
        int c_tail = shmring_acquire_tail(c);
        push(distance + 5);
        EXPECT_EQ(shmring_pop(c, buf.data(), c_tail), 0);
        EXPECT_EQ(shmring_take_lost_records(c, c_tail), distance + 5);
        EXPECT_EQ(shmring_take_lost_records(c, c_tail), 0u);
        shmring_release_tail(c, c_tail);
        shmring_destroy(c);
    }
}

// A ring whose writer keeps no counter (another program, following the
// ring's rules only) is read by its length words, as before; no counter is
// made by readers.
TEST_F(LapTest, RingWithoutACounterIsReadAsBefore) {
    { TRingBuffer make("plain", 16, 8); }
    std::filesystem::remove(path("plain.writes"));
    TRingBuffer reader("plain", 0, 0);
    int tail = reader.AcquireTail();
    // The other program's writer: length word, payload, Head.
    RawView raw;
    map_raw("plain", &raw);
    Geometry g{4096, 16, 8};
    auto push = [&](char c) {
        uint32_t p = raw.u32(0);
        raw.set_u32(p, 8);
        uint32_t q = g.advance(p, 4);
        std::memset(raw.p + q, c, 8);
        raw.set_u32(0, g.advance(q, 8));
    };
    push('x');
    push('y');
    char buf[8];
    ASSERT_EQ(reader.Pop(buf, tail), 8);
    EXPECT_EQ(buf[0], 'x');
    ASSERT_EQ(reader.Pop(buf, tail), 8);
    EXPECT_EQ(buf[0], 'y');
    EXPECT_EQ(reader.Pop(buf, tail), 0);
    EXPECT_EQ(reader.TakeLostRecords(tail), 0u);
    EXPECT_FALSE(exists("plain.writes"));
    // Lapped off the record boundaries: known only as "some".
    raw.set_u32(12 + 4 * tail, raw.u32(12 + 4 * tail) + 2);
    EXPECT_EQ(reader.Pop(buf, tail), 0);
    EXPECT_EQ(reader.TakeLostRecords(tail), 1u);
    push('z');
    ASSERT_EQ(reader.Pop(buf, tail), 8);
    EXPECT_EQ(buf[0], 'z');
}

// The writer and its counter: made beside a new ring, started afresh for a
// new ring of the same name, and made by the first write on a ring whose
// earlier writer kept none.
TEST_F(LapTest, CounterFileFollowsTheWriter) {
    {
        TRingBuffer ring("w", 16, 8);
        EXPECT_TRUE(exists("w.writes"));
        int tail = ring.AcquireTail();
        for (int k = 0; k < 5; ++k) ring.Push("abcdefgh", 8);
        ring.ReleaseTail(tail);
    }
    // A new ring of that name (its file deleted): records count from 0.
    std::filesystem::remove(path("w.mmf"));
    {
        TRingBuffer ring("w", 16, 8);
        int tail = ring.AcquireTail();
        ring.Push("12345678", 8);
        for (int k = 0; k < 20; ++k) ring.Push("abcdefgh", 8);
        char buf[8];
        EXPECT_EQ(ring.Pop(buf, tail), 0);
        EXPECT_EQ(ring.TakeLostRecords(tail), 21u);
    }
    std::filesystem::remove(path("w.writes"));
    TRingBuffer reader("w", 0, 0);
    int tail = reader.AcquireTail();
    {
        TRingBuffer writer("w", 0, 0);
        writer.Push("first...", 8);
        EXPECT_TRUE(exists("w.writes"));
        for (int k = 0; k < 30; ++k) writer.Push("later...", 8);
    }
    // The reader, not anchored to the counter made after it attached, is
    // read as before; once at the head it counts exactly.
    char buf[8];
    while (reader.Pop(buf, tail) != 0) {
    }
    reader.TakeLostRecords(tail);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(reader.Pop(buf, tail), 0);  // finds the counter, anchors at the head
    {
        TRingBuffer writer("w", 0, 0);
        for (int k = 0; k < 40; ++k) writer.Push("again...", 8);
    }
    EXPECT_EQ(reader.Pop(buf, tail), 0);
    EXPECT_EQ(reader.TakeLostRecords(tail), 40u);
}

namespace {

// Bytes 0..3: the record size, as a length word holds it (payloads may
// look exactly like one, as quiet audio did); 4..11: the record's number;
// the rest a pattern of the number. Records of at least 12 bytes.
void fill(std::vector<char>& rec, uint64_t k) {
    uint32_t size = uint32_t(rec.size());
    std::memcpy(rec.data(), &size, 4);
    std::memcpy(rec.data() + 4, &k, 8);
    for (size_t j = 12; j < rec.size(); ++j) rec[j] = char(k * 131 + j * 7);
}

bool intact(const std::vector<char>& rec, uint64_t* k) {
    std::memcpy(k, rec.data() + 4, 8);
    std::vector<char> want(rec.size());
    fill(want, *k);
    return want == rec;
}

struct ReaderResult {
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t torn = 0;          // records that were never pushed
    uint64_t out_of_order = 0;  // numbers not following the previous + lost
};

}  // namespace

// Stress: a writer at full speed laps a slow reader and, in its longer
// bursts, a fast one too, in both classes of the position rule (steady laps with the length
// word first at the wrap; laps that alternate, with the payload first at
// every other wrap, shifting the record boundaries). Each runs until the
// slow reader has been lapped a few times, within a few seconds in all.
// Every record delivered is one that was pushed, in order, and the numbers
// skipped are exactly the records reported lost.
TEST_F(LapTest, ReadersLappedAtFullSpeedGetOnlyPushedRecords) {
    struct Case {
        unsigned count;
        int size;
        bool payload_first;  // the class: some laps end with the payload first
    } cases[] = {
        {16, 12, false}, {30, 100, false}, {4096, 64, true}, {50, 13, true}, {3, 12, true},
    };
    for (const Case& c : cases) {
        std::string name = "s" + std::to_string(c.count) + "x" + std::to_string(c.size);
        SCOPED_TRACE(name);
        Geometry g{4096, c.count, uint32_t(c.size)};
        Geometry::Lap laps[4];
        uint32_t starts[4];
        int n = g.laps(laps, starts);
        bool payload_first = false;
        for (int k = 0; k < n; ++k) payload_first |= laps[k].payload_first;
        ASSERT_EQ(payload_first, c.payload_first);

        TRingBuffer writer(name.c_str(), c.count, c.size);
        ASSERT_TRUE(writer.IsOpen()) << writer.OpenError();
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> slow_laps{0};
        auto read = [&](bool slow, ReaderResult* out) {
            TRingBuffer ring(name.c_str(), 0, 0);
            int tail = ring.AcquireTail();
            std::vector<char> rec(static_cast<size_t>(c.size));
            uint64_t expected = 0;
            while (!stop.load()) {
                // Nothing there: sleep on the tail's event, as readers do
                // (two readers popping an empty tail in a tight loop would
                // keep the ring's mutex from each other).
                if (ring.HaveData(tail) == 0) shmring_wait(ring.Event(tail), 2);
                if (ring.Pop(rec.data(), tail) == c.size) {
                    uint64_t k = 0;
                    if (!intact(rec, &k)) {
                        ++out->torn;
                    } else {
                        if (k != expected) ++out->out_of_order;
                        expected = k + 1;
                        ++out->delivered;
                    }
                    if (slow && out->delivered % 16 == 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                uint64_t lost = ring.TakeLostRecords(tail);
                out->lost += lost;
                expected += lost;
                if (slow && lost) slow_laps++;
            }
            ring.ReleaseTail(tail);
        };
        ReaderResult fast, slow;
        // Both tails are taken before the first record: record 0 is the
        // first each expects.
        std::thread fast_reader(read, false, &fast);
        std::thread slow_reader(read, true, &slow);
        while (true) {
            TRingHeader h{};
            writer.ReadHeader(&h);
            if (h.TailMask == 0x03) break;
            std::this_thread::yield();
        }
        auto start = std::chrono::steady_clock::now();
        std::vector<char> rec(static_cast<size_t>(c.size));
        uint64_t k = 0;
        // Bursts at full speed: mostly half a lap, after which the writer
        // gives the readers a moment to take it whole (a ring of three
        // records has no room for a reader the scheduler holds back), and
        // every fourth three laps, which laps them.
        auto caught_up = [&] {
            TRingHeader h{};
            writer.ReadHeader(&h);
            return h.Tail[0] == h.Head && h.Tail[1] == h.Head;
        };
        for (uint64_t burst = 0;; ++burst) {
            bool lapping = burst % 4 == 3;
            uint64_t records = lapping ? 3 * c.count : std::max(1u, c.count / 2);
            for (uint64_t j = 0; j < records; ++j) {
                fill(rec, k++);
                writer.Push(rec.data(), c.size);
            }
            auto wait_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            do {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            } while (!lapping && !caught_up() && std::chrono::steady_clock::now() < wait_end);
            auto took = std::chrono::steady_clock::now() - start;
            if (took > std::chrono::milliseconds(300) && slow_laps.load() >= 3) break;
            if (took > std::chrono::milliseconds(900)) break;
        }
        stop = true;
        fast_reader.join();
        slow_reader.join();
        for (const ReaderResult* r : {&fast, &slow}) {
            const char* who = r == &fast ? "fast reader" : "slow reader";
            EXPECT_EQ(r->torn, 0u) << who;
            EXPECT_EQ(r->out_of_order, 0u) << who;
            EXPECT_LE(r->delivered + r->lost, k) << who;
        }
        EXPECT_GT(fast.delivered, 0u);
        EXPECT_GT(slow.delivered, 0u);
        std::printf("%s: %llu pushed; fast reader %llu delivered, %llu lost; slow reader %llu "
                    "delivered, %llu lost\n",
                    name.c_str(), (unsigned long long)k, (unsigned long long)fast.delivered,
                    (unsigned long long)fast.lost, (unsigned long long)slow.delivered,
                    (unsigned long long)slow.lost);
        EXPECT_GT(slow.lost, 0u) << "the slow reader was never lapped (" << k << " pushed)";
    }
}
