// The state folder's lock: an exclusive advisory lock on kvt-tunnel.lock, so two programs never
// drive one node. The file's content is never read or written; the lock ends with the process.
#pragma once

#include <filesystem>

#include "clock.h"
#include "numerics/error.h"

namespace tunnel {

// Holds the lock until destroyed (or the process ends).
class DirLock {
 public:
  explicit DirLock(int fd) : fd_(fd) {}
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock();

 private:
  int fd_;
};

// Opens (creating with mode 0600) kvt-tunnel.lock in `dir` and takes the lock without blocking,
// trying again every 100 ms for up to `patience` on `clock` while another process holds it: a
// tunnel that is closing its node still holds the lock when its successor starts. Fails with
// the open's or the lock's error.
[[nodiscard]] kvt::Result<DirLock> lock_dir(const std::filesystem::path& dir, Clock& clock, Duration patience);

}  // namespace tunnel
