// TRingBuffer: a named ring of fixed-size records in a memory-mapped file,
// written by one process and read through up to eight tails by readers in
// any processes. Errors are results: 0, -1 or null, never exceptions.
//
// Threads: one TRingBuffer may be used from several threads of a process;
// readers (Pop, HaveData) serialise on the ring's named mutex. A ring has
// one writing thread (Push, SetClockEvents), in any process.
#pragma once

#include <cstdint>

#include "shmring/platform.h"

// Opaque stand-in for the Win32 critical section that callers may hand to
// UseCriticalSection; the library stores the pointer and never uses it.
struct shmring_critical_section;

namespace shmring {
class TUseMMapRingBuf;
}

// Offsets of the shared header (bytes from the start of the region).
namespace shmring::header {
constexpr uint32_t kHead = 0;
constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kRecordCount = 8;
constexpr uint32_t kTail = 12;  // 8 x uint32
constexpr uint32_t kTailMask = 44;
constexpr uint32_t kRecordSize = 48;
constexpr uint32_t kTailActive = 52;    // 8 x uint8
constexpr uint32_t kClockDivider = 60;  // 8 x uint16
constexpr uint32_t kClockPhase = 78;    // 8 x uint32, not 4-byte aligned
constexpr uint32_t kClock = 110;        // uint32, not 4-byte aligned
constexpr uint32_t kUserDataLength = 128;
constexpr uint32_t kUserData = 132;
constexpr uint32_t kStandardHeaderSize = 4096;
constexpr int kTailCount = 8;
constexpr int kMaxNameLength = 100;
}  // namespace shmring::header

// Every header field, as read at one moment (for tools and tests).
struct TRingHeader {
    uint32_t Head;
    uint32_t HeaderSize;
    uint32_t RecordCount;
    uint32_t Tail[8];
    uint8_t TailMask;
    int32_t RecordSize;
    uint8_t TailActive[8];
    uint16_t ClockDivider[8];
    uint32_t ClockPhase[8];
    uint32_t Clock;
    int32_t UserDataLength;
};

class TRingBuffer {
  public:
    // Attaches to the ring `name`, creating it with `count` records of
    // `size` bytes when its file does not exist yet. A new ring must hold
    // at least two records in every lap of the position rule (about
    // count x size / (size + 4) records a lap); count 0 makes a header
    // without records. A ring that cannot be
    // made or attached (see IsOpen) still constructs; every operation on it
    // then returns 0, -1 or null and writes nothing.
    TRingBuffer(const char* name, unsigned int count, int size);
    ~TRingBuffer();
    TRingBuffer(const TRingBuffer&) = delete;
    TRingBuffer& operator=(const TRingBuffer&) = delete;

    // Writer: stores min(n, RecordSize) bytes as one record and wakes every
    // active tail.
    void Push(const char* bytes, int n);
    // Reader: copies the next record of tail `tail` (RecordSize bytes) into
    // buffer, which must hold RecordSize bytes; 0 if there is none or the
    // ring's mutex was not obtained within 100 ms. Waits at most 200 ms for
    // a record write in progress (a writer that died mid-record delays
    // readers once by that much).
    //
    // A record is returned only as the writer pushed it. When the writer
    // has lapped the tail (started to write over the record at the tail,
    // before or during the copy), Pop returns 0, moves the tail on to the
    // head, and counts the records lost (TakeLostRecords); after a 0 the
    // buffer's contents are not a record. Our writers keep a record counter
    // beside the ring (the file N.writes) that tells this exactly; a ring
    // written by a program that keeps none is read as before, by its
    // length words.
    int Pop(char* buffer, int tail);
    // Records tail `tail` lost to the writer lapping it, as found by this
    // object's Pop calls since the last TakeLostRecords for that tail (or
    // since AcquireTail or ResetTail); the count starts again at 0. On a
    // ring whose writer keeps no counter the number is not known: each
    // lap found counts 1 (at least one record lost), and a lap that left
    // the head exactly on the tail goes unnoticed.
    uint64_t TakeLostRecords(int tail);
    // Length of the next record of `tail` (RecordSize) or 0, like Pop
    // without consuming it.
    int HaveData(int tail);
    int AcquireTail();
    int AcquireCounter(int divider);
    int ReleaseTail(int tail);
    void ResetTail(int tail);
    void SetNamedEvents();
    void SetClockEvents(uint32_t clock);
    int SetUserData(const char* bytes, int n);
    char* GetUserDataPtr();
    shmring_handle Event(int tail);
    void UseCriticalSection(shmring_critical_section* cs);
    unsigned int GetPosition(int tail);
    int GetDatasize();
    char* GetBufferName();
    char* GetVersionNumber();

    // Additions of this implementation.
    bool IsOpen() const;            // false: construction was refused or failed
    const char* OpenError() const;  // why not open; "" when open
    int RecordSize() const;         // payload bytes per record (0 when not open)
    bool ReadHeader(TRingHeader* out) const;

  private:
    shmring::TUseMMapRingBuf* ring_;
};

// Returns a handle to the named manual-reset event, opening it or creating
// it non-signalled. The flag has no effect. Null when neither worked.
// On Linux the name has its own kind (the file "<name>.event" in the ring
// folder), apart from any ring's objects; a ring's tail events are reached
// through Event(tail).
shmring_handle InitEvent(const char* name, bool flag);
