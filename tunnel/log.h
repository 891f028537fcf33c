// The tunnel's diagnostics: "[tunnel] " lines on standard error, and tunnel.log in the state
// folder, which holds the node's own log lines and the program's reasons for ending. Links in
// tunnel.log are masked (a login link signs in whoever opens it); the file is rotated past 4 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.h"

namespace tunnel {

// Writes "[tunnel] <text>" and a line feed to standard error, whole.
void warn(std::string_view text);

// Every "http://" or "https://" (lower case) with the run of non-blank characters after it
// replaced by "<link>".
std::string mask_links(std::string_view text);

// The local time as "2026-03-01 09:05:07.042".
std::string stamp(std::chrono::system_clock::time_point t);

// Past this size the log is moved to tunnel.log.1 and started again.
inline constexpr int64_t LOG_LIMIT = 4 * 1024 * 1024;

// The log file writer. Shared by every task; a line is written whole under its lock. `clock`
// must outlive it; it times the pause after a failed open.
class FileLog {
 public:
  explicit FileLog(Clock& clock) : clock_(clock) {}
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // Sets the file and opens it, rotating it first when it is over the limit.
  void open(std::filesystem::path path);
  // One stamped, masked line; dropped while no file can be open. Never fails to its caller.
  void write(std::string_view message);
  // Closes the file; a later line opens it again.
  void close();

 private:
  void reopen();  // with mu_ held

  Clock& clock_;
  std::mutex mu_;
  // guarded by mu_
  std::filesystem::path path_;
  int fd_ = -1;
  int64_t n_ = 0;  // the file's size as far as this writer knows
  TimePoint retry_{};
};

}  // namespace tunnel
