// TRingBuffer in one process: header, positions, tails, ticks, user data.
#include <chrono>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "region.h"
#include "ring_dir.h"
#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"

namespace pf = shmring::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Returns a snapshot by value, so a test must call this again after a Push to see the moved Head.
// A header that cannot be read comes back zeroed along with a recorded failure.
TRingHeader header_of(const TRingBuffer& ring) {
    TRingHeader h{};
    // ASSERT_TRUE would not compile here: it leaves the function with a plain return, and this one
    // has a value to return.
    EXPECT_TRUE(ring.ReadHeader(&h));
    return h;
}

// A record whose every byte says which record it is.
std::vector<char> record(int k, size_t size) {
    // The fill byte repeats after 50 records, more than the 29 records of one lap. A reader that
    // got the previous lap's bytes would therefore see a different letter: record 31 is filled
    // with 'A' + 31, record 2 with 'A' + 2.
    return std::vector<char>(size, char('A' + k % 50));
}

}  // namespace

using RingTest = RingDir;

// Pins the file layout byte by byte, because other processes map the same file and must agree on
// it. The expected values are written out as raw offsets, so moving a field of TRingHeader fails
// here even if the library stays consistent with itself.
TEST_F(RingTest, NewRingHasTheCreatorsHeaderAndObjects) {
    TRingBuffer ring("ring", 30, 100);
    ASSERT_TRUE(ring.IsOpen()) << ring.OpenError();
    auto bytes = file_bytes("ring");
    // Each slot is a 4-byte length word plus the payload, so 4096 + 30 * (4 + 100) = 7216.
    ASSERT_EQ(bytes.size(), 7216u);
    EXPECT_EQ(le32(bytes, 0), 4096u);  // Head
    EXPECT_EQ(le32(bytes, 4), 4096u);  // HeaderSize
    EXPECT_EQ(le32(bytes, 8), 30u);    // RecordCount
    // The eight tail positions fill bytes 12 to 43 and start at the header's end, the same place
    // as Head, which makes every tail of a new ring empty.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(le32(bytes, 12 + 4 * i), 4096u);
    EXPECT_EQ(bytes[44], 0);           // TailMask
    EXPECT_EQ(le32(bytes, 48), 100u);  // RecordSize
    // Everything else in the header is zero (tail flags, dividers, gaps).
    for (size_t off = 52; off < 4096; ++off) ASSERT_EQ(bytes[off], 0) << "offset " << off;
    EXPECT_TRUE(exists(shmring::mutex_name("ring")));
    EXPECT_TRUE(exists(shmring::protect_event_name("ring")));
    // Tail events are made on demand: the name is absent until AcquireTail takes tail 0, while the
    // mutex and the Protect event exist as soon as the ring is open.
    EXPECT_FALSE(exists(shmring::tail_event_name("ring", 0)));
    EXPECT_EQ(ring.AcquireTail(), 0);
    EXPECT_TRUE(exists(shmring::tail_event_name("ring", 0)));
    EXPECT_STREQ(ring.GetBufferName(), "ring");
}

// The count and size passed to a later constructor are ignored once the file exists. The second
// ring asks for 5 records of 8 bytes and still reports 30 * 100 = 3000. The byte comparison also
// shows that the pushed record and the moved Head survive the attach.
TEST_F(RingTest, AttachKeepsTheCreatorsGeometryAndWritesNothing) {
    TRingBuffer first("ring", 30, 100);
    first.Push("abc", 3);
    auto before = file_bytes("ring");
    TRingBuffer second("ring", 5, 8);
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(second.RecordSize(), 100);
    EXPECT_EQ(second.GetDatasize(), 3000);
    EXPECT_EQ(header_of(second).RecordCount, 30u);
    EXPECT_EQ(file_bytes("ring"), before);
}

// A count of zero is a valid ring whose file ends with the header. Writes to it must leave Head at
// 4096, as there is no slot to write into, and the position must come out as 0 although the data
// size it is a percentage of is zero.
TEST_F(RingTest, CountZeroMakesAHeaderOnlyRing) {
    TRingBuffer ring("hdr", 0, 100);
    ASSERT_TRUE(ring.IsOpen()) << ring.OpenError();
    EXPECT_EQ(file_bytes("hdr").size(), 4096u);
    int tail = ring.AcquireTail();
    ring.Push("abcdefgh", 8);
    ring.SetClockEvents(5);
    std::vector<char> buf(100);
    EXPECT_EQ(ring.Pop(buf.data(), tail), 0);
    EXPECT_EQ(ring.GetPosition(-1), 0u);
    EXPECT_EQ(header_of(ring).Head, 4096u) << "no data area was written";
    // Asking for 10 records does not enlarge the ring: the stored count of 0 wins, as with any
    // other attach.
    TRingBuffer again("hdr", 10, 10);
    EXPECT_TRUE(again.IsOpen());
    EXPECT_EQ(header_of(again).RecordCount, 0u);
}

// RecordCount 30, RecordSize 100: records 1..29 at 0, 104, ..., 2912 (from
// the header's end), record 30's length word at 3016 with its payload at 4,
// record 31 at 104, and each later cycle holds 29 records.
TEST_F(RingTest, PositionsFollowTheWorkedExample) {
    // Two attachments are used so that what the reader gets has travelled through the shared file
    // and not through state private to the writer.
    TRingBuffer writer("ring", 30, 100);
    TRingBuffer reader("ring", 30, 100);
    int tail = reader.AcquireTail();
    ASSERT_EQ(tail, 0);
    std::vector<char> buf(100);
    // Popping after each push keeps the reader one record behind at most, so the writer cannot lap
    // it during the two cycles of this test.
    auto expect_next = [&](int k) {
        ASSERT_EQ(reader.Pop(buf.data(), tail), 100) << "record " << k;
        EXPECT_EQ(buf, record(k, 100)) << "record " << k;
    };
    for (int k = 1; k <= 29; ++k) {
        // Head is the offset of the next length word. Before record 1 it is 4096, before record 2
        // it is 4200, and before record 29 it is 4096 + 28 * 104 = 7008.
        EXPECT_EQ(header_of(writer).Head, 4096u + (k - 1) * 104) << "before record " << k;
        writer.Push(record(k, 100).data(), 100);
        expect_next(k);
    }
    // After 29 records Head is 7112. The last slot still has 104 bytes up to the file's end at
    // 7216, yet the next payload goes to the front of the data area.
    EXPECT_EQ(header_of(writer).Head, 4096u + 3016);
    writer.Push(record(30, 100).data(), 100);
    auto bytes = file_bytes("ring");
    EXPECT_EQ(le32(bytes, 7112), 100u) << "30th length word";
    // The payload of record 30 begins right after the first length word, at 4096 + 4, and so
    // replaces the payload of record 1. Head then moves to the second slot, 4200.
    EXPECT_EQ(bytes[4100], 'A' + 30) << "30th payload over the first";
    EXPECT_EQ(header_of(writer).Head, 4096u + 104);
    expect_next(30);
    // Records 31 to 59 make up one cycle: 31 has its length word at 104, and 59 has its own at 104
    // + 28 * 104 = 3016, which splits it over the end just like record 30.
    for (int k = 31; k < 31 + 29; ++k) {
        writer.Push(record(k, 100).data(), 100);
        expect_next(k);
    }
    // One full cycle of 29 records later the head is back at 104.
    EXPECT_EQ(header_of(writer).Head, 4096u + 104);
    // Tail and Head have met again after the wrap, which must read as an empty ring and not as a
    // full one.
    EXPECT_EQ(reader.Pop(buf.data(), tail), 0);
}

// Readers are handed RecordSize bytes whatever length was pushed: five bytes go in, and both
// HaveData and Pop report 8.
TEST_F(RingTest, ShortPushIsReadAsAFullRecord) {
    TRingBuffer ring("ring", 16, 8);
    int tail = ring.AcquireTail();
    ring.Push("12345", 5);
    EXPECT_EQ(ring.HaveData(tail), 8);
    char buf[8];
    // The buffer is filled with '#' first, so the three zero bytes expected at the end must have
    // been copied from the slot and cannot be leftovers of the buffer.
    std::memset(buf, '#', 8);
    ASSERT_EQ(ring.Pop(buf, tail), 8);
    // The length argument is needed on both sides, because a std::string built from the bare
    // pointer would stop at the first zero byte.
    EXPECT_EQ(std::string(buf, 8), std::string("12345\0\0\0", 8));
    EXPECT_EQ(ring.Pop(buf, tail), 0);
    EXPECT_EQ(ring.HaveData(tail), 0);
}

// A tail starts at the current Head, so the three earlier records are not delivered to it.
// ResetTail does the same for a tail already in use: it jumps to Head and drops the pending
// record.
TEST_F(RingTest, TailSeesOnlyRecordsWrittenAfterItWasTaken) {
    TRingBuffer ring("ring", 16, 8);
    for (int k = 0; k < 3; ++k) ring.Push("old", 3);
    int tail = ring.AcquireTail();
    char buf[8];
    EXPECT_EQ(ring.Pop(buf, tail), 0);
    ring.Push("new", 3);
    ASSERT_EQ(ring.Pop(buf, tail), 8);
    EXPECT_STREQ(buf, "new");
    ring.Push("gone", 4);
    ring.ResetTail(tail);
    EXPECT_EQ(ring.Pop(buf, tail), 0) << "ResetTail discards what is unread";
}

// Tail numbers are handed out from the lowest free bit of TailMask: 0 to 7 in order, then -1 when
// the mask is 0xFF, and 3 again after 3 was released.
TEST_F(RingTest, EightTailsAtMostAndReleasedOnesAreReused) {
    TRingBuffer ring("ring", 16, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ring.AcquireTail(), i);
    EXPECT_EQ(ring.AcquireTail(), -1);
    EXPECT_EQ(header_of(ring).TailMask, 0xFF);
    EXPECT_EQ(ring.ReleaseTail(3), 3);
    EXPECT_EQ(ring.Event(3), nullptr);
    EXPECT_EQ(ring.AcquireTail(), 3);
    // Moves Head on, so that a tail position rewritten on release, for instance to Head, would
    // show up in the comparison below.
    ring.Push("x", 1);
    uint32_t tail5 = header_of(ring).Tail[5];
    EXPECT_EQ(ring.ReleaseTail(5), 5);
    TRingHeader h = header_of(ring);
    EXPECT_EQ(h.Tail[5], tail5) << "release leaves the position";
    EXPECT_EQ(h.TailActive[5], 0);
    // Just bit 5 is cleared: 0xFF minus 0x20 is 0xDF. Tail 3 counts as taken again because it was
    // acquired a second time.
    EXPECT_EQ(h.TailMask, 0xDF);
}

// The writer has to signal tails it did not acquire itself, which it can learn of through the
// shared header. A wait with timeout 0 is used as a poll: it reports the event's state without
// blocking.
TEST_F(RingTest, PushWakesEveryActiveTailOpenedByAnotherAttachment) {
    TRingBuffer writer("ring", 16, 8);
    TRingBuffer reader("ring", 16, 8);
    int a = reader.AcquireTail();
    int b = reader.AcquireTail();
    EXPECT_EQ(pf::wait(reader.Event(a), 0), pf::kWaitTimeout);
    writer.Push("x", 1);
    EXPECT_EQ(pf::wait(reader.Event(a), 0), pf::kWaitObject0);
    EXPECT_EQ(pf::wait(reader.Event(b), 0), pf::kWaitObject0);
    char buf[8];
    ASSERT_EQ(reader.Pop(buf, a), 8);
    EXPECT_EQ(pf::wait(reader.Event(a), 0), pf::kWaitTimeout) << "Pop resets its tail's event";
}

// The user data starts right after its length word at offset 128, so it has 4096 - 132 = 3964
// bytes of room. A longer input is cut and the stored length is returned, not refused.
TEST_F(RingTest, UserDataIsCutToTheHeaderCapacity) {
    struct Case {
        int n;
        int stored;
    } cases[] = {{5000, 3964}, {3964, 3964}, {10, 10}, {0, 0}};
    std::vector<char> data(5000);
    // The pattern starts with a nonzero byte and changes at every step, so data stored at a
    // shifted offset would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 1);
    for (const Case& c : cases) {
        TRingBuffer ring("ud", 4, 8);
        EXPECT_EQ(ring.SetUserData(data.data(), c.n), c.stored) << c.n;
        auto bytes = file_bytes("ud");
        EXPECT_EQ(le32(bytes, 128), uint32_t(c.stored)) << c.n;
        EXPECT_EQ(std::memcmp(ring.GetUserDataPtr(), data.data(), size_t(c.stored)), 0);
        // 4 slots of 4 + 8 bytes follow the header, 4144 bytes in total, even after the 5000-byte
        // input.
        EXPECT_EQ(bytes.size(), 4096u + 4 * 12) << "nothing beyond the header changed size";
    }
}

// A counter is a tail with a divider and a phase, and it is woken when the clock's distance from
// the phase is a multiple of the divider. Each SetClockEvents also puts a 32-byte record into the
// stream: eight 32-bit words, one for each tail, holding the clock for a counter that fires and
// zero elsewhere.
TEST_F(RingTest, CounterIsWokenOnItsClockValues) {
    TRingBuffer writer("ring", 16, 32);
    TRingBuffer reader("ring", 16, 32);
    // The clock at the time of AcquireCounter becomes the phase, so it must be set first. Having
    // no tail yet, this tick is not among the records counted at the end.
    writer.SetClockEvents(3);
    int plain = reader.AcquireTail();
    int counter = reader.AcquireCounter(10);
    ASSERT_EQ(counter, 1);
    TRingHeader h = header_of(reader);
    EXPECT_EQ(h.ClockDivider[counter], 10);
    EXPECT_EQ(h.ClockPhase[counter], 3u);
    uint32_t tick[8];
    struct Step {
        uint32_t clock;
        bool wakes;
    } steps[] = {{13, true}, {14, false}, {3, true}, {0, false}, {23, true}};
    for (const Step& s : steps) {
        // Both events are manual-reset, so they are cleared before the tick; otherwise a signal
        // left from an earlier step could pass for a new one.
        pf::reset_event(reader.Event(counter));
        pf::reset_event(reader.Event(plain));
        writer.SetClockEvents(s.clock);
        EXPECT_EQ(pf::wait(reader.Event(counter), 0) == pf::kWaitObject0, s.wakes) << s.clock;
        EXPECT_EQ(pf::wait(reader.Event(plain), 0), pf::kWaitTimeout) << "plain tails sleep";
        // A record arrives for ticks that wake nobody as well, so the counter has to be popped
        // every time to stay in step with the clock.
        ASSERT_EQ(reader.Pop(reinterpret_cast<char*>(tick), counter), 32) << s.clock;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(tick[i], i == counter && s.wakes ? s.clock : 0u) << s.clock << " " << i;
        }
        EXPECT_EQ(header_of(reader).Clock, s.clock);
    }
    // The tick records are in the plain tail's stream too.
    int n = 0;
    while (reader.Pop(reinterpret_cast<char*>(tick), plain) == 32) ++n;
    // The plain tail was not popped in the loop, so the five ticks are all still waiting. They fit
    // in the 16 slots without lapping it.
    EXPECT_EQ(n, 5);
}

// The clock sits at 110 and the phases start at 78, neither a multiple of 4, so padding added by
// an aligned struct would shift them. With three plain tails taken the counter is number 3, which
// puts its phase at 90, its divider at 66 and its active flag at 55.
TEST_F(RingTest, ClockFieldsLiveAtTheirUnalignedOffsets) {
    TRingBuffer ring("ring", 16, 32);
    ring.SetClockEvents(0x11223344);
    for (int i = 0; i < 3; ++i) ring.AcquireTail();
    int counter = ring.AcquireCounter(0x10005);  // low 16 bits kept
    auto bytes = file_bytes("ring");
    EXPECT_EQ(le32(bytes, 110), 0x11223344u);
    EXPECT_EQ(le32(bytes, 78 + 4 * counter), 0x11223344u);
    // The divider is two bytes, low byte first: 0x10005 keeps 0x0005, stored as 5 and 0.
    EXPECT_EQ(bytes[60 + 2 * counter], 5);
    EXPECT_EQ(bytes[61 + 2 * counter], 0);
    EXPECT_EQ(bytes[52 + counter], 1);
}

// The percentage divides an offset that includes length words by a data size that does not. Ten
// records put Head at 1040, and 1040 * 100 / 3000 gives 34 after rounding down; dividing by the
// full 3120 bytes would give 33.
TEST_F(RingTest, PositionIsAPercentageOfTheDataSize) {
    TRingBuffer ring("ring", 30, 100);
    EXPECT_EQ(ring.GetDatasize(), 3000);
    EXPECT_EQ(ring.GetPosition(-1), 0u);
    int tail = ring.AcquireTail();
    for (int k = 0; k < 10; ++k) ring.Push("r", 1);
    EXPECT_EQ(ring.GetPosition(-1), 34u);
    EXPECT_EQ(ring.GetPosition(tail), 0u);
    char buf[100];
    for (int k = 0; k < 5; ++k) ring.Pop(buf, tail);
    // Five records read put the tail at 520, and 520 * 100 / 3000 rounds down to 17.
    EXPECT_EQ(ring.GetPosition(tail), 17u);
}

TEST_F(RingTest, VersionAndNamesAreFixed) {
    TRingBuffer ring("ring", 4, 8);
    EXPECT_STREQ(ring.GetVersionNumber(), "TAVRO ver.7.01, May 30 2008, 13:19:21");
    // The returned text is writable by the caller, so the next call must deliver the full text
    // again despite the overwritten first letter.
    ring.GetVersionNumber()[0] = 'X';
    EXPECT_STREQ(ring.GetVersionNumber(), "TAVRO ver.7.01, May 30 2008, 13:19:21");
    EXPECT_EQ(ring.Event(0), nullptr);
    ring.AcquireTail();
    ring.AcquireCounter(2);
    for (int i = 2; i < 8; ++i) ring.AcquireTail();
    // Plain tails and counters use the same numbering and the same event names: number 1 is the
    // counter here, and its event is found like the others.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(exists(shmring::tail_event_name("ring", i))) << i;
}

// On a ring that has not been written to, Pop does not report empty at once but waits for a first
// record, and returns that record instead of 0.
TEST_F(RingTest, PopWaitsForTheFirstWrite) {
    TRingBuffer writer("ring", 4, 8);
    TRingBuffer reader("ring", 4, 8);
    int tail = reader.AcquireTail();
    // The clock starts before the thread does, so the push comes at least 30 ms after t0 however
    // late the thread is scheduled.
    auto t0 = Clock::now();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        writer.Push("late", 4);
    });
    char buf[8];
    int n = reader.Pop(buf, tail);
    auto waited = Clock::now() - t0;
    // Joined before the checks, because destroying a thread that is still joinable would end the
    // whole test program.
    late.join();
    EXPECT_EQ(n, 8);
    EXPECT_STREQ(buf, "late");
    EXPECT_GE(waited, std::chrono::milliseconds(30));
}

// A writer that died between resetting and setting the Protect event: the
// records it published still arrive at once; a reader that has caught up
// waits for the unfinished record at most once, for a bounded time.
TEST_F(RingTest, WriterDeadInsideARecordDelaysReadersOnceOnly) {
    TRingBuffer writer("ring", 8, 8);
    int tail = writer.AcquireTail();
    writer.Push("one", 3);
    writer.Push("two", 3);
    // As if the writer stopped between resetting and setting it.
    std::string error;
    // A second handle to the event by its name lets the test put the ring into the interrupted
    // state without access to the ring's internals.
    pf::Handle protect = pf::open_event(shmring::protect_event_name("ring"), &error);
    ASSERT_NE(protect, nullptr) << error;
    pf::reset_event(protect);
    char buf[8];
    for (const char* want : {"one", "two"}) {
        ASSERT_EQ(writer.Pop(buf, tail), 8);
        EXPECT_STREQ(buf, want);
    }
    EXPECT_EQ(pf::wait(protect, 0), pf::kWaitTimeout) << "complete records need no wait";
    auto t0 = Clock::now();
    EXPECT_EQ(writer.Pop(buf, tail), 0);
    auto waited = Clock::now() - t0;
    // The lower bound shows that Pop really gave the unfinished record time to appear, and the
    // generous upper bound allows for a slow machine while still proving that the wait ends.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(pf::wait(protect, 0), pf::kWaitObject0) << "the reader set it: no later Pop waits";
    // The ring stays usable after the simulated death: a complete push and pop work as before.
    writer.Push("three", 5);
    ASSERT_EQ(writer.Pop(buf, tail), 8);
    EXPECT_STREQ(buf, "three");
    pf::close_handle(protect);
}

// The C functions and the class work on one shared ring. The reader's own 1 by 1 geometry gives
// way to the 8 by 16 made through the C call, and the tail it took makes the C side's next tail
// number 1.
TEST_F(RingTest, CInterfaceReachesTheSameRing) {
    shmring_ring* w = shmring_create("c", 8, 16);
    ASSERT_TRUE(shmring_is_open(w));
    TRingBuffer reader("c", 1, 1);
    int tail = reader.AcquireTail();
    shmring_push(w, "hello", 5);
    char buf[16] = {};
    EXPECT_EQ(reader.Pop(buf, tail), 16);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(shmring_record_size(w), 16);
    EXPECT_EQ(shmring_acquire_tail(w), 1);
    EXPECT_EQ(shmring_release_tail(w, 1), 1);
    EXPECT_STREQ(shmring_buffer_name(w), "c");
    shmring_destroy(w);
    // The slash makes the name invalid. A failed create still returns an object, which carries the
    // error text and has to be destroyed like a good one.
    shmring_ring* bad = shmring_create("c/d", 8, 16);
    EXPECT_FALSE(shmring_is_open(bad));
    EXPECT_NE(std::string(shmring_open_error(bad)), "");
    shmring_destroy(bad);
}

// Calls that report failure only as null or -1 keep the reason, with the
// name of the object that could not be opened, for shmring_last_error.
// A mutex squats the event's name, so the event cannot be opened.
TEST_F(RingTest, EventThatCannotBeOpenedLeavesItsReasonForTheCaller) {
    TRingBuffer ring("ring", 4, 8);
    ASSERT_TRUE(ring.IsOpen()) << ring.OpenError();
    std::string error;
    // Named objects of different kinds cannot share a name, so holding these mutexes makes later
    // attempts to open events with the same names fail. They must stay open until the loop is
    // done.
    pf::Handle squat_tail = pf::create_mutex(shmring::tail_event_name("ring", 0), &error);
    pf::Handle squat_named = pf::create_mutex(shmring::named_event_name("ev"), &error);
    ASSERT_NE(squat_tail, nullptr) << error;
    ASSERT_NE(squat_named, nullptr) << error;
    const std::string tail0 = shmring::tail_event_name("ring", 0);
    struct Case {
        const char* call;
        std::function<bool()> fails;
        std::string object;
    } cases[] = {
        {"AcquireTail", [&] { return ring.AcquireTail() == -1; }, tail0},
        {"AcquireCounter", [&] { return ring.AcquireCounter(2) == -1; }, tail0},
        {"shmring_open_tail_event", [] { return !shmring_open_tail_event("ring", 0); }, tail0},
        {"InitEvent", [] { return !InitEvent("ev", false); }, shmring::named_event_name("ev")},
        {"shmring_init_event", [] { return !shmring_init_event("ev"); },
         shmring::named_event_name("ev")},
    };
    for (const Case& c : cases) {
        // Each case starts from a reason that names neither object.
        pf::keep_last_error("");
        EXPECT_TRUE(c.fails()) << c.call;
        std::string reason = shmring_last_error();
        EXPECT_NE(reason.find(c.object), std::string::npos) << c.call << ": " << reason;
    }
    pf::close_handle(squat_tail);
    pf::close_handle(squat_named);
    // A success leaves the reason as it was.
    pf::keep_last_error("earlier");
    // A caller must look at the returned value first: the stored reason may belong to an earlier
    // failure, since success does not clear it.
    pf::Handle ev = InitEvent("other", false);
    EXPECT_NE(ev, nullptr);
    EXPECT_STREQ(shmring_last_error(), "earlier");
    pf::close_handle(ev);
}
