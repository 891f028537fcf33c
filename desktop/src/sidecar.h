// The engine as the shell's supervised child: where it keeps its data, its command line and
// environment, its ready record, one restart after an unexpected exit, and its stop at exit.
// Plain POSIX (pipe2, posix_spawn, waitpid on the engine's own pid): no toolkit code, because
// the web engine reaps its own children and a wait on any child would steal theirs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "numerics/json.h"

namespace trelvane::sidecar {

// A file descriptor owned alone; closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Where one start of the engine looks; resolved afresh before every start.
struct Places {
  // The per-user application data folder, or the resolver's error text.
  std::expected<std::filesystem::path, std::string> app_data;
  // The folder holding the running program; none when its path can't be found.
  std::optional<std::filesystem::path> program_dir;
  // The application's resource folder (its "display" folder is the display web app's root).
  std::optional<std::filesystem::path> resource_dir;
};

// What the supervisor does through the application; called on the supervisor thread, so each
// must hand its work to the main thread itself.
struct Hooks {
  std::function<Places()> resolve;
  // The first unexpected exit: emit "service-restarting" to every window, reload "main".
  std::function<void()> restarting;
};

struct Timing {
  std::chrono::milliseconds poll{500};        // between checks on the running engine
  std::chrono::milliseconds stop_grace{5000};  // an engine that ignores its stdin's end is killed after this
  std::chrono::milliseconds stop_poll{100};
};

enum class State { Pending, Ready, Failed };

struct Status {
  State state = State::Pending;
  kvt::json::Value ready;  // Ready: the engine's first line, parsed
  std::string failure;     // Failed: why the engine can't be used
};

// The started engine: its pid, its exit once reaped, and the parent's ends of its pipes.
struct Child {
  pid_t pid = -1;
  std::optional<int> exit_status;
  Fd stdin_w;
  Fd stdout_r;
};

// Shared by the supervisor thread, the service_ready command and the exit handler; each member
// has its own lock, and no path holds two of them except supervise (restarted, then status).
class Sidecar {
 public:
  explicit Sidecar(Timing timing = {}) : timing_(timing) {}
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // The supervisor thread's body: start, watch, restart once; returns when the engine has
  // failed for good or stop_engine has taken the child.
  void supervise(const Hooks& hooks);
  // Waits, without a time limit, while the engine is Pending; then its Ready or Failed status.
  Status wait_ready();
  // The status now, without waiting.
  Status status();
  // At exit: closes the engine's stdin, waits up to the grace time for it to end, then kills it.
  void stop_engine();

 private:
  // One start (data folders, command line, spawn, first line); false when it set Failed.
  bool start(const Hooks& hooks);
  void set_failed(std::string text);
  // Closes stdin, waits for the child up to the grace time, then SIGKILL; never waits after.
  void stop(Child& child, Fd stdin_w);

  const Timing timing_;
  std::mutex status_mu_;  // guards status_
  std::condition_variable ready_changed_;
  Status status_;
  std::mutex stdin_mu_;  // guards engine_stdin_
  Fd engine_stdin_;
  std::mutex restarted_mu_;  // guards restarted_
  bool restarted_ = false;
  std::mutex child_mu_;  // guards child_
  std::optional<Child> child_;
};

// The engine's command line for one start: program, then arguments.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value, the whole environment of the child
  std::filesystem::path cwd;
};

// The launch for the given places and the current environment, or the failure text (folders
// that can't be created, an application data folder that can't be resolved).
std::expected<Launch, std::string> plan(const Places& places);

}  // namespace trelvane::sidecar
