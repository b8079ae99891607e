// The listener's thread class on Linux: a std::thread, a condition
// variable that cuts SleepUnlessTerminated short, and per-thread nice values.
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread.h"

namespace shmlisten {

struct TThread::Native {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
};

TThread::TThread() : native_(std::make_unique<Native>()) {}

TThread::~TThread() {
    Terminate();
    WaitFor();
}

void TThread::Start() {
    native_->thread = std::thread([this] { Run(); });
}

void TThread::Terminate() {
    {
        std::lock_guard<std::mutex> lock(native_->mutex);
        // release: pairs with the acquire in Terminated().
        terminated_.store(true, std::memory_order_release);
    }
    native_->wake.notify_all();
}

void TThread::WaitFor() {
    std::thread& t = native_->thread;
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void TThread::SleepUnlessTerminated(unsigned ms) {
    std::unique_lock<std::mutex> lock(native_->mutex);
    native_->wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Terminated(); });
}

void TThread::Run() {
    ApplyPriority();
    Execute();
}

void TThread::ApplyPriority() {
    // Per-thread nice values (tpIdle too: the idle scheduling class could
    // starve the listener for good on a busy machine) (Linux applies setpriority to a thread id).
    // Raising priority needs privileges we may not have: the attempt may
    // fail, and the thread then simply runs at normal priority. No
    // real-time policy: a busy callback must not be able to freeze a core.
    static const int kNice[] = {19, 10, 5, 0, -5, -10, -15};
    int p = priority_ & 0xFF;
    if (p > 6) p = 3;
    pid_t tid = gettid();
    if (kNice[p] != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice[p]);
}

}  // namespace shmlisten
