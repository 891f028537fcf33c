// Atomic file replacement, apart from the rest of the cache so that a program needing only this
// (the desktop shell) links none of the cache's readers and their libraries.
#include "feed/cache.h"
#include "feed/folder_syncs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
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

// The pid in a temporary name of temp_path's form ("<name>.<pid>.<n>.tmp"), or none.
std::optional<pid_t> temp_owner(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  auto number_before = [&](std::string_view& s) -> std::optional<long long> {
    const size_t dot = s.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == s.size()) return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data() + dot + 1, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
    s = s.substr(0, dot);
    return v;
  };
  if (!number_before(name)) return std::nullopt;
  auto pid = number_before(name);
  if (!pid || name.empty() || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// When the process `pid` started, in seconds since the epoch, from /proc: the boot time plus its
// start in clock ticks after boot. None when it cannot be read.
std::optional<double> started_at(pid_t pid) {
  static const std::optional<double> boot = [] () -> std::optional<double> {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
    return std::nullopt;
  }();
  if (!boot) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields are counted after its ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 22 of the whole line, starttime, is the 20th after the name.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  char* end = nullptr;
  const double after_boot = std::strtod(field.c_str(), &end);
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return *boot + after_boot / static_cast<double>(ticks);
}

// True when the temporary file was left by a writer that is gone: its pid is not alive, or the
// process now holding that pid started after the file was last written (the pid was reused).
bool abandoned(pid_t pid, const struct stat& st) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto start = started_at(pid);
  // The start is known to a clock tick, the boot time to a second: two seconds of margin.
  return start && static_cast<double>(st.st_mtim.tv_sec) + 1e-9 * static_cast<double>(st.st_mtim.tv_nsec) < *start - 2.0;
}

std::mutex swept_mu;
std::set<Path> swept;  // guarded by swept_mu: the folders write_atomic has swept in this process

}  // namespace

size_t sweep_temporaries(const Path& folder) {
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder.empty() ? Path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = temp_owner(name);
    if (!pid) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!abandoned(*pid, st)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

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
  // What a killed writer left in this folder goes before this process first writes there.
  {
    const Path folder = target.parent_path();
    std::unique_lock lock(swept_mu);
    if (swept.insert(folder).second) {
      lock.unlock();
      (void)sweep_temporaries(folder);
    }
  }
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
