/*
 * Writes diagnostics as single lines to standard error or to a log file. For the file, a message
 * is stamped, masked and appended under one mutex while a byte count runs along; passing the limit
 * triggers a reopen, which does the rotation. A failed open leaves no descriptor, and lines are
 * dropped until a 60-second pause has passed.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "report.h"

namespace tunnel {

void warn(std::string_view text) {
  std::string line = "[tunnel] ";
  line += text;
  line += '\n';
  write_all(2, line);
}

std::string mask_links(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = 0;
    if (text.substr(i).starts_with("http://")) scheme = 7;
    else if (text.substr(i).starts_with("https://")) scheme = 8;
    size_t end = i + scheme;
    if (scheme) {
      while (end < text.size() && !blank(text[end])) ++end;
    }
    // A bare scheme with nothing after it is copied as it stands.
    if (scheme && end > i + scheme) {
      out += "<link>";
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string stamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Times before 1970 give a negative remainder: -1 ms becomes second -1 with 999 ms.
  if (frac < 0) frac += 1000, --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

FileLog::~FileLog() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLog::open(std::filesystem::path path) {
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  reopen();
}

void FileLog::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0 && st.st_size > LOG_LIMIT) {
    // The rename replaces an earlier ".1", so one old log is kept.
    std::string old = path_.string() + ".1";
    // A log that cannot be moved aside starts empty rather than growing without end.
    if (::rename(path_.c_str(), old.c_str()) != 0) flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  }
  int fd = ::open(path_.c_str(), flags, 0600);
  if (fd < 0) {
    retry_ = clock_.now() + std::chrono::seconds(60);
    return;
  }
  fd_ = fd;
  // Appending continues an existing file, so the count starts from its size.
  n_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void FileLog::write(std::string_view message) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (path_.empty() || clock_.now() < retry_) return;
    reopen();
    if (fd_ < 0) return;
  }
  std::string line = stamp(std::chrono::system_clock::now());
  line += ' ';
  line += mask_links(message);
  if (!line.ends_with('\n')) line += '\n';
  std::string_view rest = line;
  // A write may take just part of the line, so the rest is tried again; an error drops the
  // remainder.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    n_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (n_ > LOG_LIMIT) reopen();
}

void FileLog::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tunnel
