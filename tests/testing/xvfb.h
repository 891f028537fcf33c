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
#include <vector>

namespace kvt::testing {

// An X server started with `-displayfd`: it picks a free display number and writes it to a pipe.
// `args` follow the program and that option; `quiet` sends its stderr nowhere.
class XServer {
 public:
  XServer(const std::string& program, const std::vector<std::string>& args, bool quiet = false) {
    if (!std::filesystem::exists(program)) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<const char*> argv{program.c_str(), "-displayfd", fd.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (quiet) ::freopen("/dev/null", "w", stderr);
      ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string got;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') got.push_back(c);
    ::close(fds[0]);
    if (!got.empty()) display_ = ":" + got;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", or nothing when the server could not start.
  const std::optional<std::string>& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

class Xvfb {
 public:
  // The default screen is smaller than some windows under test; they give their own size.
  explicit Xvfb(const std::string& screen = "1280x800x24")
      : server_("/usr/bin/Xvfb", {"-nolisten", "tcp", "-screen", "0", screen}) {}
  // ":N", or nothing when the server could not start.
  const std::optional<std::string>& display() const { return server_.display(); }

 private:
  XServer server_;
};

}  // namespace kvt::testing
