// The serving program end to end: a real `embedder --serve-map` process,
// real rings, records pushed and positions read back, compared byte for
// byte with placing the same points in this process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "embedder.h"
#include "io/map_file.h"
#include "methods/place_points.h"
#include "methods/serve_map.h"
#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"
#include "test_support.h"

namespace {

using embtest::TempDir;

constexpr int32_t kD = 6;          // input dimensions of the test map
constexpr int32_t kd = 2;          // output dimensions
constexpr int kOutBytes = 8 + 8 * kd;
constexpr unsigned kRingRecords = 1024;

struct output_record {
    uint64_t number;
    double y[kd];
};

// A running server and its output files.
struct server {
    pid_t pid = -1;
    std::string out_path, err_path;
    ~server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end within the time.
    int wait_exit(int seconds = 60) {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    bool running() {
        int status = 0;
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }
    std::string out() const { return embtest::read_file(out_path); }
    std::string err() const { return embtest::read_file(err_path); }
};

class ServeMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The rings live in this test's own folder (the server inherits it).
        ring_dir_ = dir_.file("rings");
        ASSERT_EQ(mkdir(ring_dir_.c_str(), 0700), 0);
        setenv("SHMRING_DIR", ring_dir_.c_str(), 1);
        // A map of 200 random points with a random 2-D embedding: placing
        // works on any map, and a small one keeps the runs short. It gets a
        // neighbour index, as large maps do: the server then places through
        // the index and lets the float64 reference points go.
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> spread(0.0, 5.0);
        const int32_t n = 200;
        std::vector<double> reference(static_cast<size_t>(n) * kD), embedding(n * kd);
        for (double& v : reference) v = unit(rng);
        for (double& v : embedding) v = spread(rng);
        embedding_map made;
        ASSERT_TRUE(make_map(reference.data(), embedding.data(), n, kD, kd, 10.0, 0.0, 1.0, made)
                        .ok());
        ASSERT_TRUE(index_map(made, {4, 10, 40}).ok());
        map_path_ = dir_.file("map.bin");
        ASSERT_TRUE(save_map(map_path_.c_str(), made).ok());
        ASSERT_TRUE(load_map(map_path_.c_str(), map_).ok());
    }
    void TearDown() override { unsetenv("SHMRING_DIR"); }

    server start(const char* in, const char* out) {
        server s;
        s.out_path = dir_.file("server.out");
        s.err_path = dir_.file("server.err");
        s.pid = fork();
        if (s.pid == 0) {
            freopen(s.out_path.c_str(), "w", stdout);
            freopen(s.err_path.c_str(), "w", stderr);
            execl(EMBEDDER_EXE, EMBEDDER_EXE, "--serve-map", map_path_.c_str(), "--input-ring", in,
                  "--output-ring", out, "--threads", "2", static_cast<char*>(nullptr));
            _exit(127);
        }
        return s;
    }

    // Waits until the server has taken its tail of the input ring.
    static bool wait_ready(TRingBuffer& in, server& s) {
        for (int i = 0; i < 3000 && s.running(); ++i) {
            TRingHeader h{};
            if (in.ReadHeader(&h) && h.TailMask != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Random points in and a little beyond the map's range.
    static std::vector<double> points(int32_t m, uint64_t seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> unit(-0.2, 1.2);
        std::vector<double> X(static_cast<size_t>(m) * kD);
        for (double& v : X) v = unit(rng);
        return X;
    }

    static void push_point(TRingBuffer& in, const double* x, const uint64_t* number) {
        char record[8 + 8 * kD];
        int bytes = 0;
        if (number != nullptr) {
            std::memcpy(record, number, 8);
            bytes = 8;
        }
        std::memcpy(record + bytes, x, 8 * kD);
        in.Push(record, bytes + 8 * kD);
    }

    static void push_end(TRingBuffer& in, bool numbered) {
        std::vector<double> nan(kD, std::numeric_limits<double>::quiet_NaN());
        const uint64_t number = 0;
        push_point(in, nan.data(), numbered ? &number : nullptr);
    }

    // The output records up to and including the end record (or what came
    // within the time).
    static std::vector<output_record> read_until_end(TRingBuffer& out, int tail) {
        std::vector<output_record> got;
        char buffer[kOutBytes];
        for (int waits = 0; waits < 600;) {
            if (out.Pop(buffer, tail) <= 0) {
                if (shmring_wait(out.Event(tail), 100) != SHMRING_WAIT_OBJECT_0) ++waits;
                continue;
            }
            output_record r;
            std::memcpy(&r, buffer, kOutBytes);
            got.push_back(r);
            if (r.number == kEndOfStream) break;
        }
        return got;
    }

    // Positions of the rows of X placed in this process, at the kernel
    // level the program chooses on this processor.
    std::vector<double> placed(const std::vector<double>& X) const {
        const int32_t m = static_cast<int32_t>(X.size() / kD);
        select_primitive_level(query_processor_code());
        std::vector<double> Y(static_cast<size_t>(m) * kd);
        EXPECT_TRUE(place_points(map_, X.data(), m, Y.data(), nullptr).ok());
        return Y;
    }

    TempDir dir_;
    std::string ring_dir_, map_path_;
    embedding_map map_;
};

TEST_F(ServeMapTest, PlacesEveryRecordInOrderAsPlaceDoesAndStopsOnTheEndRecord) {
    TRingBuffer in("in", kRingRecords, 8 * kD);
    TRingBuffer out("out", kRingRecords, kOutBytes);
    const int out_tail = out.AcquireTail();
    ASSERT_GE(out_tail, 0);
    server s = start("in", "out");
    ASSERT_TRUE(wait_ready(in, s)) << s.out() << s.err();

    const int32_t n = 300;
    const std::vector<double> X = points(n, 5);
    for (int32_t i = 0; i < n; ++i) {
        push_point(in, X.data() + static_cast<size_t>(i) * kD, nullptr);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // several batches
    }
    push_end(in, false);
    const std::vector<output_record> got = read_until_end(out, out_tail);
    ASSERT_EQ(s.wait_exit(), 0) << s.out() << s.err();

    ASSERT_EQ(got.size(), static_cast<size_t>(n) + 1);
    const std::vector<double> Y = placed(X);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(got[i].number, static_cast<uint64_t>(i));
        EXPECT_EQ(std::memcmp(got[i].y, Y.data() + static_cast<size_t>(i) * kd, 8 * kd), 0)
            << "record " << i;
    }
    EXPECT_EQ(got[n].number, kEndOfStream);
    EXPECT_TRUE(std::isnan(got[n].y[0]) && std::isnan(got[n].y[1]));
    EXPECT_NE(s.out().find("Served 300 records (0 not finite, 0 lost by the input ring); stopped "
                           "by the end record."),
              std::string::npos)
        << s.out();
    EXPECT_EQ(s.err(), "");
    TRingHeader h{};
    ASSERT_TRUE(in.ReadHeader(&h));
    EXPECT_EQ(h.TailMask, 0) << "the server gives its tail back";
}

// Numbered input: the sender's numbers come back, a gap in them is reported
// as lost input, and a record with an infinite value gets a NaN position
// without disturbing its neighbours.
TEST_F(ServeMapTest, NumberedRecordsKeepTheirNumbersAndGapsAreReportedAsLost) {
    TRingBuffer in("numbered", kRingRecords, 8 + 8 * kD);
    TRingBuffer out("positions", kRingRecords, kOutBytes);
    const int out_tail = out.AcquireTail();
    server s = start("numbered", "positions");
    ASSERT_TRUE(wait_ready(in, s)) << s.out() << s.err();

    const std::vector<uint64_t> numbers = {0, 1, 2, 5, 6, 7, 8};
    std::vector<double> X = points(static_cast<int32_t>(numbers.size()), 8);
    X[6 * kD + 3] = std::numeric_limits<double>::infinity();  // record 8
    for (size_t i = 0; i < numbers.size(); ++i) push_point(in, X.data() + i * kD, &numbers[i]);
    push_end(in, true);
    const std::vector<output_record> got = read_until_end(out, out_tail);
    ASSERT_EQ(s.wait_exit(), 0) << s.out() << s.err();

    ASSERT_EQ(got.size(), numbers.size() + 1);
    const std::vector<double> Y = placed(std::vector<double>(X.begin(), X.begin() + 6 * kD));
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].number, numbers[i]);
        EXPECT_EQ(std::memcmp(got[i].y, Y.data() + i * kd, 8 * kd), 0) << "record " << i;
    }
    EXPECT_EQ(got[6].number, 8u);
    EXPECT_TRUE(std::isnan(got[6].y[0]) && std::isnan(got[6].y[1]));
    EXPECT_EQ(got[7].number, kEndOfStream);
    const std::string err = s.err();
    EXPECT_NE(err.find("input ring 'numbered' lost 2 records before record 5"), std::string::npos)
        << err;
    EXPECT_NE(err.find("record 8 of ring 'numbered' has a value that is not finite"),
              std::string::npos)
        << err;
    EXPECT_NE(s.out().find("Served 7 records (1 not finite, 2 lost by the input ring)"),
              std::string::npos)
        << s.out();
}

// Plain input that the sender laps: the records the ring skipped are
// reported on stderr and counted, never passed over in silence, and every
// record that did arrive is placed and numbered in arrival order.
TEST_F(ServeMapTest, PlainRecordsLostToALapAreReportedAndCounted) {
    TRingBuffer in("lapped", kRingRecords, 8 * kD);
    TRingBuffer out("lapped-out", kRingRecords, kOutBytes);
    const int out_tail = out.AcquireTail();
    server s = start("lapped", "lapped-out");
    ASSERT_TRUE(wait_ready(in, s)) << s.out() << s.err();
    // One record first, placed and written out: the server's reader has then
    // taken a record from its tail (so the tail is anchored to the writer's
    // count) and gone back to sleep on the tail's event. Stopped any earlier
    // (just after taking its tail, on a loaded machine), a reader whose tail
    // the writer laps exactly three times finds its tail at the head and
    // nothing to report.
    const std::vector<double> first = points(1, 20);
    push_point(in, first.data(), nullptr);
    output_record warm{};
    {
        char buffer[kOutBytes];
        bool got_first = false;
        for (int waits = 0; waits < 600 && !got_first;) {
            if (out.Pop(buffer, out_tail) > 0) {
                std::memcpy(&warm, buffer, kOutBytes);
                got_first = true;
            } else if (shmring_wait(out.Event(out_tail), 100) != SHMRING_WAIT_OBJECT_0) {
                ++waits;
            }
        }
        ASSERT_TRUE(got_first) << s.out() << s.err();
    }
    EXPECT_EQ(warm.number, 0u);
    EXPECT_EQ(std::memcmp(warm.y, placed(first).data(), 8 * kd), 0);
    // The idle server sleeps on its tail's event (no ring lock held): hold
    // it there while three rings' worth of records go in, all of them lost
    // to it once the sender has lapped its tail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    // kill() returns before the stop has reached every thread of the server;
    // the parent hears of the stop only once the whole group has stopped, so
    // no thread can take one of the records below.
    int stop_status = 0;
    ASSERT_EQ(waitpid(s.pid, &stop_status, WUNTRACED), s.pid);
    ASSERT_TRUE(WIFSTOPPED(stop_status));
    const int32_t lost = 3 * static_cast<int32_t>(kRingRecords);
    const std::vector<double> gone = points(lost, 21);
    for (int32_t i = 0; i < lost; ++i) push_point(in, gone.data() + static_cast<size_t>(i) * kD, nullptr);
    ASSERT_EQ(kill(s.pid, SIGCONT), 0);
    const std::string report =
        "embedder: input ring 'lapped' lost " + std::to_string(lost) + " records before record 1";
    for (int i = 0; i < 3000 && s.err().find(report) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(s.err().find(report), std::string::npos) << s.err();
    // Records after the lap arrive as usual, numbered on from 1.
    const int32_t n = 5;
    const std::vector<double> X = points(n, 22);
    for (int32_t i = 0; i < n; ++i) push_point(in, X.data() + static_cast<size_t>(i) * kD, nullptr);
    push_end(in, false);
    const std::vector<output_record> got = read_until_end(out, out_tail);
    ASSERT_EQ(s.wait_exit(), 0) << s.out() << s.err();
    ASSERT_EQ(got.size(), static_cast<size_t>(n) + 1);
    const std::vector<double> Y = placed(X);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(got[i].number, static_cast<uint64_t>(i) + 1);
        EXPECT_EQ(std::memcmp(got[i].y, Y.data() + static_cast<size_t>(i) * kd, 8 * kd), 0) << i;
    }
    EXPECT_NE(s.out().find("Served 6 records (0 not finite, " + std::to_string(lost) +
                           " lost by the input ring)"),
              std::string::npos)
        << s.out();
}

// A stop signal ends the run cleanly: every record already pushed is still
// placed and written, then the end record.
TEST_F(ServeMapTest, StopSignalsEndTheRunAfterTheRecordsAlreadyPushed) {
    const struct {
        int signal_number;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in_name = std::string("in-") + c.name;
        const std::string out_name = std::string("out-") + c.name;
        TRingBuffer in(in_name.c_str(), kRingRecords, 8 * kD);
        TRingBuffer out(out_name.c_str(), kRingRecords, kOutBytes);
        const int out_tail = out.AcquireTail();
        server s = start(in_name.c_str(), out_name.c_str());
        ASSERT_TRUE(wait_ready(in, s)) << s.out() << s.err();
        const int32_t n = 400;
        const std::vector<double> X = points(n, 13);
        for (int32_t i = 0; i < n; ++i) push_point(in, X.data() + static_cast<size_t>(i) * kD, nullptr);
        ASSERT_EQ(kill(s.pid, c.signal_number), 0);
        const std::vector<output_record> got = read_until_end(out, out_tail);
        ASSERT_EQ(s.wait_exit(), 0) << s.out() << s.err();
        ASSERT_EQ(got.size(), static_cast<size_t>(n) + 1);
        const std::vector<double> Y = placed(X);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[i].number, static_cast<uint64_t>(i));
            ASSERT_EQ(std::memcmp(got[i].y, Y.data() + static_cast<size_t>(i) * kd, 8 * kd), 0);
        }
        EXPECT_EQ(got[n].number, kEndOfStream);
        EXPECT_NE(s.out().find(std::string("stopped by ") + c.name + "."), std::string::npos)
            << s.out();
    }
}

// Rings that do not fit the map are refused before any record is taken:
// one Error: line, status 1, no tail left on the input ring.
TEST_F(ServeMapTest, RefusesRingsThatDoNotFitTheMapAtStart) {
    const struct {
        const char* in;
        int in_bytes;  // 0: no such ring
        const char* out;
        int out_bytes;
        const char* line;
    } cases[] = {
        {"short", 8 * kD - 8, "o1", kOutBytes,
         "Error: the ring 'short' has records of 40 bytes; the map '%MAP%' takes 6 float64 "
         "values (48 bytes, or 56 with a uint64 number first).\n"},
        {"odd", 8 * kD + 4, "o2", kOutBytes,
         "Error: the ring 'odd' has records of 52 bytes; the map '%MAP%' takes 6 float64 values "
         "(48 bytes, or 56 with a uint64 number first).\n"},
        {"absent", 0, "o3", kOutBytes,
         "Error: there is no ring named 'absent' (create the input ring first).\n"},
        {"fine", 8 * kD, "narrow", 16,
         "Error: the ring 'narrow' has records of 16 bytes; positions on the map '%MAP%' take 24 "
         "(a uint64 number and 2 float64 values).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::unique_ptr<TRingBuffer> in;
        if (c.in_bytes > 0) in = std::make_unique<TRingBuffer>(c.in, kRingRecords, c.in_bytes);
        TRingBuffer out(c.out, kRingRecords, c.out_bytes);
        server s = start(c.in, c.out);
        ASSERT_EQ(s.wait_exit(), 1);
        std::string line = c.line;
        for (size_t at; (at = line.find("%MAP%")) != std::string::npos;) line.replace(at, 5, map_path_);
        EXPECT_EQ(s.out(), line);
        if (in) {
            TRingHeader h{};
            ASSERT_TRUE(in->ReadHeader(&h));
            EXPECT_EQ(h.TailMask, 0);
        }
    }
}

TEST(ServeMapOptions, TheServingOptionsComeTogether) {
    const struct {
        std::vector<const char*> args;
        int32_t result;
    } cases[] = {
        {{"--serve-map", "m", "--input-ring", "a", "--output-ring", "b"}, 0},
        {{"--serve-map=m", "--input-ring=a", "--output-ring=b", "--threads", "2"}, 0},
        {{"--serve-map", "m", "--input-ring", "a"}, 2},
        {{"--serve-map", "m", "--output-ring", "b"}, 2},
        {{"--input-ring", "a", "--output-ring", "b"}, 2},
        {{"--serve-map", "m", "--input-ring", "a", "--output-ring", "b", "--add-to", "f"}, 2},
        {{"--serve-map", "m", "--input-ring=", "--output-ring", "b"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("embedder")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        embedder_options options;
        testing::internal::CaptureStderr();
        const int32_t result =
            embedder_parse_options(static_cast<int>(argv.size()), argv.data(), &options);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result) << c.args[0] << " " << err;
        if (c.result == 0) {
            EXPECT_STREQ(options.serve_map, "m");
            EXPECT_STREQ(options.input_ring, "a");
            EXPECT_STREQ(options.output_ring, "b");
        } else {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

}  // namespace
