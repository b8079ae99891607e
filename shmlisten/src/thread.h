// A small thread class in place of the VCL TThread: constructed running
// (Start, called by the most derived constructor once it is complete),
// Terminate / Terminated, WaitFor, and a priority mapped onto what Linux
// allows an ordinary process (platform/linux/thread_linux.cpp), or onto the
// Win32 thread priority levels (platform/win32/thread_win32.cpp). Each
// backend keeps its own thread state in Native.
#pragma once

#include <atomic>
#include <memory>

namespace shmlisten {

class TThread {
  public:
    TThread();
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
    // The backend's thread, and what wakes SleepUnlessTerminated.
    struct Native;
    std::unique_ptr<Native> native_;
};

}  // namespace shmlisten
