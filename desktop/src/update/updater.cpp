#include "update/updater.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "config.h"
#include "feed/cache.h"
#include "numerics/base64.h"
#include "sidecar.h"
#include "update/fetch.h"
#include "update/package.h"
#include "update/version.h"

namespace trelvane::update {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MANIFEST_LIMIT = uint64_t{1} << 20;
constexpr uint64_t PACKAGE_LIMIT = uint64_t{2} << 30;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

Settings built_in() {
  Settings s;
  s.endpoint = std::string(config::UPDATE_ENDPOINT);
  if (auto der = kvt::base64::decode(config::UPDATE_KEY)) s.public_key = std::move(*der);
  s.running = std::string(config::VERSION);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) s.root = install_root(exe);
  return s;
}

std::optional<fs::path> install_root(const fs::path& program) {
  fs::path bin = program.parent_path();
  fs::path version = bin.parent_path();
  fs::path versions = version.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions" || !parse_version(version.filename().string())) return std::nullopt;
  return versions.parent_path();
}

std::expected<std::optional<Found>, std::string> Updater::check() {
  if (settings_.endpoint.empty() || settings_.public_key.empty()) return std::unexpected(std::string("no update source is configured"));
  std::string base = settings_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto text = fetch_text(base + "/latest.json", MANIFEST_LIMIT, std::chrono::steady_clock::now() + settings_.list_deadline);
  if (!text) return std::unexpected(text.error());
  auto release = read_manifest(*text);
  if (!release) return std::unexpected(release.error());
  // Nothing of the list counts before its signature does: not even its version.
  if (auto signed_by_maker = verify_release(*release, settings_.public_key); !signed_by_maker)
    return std::unexpected(signed_by_maker.error());
  std::lock_guard lock(mu_);
  if (!newer(release->version, settings_.running)) {
    found_.reset();
    return std::nullopt;
  }
  Found f{release->version, release->notes, release->pub_date};
  found_ = std::move(*release);
  return f;
}

std::expected<std::string, std::string> Updater::download() {
  Release r;
  {
    std::lock_guard lock(mu_);
    if (!found_) return std::unexpected(std::string("no update to download: check first"));
    if (downloading_) return std::unexpected(std::string("the update is downloading already"));
    if (downloaded_ == found_->version) return *downloaded_;
    downloading_ = true;
    r = *found_;
  }
  struct Done {
    Updater* u;
    ~Done() {
      std::lock_guard lock(u->mu_);
      u->downloading_ = false;
    }
  } done{this};
  if (!settings_.root) return std::unexpected(std::string("this copy of Trelvane isn't installed where it can update itself"));
  // Never back to this version or an older one, whatever the caller found.
  if (!newer(r.version, settings_.running))
    return std::unexpected("the update " + r.version + " isn't newer than the running " + settings_.running);
  const fs::path versions = *settings_.root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return std::unexpected("can't make " + versions.string() + ": " + ec.message());

  // The version was checked to be digits and dots: it can't leave the versions folder.
  const fs::path final_dir = versions / r.version;
  const fs::path package = kvt::cache::temp_path(versions / (r.version + ".package"));
  const fs::path staging = kvt::cache::temp_path(final_dir);
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    remove_quietly(package);
    remove_quietly(staging);
    return std::unexpected(std::move(text));
  };
  // Downloaded and made current before, without the restart that would have run it.
  if (fs::read_symlink(*settings_.root / "current", ec).filename() == r.version && fs::is_directory(final_dir, ec)) {
    std::lock_guard lock(mu_);
    downloaded_ = r.version;
    return r.version;
  }
  if (auto got = fetch_file(r.url, package, PACKAGE_LIMIT, std::chrono::steady_clock::now() + settings_.package_deadline); !got)
    return fail(got.error());
  if (auto ok = verify_package(package, r.sha256); !ok) return fail(ok.error());
  if (auto ok = unpack_package(package, staging); !ok) return fail(ok.error());
  // The build's own package (`--target package`) holds everything under one top folder.
  auto regular = [&](const fs::path& p) { return fs::symlink_status(p, ec).type() == fs::file_type::regular; };
  auto folder = [&](const fs::path& p) { return fs::symlink_status(p, ec).type() == fs::file_type::directory; };
  fs::path content = staging;
  if (!regular(content / "bin" / "Trelvane")) {
    std::vector<fs::path> inside;
    for (const auto& e : fs::directory_iterator(staging, ec)) inside.push_back(e.path());
    if (inside.size() == 1 && folder(inside[0])) content = inside[0];
  }
  // The program itself, not a link to one: a link could start another program as the update.
  if (!folder(content / "bin") || !regular(content / "bin" / "Trelvane"))
    return fail("the update " + r.version + " has no bin/Trelvane that is a plain file");
  // What the links, chains of links and hard links mean is seen only on disk, and from the
  // folder that becomes the version's.
  if (auto ok = stays_inside(content); !ok) return fail(ok.error());
  remove_quietly(package);
  // An earlier copy of this version never became current: the new one replaces it.
  remove_quietly(final_dir);
  fs::rename(content, final_dir, ec);
  if (ec) return fail("can't put the update in " + final_dir.string() + ": " + ec.message());
  remove_quietly(staging);
  std::lock_guard lock(mu_);
  downloaded_ = r.version;
  return r.version;
}

std::expected<std::string, std::string> Updater::install() {
  std::string version;
  {
    std::lock_guard lock(mu_);
    if (!downloaded_ || downloading_) return std::unexpected(std::string("no downloaded update to install"));
    version = *downloaded_;
  }
  if (!settings_.root) return std::unexpected(std::string("this copy of Trelvane isn't installed where it can update itself"));
  if (!newer(version, settings_.running))
    return std::unexpected("the update " + version + " isn't newer than the running " + settings_.running);
  const fs::path current = *settings_.root / "current";
  const fs::path link = kvt::cache::temp_path(current);
  std::error_code ec;
  fs::create_symlink(fs::path("versions") / version, link, ec);
  if (ec) return std::unexpected("can't make " + link.string() + ": " + ec.message());
  // rename(2) puts the new link in place in one step: `current` is never missing.
  fs::rename(link, current, ec);
  if (ec) {
    remove_quietly(link);
    return std::unexpected("can't make " + current.string() + ": " + ec.message());
  }
  return version;
}

fs::path Updater::program() const {
  if (settings_.root) return *settings_.root / "current" / "bin" / "Trelvane";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::string restart(sidecar::Sidecar& engine, const fs::path& program, const std::vector<std::string>& args) {
  // The old engine holds its port and the data root's locks: it must be gone before the new
  // application starts its own.
  engine.stop_engine();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  // Nothing of this process but its standard streams passes to the new one: the web engine's
  // sockets would keep this run's helper processes alive beside the next run's.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return "can't start " + program.string() + ": " + std::strerror(errno);
}

}  // namespace trelvane::update
