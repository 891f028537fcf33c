// kvt-tunnel run as the engine runs it, for the tests: piped standard input, output and error,
// report lines read with a limit, and the exit status.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tunnel::testing {

using namespace std::chrono_literals;

// One run of the program with piped standard input, output and error.
class Tunnel {
 public:
  Tunnel(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env)
      if (v) envs.push_back(k + "=" + *v);
    args.insert(args.begin(), std::getenv("KVT_TUNNEL_PROGRAM"));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Tunnel() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  // Kills the program outright (SIGKILL) and reaps it.
  void kill() {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  void say(std::string_view line) { (void)!::write(in_, line.data(), line.size()); }
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  void close_output() {
    ::close(out_);
    out_ = -1;
  }

  // The next report line, or empty after `limit` or at the end of output.
  std::string line(std::chrono::milliseconds limit = 20000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return {};
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Report lines until `want` (included); fails the test when it does not come.
  std::vector<std::string> until(const std::string& want) {
    std::vector<std::string> seen;
    for (;;) {
      std::string l = line();
      if (l.empty()) {
        ADD_FAILURE() << "no line " << want;
        return seen;
      }
      seen.push_back(l);
      if (l == want) return seen;
    }
  }
  // The exit status (-signal when killed), waiting up to `limit`; nullopt when still running.
  std::optional<int> wait(std::chrono::milliseconds limit = 20000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      else if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      else std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  // Whatever is left on standard output and standard error, once the program has ended.
  std::string rest_of_output() {
    std::string all = buf_;
    char b[4096];
    ssize_t n;
    while (out_ >= 0 && (n = ::read(out_, b, sizeof b)) > 0) all.append(b, static_cast<size_t>(n));
    buf_.clear();
    return all;
  }
  std::string errors() {
    std::string all;
    char b[4096];
    ssize_t n;
    while ((n = ::read(err_, b, sizeof b)) > 0) all.append(b, static_cast<size_t>(n));
    return all;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

}  // namespace tunnel::testing
