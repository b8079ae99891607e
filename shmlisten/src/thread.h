// A small thread class in place of the VCL TThread: constructed running
// (Start, called by the most derived constructor once it is complete),
// Terminate / Terminated, WaitFor, and a priority mapped onto what Linux
// allows an ordinary process (thread.cpp), or onto the Win32 thread
// priority levels (win32/thread_win32.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace shmlisten {

class TThread {
  public:
    TThread() = default;
    // Stops the thread if it still runs (Terminate, then WaitFor).
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Asks Execute to end; wakes SleepUnlessTerminated.
    void Terminate();
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    // Blocks until Execute has returned. Any thread but this one.
    void WaitFor();
    // Priority 0..6 (tpIdle .. tpTimeCritical); applied when the thread
    // runs. Lower priorities become nice values (or the idle policy);
    // higher ones are tried and silently kept at normal when not permitted.
    void SetPriority(int priority) { priority_ = priority; }

  protected:
    virtual void Execute() = 0;
    void Start();
    // Sleeps up to ms milliseconds, or less when Terminate is called.
    void SleepUnlessTerminated(unsigned ms);

  private:
    void Run();
    void ApplyPriority();

    std::atomic<bool> terminated_{false};
    int priority_ = 3;
#ifdef _WIN32
    // Win32 backend (win32/thread_win32.cpp): the thread's handle and id,
    // and the manual-reset event that Terminate sets.
    void* handle_ = nullptr;
    unsigned long thread_id_ = 0;
    void* wake_ = nullptr;
#else
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
#endif
};

}  // namespace shmlisten
