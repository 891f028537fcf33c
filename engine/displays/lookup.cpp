/*
 * Finds the tunnel program, the Tailscale daemon and the state folder from the environment and the
 * file system, anew at each call, so a later install is noticed. The availability check joins the
 * searches: the tunnel program is required, while a missing daemon is forgiven when one already
 * answers on the socket in the state folder.
 */
#include "displays/lookup.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace kvt::anywhere {

namespace fs = std::filesystem;

namespace {

bool regular(const fs::path& p) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> binary() {
  if (const char* env = std::getenv("KVT_TUNNEL")) {
    fs::path p(env);
    if (regular(p)) return p;
    return std::nullopt;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "kvt-tunnel";
    if (regular(beside)) return beside;
  }
  fs::path below = fs::path("tunnel") / "bin" / "kvt-tunnel";
  if (regular(below)) return below;
  return std::nullopt;
}

std::optional<fs::path> daemon() {
  if (const char* env = std::getenv("KVT_TAILSCALED"); env && *env) {
    if (regular(env)) return fs::path(env);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry, as in "/a::/b", is skipped rather than read as the working folder.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / "tailscaled";
    if (regular(p) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

bool local_api_answers(const fs::path& state_dir) {
  const fs::path sock = state_dir / "tailscaled.sock";
  sockaddr_un at{};
  // An equal length is refused too, since the path needs room for its closing zero byte, which the
  // zeroed struct supplies.
  if (sock.native().size() >= sizeof at.sun_path) return false;
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path, sock.c_str(), sock.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left behind by a dead daemon refuses the connection, so only a live listener
  // counts.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::string> unavailable(const fs::path& state_dir) {
  if (!binary()) return "kvt-tunnel isn't installed with this Trelvane";
  if (!daemon() && !local_api_answers(state_dir)) return std::string(NO_DAEMON);
  return std::nullopt;
}

fs::path state_dir(const fs::path& store_file) {
  if (const char* env = std::getenv("KVT_TAILSCALE_DIR")) return fs::path(env);
  fs::path folder = store_file.parent_path();
  if (folder.empty()) folder = ".";
  return folder / "tailscale";
}

}  // namespace kvt::anywhere
