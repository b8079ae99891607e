#include "thread.h"

#include <sys/resource.h>
#include <unistd.h>

namespace shmlisten {

TThread::~TThread() {
    Terminate();
    WaitFor();
}

void TThread::Start() {
    thread_ = std::thread([this] { Run(); });
}

void TThread::Terminate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // release: pairs with the acquire in Terminated().
        terminated_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
}

void TThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TThread::SleepUnlessTerminated(unsigned ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Terminated(); });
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
