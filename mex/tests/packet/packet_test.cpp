// writepacket and readpacket through our host. The packet segment is global
// to the machine: this program refuses to run outside a private IPC
// namespace (run it through run_private_ipc.sh), and removes the segment
// before each test to start from a fresh one.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "mex_test_util.hpp"

using namespace mextest;

namespace {

// Both the functions under test and the helpers here reach the segment through this one key, so a
// test can create, inspect or remove the same segment that writepacket and readpacket use.
constexpr key_t kKey = 960855923;
// Works out as 600 packets of 5 header words and 28160 values, each an int32: 600 * 28165 * 4 =
// 67596000 bytes. Change it together with kValues.
constexpr std::size_t kSize = 67596000;
constexpr int kValues = 28160;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// True only when the variable is set, the link can be read and the two names differ. An unset
// variable counts as not private, so starting the program directly fails the tests instead of
// touching the machine's segment.
bool in_private_ipc_namespace() {
    const char* parent = std::getenv("SHN_PARENT_IPC_NS");
    char self[128] = {0};
    // readlink does not end its result with a NUL. The zeroed buffer and the size reduced by one
    // make sure that a terminator follows the name.
    ssize_t n = readlink("/proc/self/ns/ipc", self, sizeof self - 1);
    return parent && n > 0 && std::string(self) != parent;
}

// Size 0 without IPC_CREAT only looks the key up, so nothing is created when no segment exists.
// That case is simply skipped.
void remove_segment() {
    int id = shmget(kKey, 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
}

// Attachments of the segment (0 when it does not exist).
long attachments() {
    // A plain lookup again: counting must not bring a segment into being, since several tests
    // depend on who creates it.
    int id = shmget(kKey, 0, 0);
    shmid_ds ds{};
    if (id == -1 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
    return static_cast<long>(ds.shm_nattch);
}

// Returns n consecutive values, for example iota_values(3, -4) gives -4, -3, -2. A value's
// position can be told from the value, so shifted or cut data shows up in a comparison.
std::vector<std::int32_t> iota_values(std::size_t n, std::int32_t start) {
    std::vector<std::int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<std::int32_t>(i);
    return v;
}

// Each test starts and ends without a segment. The write and read helpers build the argument lists
// and check after every call, successful or not, that the function has detached again.
class Packet : public ::testing::Test {
  protected:
    // The namespace check has to come before remove_segment, which would otherwise delete the
    // segment of the whole machine. A fatal failure here makes googletest skip the test body.
    void SetUp() override {
        if (!in_private_ipc_namespace()) {
            GTEST_FAIL() << "run through run_private_ipc.sh: the packet segment is global";
        }
        remove_segment();
    }
    // googletest runs this even when SetUp has failed, so the namespace check is repeated before
    // anything is removed.
    void TearDown() override {
        if (in_private_ipc_namespace()) remove_segment();
    }

    // writepacket(p, h1..h5, d) with double header words.
    CallResult write(double p, std::vector<double> h, const mxArray* d) {
        // `owned` keeps the scalars alive until the call has returned, while `in` holds only
        // borrowed pointers. The data array `d` stays with the caller.
        std::vector<ArrayPtr> owned;
        std::vector<const mxArray*> in;
        owned.push_back(scalar(p));
        for (double v : h) owned.push_back(scalar(v));
        for (auto& a : owned) in.push_back(a.get());
        in.push_back(d);
        auto r = load("writepacket").call(0, in);
        // Checked whatever the outcome of the call, so a path that ends in an error has to detach
        // as well.
        EXPECT_EQ(attachments(), 0);
        return r;
    }
    // The number of arguments selects the form of the call: none asks for the header rows, {p} for
    // all values of packet p, and {p, n} for its first n values.
    CallResult read(int nlhs, std::vector<double> args) {
        std::vector<ArrayPtr> owned;
        std::vector<const mxArray*> in;
        for (double v : args) owned.push_back(scalar(v));
        for (auto& a : owned) in.push_back(a.get());
        auto r = load("readpacket").call(nlhs, in);
        EXPECT_EQ(attachments(), 0);
        return r;
    }
    // Reads n values of packet p. A refused call is recorded as a test failure and yields an empty
    // vector, so that outputs[0] is not touched when there may be none.
    std::vector<std::int32_t> read_values(double p, double n) {
        auto r = read(1, {p, n});
        EXPECT_TRUE(r.ok) << r.error;
        return r.ok ? values<std::int32_t>(r.outputs[0].get()) : std::vector<std::int32_t>{};
    }
};

}  // namespace

// SetUp has removed the segment, so the first read has to create it. The last lines then look at
// the kernel's record of what was created.
TEST_F(Packet, AFreshSegmentReadsZeros) {
    auto h = read(5, {});
    ASSERT_TRUE(h.ok) << h.error;
    ASSERT_EQ(h.outputs.size(), 5u);
    // There is one row per header word and one column per packet, so the word of packet p stands
    // at index p - 1.
    for (const auto& row : h.outputs) {
        EXPECT_EQ(dims(row.get()), (std::vector<mwSize>{1, 600}));
        EXPECT_EQ(values<std::int32_t>(row.get()), std::vector<std::int32_t>(600, 0));
    }
    auto d = read(1, {1});
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(dims(d.outputs[0].get()), (std::vector<mwSize>{1, 28160}));
    EXPECT_EQ(values<std::int32_t>(d.outputs[0].get()), std::vector<std::int32_t>(kValues, 0));
    // The segment was created with the installation's size and permission.
    int id = shmget(kKey, 0, 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, kSize);
    // The mode field can carry status flags beside the permissions; the mask leaves just the nine
    // permission bits to compare.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
}

// Packet 600 is the upper end of the range. Its header words must land at index 599 of the five
// rows, with packet 599 beside it still zero.
TEST_F(Packet, LastPacketRoundTrip) {
    auto d = row<std::int32_t>(iota_values(10, -4));
    ASSERT_TRUE(write(600, {1, 2, 3, 4, 5}, d.get()).ok);
    auto h = read(5, {});
    ASSERT_TRUE(h.ok);
    for (int k = 0; k < 5; ++k) {
        auto v = values<std::int32_t>(h.outputs[k].get());
        EXPECT_EQ(v[599], k + 1);
        EXPECT_EQ(v[598], 0);
    }
    EXPECT_EQ(read_values(600, 10), iota_values(10, -4));
    // Fewer outputs requested: only the first rows are delivered.
    auto two = read(2, {});
    ASSERT_EQ(two.outputs.size(), 2u);
    EXPECT_EQ(values<std::int32_t>(two.outputs[1].get())[599], 2);
    // Even with no output requested the first row is returned, as a MEX function may always fill
    // its first output.
    auto none = read(0, {});
    ASSERT_EQ(none.outputs.size(), 1u);
    EXPECT_EQ(values<std::int32_t>(none.outputs[0].get())[599], 1);
}

// The second write carries only five values, so it replaces the first five and leaves the other
// 28155 from the first write in place.
TEST_F(Packet, PartialWritesKeepOlderValues) {
    auto full = row<std::int32_t>(iota_values(kValues, 1000));
    auto five = row<std::int32_t>({-1, -2, -3, -4, -5});
    ASSERT_TRUE(write(3, {9, 9, 9, 9, 9}, full.get()).ok);
    ASSERT_TRUE(write(3, {7, 7, 7, 7, 7}, five.get()).ok);
    auto v = read_values(3, kValues);
    // The expected packet is -1 to -5 followed by the older values from index 5 on, that is 1005
    // up to 29159.
    auto expected = iota_values(kValues, 1000);
    std::copy_n(values<std::int32_t>(five.get()).begin(), 5, expected.begin());
    EXPECT_EQ(v, expected);
    // An empty data array still writes the header words.
    auto empty = array<std::int32_t>({0, 0}, {});
    ASSERT_TRUE(write(3, {6, 6, 6, 6, 6}, empty.get()).ok);
    EXPECT_EQ(values<std::int32_t>(read(1, {}).outputs[0].get())[2], 6);
    EXPECT_EQ(read_values(3, kValues), expected);
}

// The matrix holds 100 * 300 = 30000 values and a packet 28160, so the last 1840 must be dropped.
// The values are taken in memory order, column by column, whatever the shape.
TEST_F(Packet, LongDataIsCutAtThePacketEnd) {
    auto d = array<std::int32_t>({100, 300}, iota_values(30000, 1));
    ASSERT_TRUE(write(1, {1, 1, 1, 1, 1}, d.get()).ok);
    EXPECT_EQ(read_values(1, kValues), iota_values(kValues, 1));
    // Packet 2 starts right after: its header words are untouched.
    auto h = read(5, {});
    for (int k = 0; k < 5; ++k) EXPECT_EQ(values<std::int32_t>(h.outputs[k].get())[1], 0);
    EXPECT_EQ(read_values(2, 5), std::vector<std::int32_t>(5, 0));
}

// Packet 2 is filled once with 1, 2, 3 and so on; each case then reads it with another count and
// must get exactly that many leading values.
TEST_F(Packet, CountsAreTruncatedAndLimited) {
    auto d = row<std::int32_t>(iota_values(kValues, 1));
    ASSERT_TRUE(write(2, {0, 0, 0, 0, 0}, d.get()).ok);
    struct Case {
        double n;
        std::size_t count;
    };
    // Fractions are cut (2.9 gives 2, 28159.5 gives 28159), negative counts and NaN give 0, and
    // anything above the packet's length gives 28160, also values such as 1e12 that do not fit an
    // int32.
    const Case cases[] = {{50000, kValues}, {-3, 0},    {2.9, 2},        {0, 0},          {kNaN, 0},
                          {kInf, kValues},  {-kInf, 0}, {1e12, kValues}, {28159.5, 28159}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.n);
        auto r = read(1, {2, k.n});
        ASSERT_TRUE(r.ok) << r.error;
        // A count of 0 still has to give a row, of size 1 by 0.
        EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<mwSize>{1, k.count}));
        EXPECT_EQ(values<std::int32_t>(r.outputs[0].get()), iota_values(k.count, 1));
    }
}

// The two functions differ for fractions below 1. For 0.5 writepacket truncates to 0 and subtracts
// one, which gives index -1 and a refusal; readpacket gets -0.5, which truncates to index 0,
// packet 1.
TEST_F(Packet, PacketNumbersFollowEachFunctionsRule) {
    auto d = row<std::int32_t>({42});
    // writepacket truncates, then subtracts one.
    struct WriteCase {
        double p;
        const char* error;  // null: writes packet `packet`
        int packet;
    };
    // The accepted cases are 1.99, which becomes packet 1, and 600.9, which becomes packet 600.
    // 601 is the first number past the end.
    const WriteCase writes[] = {
        {0, "Cannot write before the first packet", 0},
        {0.5, "Cannot write before the first packet", 0},
        {-3, "Cannot write before the first packet", 0},
        {kNaN, "Cannot write before the first packet", 0},
        {-kInf, "Cannot write before the first packet", 0},
        {-1e10, "Cannot write before the first packet", 0},
        {601, "Cannot write after the last packet", 0},
        {kInf, "Cannot write after the last packet", 0},
        {1e10, "Cannot write after the last packet", 0},
        {600.9, nullptr, 600},
        {1.99, nullptr, 1},
    };
    for (const auto& k : writes) {
        SCOPED_TRACE(k.p);
        // The packet number is also passed as the first header word, so every successful write
        // leaves its own truncated number in the header row for the check after the loop.
        auto r = write(k.p, {k.p, 0, 0, 0, 0}, d.get());
        if (k.error) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, k.error);
        } else {
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(read_values(k.packet, 1), std::vector<std::int32_t>{42});
        }
    }
    // Failed writes wrote nothing: only packets 1 and 600 hold a header word.
    auto h = values<std::int32_t>(read(1, {}).outputs[0].get());
    for (int p = 0; p < 600; ++p) {
        // Expects 1 at index 0, 600 at index 599 and zero in between.
        EXPECT_EQ(h[p], p == 0 ? 1 : p == 599 ? 600 : 0) << "packet " << p + 1;
    }

    // readpacket subtracts one, then truncates.
    const WriteCase reads[] = {
        {0, "Cannot read before the first packet", 0},
        {-0.5, "Cannot read before the first packet", 0},
        // 2e-18 - 1 rounds to -1 before the truncation.
        {2e-18, "Cannot read before the first packet", 0},
        {kNaN, "Cannot read before the first packet", 0},
        {-1e10, "Cannot read before the first packet", 0},
        {601, "Cannot read after the last packet", 0},
        {kInf, "Cannot read after the last packet", 0},
        {0.5, nullptr, 1},
        {600.9, nullptr, 600},
    };
    // The successful reads find the 42 that the write loop above left in packets 1 and 600, so
    // this loop has to run after it.
    for (const auto& k : reads) {
        SCOPED_TRACE(k.p);
        auto r = read(1, {k.p, 1});
        if (k.error) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, k.error);
        } else {
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(values<std::int32_t>(r.outputs[0].get()), std::vector<std::int32_t>{42});
        }
    }
}

// The data array is empty, so the call stores header words only, and the test sees how each of
// them is converted.
TEST_F(Packet, HeaderWordsAreTruncatedFromAnyNumericClass) {
    auto d = row<std::int32_t>({});
    auto p = scalar(4);
    auto h1 = scalar(2.9), h2 = scalar(-2.9), h3 = array<std::int8_t>({1, 1}, {-7});
    auto h4 = scalar(kNaN), h5 = scalar(1e12);
    auto r = load("writepacket")
                 .call(0, {p.get(), h1.get(), h2.get(), h3.get(), h4.get(), h5.get(), d.get()});
    ASSERT_TRUE(r.ok) << r.error;
    auto h = read(5, {});
    // Truncation goes towards zero (-2.9 gives -2, not -3), NaN becomes 0, and 1e12 is held at the
    // largest int32.
    const std::int32_t expected[] = {2, -2, -7, 0, 2147483647};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(values<std::int32_t>(h.outputs[k].get())[3], expected[k]);
}

// Packet 9 is filled first, so that a refused call which still wrote something would be noticed at
// the end.
TEST_F(Packet, ArgumentErrorsInCheckOrderLeaveTheSegmentAsItWas) {
    auto good = row<std::int32_t>({5, 6});
    ASSERT_TRUE(write(9, {1, 2, 3, 4, 5}, good.get()).ok);
    auto dbl_data = dbl({1, 2});
    auto p9 = scalar(9), p0 = scalar(0), one = scalar(1);
    // Packet number and five header words without the data array: one input fewer than writepacket
    // needs.
    std::vector<const mxArray*> six = {p9.get(),  one.get(), one.get(),
                                       one.get(), one.get(), one.get()};
    struct Case {
        const char* name;
        std::vector<const mxArray*> in;
        const char* message;
    };
    const Case cases[] = {
        {"writepacket", six, "Not enough input arguments"},
        {"writepacket", {}, "Not enough input arguments"},
        {"writepacket",
         {p9.get(), one.get(), one.get(), one.get(), one.get(), one.get(), dbl_data.get()},
         "Invalid type of data, should be int32"},
        // The class is checked before the packet number.
        {"writepacket",
         {p0.get(), one.get(), one.get(), one.get(), one.get(), one.get(), dbl_data.get()},
         "Invalid type of data, should be int32"},
        {"readpacket", {p9.get(), one.get(), one.get()}, "Too many input arguments"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        auto r = load(k.name).call(0, k.in);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, k.message);
        // These calls go through load directly and not through the write and read helpers, so the
        // attachment check is repeated here.
        EXPECT_EQ(attachments(), 0);
    }
    // The third value was never written and is still zero.
    EXPECT_EQ(read_values(9, 3), (std::vector<std::int32_t>{5, 6, 0}));
    EXPECT_EQ(values<std::int32_t>(read(1, {}).outputs[0].get())[8], 1);
    // Inputs after the seventh are ignored.
    auto r = load("writepacket")
                 .call(0, {p9.get(), one.get(), one.get(), one.get(), one.get(), one.get(),
                           good.get(), dbl_data.get()});
    EXPECT_TRUE(r.ok) << r.error;
}

// The 1000-byte segment exists before the call. shmget fails when asked for more bytes than the
// existing segment has, and the functions report that under its name.
TEST_F(Packet, ASmallerSegmentUnderTheKeyIsRefused) {
    int id = shmget(kKey, 1000, IPC_CREAT | 0644);
    ASSERT_NE(id, -1);
    auto d = row<std::int32_t>({1});
    auto r = write(1, {1, 1, 1, 1, 1}, d.get());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "shmget");
    auto q = read(1, {1});
    EXPECT_FALSE(q.ok);
    EXPECT_EQ(q.error, "shmget");
}

namespace {

// Fills packet 1's first header word of the segment `id` directly.
void poke_first_word(int id, std::int32_t v) {
    void* at = shmat(id, nullptr, 0);
    // shmat reports failure as the address -1, not as a null pointer.
    ASSERT_NE(at, reinterpret_cast<void*>(-1));
    *static_cast<std::int32_t*>(at) = v;
    // Detaching matters here because later checks expect an attachment count of zero.
    shmdt(at);
}

// Attaches read-only so that looking cannot change the segment. If it cannot attach it returns -1,
// which matches none of the values the tests expect.
std::int32_t peek_first_word(int id) {
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return -1;
    std::int32_t v = *static_cast<std::int32_t*>(at);
    shmdt(at);
    return v;
}

// Calls readpacket(1, 1) and writepacket(1, 5 x 7, int32(9)) as user `uid`
// in a child process; returns the two errors ("" for success) as
// "read|write", or "skip" when this process cannot take another user's id.
std::string calls_as_user(uid_t uid) {
    int out[2];
    if (pipe(out) != 0) return "pipe";
    // The child gives up its user id for good, which the test process itself could not undo; hence
    // the calls run in a fork and their result comes back through the pipe.
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // The group has to be changed first: after setuid to an ordinary user the process may no
        // longer change its group.
        if (setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(write(out[1], "skip", 4) == 4 ? 0 : 1);
        }
        auto p = scalar(1), n = scalar(1), h = scalar(7);
        auto d = row<std::int32_t>({9});
        auto r = load("readpacket").call(1, {p.get(), n.get()});
        auto w = load("writepacket")
                     .call(0, {p.get(), h.get(), h.get(), h.get(), h.get(), h.get(), d.get()});
        std::string text = (r.ok ? "" : r.error) + "|" + (w.ok ? "" : w.error);
        // _exit ends the child without running the exit handlers and buffered output it inherited
        // from the test program.
        _exit(write(out[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the data.
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t k;
    while ((k = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(k));
    close(out[0]);
    int status = 0;
    // Waits only after the pipe has been emptied, so a child that is still writing cannot block
    // against a waiting parent.
    waitpid(child, &status, 0);
    return text;
}

}  // namespace

// A segment under the key that others may write into is refused by both
// functions, which write nothing into it and leave no attachment.
TEST_F(Packet, SegmentWritableByOthersIsRefused) {
    // 0620 and 0602 show that write permission for the group alone or for others alone is enough
    // for a refusal, while 0640 shows that group read permission is not.
    struct Case {
        int mode;
        const char* error;  // null: used
    } cases[] = {
        {0666, "Packet segment is writable by other users"},
        {0622, "Packet segment is writable by other users"},
        {0620, "Packet segment is writable by other users"},
        {0602, "Packet segment is writable by other users"},
        {0600, nullptr},
        {0640, nullptr},
    };
    auto d = row<std::int32_t>({1});
    for (const auto& c : cases) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "0%o", unsigned(c.mode));
        SCOPED_TRACE(mode);
        remove_segment();
        // IPC_EXCL guarantees that the segment is new and has the mode of this case; an existing
        // one would have kept its old mode.
        int id = shmget(kKey, kSize, IPC_CREAT | IPC_EXCL | c.mode);
        ASSERT_NE(id, -1);
        // 77 is a marker: it must survive a refusal, while an accepted write replaces it with 5.
        poke_first_word(id, 77);
        auto w = write(1, {5, 5, 5, 5, 5}, d.get());
        auto r = read(1, {});
        if (c.error) {
            EXPECT_EQ(w.error, c.error);
            EXPECT_EQ(r.error, c.error);
            EXPECT_FALSE(w.ok);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(peek_first_word(id), 77) << "nothing written";
        } else {
            ASSERT_TRUE(w.ok) << w.error;
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(values<std::int32_t>(r.outputs[0].get())[0], 5);
        }
    }
}

// Segments of other users: one this user may not write keeps failing as
// before (on Linux shmget itself checks the permission the flags ask for,
// so the message is "shmget"); one it could write (made writable for it, or handed to it) is
// refused with its own message; a segment root made for this user is used.
TEST_F(Packet, SegmentOfAnotherUserIsRefused) {
    // Root is needed both to switch to other user ids and to change the owner of a segment.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const char* what;
        uid_t creator;  // 0: this (root) process
        int mode;
        uid_t owner;           // handed to this owner with IPC_SET; 0: unchanged
        uid_t caller;          // 0: this (root) process
        const char* expected;  // "read error|write error"
    } cases[] = {
        {"another user's, read-only for us", 4242, 0644, 0, 4243, "shmget|shmget"},
        {"another user's, open to all", 4242, 0666, 0, 4243,
         "Packet segment belongs to another user|Packet segment belongs to another user"},
        {"another user's, used by root", 4242, 0644, 0, 0,
         "Packet segment belongs to another user|Packet segment belongs to another user"},
        {"made by another user, handed to us", 4242, 0600, 4243, 4243,
         "Packet segment belongs to another user|Packet segment belongs to another user"},
        {"made by root for us", 0, 0600, 4243, 4243, "|"},
        {"our own", 4243, 0644, 0, 4243, "|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remove_segment();
        if (c.creator != 0) {
            pid_t child = fork();
            if (child == 0) {
                // The segment is created under the other user's id, because the kernel records the
                // creator at that moment. IPC_SET later changes the owner but not the creator,
                // which is what separates the two handed-over cases. The exit status tells the
                // parent whether it worked.
                bool ok = setgid(c.creator) == 0 && setuid(c.creator) == 0 &&
                          shmget(kKey, kSize, IPC_CREAT | IPC_EXCL | c.mode) != -1;
                _exit(ok ? 0 : 1);
            }
            int status = 0;
            waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            ASSERT_NE(shmget(kKey, kSize, IPC_CREAT | IPC_EXCL | c.mode), -1);
        }
        int id = shmget(kKey, 0, 0);
        ASSERT_NE(id, -1);
        if (c.owner != 0) {
            shmid_ds ds{};
            // IPC_SET writes back the mode along with the owner, so the current record is read
            // first and only the ids are changed.
            ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
            ds.shm_perm.uid = c.owner;
            ds.shm_perm.gid = c.owner;
            ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
        }
        poke_first_word(id, 77);
        // Root's calls run in this process, in the same order as in calls_as_user: read first,
        // then write, with the same result format.
        if (c.caller == 0) {
            auto r = read(1, {1, 1});
            auto dd = row<std::int32_t>({9});
            auto w = write(1, {7, 7, 7, 7, 7}, dd.get());
            EXPECT_EQ((r.ok ? "" : r.error) + "|" + (w.ok ? "" : w.error), c.expected);
        } else {
            EXPECT_EQ(calls_as_user(c.caller), c.expected);
        }
        // "|" means that both calls succeeded, so the first word must now be the 7 that
        // writepacket stored; in all other cases the marker must still be there.
        bool used = std::string(c.expected) == "|";
        EXPECT_EQ(peek_first_word(id), used ? 7 : 77);
        EXPECT_EQ(attachments(), 0);
    }
}
