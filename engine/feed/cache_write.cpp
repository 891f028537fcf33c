// Atomic file replacement, apart from the rest of the cache so that a program needing only this
// (the desktop shell) links none of the cache's readers and their libraries.
#include "feed/cache.h"
#include "feed/folder_syncs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace kvt::cache {

namespace {

std::mutex observer_mu;
std::function<void(const Path&, bool)> observer;  // guarded by observer_mu

// The folder syncs this thread leaves for later, when a FolderSyncs::Scope is alive on it.
thread_local FolderSyncs* deferred = nullptr;

void observe(const Path& p, bool folder) {
  std::lock_guard lock(observer_mu);
  if (observer) observer(p, folder);
}

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void set_sync_observer(std::function<void(const Path& synced, bool folder)> o) {
  std::lock_guard lock(observer_mu);
  observer = std::move(o);
}

Path temp_path(const Path& target) {
  static std::atomic<std::uint64_t> counter{0};
  Path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  return tmp;
}

Result<void> sync_folder(const Path& folder) {
  const Path dir = folder.empty() ? Path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(dir.string() + ": " + std::strerror(errno));
  observe(dir, true);
  // Some file systems can't sync a folder (EINVAL): nothing more can be done there.
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != EROFS) return fail(dir.string() + ": " + std::strerror(err));
  return {};
}

FolderSyncs::Scope::Scope(FolderSyncs& syncs) : previous_(std::exchange(deferred, &syncs)) {}
FolderSyncs::Scope::~Scope() { deferred = previous_; }

void FolderSyncs::note(const Path& folder) {
  std::lock_guard lock(mutex_);
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

Result<void> FolderSyncs::sync() {
  std::vector<Path> folders;
  {
    std::lock_guard lock(mutex_);
    folders.swap(folders_);
  }
  for (const Path& folder : folders)
    if (auto synced = sync_folder(folder); !synced) return synced;
  return {};
}

Result<void> write_atomic(const Path& target, const std::function<Result<void>(int fd)>& fill, unsigned mode) {
  // Each writer has its own temporary name, created exclusively: two processes replacing one
  // file can never truncate or interleave each other's half-written bytes.
  Path tmp = temp_path(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(tmp.string() + ": " + std::strerror(errno));
  auto gone = [&](const std::string& why) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(tmp.string() + ": " + why);
  };
  if (auto filled = fill(fd); !filled) return gone(filled.error().message());
  // The bytes reach the disk before the new name points at them: a power cut right after the
  // rename can't leave an empty file under the final name.
  observe(tmp, false);
  if (::fdatasync(fd) != 0) return gone(std::strerror(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return gone(std::strerror(errno));
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(target.string() + ": " + std::strerror(err));
  }
  // The rename itself lives in the folder: without this the old file may come back. Under a
  // FolderSyncs scope that sync comes later, once for all the files of the folder.
  if (deferred) {
    deferred->note(target.parent_path());
    return {};
  }
  return sync_folder(target.parent_path());
}

Result<void> write_atomic(const Path& target, std::string_view bytes, unsigned mode) {
  return write_atomic(target, [&](int fd) { return write_all(fd, bytes); }, mode);
}

}  // namespace kvt::cache
