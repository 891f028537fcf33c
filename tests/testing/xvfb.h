// A private virtual X display for tests whose browser opens a visible window: Xvfb picks a
// free display number and writes it to a pipe; the server ends with the object. The screen
// size is the caller's ("1280x800x24" unless given).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kvt::testing {

class Xvfb {
 public:
  // The default screen is smaller than some windows under test; they give their own size.
  explicit Xvfb(const std::string& screen = "1280x800x24") {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string got;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got.push_back(c);
    ::close(fds[0]);
    if (!got.empty()) display_ = ":" + got;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N", or nothing when the server could not start.
  const std::optional<std::string>& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

}  // namespace kvt::testing
