// The listener, on every platform (Linux, and Windows under Wine): records
// reach the callback on the listener thread, in order and whole; tails are
// taken and given back, and reclaimed from a process that ended; a writer
// in another process is heard; shutdown is prompt. Roles that run in
// another process are listed in kRoles; platform/<os>/test_process.h
// starts them. What only one platform promises is in platform/<os>/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shmlisten/listener.h"
#include "shmlisten/shmlisten.h"
#include "shmring/ring_buffer.h"
#include "test_process.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Collects what a listener delivers, and on which thread.
class Collector {
  public:
    void OnRecord(char* bytes, int length) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The listener reuses one buffer for every record, so the bytes must be copied here.
        // Building the string from the length keeps zero bytes inside the record.
        records_.emplace_back(bytes, size_t(length));
        lengths_.push_back(length);
        // Overwritten by each record, so Thread() gives the thread of the latest one.
        thread_ = std::this_thread::get_id();
        cv_.notify_all();
    }
    // Waits until n records have arrived (or 5 s); returns them.
    std::vector<std::string> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A time-out is not reported: the list is then simply shorter than n, which is why callers
        // check its size. It can also be longer than n if more records came in.
        cv_.wait_for(lock, 5s, [&] { return records_.size() >= n; });
        return records_;
    }
    std::vector<std::string> Now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<int> Lengths() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lengths_;
    }
    std::thread::id Thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> records_;
    std::vector<int> lengths_;
    std::thread::id thread_;
};

// A plain callback has no context argument, so its collector is reached through this global. SetUp
// points it at the fixture's plain_ and TearDown clears it; plain_callback does not check for
// null, so a listener using it must be freed before the test ends.
Collector* g_plain = nullptr;  // target of the plain callback
void plain_callback(char* bytes, int length) {
    g_plain->OnRecord(bytes, length);
}

std::string first_text(const std::string& record) {
    // Records arrive at full record size, so the text is cut at its first zero byte: "one" in a
    // 24-byte record gives 3 characters. Without a zero byte the whole record is returned.
    return record.substr(0, record.find('\0'));
}

// Fewer than the 4096 records of the "remote" ring, so the writer cannot lap a listener that has
// not read anything yet.
constexpr int kRemoteRecords = 2000;

// Takes every tail of ring "full" and ends without releasing them.
int take_all_tails(const char* ring_name) {
    // The ring takes count before size: 16 records of 8 bytes. The Init functions take the two the
    // other way round.
    TRingBuffer ring(ring_name, 16, 8);
    if (!ring.IsOpen()) return 10;
    for (int i = 0; i < 8; ++i) {
        // Tails must be handed out lowest first, 0 to 7. The return values 10 and 11 tell a ring
        // that did not open from a wrong tail.
        if (ring.AcquireTail() != i) return 11;
    }
    return 0;
}

// Writes kRemoteRecords records "record k" of 32 bytes.
int write_records(const char* ring_name) {
    TRingBuffer ring(ring_name, 4096, 32);
    if (!ring.IsOpen()) return 10;
    char rec[32] = {};
    for (int k = 0; k < kRemoteRecords; ++k) {
        std::snprintf(rec, sizeof rec, "record %d", k);
        ring.Push(rec, 32);
    }
    return 0;
}

struct Role {
    const char* name;
    int (*run)(const char* ring);
};
const Role kRoles[] = {{"take-all", take_all_tails}, {"write", write_records}};

int run_role(const char* name, const std::string& ring) {
    for (const Role& r : kRoles) {
        if (std::string(r.name) == name) return listener_test::run_role(r.run, r.name, ring);
    }
    // An unknown role gives -1, so a test that expects 0 fails.
    return -1;
}

class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = listener_test::make_ring_dir();
        ASSERT_NE(dir_, "");
        g_plain = &plain_;
    }
    void TearDown() override {
        g_plain = nullptr;
        std::error_code ec;
        // The error_code overload does not throw when the directory cannot be removed.
        std::filesystem::remove_all(dir_, ec);
    }
    TRingHeader header(const char* name) {
        // The 1 and 1 matter only if the ring does not exist yet. An existing ring keeps its own
        // geometry, as the "fresh" test shows by reading back 24 and 10 through this method.
        TRingBuffer ring(name, 1, 1);
        TRingHeader h{};
        ring.ReadHeader(&h);
        return h;
    }
    std::string dir_;
    Collector plain_;
};

TEST_F(ListenerTest, RecordsPushedAfterStartArriveInOrderWithRecordSize) {
    TRingBuffer writer("feed", 64, 24);
    // Pushed before the listener takes its tail. ResetTail in the thread's constructor skips it,
    // and the last size check below relies on that.
    writer.Push("before", 6);
    TMMFhandle* h = InitMMFthread("feed", plain_callback, 24, 64, tpNormal);
    ASSERT_NE(h, nullptr);
    for (const char* text : {"one", "two", "three"}) writer.Push(text, int(strlen(text)));
    auto got = plain_.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(first_text(got[0]), "one");
    EXPECT_EQ(first_text(got[1]), "two");
    EXPECT_EQ(first_text(got[2]), "three");
    // The callback gets the record size, not the pushed lengths of 3, 3 and 5.
    EXPECT_EQ(plain_.Lengths(), (std::vector<int>{24, 24, 24}));
    EXPECT_NE(plain_.Thread(), std::this_thread::get_id()) << "runs on the listener thread";
    // LastBurst is stored only after the burst's last callback has returned, so the third record
    // can be seen here before the count is. All three in one wake-up give 3; a last record that
    // came alone gives 1.
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(h->LastBurst.load(), 1);
    EXPECT_LE(h->LastBurst.load(), 3);
    EXPECT_EQ(plain_.Now().size(), 3u) << "nothing from before the listener's tail";
    FreeMMFthread(h);
}

TEST_F(ListenerTest, BoundMethodIsCalledOnItsObjectAndPlainFunctionAsSuch) {
    TRingBuffer writer("feed", 64, 8);
    Collector a, b;
    struct Context {
        Collector* target;
        static void Call(void* ctx, char* bytes, int n) {
            static_cast<Context*>(ctx)->target->OnRecord(bytes, n);
        }
    } c_form{&b};
    // Each listener holds its own tail on the one ring, so the single record pushed below must
    // reach all three.
    TMMFhandle* on_a =
        InitMMFthreadMember("feed", TBoundMethod::Of(&a, &Collector::OnRecord), 8, 64, tpNormal);
    // OfFunction keeps only the address of c_form, which must outlive the listener.
    TMMFhandle* on_b =
        InitMMFthreadMember("feed", TBoundMethod::OfFunction(&c_form, Context::Call), 8, 64, 3);
    TMMFhandle* plain = InitMMFthread("feed", plain_callback, 8, 64, tpNormal);
    ASSERT_TRUE(on_a && on_b && plain);
    // Deliver prefers Callback when it is set, so a handle with a bound method must leave it null.
    EXPECT_EQ(on_a->Callback, nullptr);
    EXPECT_TRUE(plain->MemberCallback.Empty());
    writer.Push("x", 1);
    EXPECT_EQ(a.WaitFor(1).size(), 1u);
    EXPECT_EQ(b.WaitFor(1).size(), 1u);
    EXPECT_EQ(plain_.WaitFor(1).size(), 1u);
    FreeMMFthread(on_a);
    FreeMMFthread(on_b);
    FreeMMFthread(plain);
    // TailMask has one bit for each tail; 0 means that none is taken.
    EXPECT_EQ(header("feed").TailMask, 0) << "every tail given back";
}

TEST_F(ListenerTest, AllTailsLeftTakenByAnEndedProcessAreReclaimed) {
    ASSERT_EQ(run_role("take-all", "full"), 0);
    ASSERT_EQ(header("full").TailMask, 0xFF);
    // The first AcquireTail finds all eight tails taken. The thread's constructor then releases
    // them from 7 down to 0 and acquires again, which yields tail 0 and a mask with only bit 0
    // set.
    TMMFhandle* h = InitMMFthread("full", plain_callback, 8, 16, tpNormal);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->TailIndex, 0);
    EXPECT_EQ(header("full").TailMask, 0x01);
    TRingBuffer writer("full", 16, 8);
    writer.Push("mine", 4);
    ASSERT_EQ(plain_.WaitFor(1).size(), 1u);
    EXPECT_EQ(first_text(plain_.Now()[0]), "mine");
    FreeMMFthread(h);
}

TEST_F(ListenerTest, FreeReturnsPromptlyWhenNothingArrives) {
    TMMFhandle* h = InitMMFthread("quiet", plain_callback, 8, 16, tpNormal);
    ASSERT_NE(h, nullptr);
    // Gives the thread time to enter its wait on the tail event.
    std::this_thread::sleep_for(20ms);
    auto t0 = Clock::now();
    FreeMMFthread(h);
    // Allows one whole 1000 ms wait of the thread plus 500 ms.
    EXPECT_LT(Clock::now() - t0, 1500ms);
    EXPECT_EQ(header("quiet").TailMask, 0);
    EXPECT_TRUE(plain_.Now().empty());
}

TEST_F(ListenerTest, InitOnAMissingRingCreatesItWithTheGivenSizeAndCount) {
    TMMFhandle* h = InitMMFthread("fresh", plain_callback, 24, 10, tpNormal);
    ASSERT_NE(h, nullptr);
    // 4096 bytes plus 28 for each of the ten 24-byte records, 4376 in all.
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/fresh.mmf"), 4096u + 10 * 28);
    TRingHeader hd = header("fresh");
    EXPECT_EQ(hd.RecordSize, 24);
    EXPECT_EQ(hd.RecordCount, 10u);
    FreeMMFthread(h);
}

TEST_F(ListenerTest, UnusableRingGivesNoHandle) {
    std::string long_name(104, 'n');  // longer than Name holds
    for (const std::string& name : {std::string("a/b"), std::string(101, 'n'), long_name}) {
        EXPECT_EQ(InitMMFthread(name.c_str(), plain_callback, 8, 16, tpNormal), nullptr) << name;
        // Name holds 103 characters and the terminator. Cutting the 104-character name to 103
        // checks that no ring was created under the shortened name; the other two names are not
        // changed by the cut.
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + name.substr(0, 103) + ".mmf"));
    }
    EXPECT_EQ(InitMMFthread("geometry", plain_callback, 100, 2, tpNormal), nullptr);
    FreeMMFthread(nullptr);
}

// A record larger than the 4096 bytes a fixed buffer would hold arrives
// whole (the sanitizer build would catch a write past the buffer).
TEST_F(ListenerTest, LargeRecordIsDeliveredWhole) {
    constexpr int kSize = 6000;
    TRingBuffer writer("large", 1500, kSize);
    TMMFhandle* h = InitMMFthread("large", plain_callback, kSize, 1500, tpNormal);
    ASSERT_NE(h, nullptr);
    std::string rec(kSize, '\0');
    // The pattern has no zero bytes, so the comparison below covers all 6000 bytes.
    for (int i = 0; i < kSize; ++i) rec[size_t(i)] = char('a' + i % 26);
    writer.Push(rec.data(), kSize);
    auto got = plain_.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], rec);
    FreeMMFthread(h);
}

TEST_F(ListenerTest, EveryPriorityStartsAListener) {
    TRingBuffer writer("prio", 64, 8);
    // 0..6, and a value whose low byte is normal.
    for (int priority : {0, 1, 2, 3, 4, 5, 6, 0x103, 99}) {
        Collector c;
        // Only the low byte of the priority counts: 0x103 becomes 3. 99 is above 6 and falls back
        // to 3 as well.
        TMMFhandle* h = InitMMFthreadMember("prio", TBoundMethod::Of(&c, &Collector::OnRecord), 8,
                                            64, priority);
        ASSERT_NE(h, nullptr) << priority;
        // The ring is shared by all rounds, but each new listener starts after the earlier
        // records, so its fresh collector sees just this one.
        writer.Push("p", 1);
        EXPECT_EQ(c.WaitFor(1).size(), 1u) << priority;
        FreeMMFthread(h);
    }
}

TEST_F(ListenerTest, RecordsFromAWriterInAnotherProcessArriveInOrder) {
    { TRingBuffer create("remote", 4096, 32); }
    // The tail is taken before InitMMFthread returns, so nothing the other process writes
    // afterwards is missed.
    TMMFhandle* h = InitMMFthread("remote", plain_callback, 32, 4096, tpNormal);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(run_role("write", "remote"), 0);
    auto got = plain_.WaitFor(kRemoteRecords);
    ASSERT_EQ(got.size(), size_t(kRemoteRecords));
    for (int k = 0; k < kRemoteRecords; ++k) {
        ASSERT_EQ(first_text(got[size_t(k)]), "record " + std::to_string(k));
    }
    FreeMMFthread(h);
}

TEST_F(ListenerTest, CInterfaceStartsAndStopsAListener) {
    TRingBuffer writer("cfeed", 16, 8);
    struct Count {
        int n = 0;
        std::mutex m;
    } count;
    // The lambda captures nothing, as it must to convert to a C function pointer; count reaches it
    // through the context. It runs on the listener thread, hence the mutex.
    shmlisten_handle* h = shmlisten_init_method(
        "cfeed", &count,
        [](void* ctx, char*, int) {
            auto* c = static_cast<Count*>(ctx);
            std::lock_guard<std::mutex> lock(c->m);
            ++c->n;
        },
        8, 16, tpNormal);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(shmlisten_tail(h), 0);
    writer.Push("a", 1);
    writer.Push("b", 1);
    // Polls for up to 500 times 10 ms, about 5 s. The lock is dropped before each sleep so that
    // the callback can get in.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(count.m);
            if (count.n == 2) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(count.m);
    EXPECT_EQ(count.n, 2);
    shmlisten_free(h);
}

}  // namespace

int main(int argc, char** argv) {
    // A process started for a role runs only that role, with its name in argv[2] and the ring in
    // argv[3], and never reaches the tests. The role's result becomes the exit code; 12 marks an
    // unknown role, apart from the roles' own 10 and 11.
    if (listener_test::started_as_role(argc, argv)) {
        for (const Role& r : kRoles) {
            if (std::string(r.name) == argv[2]) return r.run(argv[3]);
        }
        return 12;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
