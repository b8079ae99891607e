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

TThread::~TThread() {
    Terminate();
    WaitFor();
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    if (wake_) CloseHandle(static_cast<HANDLE>(wake_));
}

void TThread::Start() {
    wake_ = CreateEventA(nullptr, TRUE, terminated_.load() ? TRUE : FALSE, nullptr);
    DWORD id = 0;
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID self) -> DWORD {
            static_cast<TThread*>(self)->Run();
            return 0;
        },
        this, CREATE_SUSPENDED, &id);
    if (!h) return;  // WaitFor then returns at once; Execute never runs
    handle_ = h;
    thread_id_ = id;
    ApplyPriority();
    ResumeThread(h);
}

void TThread::Terminate() {
    // release: pairs with the acquire in Terminated().
    terminated_.store(true, std::memory_order_release);
    if (wake_) SetEvent(static_cast<HANDLE>(wake_));
}

void TThread::WaitFor() {
    if (handle_ && GetCurrentThreadId() != thread_id_) {
        WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    }
}

void TThread::SleepUnlessTerminated(unsigned ms) {
    if (wake_) {
        WaitForSingleObject(static_cast<HANDLE>(wake_), ms);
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
    SetThreadPriority(static_cast<HANDLE>(handle_), kWin32Priority[p]);
}

}  // namespace shmlisten
