// The processor banner printed while the run goes on.
#pragma once

#include <atomic>
#include <string>
#include <thread>

// The clock measurement behind the banner takes two to three seconds, nearly
// all of it asleep. start() runs it on a thread of its own while the program
// reads its data and computes; until the banner line is printed, whatever the
// program writes to standard output is held in a memory file, then written
// after the line. The output is the same, line for line, as when the banner
// comes first; only the waiting overlaps the work.
//
// Where standard output cannot be held (or a thread cannot be started) the
// banner is printed at once, as print_processor_banner does.
class startup_banner {
  public:
    startup_banner() = default;
    ~startup_banner() { finish(); }
    startup_banner(const startup_banner&) = delete;
    startup_banner& operator=(const startup_banner&) = delete;

    void start();
    // Waits until the banner and everything held behind it have been written.
    void finish();

  private:
    void release(const std::string& line);

    std::thread measuring_;
    int held_fd_ = -1;   // the memory file standard output writes to meanwhile
    int saved_fd_ = -1;  // the real standard output
};
