// Inputs and shared states that would make a ring read or write out of
// bounds, or lose or split records, are refused or repaired.
#include <sys/wait.h>

#include <climits>

#include "ring_dir.h"
#include "shmring/ring_buffer.h"

using MendTest = RingDir;

namespace {

// A buffer with guard bytes after `size` usable ones.
struct Guarded {
    explicit Guarded(size_t size) : n(size), bytes(size + 64, '#') {}
    char* data() { return bytes.data(); }
    bool guard_intact() const {
        for (size_t i = n; i < bytes.size(); ++i)
            if (bytes[i] != '#') return false;
        return true;
    }
    size_t n;
    std::vector<char> bytes;
};

}  // namespace

TEST_F(MendTest, PushOfMoreThanRecordSizeStoresOneSlot) {
    TRingBuffer ring("ring", 4, 8);
    int tail = ring.AcquireTail();
    std::string big(40, 'Z');
    ring.Push(big.data(), 40);
    auto bytes = file_bytes("ring");
    // Slot 0: length word at 4096, payload 4100..4107; slot 1 untouched.
    EXPECT_EQ(le32(bytes, 4096), 8u);
    for (size_t off = 4108; off < bytes.size(); ++off) ASSERT_EQ(bytes[off], 0) << off;
    Guarded buf(8);
    ASSERT_EQ(ring.Pop(buf.data(), tail), 8);
    EXPECT_EQ(std::string(buf.data(), 8), std::string(8, 'Z'));
    EXPECT_TRUE(buf.guard_intact());
}

TEST_F(MendTest, NegativeOrMissingBytesArePushedAsNothing) {
    TRingBuffer ring("ring", 4, 8);
    int tail = ring.AcquireTail();
    auto before = file_bytes("ring");
    ring.Push("abc", -1);
    ring.Push(nullptr, 5);
    EXPECT_EQ(file_bytes("ring"), before);
    EXPECT_EQ(ring.SetUserData("abc", -5), 0);
    EXPECT_EQ(ring.SetUserData(nullptr, 5), 0);
    EXPECT_EQ(file_bytes("ring"), before);
    char buf[8];
    EXPECT_EQ(ring.Pop(buf, tail), 0);
}

TEST_F(MendTest, TailOutsideZeroToSevenIsRefusedEverywhere) {
    TRingBuffer ring("ring", 4, 8);
    ring.AcquireTail();
    ring.Push("abc", 3);
    auto before = file_bytes("ring");
    for (int bad : {-1, 8, 9, 100, INT_MAX, INT_MIN}) {
        Guarded buf(8);
        EXPECT_EQ(ring.Pop(buf.data(), bad), 0) << bad;
        EXPECT_EQ(buf.bytes[0], '#') << bad;
        EXPECT_EQ(ring.HaveData(bad), 0) << bad;
        EXPECT_EQ(ring.ReleaseTail(bad), -1) << bad;
        ring.ResetTail(bad);
        EXPECT_EQ(ring.Event(bad), nullptr) << bad;
        if (bad >= 0) {
            EXPECT_EQ(ring.GetPosition(bad), 0u) << bad;
        }
    }
    EXPECT_EQ(file_bytes("ring"), before);
}

// Geometry and names: acceptable ones make an open ring, the others an
// object that is not open, with no file made.
TEST_F(MendTest, NewRingGeometryAndNameAreChecked) {
    struct Case {
        std::string name;
        unsigned count;
        int size;
        bool open;
    } cases[] = {
        {"ok", 30, 100, true},
        {"limit", 2, 8, true},       // RecordSize = 4 x RecordCount
        {"beyond", 2, 9, false},     // RecordSize > 4 x RecordCount
        {"hdronly", 0, 5000, true},  // header only; size is not used
        {"negative", 10, -1, false},
        {"overflow", 0xFFFFFFFFu, 100, false},
        {"huge", 1000000, 4000, false},  // over 2 GiB
        {std::string(100, 'n'), 4, 8, true},
        {std::string(101, 'n'), 4, 8, false},
        {"a/b", 4, 8, false},
        {"..", 4, 8, false},
        {"", 4, 8, false},
    };
    for (const Case& c : cases) {
        TRingBuffer ring(c.name.c_str(), c.count, c.size);
        EXPECT_EQ(ring.IsOpen(), c.open) << c.name << ": " << ring.OpenError();
        if (c.open) continue;
        EXPECT_STRNE(ring.OpenError(), "");
        bool plain_name =
            !c.name.empty() && c.name != ".." && c.name.find('/') == std::string::npos;
        if (plain_name) {
            EXPECT_FALSE(exists(c.name + ".mmf")) << c.name;
        }
        char buf[16];
        ring.Push("abc", 3);
        EXPECT_EQ(ring.AcquireTail(), -1);
        EXPECT_EQ(ring.AcquireCounter(2), -1);
        EXPECT_EQ(ring.Pop(buf, 0), 0);
        EXPECT_EQ(ring.HaveData(0), 0);
        EXPECT_EQ(ring.ReleaseTail(0), -1);
        EXPECT_EQ(ring.SetUserData("abc", 3), 0);
        EXPECT_EQ(ring.GetUserDataPtr(), nullptr);
        EXPECT_EQ(ring.GetDatasize(), 0);
        EXPECT_EQ(ring.GetPosition(-1), 0u);
        ring.SetClockEvents(5);
        ring.SetNamedEvents();
    }
}

TEST_F(MendTest, FileTooSmallForItsOwnHeaderIsNotAttached) {
    struct Case {
        const char* what;
        size_t truncate_to;  // 0: keep size
        uint32_t offset;     // header field to damage
        uint32_t value;
    } cases[] = {
        {"shortened file", 4096 + 10 * 12 - 1, 0, 0},
        {"count raised", 0, 8, 11},
        {"record size raised", 0, 48, 9},
        {"record size past 4 x count", 0, 48, 41},
        {"header size past the file", 0, 4, 100000},
        {"header size below the fields", 0, 4, 64},
        {"tiny file", 64, 0, 0},
    };
    for (const Case& c : cases) {
        { TRingBuffer make("ring", 10, 8); }
        if (c.truncate_to) {
            ASSERT_EQ(truncate(path("ring.mmf").c_str(), off_t(c.truncate_to)), 0);
        } else {
            RawView raw;
            map_raw("ring", &raw);
            raw.set_u32(c.offset, c.value);
        }
        auto before = file_bytes("ring");
        TRingBuffer ring("ring", 10, 8);
        EXPECT_FALSE(ring.IsOpen()) << c.what;
        ring.Push("abc", 3);
        EXPECT_EQ(ring.AcquireTail(), -1) << c.what;
        EXPECT_EQ(file_bytes("ring"), before) << c.what;
        std::filesystem::remove(path("ring.mmf"));
    }
}

// The writer always stores RecordSize as the length word; a reader lapped
// off the record boundaries (or a damaged header) can meet anything there.
TEST_F(MendTest, PopNeverCopiesMoreThanARecordWhateverItFindsAtItsTail) {
    struct Case {
        const char* what;
        int field;  // 0: length word at the tail, 1: the tail position
        uint32_t value;
    } cases[] = {
        {"huge length", 0, 0xFFFFFFFFu},
        {"length past the record", 0, 9},
        {"zero length", 0, 0},
        {"short length", 0, 3},
        {"tail in the header", 1, 12},
        {"tail past the file", 1, 0x7FFFFFF0u},
        {"tail at the last byte", 1, 4096 + 16 * 12 - 1},
    };
    for (const Case& c : cases) {
        TRingBuffer ring("ring", 16, 8);
        int tail = ring.AcquireTail();
        ring.Push("first", 5);
        RawView raw;
        map_raw("ring", &raw);
        uint32_t t = raw.u32(12 + 4 * tail);
        if (c.field == 0)
            raw.set_u32(t, c.value);
        else
            raw.set_u32(12 + 4 * tail, c.value);
        Guarded buf(8);
        EXPECT_EQ(ring.HaveData(tail), 0) << c.what;
        EXPECT_EQ(ring.Pop(buf.data(), tail), 0) << c.what;
        EXPECT_TRUE(buf.guard_intact()) << c.what;
        // The tail goes on from the head: the next record arrives.
        ring.Push("next", 4);
        ASSERT_EQ(ring.Pop(buf.data(), tail), 8) << c.what;
        EXPECT_EQ(std::string(buf.data(), 4), "next") << c.what;
        EXPECT_TRUE(buf.guard_intact()) << c.what;
        ring.ReleaseTail(tail);
    }
}

// A record size that is not a multiple of 4 shifts record boundaries from
// one cycle to the next; a reader lapped many times over still gets whole
// records or nothing, never more than RecordSize bytes.
TEST_F(MendTest, LappedReaderGetsWholeRecordsOrNothing) {
    for (int size : {5, 7, 10, 13}) {
        TRingBuffer ring("lap", 4, size);
        int tail = ring.AcquireTail();
        int got = 0;
        for (int round = 0; round < 200; ++round) {
            for (int k = 0; k < round % 11; ++k) {
                std::string rec(size_t(size), char('a' + (round + k) % 26));
                ring.Push(rec.data(), size);
            }
            Guarded buf{static_cast<size_t>(size)};
            int n;
            while ((n = ring.Pop(buf.data(), tail)) != 0) {
                ASSERT_EQ(n, size);
                ASSERT_TRUE(buf.guard_intact());
                ++got;
                ASSERT_LT(got, 100000);
            }
        }
        EXPECT_GT(got, 0) << size;
        std::filesystem::remove(path("lap.mmf"));
    }
}

// Another user's process must not read the stream or inject records: ring
// files of another user, or reached through a symbolic link, are refused.
TEST_F(MendTest, RingFileOfAnotherUserOrBehindALinkIsRefused) {
    { TRingBuffer make("real", 4, 8); }
    ASSERT_EQ(symlink(path("real.mmf").c_str(), path("linked.mmf").c_str()), 0);
    TRingBuffer linked("linked", 4, 8);
    EXPECT_FALSE(linked.IsOpen());
    EXPECT_NE(std::string(linked.OpenError()).find("symbolic link"), std::string::npos)
        << linked.OpenError();
    if (geteuid() == 0) {  // only root can hand a file to another user
        ASSERT_EQ(chown(path("real.mmf").c_str(), 4242, 4242), 0);
        TRingBuffer foreign("real", 4, 8);
        EXPECT_FALSE(foreign.IsOpen());
        EXPECT_NE(std::string(foreign.OpenError()).find("another user"), std::string::npos)
            << foreign.OpenError();
    }
}
