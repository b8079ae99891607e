// ringtool: inspect and drive a shared-memory ring from the shell.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "region.h"
#include "shmlisten/listener.h"
#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"

namespace {

const char* const kUsage =
    "usage: ringtool [-x] COMMAND NAME [ARGS]\n"
    "  create NAME COUNT SIZE   make a ring of COUNT records of SIZE bytes\n"
    "  push NAME [RECORD...]    push each RECORD; without any, one per line of stdin\n"
    "  acquire NAME             take a free tail and print its number\n"
    "  release NAME TAIL        give a tail back\n"
    "  pop NAME TAIL            print every record waiting on TAIL; records lost\n"
    "                           to the writer lapping TAIL: a line on stderr\n"
    "  watch NAME [COUNT]       take a tail and print records as they arrive\n"
    "                           (until COUNT records or Ctrl-C), then release it\n"
    "  header NAME              print every header field\n"
    "  -x                       print records in hexadecimal\n"
    "Rings live in $SHMRING_DIR (default /dev/shm/shmring-UID).\n"
    "Exit status: 0 done (pop of an empty tail prints nothing and exits 0),\n"
    "1 error, 2 bad usage, 3 ring busy (another process holds its mutex).\n";

// Set in main before any command runs and not changed afterwards, so the listener thread of watch
// can read it without a lock.
bool g_hex = false;
// volatile sig_atomic_t is the type the language guarantees a signal handler may write; cmd_watch
// polls it.
volatile sig_atomic_t g_stop = 0;

// Exits without unwinding, so locals of the callers are not destroyed. Text already printed to
// stdout is still flushed by exit.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "ringtool: %s\n", message.c_str());
    std::exit(1);
}

// Another process holds the ring's mutex: not an error of the ring, and
// not the same as an empty tail.
constexpr int kBusyStatus = 3;

[[noreturn]] void busy(const std::string& message) {
    // Records printed so far go out first. With both streams sent to one place, the message would
    // otherwise appear ahead of buffered records.
    std::fflush(stdout);
    std::fprintf(stderr, "ringtool: %s\n", message.c_str());
    std::exit(kBusyStatus);
}

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "ringtool: %s (ringtool --help shows the usage)\n", message.c_str());
    std::exit(2);
}

// Accepts a whole decimal number within lo to hi and exits with status 2 for anything else. The
// callers depend on the range when they narrow the result to int or use it as a tail number.
long parse_number(const char* text, const char* what, long lo, long hi) {
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // end == text means that no digits were found, and a nonzero *end means that something follows
    // them: "12x" stops at the x and is refused.
    if (errno || end == text || *end || v < lo || v > hi) {
        usage_error(std::string("bad ") + what + " '" + text + "' (expected " + std::to_string(lo) +
                    ".." + std::to_string(hi) + ")");
    }
    return v;
}

// Attaches to an existing ring; never creates one.
TRingBuffer* attach(const char* name) {
    // Has to come before the constructor, which creates a ring when the name is new.
    if (!shmring_exists(name)) fail(std::string("no ring named '") + name + "'");
    // The zeros are not a geometry to use: an existing ring keeps the count and size in its
    // header. The caller owns the object and deletes it.
    auto* ring = new TRingBuffer(name, 0, 0);
    if (!ring->IsOpen()) fail(std::string("cannot open ring '") + name + "': " + ring->OpenError());
    return ring;
}

// One record per line: text with trailing zero bytes dropped and other
// unprintable bytes escaped, or hexadecimal with -x.
void print_record(const char* bytes, int n) {
    std::string line;
    if (g_hex) {
        char hex[4];
        for (int i = 0; i < n; ++i) {
            // The cast to uint8_t keeps a byte such as 0xff at two digits; a negative char widened
            // directly would print as ffffffff. A space, two digits and the final zero just fill
            // the four bytes of hex.
            std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", unsigned(uint8_t(bytes[i])));
            line += hex;
        }
    } else {
        while (n > 0 && bytes[n - 1] == '\0') --n;
        for (int i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            // The backslash is escaped although it is printable, so that record text cannot be
            // mistaken for an escape: the four characters \x41 come out as \x5cx41. A zero byte
            // inside the text prints as \x00, since trimming stops at the last nonzero byte.
            if (std::isprint(c) && c != '\\') {
                line += char(c);
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                line += esc;
            }
        }
    }
    std::printf("%s\n", line.c_str());
}

int cmd_create(int argc, char** argv) {
    if (argc != 3) usage_error("create needs NAME COUNT SIZE");
    // Without this check the constructor would attach to the old ring, and the tool would then
    // report a count and size that the ring does not have.
    if (shmring_exists(argv[0])) fail(std::string("ring '") + argv[0] + "' exists already");
    // A ring of no records, or of empty ones, stores nothing anybody could
    // pop.
    auto count = static_cast<unsigned>(parse_number(argv[1], "record count", 1, INT_MAX));
    // Both numbers are limited to INT_MAX, so neither cast changes the value.
    auto size = static_cast<int>(parse_number(argv[2], "record size", 1, INT_MAX));
    // A local object is enough: the ring itself stays behind for later commands when this
    // attachment ends.
    TRingBuffer ring(argv[0], count, size);
    if (!ring.IsOpen())
        fail(std::string("cannot create ring '") + argv[0] + "': " + ring.OpenError());
    std::printf("created ring %s: %u records of %d bytes\n", argv[0], count, size);
    return 0;
}

int cmd_push(int argc, char** argv) {
    if (argc < 1) usage_error("push needs NAME");
    TRingBuffer* ring = attach(argv[0]);
    int size = ring->RecordSize();
    int pushed = 0;
    // Each record fills a whole slot: a shorter text is padded with zeros,
    // so nothing of an earlier lap's record stays in the rest of the slot.
    std::vector<char> record(size_t(size), '\0');
    auto push = [&](const std::string& rec) {
        // A longer text is cut with a note on stderr, and the command goes on and still counts the
        // record.
        if (int(rec.size()) > size) {
            std::fprintf(stderr, "ringtool: record of %zu bytes cut to %d\n", rec.size(), size);
        }
        size_t n = std::min<size_t>(rec.size(), size_t(size));
        // copy_n returns the position after the copied bytes, and the fill clears from there to
        // the end. With a size of 8, "abc" becomes three letters and five zeros, even if the
        // buffer held a longer record before.
        std::fill(std::copy_n(rec.data(), n, record.begin()), record.end(), '\0');
        ring->Push(record.data(), size);
        ++pushed;
    };
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) push(argv[i]);
    } else {
        // One record per line; a read error is not the end of the input.
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t n;
        // getline returns -1 both at the end of input and on an error, so ferror has to tell them
        // apart afterwards. It reuses and enlarges one buffer, which is freed once after the loop.
        while ((n = getline(&line, &capacity, stdin)) >= 0) {
            // The last line may lack a newline and is then pushed whole. An empty line becomes a
            // record of zeros.
            if (n > 0 && line[n - 1] == '\n') --n;
            // The explicit length keeps zero bytes inside a line, where a plain C string would
            // end.
            push(std::string(line, size_t(n)));
        }
        // Saved at once, because the calls that follow may change errno before the message is
        // built.
        int err = errno;
        std::free(line);
        if (std::ferror(stdin)) {
            fail("cannot read standard input: " + std::string(std::strerror(err)) + " (pushed " +
                 std::to_string(pushed) + " record" + (pushed == 1 ? "" : "s") + " before)");
        }
    }
    std::printf("pushed %d record%s\n", pushed, pushed == 1 ? "" : "s");
    delete ring;
    return 0;
}

int cmd_acquire(int argc, char** argv) {
    if (argc != 1) usage_error("acquire needs NAME");
    TRingBuffer* ring = attach(argv[0]);
    int tail = ring->AcquireTail();
    if (tail < 0) {
        // Tell the three causes apart: no free tail, a free tail whose
        // event cannot be opened, or the ring's mutex held elsewhere.
        TRingHeader h{};
        // A fresh copy of the header shows which cause applies, and it stays usable after the ring
        // is deleted.
        ring->ReadHeader(&h);
        delete ring;
        if (h.TailMask == 0xFF) fail("all eight tails are taken");
        // Finds the lowest free tail: a mask of 0x07 gives 3. The loop ends because the full mask
        // 0xFF was dealt with above.
        int free_tail = 0;
        while (h.TailMask & (1u << free_tail)) ++free_tail;
        std::string why = shmring::tail_event_error(argv[0], free_tail);
        if (!why.empty()) fail("cannot take tail " + std::to_string(free_tail) + ": " + why);
        busy(std::string("ring '") + argv[0] + "' is busy (another process holds its mutex)");
    }
    // Deleting the attachment must leave the tail taken in the shared header, as a later pop
    // command run by another process checks that bit.
    delete ring;
    std::printf("%d\n", tail);
    return 0;
}

int cmd_release(int argc, char** argv) {
    if (argc != 2) usage_error("release needs NAME TAIL");
    // Checked before attaching, so a bad number is reported as wrong usage even when the ring does
    // not exist.
    int tail = int(parse_number(argv[1], "tail", 0, 7));
    TRingBuffer* ring = attach(argv[0]);
    int r = ring->ReleaseTail(tail);
    delete ring;
    if (r < 0) busy("the ring is busy; try again");
    return 0;
}

int cmd_pop(int argc, char** argv) {
    if (argc != 2) usage_error("pop needs NAME TAIL");
    int tail = int(parse_number(argv[1], "tail", 0, 7));
    TRingBuffer* ring = attach(argv[0]);
    TRingHeader h{};
    ring->ReadHeader(&h);
    // An untaken tail also has a position in the header, so without this check pop would work from
    // whatever an earlier owner left there.
    if (!(h.TailMask & (1u << tail))) fail("tail " + std::to_string(tail) + " is not taken");
    // The extra byte keeps the buffer from being empty for a ring whose record size is zero.
    std::vector<char> buf(size_t(ring->RecordSize()) + 1);
    // Pop returns 0 both for an empty tail and when the ring's mutex was not
    // obtained (in 100 ms). Records still waiting tell the second: try a
    // few more times, then report the ring as busy.
    constexpr int kBusyTries = 5;
    int tries = 0;
    for (;;) {
        // A delivered record resets the count of tries, so just failures in a row count as busy,
        // not ones scattered over a long run.
        if (ring->Pop(buf.data(), tail) > 0) {
            print_record(buf.data(), ring->RecordSize());
            tries = 0;
            continue;
        }
        // The writer lapped the tail: the ring moved it on to the head.
        if (uint64_t lost = ring->TakeLostRecords(tail)) {
            std::fflush(stdout);
            std::fprintf(stderr, "ringtool: the writer lapped tail %d: %llu record%s lost\n", tail,
                         static_cast<unsigned long long>(lost), lost == 1 ? "" : "s");
            tries = 0;
            // Goes round again, because records written after the tail was moved may be waiting
            // already.
            continue;
        }
        // Read anew on every failed try: both the writer and Pop move positions, and the copy from
        // before the loop would be out of date.
        ring->ReadHeader(&h);
        // Equal positions mean that nothing is waiting, which is the normal end of the command.
        if (h.Tail[tail] == h.Head) break;
        // The fifth failure in a row gives up. At about 100 ms for each wait on the mutex, that is
        // roughly half a second.
        if (++tries == kBusyTries) {
            delete ring;
            busy(std::string("ring '") + argv[0] + "' is busy (another process holds its mutex); " +
                 "records are waiting on tail " + std::to_string(tail));
        }
    }
    delete ring;
    return 0;
}

void on_signal(int) {
    // Nothing but the flag is touched here, since few functions may be called from a signal
    // handler. The stopping itself is done by cmd_watch.
    g_stop = 1;
}

// Records delivered by the listener thread; printed there, counted for
// the main thread.
std::atomic<long> g_seen{0};
// Zero means no limit. It is written before the listener thread starts, so unlike g_seen it need
// not be atomic.
long g_limit = 0;

void print_delivered(char* bytes, int length) {
    // The main thread looks at the count just every 20 ms, so more records may arrive after the
    // limit is reached. With a limit of 3 and a burst of 5, the last two are dropped here.
    if (g_limit && g_seen.load() >= g_limit) return;
    print_record(bytes, length);
    // A pipe or file would otherwise hold the output back in a buffer, and records would not show
    // up as they arrive.
    std::fflush(stdout);
    // Counted after the output is done, so the main thread cannot see the limit reached and stop
    // the listener before the last record is printed.
    g_seen++;
}

// Uses the listener library, as programs that consume a ring do.
int cmd_watch(int argc, char** argv) {
    if (argc < 1 || argc > 2) usage_error("watch needs NAME [COUNT]");
    g_limit = argc == 2 ? parse_number(argv[1], "count", 1, LONG_MAX) : 0;
    // Attaches just to stop with a clear message if the ring is missing or cannot be opened. The
    // listener is given the name and not this object.
    delete attach(argv[0]);
    // The handlers are in place before the listener takes its tail; a Ctrl-C right after that then
    // still leads to FreeMMFthread instead of ending the process with the tail taken.
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    TMMFhandle* listener = InitMMFthread(argv[0], print_delivered, 0, 0, tpNormal);
    if (!listener) fail(std::string("cannot listen to ring '") + argv[0] + "'");
    // Goes to stderr, so stdout carries nothing but records and can be piped on.
    std::fprintf(stderr, "ringtool: watching %s on tail %d\n", argv[0], listener->TailIndex);
    while (!g_stop && (!g_limit || g_seen.load() < g_limit)) usleep(20000);
    FreeMMFthread(listener);
    return 0;
}

int cmd_header(int argc, char** argv) {
    if (argc != 1) usage_error("header needs NAME");
    TRingBuffer* ring = attach(argv[0]);
    TRingHeader h{};
    // The fields below come from this one copy, but GetPosition asks the ring itself. While a
    // writer is active, a percentage may thus be slightly ahead of the offset printed next to it.
    ring->ReadHeader(&h);
    std::printf("ring            %s\n", argv[0]);
    std::printf("Head            %u (%u%%)\n", h.Head, ring->GetPosition(-1));
    std::printf("HeaderSize      %u\n", h.HeaderSize);
    std::printf("RecordCount     %u\n", h.RecordCount);
    std::printf("RecordSize      %d\n", h.RecordSize);
    std::printf("data size       %d\n", ring->GetDatasize());
    std::printf("TailMask        0x%02x\n", unsigned(h.TailMask));
    std::printf("Clock           %u\n", h.Clock);
    std::printf("UserDataLength  %d\n", h.UserDataLength);
    std::printf("tail  taken  active  position        divider  phase\n");
    // All eight entries are shown, taken or not, because a released tail keeps its last position
    // in the header.
    for (int i = 0; i < 8; ++i) {
        std::printf("%4d  %-5s  %6u  %-10u %4u%%  %7u  %u\n", i,
                    (h.TailMask >> i) & 1 ? "yes" : "no", unsigned(h.TailActive[i]), h.Tail[i],
                    ring->GetPosition(i), unsigned(h.ClockDivider[i]), h.ClockPhase[i]);
    }
    delete ring;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    // The option is recognised just in front of the command; later on the line, "-x" is an
    // ordinary argument, so it can be pushed as a record.
    if (first < argc && std::strcmp(argv[first], "-x") == 0) {
        g_hex = true;
        ++first;
    }
    if (first >= argc) usage_error("no command");
    std::string cmd = argv[first];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::printf("%s", kUsage);
        return 0;
    }
    // Commands see their own arguments alone: for "ringtool -x pop r 0" argc is 5 and first is 2,
    // so n is 2 and args starts at "r".
    int n = argc - first - 1;
    char** args = argv + first + 1;
    if (cmd == "create") return cmd_create(n, args);
    if (cmd == "push") return cmd_push(n, args);
    if (cmd == "acquire") return cmd_acquire(n, args);
    if (cmd == "release") return cmd_release(n, args);
    if (cmd == "pop") return cmd_pop(n, args);
    if (cmd == "watch") return cmd_watch(n, args);
    if (cmd == "header") return cmd_header(n, args);
    usage_error("unknown command '" + cmd + "'");
}
