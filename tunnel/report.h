// The report lines on standard output: one JSON object per change of state, the parent's only
// view of the run. A line is written only when it differs from the last one in some field.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tunnel {

struct Report {
  std::string state;
  std::string url;
  std::string user;
  std::string host;
  std::string message;
  bool reachable = false;
  bool operator==(const Report&) const = default;
};

// The line of a report, keys in field order, empty fields left out, ending in a line feed.
std::string encode(const Report& r);

// Writes report lines through `write` (true when every byte went out). Shared by every task:
// lines never interleave. After the first failed write, `on_fail` runs once (outside the lock)
// and nothing more is written.
class Reporter {
 public:
  Reporter(std::function<bool(std::string_view)> write, std::function<void()> on_fail);
  void send(Report r);
  // No line after this one: the program is ending, and a task still running must not report a
  // state after the last one the parent was told.
  void close();

 private:
  const std::function<bool(std::string_view)> write_;
  const std::function<void()> on_fail_;
  std::mutex mu_;
  // guarded by mu_
  Report last_;
  bool failed_ = false;
  bool closed_ = false;
};

// Writes all of `bytes` to the descriptor; false on any error (EINTR is retried).
bool write_all(int fd, std::string_view bytes);

}  // namespace tunnel
