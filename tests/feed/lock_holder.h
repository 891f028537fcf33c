// Another recorder for the lock tests: a child process that takes a recording's lock as the
// recorder does and keeps it until the holder goes out of scope, which kills and reaps it. The
// child also dies with the test program, so a failing or crashing test leaves no child behind,
// and waiting for it to take the lock is bounded.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "feed/recorder.h"

namespace kvt::testing {

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      auto file = recorder::open_output(path, std::nullopt, [](const std::string&) {}, [](const recorder::Path&) {});
      const char c = file ? 'y' : 'n';
      (void)::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork";
      ::close(ready[0]);
      return;
    }
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1) holds_ = c == 'y';
    ::close(ready[0]);
    EXPECT_TRUE(holds_) << "the child did not take the lock of " << path;
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The child took the lock and holds it.
  bool holds() const { return holds_ && pid_ > 0; }
  // Ends the child now; the lock goes with it.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

}  // namespace kvt::testing
