/*
 * Turns reports into single lines of JSON and passes them to a write callback under one mutex,
 * where repeats are dropped and a failed write or a close silences the sender for good.
 */
#include "report.h"

#include <unistd.h>

#include <cerrno>

#include "numerics/json.h"
#include "numerics/pyjson.h"

namespace tunnel {

std::string encode(const Report& r) {
  kvt::json::Object o;
  o.push_back("state", r.state);
  if (!r.url.empty()) o.push_back("url", r.url);
  if (!r.user.empty()) o.push_back("user", r.user);
  if (!r.host.empty()) o.push_back("host", r.host);
  if (!r.message.empty()) o.push_back("message", r.message);
  if (r.reachable) o.push_back("reachable", true);
  std::string line = kvt::pyjson::dumps(kvt::json::Value(std::move(o)), kvt::pyjson::COMPACT_UTF8);
  line += '\n';
  return line;
}

Reporter::Reporter(std::function<bool(std::string_view)> write, std::function<void()> on_fail)
    : write_(std::move(write)), on_fail_(std::move(on_fail)) {}

void Reporter::send(Report r) {
  bool failed_now = false;
  {
    std::lock_guard lock(mu_);
    // last_ starts with every field empty, so a first report that is empty throughout counts as a
    // repeat and is dropped.
    if (failed_ || closed_ || r == last_) return;
    std::string line = encode(r);
    last_ = std::move(r);
    if (!write_(line)) failed_ = failed_now = true;
  }
  // Called with mu_ released, so on_fail_ may itself call send or close without deadlocking.
  if (failed_now && on_fail_) on_fail_();
}

void Reporter::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // After a short write, say 10 of 25 bytes, the loop goes on with the other 15.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tunnel
