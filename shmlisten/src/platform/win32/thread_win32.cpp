// The listener's thread class on the Win32 thread API: CreateThread
// (suspended until its priority is set, like a VCL TThread), the seven
// priorities mapped onto the Win32 priority levels, WaitFor on the thread
// handle, and an event that cuts SleepUnlessTerminated short.
#include <windows.h>

#include "thread.h"

namespace shmlisten {

namespace {

// tpIdle .. tpTimeCritical.
const int kWin32Priority[] = {
    THREAD_PRIORITY_IDLE,          THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_NORMAL,        THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
    THREAD_PRIORITY_TIME_CRITICAL,
};

}  // namespace

// The thread's handle and id, and the manual-reset event that Terminate sets.
struct TThread::Native {
    HANDLE handle = nullptr;
    DWORD thread_id = 0;
    HANDLE wake = nullptr;
};

TThread::TThread() : native_(std::make_unique<Native>()) {}

TThread::~TThread() {
    Terminate();
    WaitFor();
    if (native_->handle) CloseHandle(native_->handle);
    if (native_->wake) CloseHandle(native_->wake);
}

void TThread::Start() {
    native_->wake = CreateEventA(nullptr, TRUE, terminated_.load() ? TRUE : FALSE, nullptr);
    DWORD id = 0;
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID self) -> DWORD {
            static_cast<TThread*>(self)->Run();
            return 0;
        },
        this, CREATE_SUSPENDED, &id);
    if (!h) return;  // WaitFor then returns at once; Execute never runs
    native_->handle = h;
    native_->thread_id = id;
    ApplyPriority();
    ResumeThread(h);
}

void TThread::Terminate() {
    // release: pairs with the acquire in Terminated().
    terminated_.store(true, std::memory_order_release);
    if (native_->wake) SetEvent(native_->wake);
}

void TThread::WaitFor() {
    if (native_->handle && GetCurrentThreadId() != native_->thread_id) {
        WaitForSingleObject(native_->handle, INFINITE);
    }
}

void TThread::SleepUnlessTerminated(unsigned ms) {
    if (native_->wake) {
        WaitForSingleObject(native_->wake, ms);
    } else {
        Sleep(ms);
    }
}

void TThread::Run() {
    Execute();
}

void TThread::ApplyPriority() {
    int p = priority_ & 0xFF;
    if (p > 6) p = 3;
    SetThreadPriority(native_->handle, kWin32Priority[p]);
}

}  // namespace shmlisten
