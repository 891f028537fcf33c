#include "displays/lookup.h"

#include <cstdlib>
#include <system_error>

namespace kvt::anywhere {

namespace fs = std::filesystem;

namespace {

bool regular(const fs::path& p) {
  std::error_code ec;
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

fs::path state_dir(const fs::path& store_file) {
  if (const char* env = std::getenv("KVT_TAILSCALE_DIR")) return fs::path(env);
  fs::path folder = store_file.parent_path();
  if (folder.empty()) folder = ".";
  return folder / "tailscale";
}

}  // namespace kvt::anywhere
