// `kvt-engine serve` as a child process, the way the desktop shell runs it: stdin and stdout on
// pipes, the ready line read at start, stopped by closing stdin. Optionally its stderr in a
// file and a lower descriptor limit, for tests of what the engine says and how it copes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/json.h"

extern char** environ;

namespace kvt::service::testing {

struct EngineOptions {
  // The words after "serve" ("--root", a folder, …).
  std::vector<std::string> args;
  // "NAME=value" words that replace the test's own; KVT_DATA is always dropped.
  std::vector<std::string> env;
  // Where stderr goes; absent: the test's own stderr.
  std::optional<std::filesystem::path> stderr_file;
  // The engine's limit of open descriptors (RLIMIT_NOFILE), soft and hard, as `ulimit -n`
  // sets them; absent: inherited.
  std::optional<rlim_t> max_fds;
  // Only the soft limit, below an inherited hard one.
  std::optional<rlim_t> soft_fds;
};

class Engine {
 public:
  explicit Engine(EngineOptions o) {
    const char* program = std::getenv("KVT_ENGINE");
    if (!program) {
      ADD_FAILURE() << "KVT_ENGINE is not set (ctest sets it)";
      waited_ = true;
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      bool replaced = key == "KVT_DATA";
      for (const auto& over : o.env) replaced = replaced || over.substr(0, over.find('=')) == key;
      if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), o.env.begin(), o.env.end());
    std::vector<std::string> args{program, "serve"};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err = -1;
    if (o.stderr_file) err = ::open(o.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_[0], 0);
      ::dup2(out_[1], 1);
      if (err >= 0) ::dup2(err, 2);
      if (o.max_fds || o.soft_fds) {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        if (o.max_fds) r.rlim_cur = r.rlim_max = *o.max_fds;
        if (o.soft_fds) r.rlim_cur = *o.soft_fds;
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (err >= 0) ::close(err);
    ::close(in_[0]);
    ::close(out_[1]);
    std::string line;
    char c;
    pollfd p{out_[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::read(out_[0], &c, 1) == 1 && c != '\n') line += c;
    auto ready = json::parse(line);
    EXPECT_TRUE(ready.has_value()) << "no ready line: " << line;
    if (!ready || !ready->find("url") || !ready->find("token")) return;
    ready_ = *ready;
    std::string url = ready->find("url")->as_str();
    port_ = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    token_ = ready->find("token")->as_str();
  }
  // Stops the engine as stop() does and expects exit status 0 within 5 s.
  ~Engine() {
    if (waited_) {
      if (out_[0] >= 0) ::close(out_[0]);
      return;
    }
    std::optional<int> code = stop(std::chrono::seconds(5));
    if (!code) ADD_FAILURE() << "serve did not end after its stdin closed";
    else EXPECT_EQ(*code, 0);
    ::close(out_[0]);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const json::Value& ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool running() const {
    if (waited_) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // Closes stdin and waits up to `limit` for the exit: its status (-1 for a signal); absent
  // when it did not end in time, and then the process is killed.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return std::nullopt;
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool waited_ = false;
  uint16_t port_ = 0;
  std::string token_;
  json::Value ready_;
};

}  // namespace kvt::service::testing
