/*
 * Keeps a second process out of the state folder with flock on an open descriptor, which the
 * returned object owns and closes when destroyed.
 */
#include "lock_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tunnel {

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

kvt::Result<DirLock> lock_dir(const std::filesystem::path& dir, Clock& clock, Duration patience) {
  std::filesystem::path file = dir / "kvt-tunnel.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kvt::fail(file.string() + ": " + std::strerror(errno));
  TimePoint deadline = clock.now() + patience;
  Flag never;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DirLock(fd);
    int err = errno;
    if (err == EINTR) continue;
    // Waiting helps only with EWOULDBLOCK, a lock held elsewhere; other errors return at once,
    // whatever patience is left.
    if (err != EWOULDBLOCK || clock.now() >= deadline) {
      ::close(fd);
      return kvt::fail(file.string() + ": " + std::strerror(err));
    }
    clock.sleep(never, std::chrono::milliseconds(100));
  }
}

}  // namespace tunnel
