// TMMFhandle, TListenThread and the exported start and stop functions.
// The listener uses seven ring operations (constructor, destructor,
// AcquireTail, Event, Pop, ReleaseTail, ResetTail) plus RecordSize, to
// size its record buffer.
#include "shmlisten/listener.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shmlisten/shmlisten.h"
#include "shmring/platform.h"
#include "shmring/ring_buffer.h"
#include "thread.h"

namespace {

constexpr unsigned kWaitMs = 1000;    // wait on the tail event
constexpr int kAcquireAttempts = 10;  // rounds of "release all, acquire"
constexpr size_t kMinBufferBytes = 4096;

}  // namespace

// The listener thread of one handle. Created by the Init functions,
// destroyed by FreeMMFthread; its body runs on its own thread.
class TListenThread : public shmlisten::TThread {
  public:
    TListenThread(TMMFhandle* owner, int priority);
    ~TListenThread() override;
    TMMFhandle* Owner;

    // Wakes the thread out of its wait so that it sees Terminated at once.
    void Interrupt();

  protected:
    void Execute() override;

  private:
    void Deliver(char* bytes, int length);
};

TListenThread::TListenThread(TMMFhandle* owner, int priority) : Owner(owner) {
    SetPriority(priority);
    TRingBuffer* ring = Owner->Ring;
    Owner->TailIndex = ring->AcquireTail();
    // Every tail taken (perhaps by processes that ended without releasing
    // theirs): release all eight and take the first free one.
    for (int attempt = 0; Owner->TailIndex < 0 && attempt < kAcquireAttempts; ++attempt) {
        for (int i = 7; i >= 0; --i) ring->ReleaseTail(i);
        Owner->TailIndex = ring->AcquireTail();
    }
    // Records written before now are not ours to deliver.
    ring->ResetTail(Owner->TailIndex);
    Start();
}

TListenThread::~TListenThread() {
    // Stop the thread before its tail goes away under it.
    Terminate();
    WaitFor();
    if (Owner->TailIndex >= 0) Owner->Ring->ReleaseTail(Owner->TailIndex);
}

void TListenThread::Interrupt() {
    shmring_set_event(Owner->Ring->Event(Owner->TailIndex));
}

void TListenThread::Deliver(char* bytes, int length) {
    if (Owner->Callback) {
        Owner->Callback(bytes, length);
    } else {
        Owner->MemberCallback(bytes, length);
    }
}

void TListenThread::Execute() {
    TRingBuffer* ring = Owner->Ring;
    const int tail = Owner->TailIndex;
    // Room for the ring's whole record, however large.
    std::vector<char> buffer(std::max(kMinBufferBytes, size_t(ring->RecordSize())));
    while (!Terminated()) {
        shmring_handle ev = ring->Event(tail);
        int r = shmring_wait(ev, kWaitMs);
        if (r == SHMRING_WAIT_FAILED) {
            // No event to wait on: behave like a time-out, without spinning.
            SleepUnlessTerminated(kWaitMs);
            continue;
        }
        if (r != SHMRING_WAIT_OBJECT_0 || Terminated()) continue;
        shmring_reset_event(ev);
        int n = 0;
        int len;
        while ((len = ring->Pop(buffer.data(), tail)) != 0) {
            Deliver(buffer.data(), len);
            ++n;
            shmring_sleep(0);
        }
        // relaxed: a statistic; readers on other threads only need a whole value.
        Owner->LastBurst.store(n, std::memory_order_relaxed);
    }
}

namespace {

void copy_name(char (&dest)[104], const char* name) {
    std::snprintf(dest, sizeof dest, "%s", name ? name : "");
}

// The ring is built from the caller's name, not from the copy: a name too
// long for Name is refused by the ring instead of opening a shorter one.
TRingBuffer* make_ring(const char* name, int count, int size) {
    return new TRingBuffer(name ? name : "", static_cast<unsigned>(count), size);
}

TMMFhandle* start(TMMFhandle* handle, int priority) {
    if (!handle->Ring->IsOpen()) {
        delete handle;
        return nullptr;
    }
    handle->Thread = new TListenThread(handle, priority);
    if (handle->TailIndex < 0) {
        FreeMMFthread(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace

TMMFhandle::TMMFhandle(const char* name, TRecordCallback callback, int count, int size)
    : Ring(nullptr), TailIndex(-1), LastBurst(0), Thread(nullptr), Callback(callback) {
    copy_name(Name, name);
    Ring = make_ring(name, count, size);
}

TMMFhandle::TMMFhandle(const char* name, TBoundMethod method, int count, int size)
    : Ring(nullptr),
      TailIndex(-1),
      LastBurst(0),
      Thread(nullptr),
      Callback(nullptr),
      MemberCallback(method) {
    copy_name(Name, name);
    Ring = make_ring(name, count, size);
}

TMMFhandle::~TMMFhandle() {
    delete Ring;
}

TMMFhandle* InitMMFthread(const char* name, TRecordCallback callback, int size, int count,
                          int priority) {
    return start(new TMMFhandle(name, callback, count, size), priority);
}

TMMFhandle* InitMMFthreadMember(const char* name, TBoundMethod method, int size, int count,
                                int priority) {
    return start(new TMMFhandle(name, method, count, size), priority);
}

void FreeMMFthread(TMMFhandle* handle) {
    if (!handle) return;
    if (handle->Thread) {
        handle->Thread->Terminate();
        handle->Thread->Interrupt();
        handle->Thread->WaitFor();
        delete handle->Thread;  // releases the tail
        handle->Thread = nullptr;
    }
    delete handle;
}

extern "C" {

shmlisten_handle* shmlisten_init(const char* name, shmlisten_callback callback, int size, int count,
                                 int priority) {
    return reinterpret_cast<shmlisten_handle*>(
        InitMMFthread(name, callback, size, count, priority));
}

shmlisten_handle* shmlisten_init_method(const char* name, void* context, shmlisten_method function,
                                        int size, int count, int priority) {
    return reinterpret_cast<shmlisten_handle*>(InitMMFthreadMember(
        name, TBoundMethod::OfFunction(context, function), size, count, priority));
}

void shmlisten_free(shmlisten_handle* handle) {
    FreeMMFthread(reinterpret_cast<TMMFhandle*>(handle));
}

int shmlisten_last_burst(const shmlisten_handle* handle) {
    return handle ? reinterpret_cast<const TMMFhandle*>(handle)->LastBurst.load() : 0;
}

int shmlisten_tail(const shmlisten_handle* handle) {
    return handle ? reinterpret_cast<const TMMFhandle*>(handle)->TailIndex : -1;
}

// Library entry point: nothing to do.
int shmlisten_DllEntryPoint(void*, unsigned long, void*) {
    return 1;
}

}  // extern "C"
