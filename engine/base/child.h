// Child processes: started with posix_spawn from an argument list and an environment built by
// the caller (never a shell, never the engine's environment by default), each standard stream
// the null device, a pipe, a given descriptor or the engine's own. The parent's pipe ends are
// close-on-exec, so no later child inherits them, and every wait has a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/error.h"

namespace kvt::child {

// What a standard stream of the child is joined to.
enum class Stream {
  Null,     // the null device
  Pipe,     // a pipe whose other end the parent keeps
  Inherit,  // the engine's own descriptor
  Fd,       // the descriptor given in `Command::err_fd` (standard error only)
};

struct Command {
  std::filesystem::path program;  // run as it is: no PATH search
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
  Stream in = Stream::Null;
  Stream out = Stream::Null;
  Stream err = Stream::Inherit;
  int err_fd = -1;          // with err == Fd
  bool own_group = false;   // a process group of its own, named by its pid
};

// A started child: its pid and the parent's ends of its piped streams (-1 where not piped).
// The descriptors are the caller's to close.
struct Process {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input
  int out = -1;  // read end of the child's standard output
};

// Starts the child. Fails with "can't start {program}: {error}".
[[nodiscard]] Result<Process> spawn(const Command& command);

// The engine's environment without the variables named (compared by name, exactly).
std::vector<std::string> environment_without(std::initializer_list<std::string_view> names);

// How a child ended, from its wait status.
struct Ended {
  bool exited = false;  // true: `code` is its exit status; false: killed by signal `code`
  int code = 0;
  bool ok() const { return exited && code == 0; }
};

// Waits for the child to end, checking every `step`, at most `bound`: none when it still runs
// then (or its status can't be read: see `lost`).
std::optional<Ended> wait_for(pid_t pid, std::chrono::milliseconds bound,
                              std::chrono::milliseconds step = std::chrono::milliseconds(100), bool* lost = nullptr);
// Waits for the child however long it runs (a reaper thread's wait).
std::optional<Ended> reap(pid_t pid);
// Kills the child and reaps it; how it ended (a signal, or its exit if it beat the kill).
std::optional<Ended> kill_and_reap(pid_t pid);

// A program name as posix_spawn needs it: a name with a "/" as it is, else the first
// executable regular file of that name in a PATH folder; none when there is none.
std::optional<std::filesystem::path> on_path(std::string_view name);

// Writes all of `bytes` to a pipe (EINTR retried); false on any error, a full non-blocking
// pipe included. A reader that is gone is an error here, never a SIGPIPE for the process.
bool write_pipe(int fd, std::string_view bytes);

// Closes a descriptor when it is one and marks it closed.
void close_fd(int& fd);

}  // namespace kvt::child
