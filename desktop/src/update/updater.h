// The shell's own self-updater. An installed copy lives as
//   <root>/versions/<version>/bin/Trelvane   (with its engine and resources beside it)
//   <root>/current -> versions/<version>     (what the launcher and the .desktop file start)
// A check reads "<endpoint>/latest.json" and checks its Ed25519 signature with the configured
// key before anything in it counts; only a version above the running one does. A download
// streams the package beside the install under a temporary name, checks it against the signed
// digest, unpacks it into a staging folder, checks on disk that every link stays inside and that
// bin/Trelvane is a plain file, and renames that to versions/<version>/; nothing of a refused
// package stays. Nothing at or below the running version is ever downloaded or installed. The
// list and the package each have an overall deadline. Installing renames a new `current`
// link over the old one. Each call may block (network, disk): never on the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/manifest.h"

namespace trelvane::sidecar {
class Sidecar;
}

namespace trelvane::update {

struct Settings {
  std::string endpoint;    // an https base address; empty: no update source
  std::string public_key;  // DER (SubjectPublicKeyInfo) of the Ed25519 key; empty: none
  std::string running;     // the running version
  // The install's root, when the running program is laid out as above.
  std::optional<std::filesystem::path> root;
  // The longest a check may take to read the list, and a download the package.
  std::chrono::milliseconds list_deadline = std::chrono::seconds(30);
  std::chrono::milliseconds package_deadline = std::chrono::minutes(20);
};

// The build's settings: the endpoint and key compiled in, the configuration's version and the
// root found from the running program's path.
Settings built_in();

// <root> when `program` is <root>/versions/<version>/bin/<name> with a valid version.
std::optional<std::filesystem::path> install_root(const std::filesystem::path& program);

// What a check found.
struct Found {
  std::string version;
  std::string notes;
  std::string pub_date;
};

class Updater {
 public:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}

  // The offered release when it is above the running version, nothing when it is not.
  std::expected<std::optional<Found>, std::string> check();
  // Downloads, verifies and unpacks the release the last check found; its version.
  std::expected<std::string, std::string> download();
  // Makes the downloaded version current; its version.
  std::expected<std::string, std::string> install();
  // The program a restart starts: <root>/current/bin/Trelvane, else the running program.
  std::filesystem::path program() const;

 private:
  const Settings settings_;
  std::mutex mu_;  // guards the members below
  std::optional<Release> found_;
  std::optional<std::string> downloaded_;
  bool downloading_ = false;
};

// Stops the engine (it exits, or is killed after its grace time), then replaces this process
// with `program` and `args` (args[0] first). Returns only when that exec fails, with its text.
std::string restart(sidecar::Sidecar& engine, const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace trelvane::update
