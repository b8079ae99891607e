// ringtool as a user runs it: commands, their output and their errors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "region.h"
#include "shmring/ring_buffer.h"

namespace {

namespace pf = shmring::platform;

// What one invocation left behind: status is the exit code, or -1 when popen failed or the command
// did not exit normally, a value no test expects.
struct ToolRun {
    int status;
    std::string out;  // standard output and error together
};

// Gives each test its own ring directory, so fixed names such as "demo" or "z" cannot collide
// between tests or with rings already on the machine.
class RingtoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and is
        // copied to dir_ only after the call.
        char tmpl[] = "/dev/shm/ringtool-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Has to be set before the first run, because the child processes started by popen inherit
        // this environment.
        setenv("SHMRING_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the tool through the shell and blocks until it exits. args is pasted in unquoted, so a
    // test can add a redirection such as "< /dev/null", but must escape whatever the shell would
    // interpret.
    static ToolRun run(const std::string& args, const std::string& input = "") {
        std::string cmd = std::string(RINGTOOL) + " " + args + " 2>&1";
        // input is a printf format inside single quotes: a backslash followed by n becomes a
        // newline there, while a percent sign or single quote would not pass through literally.
        // The pipeline's status is that of its last command, the tool.
        if (!input.empty()) cmd = "printf '" + input + "' | " + cmd;
        ToolRun r{-1, ""};
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    std::string dir_;
};

TEST_F(RingtoolTest, CreatePushPopAndHeaderWorkTogether) {
    EXPECT_EQ(run("create demo 30 16").out, "created ring demo: 30 records of 16 bytes\n");
    // The tail is taken before the first push; pop refuses a tail that is not taken.
    EXPECT_EQ(run("acquire demo").out, "0\n");
    EXPECT_EQ(run("push demo hello world").out, "pushed 2 records\n");
    EXPECT_EQ(run("push demo", "from\\nstdin\\n").out, "pushed 2 records\n");
    ToolRun header = run("header demo");
    EXPECT_EQ(header.status, 0);
    // The percentage is measured against the data size: 30 records of 16 bytes are 480 bytes, and
    // 4176 - 4096 = 80 bytes is 16.6%, printed as 16.
    EXPECT_NE(header.out.find("Head            4176 (16%)"), std::string::npos) << header.out;
    EXPECT_NE(header.out.find("RecordSize      16"), std::string::npos) << header.out;
    EXPECT_NE(header.out.find("TailMask        0x01"), std::string::npos) << header.out;
    EXPECT_NE(header.out.find("   0  yes         1  4096          0%"), std::string::npos)
        << header.out;
    ToolRun pop = run("pop demo 0");
    EXPECT_EQ(pop.status, 0);
    EXPECT_EQ(pop.out, "hello\nworld\nfrom\nstdin\n");
    EXPECT_EQ(run("pop demo 0").out, "");
    // Two levels of escaping: C++ turns the four backslashes into two and the shell turns those
    // into one, so the record is a, 5c, b, followed by 13 zero bytes up to the record size of 16.
    EXPECT_EQ(run("push demo a\\\\b").status, 0);
    EXPECT_EQ(run("-x pop demo 0").out, "61 5c 62 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
    EXPECT_EQ(run("release demo 0").status, 0);
    TRingBuffer ring("demo", 1, 1);
    TRingHeader h{};
    ring.ReadHeader(&h);
    EXPECT_EQ(h.TailMask, 0);
}

TEST_F(RingtoolTest, WatchPrintsRecordsPushedByAnotherProcess) {
    run("create live 64 32");
    // run() would block until the command ended, so the watcher gets its own pipe and the test
    // pushes while it is running. The argument 3 makes it exit after three records, which ends the
    // read loop below. Standard error is dropped so that only records are compared.
    std::string cmd = std::string(RINGTOOL) + " watch live 3 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Push until the watcher has taken its tail and received three records.
    TRingBuffer ring("live", 1, 1);
    TRingHeader h{};
    // Polls for bit 0 of TailMask, the tail the watcher takes in a fresh ring, for at most 500 x
    // 10 ms, about five seconds.
    for (int i = 0; i < 500 && !(ring.ReadHeader(&h) && (h.TailMask & 1)); ++i) usleep(10000);
    ring.Push("one", 3);
    ring.Push("two", 3);
    ring.Push("three", 5);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, "one\ntwo\nthree\n");
    ring.ReadHeader(&h);
    EXPECT_EQ(h.TailMask, 0) << "watch releases its tail";
}

TEST_F(RingtoolTest, ErrorsAreOneLineAndNonZero) {
    // Several cases depend on this ring: the duplicate create, the tail out of range and the tail
    // nobody took.
    run("create there 4 8");
    // Status 2 marks a command line that is wrong in itself and points to --help; status 1 marks a
    // valid request that failed. Record size 9 fails because 4 x 2 is only 8.
    struct Case {
        std::string args;
        int status;
        std::string line;
    } cases[] = {
        {"pop nowhere 0", 1, "ringtool: no ring named 'nowhere'"},
        {"create there 4 8", 1, "ringtool: ring 'there' exists already"},
        {"create big 2 9", 1,
         "ringtool: cannot create ring 'big': record size 9 exceeds 4 x record count 2"},
        {"pop there 8", 2,
         "ringtool: bad tail '8' (expected 0..7) (ringtool --help shows the usage)"},
        {"pop there 3", 1, "ringtool: tail 3 is not taken"},
        {"frobnicate there", 2,
         "ringtool: unknown command 'frobnicate' (ringtool --help shows the usage)"},
        {"", 2, "ringtool: no command (ringtool --help shows the usage)"},
    };
    for (const Case& c : cases) {
        ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        // Comparing the whole output, not searching in it, is what proves that the error is a
        // single line.
        EXPECT_EQ(r.out, c.line + "\n") << c.args;
    }
}

// pop tells an empty tail (nothing printed, status 0) from a ring whose
// mutex another process holds (status 3, records still waiting).
TEST_F(RingtoolTest, PopReportsABusyRingDistinctlyFromAnEmptyOne) {
    run("create busy 8 8");
    ASSERT_EQ(run("acquire busy").out, "0\n");
    ToolRun empty = run("pop busy 0");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    ASSERT_EQ(run("push busy r1 r2 r3").status, 0);
    // This process holds the ring's mutex, as a reader inside Pop would.
    std::string error;
    // Uses the name the tool derives for this ring, so both processes contend for the same mutex.
    pf::Handle mutex = pf::create_mutex(shmring::mutex_name("busy"), &error);
    ASSERT_NE(mutex, nullptr) << error;
    ASSERT_EQ(pf::wait(mutex, 1000), pf::kWaitObject0);
    ToolRun held = run("pop busy 0");
    EXPECT_EQ(held.status, 3);
    EXPECT_EQ(held.out,
              "ringtool: ring 'busy' is busy (another process holds its mutex); records are "
              "waiting on tail 0\n");
    ToolRun acquire = run("acquire busy");
    EXPECT_EQ(acquire.status, 3);
    EXPECT_EQ(acquire.out, "ringtool: ring 'busy' is busy (another process holds its mutex)\n");
    // Without this release the last pop would report a busy ring again instead of returning the
    // three records.
    pf::release_mutex(mutex);
    pf::close_handle(mutex);
    ToolRun after = run("pop busy 0");
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "r1\nr2\nr3\n") << "the records waited";
}

TEST_F(RingtoolTest, ReadErrorOnStandardInputIsAnError) {
    run("create in 8 8");
    // The shell can open a directory for reading, so the failure appears only when the tool reads
    // from it.
    ToolRun dir = run("push in < " + dir_);
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.out,
              "ringtool: cannot read standard input: Is a directory (pushed 0 records "
              "before)\n");
    // An immediate end of file is not an error: zero records are pushed with status 0.
    ToolRun none = run("push in < /dev/null");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "pushed 0 records\n");
}

// acquire names the cause of a failure: no free tail, or the object of
// the free one, never "all tails taken" while one is free.
TEST_F(RingtoolTest, AcquireReportsWhyNoTailWasTaken) {
    run("create t 8 8");
    std::string tail0 = dir_ + "/" + shmring::tail_event_name("t", 0);
    // Puts a dangling link where the event of tail 0 belongs, so tail 0 is free but its object
    // cannot be used.
    ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), tail0.c_str()), 0);
    ToolRun planted = run("acquire t");
    EXPECT_EQ(planted.status, 1);
    EXPECT_EQ(planted.out, "ringtool: cannot take tail 0: " + tail0 + " is a symbolic link\n");
    // Removes the link itself, not its target. The loop then expects 0 first, which also shows
    // that the failed acquire did not leave tail 0 marked as taken.
    std::filesystem::remove(tail0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(run("acquire t").out, std::to_string(i) + "\n");
    ToolRun full = run("acquire t");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.out, "ringtool: all eight tails are taken\n");
}

}  // namespace

// A geometry that could store nothing poppable is refused by create.
TEST_F(RingtoolTest, CreateRefusesRingsThatCouldStoreNothing) {
    struct Case {
        const char* args;
        int status;
        const char* out;
    } cases[] = {
        {"create z 0 8", 2,
         "ringtool: bad record count '0' (expected 1..2147483647) (ringtool --help shows the "
         "usage)\n"},
        {"create z 8 0", 2,
         "ringtool: bad record size '0' (expected 1..2147483647) (ringtool --help shows the "
         "usage)\n"},
        {"create z 2 4", 1,
         "ringtool: cannot create ring 'z': 2 records of 4 bytes hold only 1 record per lap of "
         "the ring (at least 2 needed)\n"},
        {"create z 5 1", 1,
         "ringtool: cannot create ring 'z': 5 records of 1 byte hold only 1 record per lap of "
         "the ring (at least 2 needed)\n"},
    };
    for (const Case& c : cases) {
        ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        // A refused create must leave no file; the cases share the name z, so a leftover would
        // also disturb the next one.
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/z.mmf")) << c.args;
    }
    // Sits exactly on the record size limit: 12 is 4 x 3.
    EXPECT_EQ(run("create z 3 12").status, 0);
}

// A record shorter than the slot is padded with zeros: nothing of an
// earlier lap's record shows through.
TEST_F(RingtoolTest, PushPadsShortRecordsWithZeros) {
    run("create pad 16 8");
    ASSERT_EQ(run("acquire pad").out, "0\n");
    for (int lap = 0; lap < 3; ++lap) {
        // Eight characters fill the 8-byte record completely, leaving no padding. Popping in every
        // round keeps the tail from being lapped by the 16 pushes of this test.
        ASSERT_EQ(run("push pad SECRET19 SECRET19 SECRET19 SECRET19").status, 0);
        ASSERT_EQ(run("pop pad 0").status, 0);
    }
    EXPECT_EQ(run("push pad b c d e").out, "pushed 4 records\n");
    // -x prints all eight bytes of a record, so the padding is visible; plain pop output does not
    // show it.
    EXPECT_EQ(run("-x pop pad 0").out,
              "62 00 00 00 00 00 00 00\n63 00 00 00 00 00 00 00\n"
              "64 00 00 00 00 00 00 00\n65 00 00 00 00 00 00 00\n");
}

// A tail that the writer lapped: no record that was not pushed, and one
// line on standard error with the number of records lost.
TEST_F(RingtoolTest, PopTellsHowManyRecordsTheWriterLappedAway) {
    run("create lap 16 8");
    ASSERT_EQ(run("acquire lap").out, "0\n");
    // Fifteen unread records, one fewer than the record count of 16, already lap the tail.
    ASSERT_EQ(run("push lap", "1\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n9\\n10\\n11\\n12\\n13\\n14\\n15\\n").out,
              "pushed 15 records\n");
    ToolRun pop = run("pop lap 0");
    EXPECT_EQ(pop.status, 0);
    // The whole backlog counts as lost, not just the oldest record, and this is still status 0.
    EXPECT_EQ(pop.out, "ringtool: the writer lapped tail 0: 15 records lost\n");
    ASSERT_EQ(run("push lap one").status, 0);
    // After reporting the loss the tail has caught up, so the next pop returns the new record
    // without repeating the message.
    EXPECT_EQ(run("pop lap 0").out, "one\n");
}
