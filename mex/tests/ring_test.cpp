// The ring functions (ringcreate, ringinfo, ringtail, ringrelease, ringpop,
// ringpush) against rings in a private folder, written by this process or
// by a forked writer process through the library.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "mex_test_util.hpp"
#include "platform/platform.h"
#include "region.h"
#include "shmring/ring_buffer.h"

using namespace mextest;

namespace {

using Ms = std::chrono::milliseconds;

ArrayPtr str(const char* s) {
    return ArrayPtr(mxCreateString(s));
}

// Every test gets its own ring folder.
class Ring : public ::testing::Test {
  protected:
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array. The
    // environment variable points this process, and the writers it forks, to the new folder.
    void SetUp() override {
        char pattern[] = "/tmp/shn-ringfn-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("SHMRING_DIR", dir_.c_str(), 1);
    }
    // Removes the folder with every ring file in it, so nothing carries over to the next test.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Calls `name` with the given inputs and returns its outputs.
    static std::vector<ArrayPtr> call(const char* name, int nlhs,
                                      std::initializer_list<const mxArray*> in) {
        CallResult r = expect_ok(name, nlhs, in);
        return std::move(r.outputs);
    }
    static void create(const char* ring, double count, double size) {
        auto n = str(ring), c = scalar(count), s = scalar(size);
        call("ringcreate", 0, {n.get(), c.get(), s.get()});
    }
    static int tail(const char* ring) {
        auto n = str(ring);
        // The temporary outputs live until the end of this statement, so the scalar is read before
        // its array is freed.
        return static_cast<int>(mxGetScalar(call("ringtail", 1, {n.get()})[0].get()));
    }
    // ringpop: the records as columns of bytes.
    static std::vector<std::vector<uint8_t>> pop(const char* ring, int t, double maxcount,
                                                double timeout_ms) {
        // Besides unpacking, this checks on every call that the data is uint8, also when it is
        // empty, and that the second output equals the number of columns.
        auto n = str(ring), tt = scalar(t), m = scalar(maxcount), w = scalar(timeout_ms);
        auto out = call("ringpop", 2, {n.get(), tt.get(), m.get(), w.get()});
        const mxArray* data = out[0].get();
        EXPECT_EQ(mxGetClassID(data), mxUINT8_CLASS);
        size_t rows = mxGetM(data), cols = mxGetN(data);
        EXPECT_EQ(mxGetScalar(out[1].get()), static_cast<double>(cols));
        std::vector<std::vector<uint8_t>> records;
        const auto* p = static_cast<const uint8_t*>(mxGetData(data));
        // Matrices are stored by column, so record c occupies bytes c * rows up to (c + 1) * rows.
        for (size_t c = 0; c < cols; ++c) records.emplace_back(p + c * rows, p + (c + 1) * rows);
        return records;
    }
    // Reads element `i` of a double field; the fields kept per tail have one element for each tail
    // number. A missing field is a test failure and gives -1.
    static double field(const mxArray* info, const char* name, size_t i = 0) {
        const mxArray* f = mxGetField(info, 0, name);
        EXPECT_NE(f, nullptr) << name;
        return f ? mxGetPr(f)[i] : -1;
    }
    static ArrayPtr info(const char* ring) {
        auto n = str(ring);
        return std::move(call("ringinfo", 1, {n.get()})[0]);
    }

    std::string dir_;
};

// A writer in another process: pushes `count` 16-byte records numbered
// from 0 (uint32 in the first bytes), after `delay`; returns its pid.
pid_t writer_process(const char* ring, uint32_t count, Ms delay = Ms(0)) {
    pid_t pid = fork();
    if (pid == 0) {
        std::this_thread::sleep_for(delay);
        // Count and size of 0 are passed because the ring exists already and the writer only opens
        // it.
        TRingBuffer w(ring, 0, 0);
        char rec[16] = {};
        for (uint32_t i = 0; i < count; ++i) {
            // Only the first four bytes change from record to record; the other twelve stay zero.
            std::memcpy(rec, &i, 4);
            w.Push(rec, sizeof rec);
        }
        // The child must end here and not return into the test it was forked from. Its status says
        // whether the ring was open, and join checks it.
        _exit(w.IsOpen() ? 0 : 1);
    }
    return pid;
}

// Waits for the writer and requires a clean exit. After it returns, everything the writer pushed
// is in the ring.
void join(pid_t pid) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Reads back the number that writer_process stored; the record must have at least four bytes.
uint32_t number(const std::vector<uint8_t>& record) {
    uint32_t v = 0;
    std::memcpy(&v, record.data(), 4);
    return v;
}

}  // namespace

// One valid ring of 8 records of 4 bytes is set up, and each case then breaks one rule. The checks
// after the loop show that no refused call changed that ring or made another.
TEST_F(Ring, RefusalsCarryOneMessageAndWriteNothing) {
    create("r", 8, 4);
    auto name = str("r"), missing = str("nope"), empty = str(""), slash = str("a/b");
    // One character more than the 100 allowed.
    auto longname = str(std::string(101, 'x').c_str());
    auto bad_name = scalar(1);
    // Several values sit right at a limit: 8 is the first tail number out of range, and 4294967295
    // is one more than the longest timeout. A double such as 16 takes 8 bytes, too many for a
    // 4-byte record.
    auto zero = scalar(0), one = scalar(1), half = scalar(1.5), neg = scalar(-1),
         nan = scalar(std::nan("")), eight = scalar(8), four = scalar(4), inf = scalar(INFINITY),
         big = scalar(9), two = scalar(2), huge = scalar(4294967295.0), sixteen = scalar(16);
    auto five_bytes = array<uint8_t>({5, 1}, {1, 2, 3, 4, 5});
    auto complex_data = ArrayPtr(mxCreateDoubleMatrix(1, 1, mxCOMPLEX));
    auto logical_data = ArrayPtr(mxCreateLogicalScalar(true));
    auto cell_data = ArrayPtr(mxCreateCellMatrix(1, 1));
    mwSize wide_dims[2] = {1, 1};
    ArrayPtr wide_char(mxCreateCharArray(2, wide_dims));
    // 300 does not fit into one byte, so this character cannot be pushed as a record.
    mxGetChars(wide_char.get())[0] = 300;
    // "a\0b": ring a must not be reached (or made) through it.
    mwSize nul_dims[2] = {1, 3};
    // The name is filled in character by character, because mxCreateString would stop at the NUL.
    ArrayPtr nul_name(mxCreateCharArray(2, nul_dims));
    mxGetChars(nul_name.get())[0] = 'a';
    mxGetChars(nul_name.get())[1] = 0;
    mxGetChars(nul_name.get())[2] = 'b';
    struct Case {
        const char* fn;
        int nlhs;
        std::vector<const mxArray*> in;
        const char* message;
    };
    // Two messages come from the ring's geometry. A size of 9 exceeds 4 * 2 = 8. Two records of 4
    // bytes give 8 data bytes, and as each stored record takes 4 bytes more than its size, only
    // one fits per lap.
    const Case cases[] = {
        {"ringcreate", 0, {name.get(), one.get()}, "Usage: ringcreate (name, count, size)"},
        {"ringcreate", 1, {name.get(), eight.get(), four.get()},
         "Usage: ringcreate (name, count, size)"},
        {"ringcreate", 0, {bad_name.get(), eight.get(), four.get()},
         "Ring name must be a non-empty character row"},
        {"ringcreate", 0, {empty.get(), eight.get(), four.get()},
         "Ring name must be a non-empty character row"},
        {"ringcreate", 0, {longname.get(), eight.get(), four.get()},
         "Ring name must not be longer than 100 characters"},
        {"ringcreate", 0, {name.get(), zero.get(), four.get()},
         "Record count must be a whole number from 1 to 2147483647"},
        {"ringcreate", 0, {name.get(), half.get(), four.get()},
         "Record count must be a whole number from 1 to 2147483647"},
        {"ringcreate", 0, {name.get(), nan.get(), four.get()},
         "Record count must be a whole number from 1 to 2147483647"},
        {"ringcreate", 0, {name.get(), eight.get(), inf.get()},
         "Record size must be a whole number from 1 to 2147483647"},
        {"ringcreate", 0, {name.get(), eight.get(), eight.get()},
         "Ring 'r' exists already with 8 records of 4 bytes"},
        {"ringcreate", 0, {missing.get(), two.get(), big.get()},
         "Cannot create ring 'nope': record size 9 exceeds 4 x record count 2"},
        {"ringcreate", 0, {slash.get(), two.get(), four.get()},
         "Cannot create ring 'a/b': ring name 'a/b' is not usable as a file name"},
        {"ringcreate", 0, {missing.get(), two.get(), four.get()},
         "Cannot create ring 'nope': 2 records of 4 bytes hold only 1 record per lap of the "
         "ring (at least 2 needed)"},
        {"ringcreate", 0, {nul_name.get(), eight.get(), four.get()},
         "Ring name must not contain a NUL character"},
        {"ringpush", 0, {nul_name.get(), five_bytes.get()},
         "Ring name must not contain a NUL character"},
        {"ringinfo", 1, {missing.get()}, "No ring named 'nope'"},
        {"ringinfo", 2, {name.get()}, "Usage: info = ringinfo (name)"},
        {"ringtail", 1, {missing.get()}, "No ring named 'nope'"},
        {"ringtail", 1, {}, "Usage: t = ringtail (name)"},
        {"ringrelease", 0, {name.get(), eight.get()}, "Tail must be a whole number from 0 to 7"},
        {"ringrelease", 0, {name.get(), neg.get()}, "Tail must be a whole number from 0 to 7"},
        {"ringrelease", 0, {name.get(), half.get()}, "Tail must be a whole number from 0 to 7"},
        {"ringrelease", 0, {name.get(), two.get()}, "Tail 2 of ring 'r' is not taken"},
        {"ringrelease", 0, {missing.get(), two.get()}, "No ring named 'nope'"},
        {"ringpop", 1, {name.get(), zero.get(), one.get()},
         "Usage: [data, n, lost] = ringpop (name, t, maxcount, timeout_ms)"},
        {"ringpop", 4, {name.get(), zero.get(), one.get(), zero.get()},
         "Usage: [data, n, lost] = ringpop (name, t, maxcount, timeout_ms)"},
        {"ringpop", 1, {name.get(), zero.get(), one.get(), zero.get()},
         "Tail 0 of ring 'r' is not taken"},
        {"ringpop", 1, {name.get(), eight.get(), one.get(), zero.get()},
         "Tail must be a whole number from 0 to 7"},
        {"ringpop", 1, {name.get(), zero.get(), zero.get(), zero.get()},
         "maxcount must be a whole number from 1 to 2147483647, or Inf"},
        {"ringpop", 1, {name.get(), zero.get(), nan.get(), zero.get()},
         "maxcount must be a whole number from 1 to 2147483647, or Inf"},
        {"ringpop", 1, {name.get(), zero.get(), one.get(), neg.get()},
         "timeout_ms must be a whole number from 0 to 4294967294"},
        {"ringpop", 1, {name.get(), zero.get(), one.get(), huge.get()},
         "timeout_ms must be a whole number from 0 to 4294967294"},
        {"ringpop", 1, {name.get(), zero.get(), one.get(), inf.get()},
         "timeout_ms must be a whole number from 0 to 4294967294"},
        {"ringpop", 1, {missing.get(), zero.get(), one.get(), zero.get()}, "No ring named 'nope'"},
        {"ringpush", 0, {name.get()}, "Usage: ringpush (name, data)"},
        {"ringpush", 0, {name.get(), five_bytes.get()},
         "A record of ring 'r' holds 4 bytes; each column of data has 5"},
        {"ringpush", 0, {name.get(), sixteen.get()},
         "A record of ring 'r' holds 4 bytes; each column of data has 8"},
        {"ringpush", 0, {name.get(), complex_data.get()}, "Data must be a real numeric or char array"},
        {"ringpush", 0, {name.get(), logical_data.get()}, "Data must be a real numeric or char array"},
        {"ringpush", 0, {name.get(), cell_data.get()}, "Data must be a real numeric or char array"},
        {"ringpush", 0, {name.get(), wide_char.get()},
         "Characters must be below 256 to be pushed as bytes"},
        {"ringpush", 0, {missing.get(), five_bytes.get()}, "No ring named 'nope'"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.fn) + ": " + k.message);
        expect_error(k.fn, k.nlhs, k.in, k.message);
    }
    // Nothing was written or made: the ring as created, no other ring.
    auto i = info("r");
    // Head counts from the start of the ring's memory, including its 4096-byte header, so this
    // value means that nothing has been pushed.
    EXPECT_EQ(field(i.get(), "Head"), 4096);
    EXPECT_EQ(field(i.get(), "TailMask"), 0);
    EXPECT_EQ(field(i.get(), "RecordSize"), 4);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/nope.mmf"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/a.mmf"));
}

// The ring is brought into a known state with one tail, three bytes of user data and one record,
// and each field is then compared with the value that follows from it.
TEST_F(Ring, InfoShowsEveryHeaderFieldAndTheUserData) {
    create("r", 10, 8);
    int t = tail("r");
    {
        // Opened through the library in a block of its own, so the writer is closed again before
        // ringinfo looks at the ring.
        TRingBuffer w("r", 0, 0);
        w.SetUserData("abc", 3);
        char rec[8] = {};
        w.Push(rec, 8);
    }
    auto i = info("r");
    char* ring_name = mxArrayToString(mxGetField(i.get(), 0, "Name"));
    EXPECT_STREQ(ring_name, "r");
    // mxArrayToString returns a newly allocated string that the caller has to free.
    mxFree(ring_name);
    EXPECT_EQ(field(i.get(), "HeaderSize"), 4096);
    EXPECT_EQ(field(i.get(), "RecordCount"), 10);
    EXPECT_EQ(field(i.get(), "RecordSize"), 8);
    EXPECT_EQ(field(i.get(), "DataSize"), 80);
    // An 8-byte record occupies 12 bytes in the ring, so Head moves from 4096 to 4108.
    EXPECT_EQ(field(i.get(), "Head"), 4096 + 12);
    EXPECT_EQ(field(i.get(), "HeadPercent"), 15);  // 12 of 80 bytes
    EXPECT_EQ(field(i.get(), "TailMask"), 1 << t);
    EXPECT_EQ(field(i.get(), "TailActive", t), 1);
    // The tail was taken before the push and nothing has been popped, so it still stands at the
    // start of the data.
    EXPECT_EQ(field(i.get(), "Tail", t), 4096);
    EXPECT_EQ(field(i.get(), "TailPercent", t), 0);
    EXPECT_EQ(field(i.get(), "UserDataLength"), 3);
    for (const char* f : {"Tail", "TailActive", "ClockDivider", "ClockPhase", "TailPercent"}) {
        EXPECT_EQ(mxGetN(mxGetField(i.get(), 0, f)), 8u) << f;
    }
    const mxArray* user = mxGetField(i.get(), 0, "UserData");
    EXPECT_EQ(values<uint8_t>(user), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// The second create uses the same count and size. Both the tail and the unread record must survive
// it, which the pop through the old tail number proves.
TEST_F(Ring, CreateKeepsAnExistingRingOfTheSameGeometry) {
    create("r", 8, 4);
    int t = tail("r");
    auto n = str("r");
    auto data = array<uint8_t>({4, 1}, {1, 2, 3, 4});
    call("ringpush", 0, {n.get(), data.get()});
    create("r", 8, 4);
    auto got = pop("r", t, 10, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{1, 2, 3, 4}));
}

// ringtail hands out the lowest free number. With all eight taken it refuses, and after tail 3 is
// released the next call gets 3 again.
TEST_F(Ring, TailsAreNumberedFromZeroAndComeBackWhenReleased) {
    create("r", 8, 4);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(tail("r"), i);
    auto n = str("r");
    expect_error("ringtail", 1, {n.get()}, "All eight tails of ring 'r' are taken");
    auto three = scalar(3);
    call("ringrelease", 0, {n.get(), three.get()});
    // 0xF7 is 11110111 in binary: every bit is set except bit 3.
    EXPECT_EQ(field(info("r").get(), "TailMask"), 0xF7);
    EXPECT_EQ(tail("r"), 3);
}

// Three pushes of different classes give 2 + 1 + 2 = 5 records, which come back in push order,
// filled up with zeros to 8 bytes.
TEST_F(Ring, PushPadsColumnsAndPopReturnsOneRecordPerColumn) {
    create("r", 16, 8);
    int t = tail("r");
    auto n = str("r");
    // Two columns of three uint16 (6 bytes each, padded to 8).
    auto words = array<uint16_t>({3, 2}, {0x0201, 0x0403, 0x0605, 0x0807, 0x0A09, 0x0C0B});
    call("ringpush", 0, {n.get(), words.get()});
    auto dbl_col = scalar(1.5);  // 8 bytes: fills a record
    call("ringpush", 0, {n.get(), dbl_col.get()});
    auto text = str("hi");  // a row: each character is a column
    call("ringpush", 0, {n.get(), text.get()});
    auto got = pop("r", t, 100, 0);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
    EXPECT_EQ(got[1], (std::vector<uint8_t>{7, 8, 9, 10, 11, 12, 0, 0}));
    double v = 0;
    // The record is a plain byte vector, so the double is copied out and not read through a cast
    // pointer.
    std::memcpy(&v, got[2].data(), 8);
    EXPECT_EQ(v, 1.5);
    EXPECT_EQ(got[3], (std::vector<uint8_t>{'h', 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[4], (std::vector<uint8_t>{'i', 0, 0, 0, 0, 0, 0, 0}));
    // Nothing left: an 8 x 0 matrix.
    EXPECT_TRUE(pop("r", t, 100, 0).empty());
}

// An empty array holds no record, whichever side is 0 (0 rows: columns of
// no bytes; 0 columns: no column at all), also when its rows would not fit.
TEST_F(Ring, EmptyDataPushesNothingInEitherShape) {
    create("r", 16, 8);
    int t = tail("r");
    auto n = str("r");
    // The shape 40 by 0 stands for rows that would not fit: 40 doubles are 320 bytes against a
    // record of 8. Without columns it must still be accepted.
    for (auto shape : {std::vector<mwSize>{0, 5}, {5, 0}, {40, 0}, {0, 0}}) {
        ArrayPtr empty(mxCreateNumericMatrix(shape[0], shape[1], mxDOUBLE_CLASS, mxREAL));
        call("ringpush", 0, {n.get(), empty.get()});
        ArrayPtr chars(mxCreateCharArray(2, shape.data()));
        call("ringpush", 0, {n.get(), chars.get()});
    }
    EXPECT_EQ(field(info("r").get(), "Head"), 4096);
    EXPECT_TRUE(pop("r", t, 100, 0).empty());
    auto missing = str("nope");
    ArrayPtr empty(mxCreateNumericMatrix(5, 0, mxDOUBLE_CLASS, mxREAL));
    // Empty data does not excuse a wrong name: the ring is looked up even if there is nothing to
    // push.
    expect_error("ringpush", 0, {missing.get(), empty.get()}, "No ring named 'nope'");
}

TEST_F(Ring, RecordsFromAnotherProcessArriveInOrderAndComplete) {
    // Room for every record (a ring of 8000 x 16 bytes holds 6400 records
    // of 16 + 4 bytes): even a reader that starts late loses none.
    create("r", 8000, 16);
    // The tail is taken before the writer starts, because the loop below expects to see record 0
    // first.
    int t = tail("r");
    const uint32_t count = 5000;
    pid_t pid = writer_process("r", count, Ms(50));
    uint32_t next = 0;
    // At most 333 records come per call, so 5000 need at least 16 calls. An empty result after the
    // 5 second wait ends the test instead of looping on.
    while (next < count) {
        auto got = pop("r", t, 333, 5000);
        ASSERT_FALSE(got.empty()) << "no record within 5 s after " << next;
        ASSERT_LE(got.size(), 333u);
        // The number must go up by exactly one from record to record, across calls too, so a lost,
        // repeated or swapped record fails here.
        for (const auto& rec : got) ASSERT_EQ(number(rec), next++);
    }
    join(pid);
    EXPECT_TRUE(pop("r", t, 10, 0).empty());
}

// A lapped tail gets no record that was not pushed: the ring moves it on
// to the head, and the third output counts the records lost.
TEST_F(Ring, ALappedTailReportsTheRecordsItLostAndGoesOnFromTheHead) {
    // 160 data bytes at 20 bytes per stored record make 8 records per lap. The first 5 fit; the
    // later 100 run over the unread tail many times.
    create("r", 10, 16);
    int t = tail("r");
    auto n = str("r"), tt = scalar(t), inf = scalar(INFINITY), zero = scalar(0);
    // Asks for everything without waiting, and for the third output as well, which the pop helper
    // does not request.
    auto pop3 = [&] { return call("ringpop", 3, {n.get(), tt.get(), inf.get(), zero.get()}); };
    pid_t pid = writer_process("r", 5);
    join(pid);
    auto out = pop3();
    EXPECT_EQ(mxGetScalar(out[1].get()), 5);
    EXPECT_EQ(mxGetScalar(out[2].get()), 0);
    pid = writer_process("r", 100);
    join(pid);
    out = pop3();
    EXPECT_EQ(mxGetN(out[0].get()), 0u);
    EXPECT_EQ(mxGetScalar(out[1].get()), 0);
    // All 100 count as lost, also those still present in the ring, because the tail goes on from
    // the head.
    EXPECT_EQ(mxGetScalar(out[2].get()), 100);
    // The tail goes on with the next record written.
    pid = writer_process("r", 1);
    join(pid);
    auto got = pop("r", t, 10, 0);
    ASSERT_EQ(got.size(), 1u);
    // Each writer process starts numbering at 0 again, so 0 is the record just pushed and not an
    // old one.
    EXPECT_EQ(number(got[0]), 0u);
    // The count covers losses since the previous call and is not a running total.
    EXPECT_EQ(mxGetScalar(pop3()[2].get()), 0);
}

// Records wait but another holder keeps the ring's mutex: an error naming
// the ring (an empty result would read as "no records").
TEST_F(Ring, PopOfRecordsBehindAHeldMutexIsAnError) {
    create("r", 16, 8);
    int t = tail("r");
    {
        TRingBuffer w("r", 0, 0);
        w.Push("abc", 3);
    }
    // Orders the two threads: the holder sets 1 once it has tried to take the mutex, and the test
    // sets 2 when the holder may let go.
    std::atomic<int> step{0};
    std::thread holder([&] {
        // Another thread holds the ring's mutex, as a reader of another
        // process inside Pop would (a thread of this process is another
        // holder all the same).
        std::string error;
        shmring_handle mutex =
            shmring::platform::create_mutex(shmring::mutex_name("r"), &error);
        // An expectation and not an assertion: on failure the thread still goes on to set `step`,
        // so the main thread does not wait forever.
        EXPECT_EQ(shmring::platform::wait(mutex, 1000), shmring::platform::kWaitObject0) << error;
        step = 1;
        while (step.load() != 2) std::this_thread::sleep_for(Ms(5));
        // Released by the same thread that acquired it, before the handle is closed.
        shmring::platform::release_mutex(mutex);
        shmring::platform::close_handle(mutex);
    });
    while (step.load() != 1) std::this_thread::sleep_for(Ms(5));
    auto n = str("r"), tt = scalar(t), ten = scalar(10), zero = scalar(0);
    auto start = std::chrono::steady_clock::now();
    expect_error("ringpop", 2, {n.get(), tt.get(), ten.get(), zero.get()},
                 "Ring 'r' is busy (another process holds its mutex); records are waiting on "
                 "tail 0");
    // The call has to give up on the held mutex by itself; the holder lets go only after this
    // line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Must come before the join, as the holder thread loops until it sees 2.
    step = 2;
    holder.join();
    // The refused pop must not have consumed anything: the same record is delivered once the mutex
    // is free.
    auto got = pop("r", t, 10, 0);
    ASSERT_EQ(got.size(), 1u) << "the record waited";
    EXPECT_EQ(got[0][0], 'a');
}

// A free tail whose event cannot be opened: ringtail names the object and
// why (trying again would not help).
TEST_F(Ring, TailWhoseEventCannotBeOpenedIsNamed) {
    create("r", 16, 8);
    // Puts a symbolic link where the event file of tail 0 belongs, so that opening the event is
    // refused.
    ASSERT_EQ(symlink("/dev/null", (dir_ + "/r.tail0").c_str()), 0);
    auto n = str("r");
    expect_error("ringtail", 1, {n.get()},
                 "Cannot take tail 0 of ring 'r': " + dir_ + "/r.tail0 is a symbolic link");
    // A tail that could not be taken must not stay marked as taken.
    EXPECT_EQ(field(info("r").get(), "TailMask"), 0);
}

// Covers both ends of a wait: an empty ring must hold the call for the full 150 ms, and a record
// that arrives later must end a long wait early.
TEST_F(Ring, PopWaitsUpToItsTimeoutAndWakesForARecord) {
    create("r", 10, 16);
    int t = tail("r");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pop("r", t, 10, 150).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(150));

    // A writer that comes later wakes the waiting call.
    pid_t pid = writer_process("r", 1, Ms(100));
    start = std::chrono::steady_clock::now();
    auto got = pop("r", t, 10, 20000);
    auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the assertions, which could leave the test early and the child unreaped.
    join(pid);
    ASSERT_EQ(got.size(), 1u);
    // The limit lies below the 20 second timeout, so passing means that the record ended the wait.
    EXPECT_LT(waited, Ms(15000));
}

TEST_F(Ring, RecordsLeftByAnEarlierCallNeedNoWait) {
    create("r", 20, 16);
    int t = tail("r");
    // The writer has finished before the first pop, so all ten records are present and no later
    // push can wake the second call.
    join(writer_process("r", 10));
    EXPECT_EQ(pop("r", t, 3, 0).size(), 3u);
    // The tail's event was reset by the first call, but records remain:
    // the second call takes them at once instead of waiting for a new one.
    auto start = std::chrono::steady_clock::now();
    auto got = pop("r", t, 100, 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(15000));
    // Three of the ten records went to the first call, so seven are left, beginning with number 3.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(number(got[0]), 3u);
}
