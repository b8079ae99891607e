// Inputs and shared states that would make a ring read or write out of
// bounds, or lose or split records, are refused or repaired.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <climits>
#include <functional>

#include "platform/platform.h"
#include "region.h"
#include "ring_dir.h"
#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"

using MendTest = RingDir;
namespace pf = shmring::platform;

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
        {"limit", 16, 64, true},     // RecordSize = 4 x RecordCount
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

// The writer checks the whole record, length word and payload, against the
// data area. A damaged Head just below the wrap limit would put the payload
// past the end of the data area; here the ring's data area ends exactly at
// the end of the file, on a page boundary, or is followed by spare bytes of
// the file that must stay untouched.
TEST_F(MendTest, PushWithADamagedHeadNeverWritesPastTheDataArea) {
    struct Case {
        const char* what;
        uint32_t header_size;  // damaged HeaderSize (data area 1 x (4 + 4) bytes)
        off_t file_size;
        uint32_t head;
    } cases[] = {
        {"3 bytes below the wrap limit, file ends on a page", 8184, 8192, 8187},
        {"2 bytes below the wrap limit, file ends on a page", 8184, 8192, 8186},
        {"1 byte below the wrap limit, spare bytes after", 4096, 8192, 4099},
        {"3 bytes below the wrap limit, spare bytes after", 4096, 8192, 4097},
        {"Head at the last byte of the data area", 4096, 8192, 4103},
        {"Head inside the header", 4096, 8192, 200},
        {"Head far past the file", 4096, 8192, 0x7FFFFFF0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One record of 4 bytes: a geometry made by other programs only
        // (a new ring needs two records a lap), so set by hand.
        { TRingBuffer make("ring", 16, 8); }
        ASSERT_EQ(truncate(path("ring.mmf").c_str(), c.file_size), 0);
        {
            RawView raw;
            map_raw("ring", &raw);
            raw.set_u32(8, 1);
            raw.set_u32(48, 4);
            raw.set_u32(4, c.header_size);
            raw.set_u32(0, c.head);
            for (int i = 0; i < 8; ++i) raw.set_u32(12 + 4 * i, c.head);
        }
        // In a child: a write past the mapping kills it instead of this test.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TRingBuffer writer("ring", 1, 4);
            if (!writer.IsOpen()) _exit(3);
            writer.Push("WXYZ", 4);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "writer died with signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0);
        auto bytes = file_bytes("ring");
        ASSERT_EQ(bytes.size(), size_t(c.file_size));
        // The record went to the first slot. Its payload lies at the wrap
        // limit (one record of 4 bytes), so the next one starts at
        // HeaderSize + RecordSize.
        const uint32_t h = c.header_size;
        EXPECT_EQ(le32(bytes, h), 4u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + h + 4, 4), "WXYZ");
        EXPECT_EQ(le32(bytes, 0), h + 4);
        // Nothing after the data area, nothing in the header beyond its fields.
        for (size_t off = h + 8; off < bytes.size(); ++off) ASSERT_EQ(bytes[off], 0) << off;
        for (size_t off = 132; off < h; ++off) ASSERT_EQ(bytes[off], 0) << off;
        std::filesystem::remove(path("ring.mmf"));
    }
}

// Rings whose names are prefixes of one another, or where one name is the
// other with "Protect" before it: each ring's objects are its own.
TEST_F(MendTest, RingsWithRelatedNamesDoNotShareObjects) {
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {
        {"r1", "r10"},  // r10 (mutex) was the name of r1's tail event 0
        {"r10", "r1"},
        {"Protectfoo", "foo"},  // Protectfoo (mutex) was foo's Protect event
        {"foo", "Protectfoo"},
        {"Protectx", "x1"},  // Protectx1: x1's Protect event, Protectx's tail 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        TRingBuffer a(c.first, 8, 8);
        ASSERT_TRUE(a.IsOpen()) << a.OpenError();
        int ta[2] = {a.AcquireTail(), a.AcquireTail()};
        TRingBuffer b(c.second, 8, 8);
        ASSERT_TRUE(b.IsOpen()) << b.OpenError();
        int tb[2] = {b.AcquireTail(), b.AcquireTail()};
        for (int t : {ta[0], ta[1], tb[0], tb[1]}) ASSERT_GE(t, 0);
        EXPECT_NE(a.Event(ta[0]), nullptr);
        // A push on one ring wakes its tails only.
        a.Push("A", 1);
        for (int t : ta) EXPECT_EQ(pf::wait(a.Event(t), 0), pf::kWaitObject0) << t;
        for (int t : tb) EXPECT_EQ(pf::wait(b.Event(t), 0), pf::kWaitTimeout) << t;
        b.Push("B", 1);
        char buf[8];
        for (int t : ta) {
            ASSERT_EQ(a.Pop(buf, t), 8);
            EXPECT_EQ(buf[0], 'A');
            EXPECT_EQ(a.Pop(buf, t), 0);
        }
        for (int t : tb) {
            ASSERT_EQ(b.Pop(buf, t), 8);
            EXPECT_EQ(buf[0], 'B');
        }
        for (int t : ta) a.ReleaseTail(t);
        for (int t : tb) b.ReleaseTail(t);
    }
}

// An object the ring cannot open fails the call, and the cause can be told:
// it is never mistaken for a taken tail.
TEST_F(MendTest, TailEventThatCannotBeOpenedIsReportedAsSuch) {
    struct Case {
        const char* what;
        const char* cause;  // expected in the message
    } cases[] = {
        {"link", "symbolic link"},
        {"mutex", "is not an event"},
        {"directory", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TRingBuffer ring("ring", 4, 8);
        std::string tail1 = path(shmring::tail_event_name("ring", 1));
        std::string what = c.what;
        std::filesystem::remove_all(tail1);
        if (what == "link") {
            ASSERT_EQ(symlink(path("elsewhere").c_str(), tail1.c_str()), 0);
        } else if (what == "mutex") {
            std::string error;
            pf::Handle m = pf::create_mutex(shmring::tail_event_name("ring", 1), &error);
            ASSERT_NE(m, nullptr) << error;
            pf::close_handle(m);
        } else {
            ASSERT_EQ(mkdir(tail1.c_str(), 0700), 0);
        }
        EXPECT_EQ(ring.AcquireTail(), 0);
        EXPECT_EQ(ring.AcquireTail(), -1) << "tail 1 has no usable event";
        TRingHeader h{};
        ASSERT_TRUE(ring.ReadHeader(&h));
        EXPECT_EQ(h.TailMask, 0x01) << "a failed acquisition takes nothing";
        EXPECT_EQ(shmring::tail_event_error("ring", 0), "");
        std::string why = shmring::tail_event_error("ring", 1);
        EXPECT_NE(why.find(c.cause), std::string::npos) << why;
        EXPECT_NE(why.find(tail1), std::string::npos) << why;
        ring.ReleaseTail(0);
        std::filesystem::remove_all(tail1);
        EXPECT_EQ(ring.AcquireTail(), 0);
        EXPECT_EQ(ring.AcquireTail(), 1) << "usable once the name is free";
        ring.ReleaseTail(0);
        ring.ReleaseTail(1);
    }
}

namespace {

// Runs `body` in a child process that has a private, empty /dev/shm and no
// SHMRING_DIR, as root in a private mount namespace, or else as the root of
// a private user namespace. Returns what the child reported ("" when all
// went well); "skip: ..." when no such process can be made here.
std::string in_private_dev_shm(const std::function<std::string(bool real_root)>& body) {
    int report[2];
    if (pipe(report) != 0) return "pipe failed";
    pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(report[0]);
        auto finish = [&](const std::string& message) {
            if (!message.empty() && write(report[1], message.data(), message.size()) < 0) _exit(2);
            _exit(0);
        };
        bool real_root = geteuid() == 0;
        if (real_root) {
            if (unshare(CLONE_NEWNS) != 0) finish("skip: no mount namespace");
        } else {
            uid_t uid = geteuid();
            gid_t gid = getegid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) finish("skip: no user namespace");
            auto put = [](const char* file, const std::string& text) {
                int fd = open(file, O_WRONLY);
                bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
                if (fd >= 0) close(fd);
                return ok;
            };
            if (!put("/proc/self/setgroups", "deny") ||
                !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
                finish("skip: cannot map the user");
            }
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
            finish("skip: cannot mount a private /dev/shm");
        }
        unsetenv("SHMRING_DIR");
        finish(body(real_root));
    }
    close(report[1]);
    std::string message;
    char buf[256];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) message.append(buf, size_t(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) message += " (child failed)";
    return message;
}

}  // namespace

// Without SHMRING_DIR a ring lives in this user's own folder of /dev/shm,
// made with mode 0700. A folder of that name that another user planted, that
// others may write into, or a link in its place, stops the ring with a
// message saying so; nothing is created through it.
TEST_F(MendTest, DefaultFolderIsThisUsersOwnOrTheRingIsRefused) {
    std::string result = in_private_dev_shm([](bool real_root) -> std::string {
        const std::string dir = "/dev/shm/shmring-" + std::to_string(geteuid());
        {
            TRingBuffer ring("mine", 4, 8);
            if (!ring.IsOpen()) return std::string("fresh folder: ") + ring.OpenError();
            if (ring.AcquireTail() != 0) return "fresh folder: no tail";
        }
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "no folder " + dir;
        if ((st.st_mode & 0777) != 0700) return "folder mode is not 0700";
        if (st.st_uid != geteuid()) return "folder of another user";
        for (const char* f : {"mine.mmf", "mine.mutex", "mine.protect", "mine.tail0"}) {
            if (lstat((dir + "/" + f).c_str(), &st) != 0) return std::string("no ") + f;
        }
        std::filesystem::remove_all(dir);

        struct Case {
            const char* what;
            const char* message;
            bool needs_root;
        } cases[] = {
            {"link to a folder", "is a symbolic link", false},
            {"folder writable by all", "is writable by other users", false},
            {"folder writable by the group", "is writable by other users", false},
            {"plain file", "is not a directory", false},
            {"folder of another user", "belongs to another user", true},
        };
        for (const Case& c : cases) {
            if (c.needs_root && !real_root) continue;
            const std::string what = c.what;
            const std::string other = "/dev/shm/planted";
            std::filesystem::remove_all(other);
            std::filesystem::remove_all(dir);
            if (what == "link to a folder") {
                mkdir(other.c_str(), 0700);
                if (symlink(other.c_str(), dir.c_str()) != 0) return "cannot plant a link";
            } else if (what == "plain file") {
                int fd = open(dir.c_str(), O_CREAT | O_WRONLY, 0600);
                if (fd < 0) return "cannot plant a file";
                close(fd);
            } else {
                mkdir(dir.c_str(), 0700);
                mode_t mode = what == "folder writable by all"         ? 01777
                              : what == "folder writable by the group" ? 0770
                                                                       : 0700;
                if (chmod(dir.c_str(), mode) != 0) return "chmod failed";
                if (what == "folder of another user" && chown(dir.c_str(), 4242, 4242) != 0) {
                    return "chown failed";
                }
            }
            TRingBuffer ring("mine", 4, 8);
            if (ring.IsOpen()) return what + ": the ring was opened";
            std::string error = ring.OpenError();
            if (error.find(c.message) == std::string::npos ||
                error.find(dir) == std::string::npos) {
                return what + ": message '" + error + "'";
            }
            if (ring.AcquireTail() != -1) return what + ": a tail was taken";
            for (const std::string& d : {dir, other}) {
                std::error_code ec;
                if (std::filesystem::is_directory(d, ec) && !std::filesystem::is_empty(d, ec)) {
                    return what + ": something was created in " + d;
                }
            }
        }
        return "";
    });
    if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// Names a ring would refuse are refused by the calls that open a tail's
// event by ring name too, before anything is opened (a 250-character name
// would otherwise be cut to an object of another name).
TEST_F(MendTest, TailEventOfANameTheRingRefusesIsNotOpened) {
    struct Case {
        std::string name;
        const char* why;
    } cases[] = {
        {std::string(250, 'n'), "ring name longer than 100 characters"},
        {std::string(101, 'n'), "ring name longer than 100 characters"},
        {"a/b", "ring name 'a/b' is not usable as a file name"},
        {"", "a ring needs a name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shmring_open_tail_event(c.name.c_str(), 0), nullptr) << c.name;
        EXPECT_STREQ(shmring_last_error(), c.why);
        EXPECT_EQ(shmring::tail_event_error(c.name, 0), c.why);
    }
    EXPECT_TRUE(std::filesystem::is_empty(path(""))) << "an object was made";
    shmring_handle ok = shmring_open_tail_event(std::string(100, 'n').c_str(), 7);
    EXPECT_NE(ok, nullptr) << shmring_last_error();
    shmring_close_handle(ok);
}
