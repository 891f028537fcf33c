// Atomic file replacement, apart from the rest of the cache so that a program needing only this
// (the desktop shell) links none of the cache's readers and their libraries.
#include "feed/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kvt::cache {

Path temp_path(const Path& target) {
  static std::atomic<std::uint64_t> counter{0};
  Path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  return tmp;
}

Result<void> write_atomic(const Path& target, std::string_view bytes) {
  // Each writer has its own temporary name, created exclusively: two processes replacing one
  // file can never truncate or interleave each other's half-written bytes.
  Path tmp = temp_path(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(tmp.string() + ": " + std::strerror(errno));
  auto gone = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(tmp.string() + ": " + std::strerror(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return gone(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(tmp.string() + ": " + std::strerror(err));
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(target.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace kvt::cache
