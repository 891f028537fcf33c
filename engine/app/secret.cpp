// The two secret stores. The keyring speaks to the Secret Service over the session bus through
// libsecret, loaded on first use: only the account commands need it and its GLib stack, so no
// other command pays for loading and binding a dozen libraries at start; the file store writes through a temp file and a rename so a reader never sees half
// a secret and a failed write keeps the old one.
#include "app/secret.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/late_lib.h"
#include "feed/cache.h"

namespace kvt::secret {

namespace {

const SecretSchema* schema() {
  // Matched by attributes alone, so an item written by another build of the engine is found.
  static const SecretSchema s = {
      "org.trelvane.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A missing bus or service shows as a D-Bus, I/O or spawn error; anything else is the keyring's.
// `absent_kind` is the kind of the first: a load from a keyring that is not running finds
// nothing stored, which is being signed out (the probe's unauthenticated checks still run),
// while a save or a removal there has failed.
// The few libsecret and GLib entry points the keyring uses, resolved once from the library's
// soname (GLib's come in as libsecret's own dependencies). The headers give the types only.
struct Secret {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_dbus_error_quark) dbus_error = nullptr;
  decltype(&g_io_error_quark) io_error = nullptr;
  decltype(&g_spawn_error_quark) spawn_error = nullptr;
};

constexpr const char* LIBSECRET = "libsecret-1.so.0";

Result<Secret> load_secret() {
  auto lib = late_lib::open(LIBSECRET, "the login keyring");
  if (!lib) return std::unexpected(lib.error());
  Secret s;
  late_lib::Binder bind(*lib);
  bind(s.lookup, "secret_password_lookup_sync");
  bind(s.store, "secret_password_store_sync");
  bind(s.clear, "secret_password_clear_sync");
  bind(s.password_free, "secret_password_free");
  bind(s.error_free, "g_error_free");
  bind(s.dbus_error, "g_dbus_error_quark");
  bind(s.io_error, "g_io_error_quark");
  bind(s.spawn_error, "g_spawn_error_quark");
  // The library stays loaded for the process's life: GLib keeps threads and types of its own.
  if (!bind.missing().empty()) return fail(std::string("the login keyring: ") + LIBSECRET + " has no " + bind.missing());
  return s;
}

// Loaded once, thread-safely; a failed load is kept and reported by every call.
const Result<Secret>& secret_lib() {
  static const Result<Secret> lib = load_secret();
  return lib;
}

Error keyring_error(const Secret& lib, GError* error, Error::Kind absent_kind = Error::Kind::Other) {
  std::string message = error->message ? error->message : "unknown error";
  bool absent =
      error->domain == lib.dbus_error() || error->domain == lib.io_error() || error->domain == lib.spawn_error();
  lib.error_free(error);
  if (absent) return Error("no login keyring (Secret Service) is running: " + message, absent_kind);
  return Error("the login keyring: " + message);
}

class Keyring final : public Store {
 public:
  Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override {
    const Result<Secret>& lib = secret_lib();
    if (!lib) return std::unexpected(lib.error());
    std::string s(service), a(account);
    GError* error = nullptr;
    gchar* found = lib->lookup(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(keyring_error(*lib, error, Error::Kind::TokenNotSignedIn));
    if (!found) return std::optional<std::string>();
    std::string secret(found);
    lib->password_free(found);
    return std::optional<std::string>(std::move(secret));
  }

  Result<void> save(std::string_view service, std::string_view account, std::string_view label,
                    std::string_view secret) override {
    const Result<Secret>& lib = secret_lib();
    if (!lib) return std::unexpected(lib.error());
    std::string s(service), a(account), l(label), v(secret);
    GError* error = nullptr;
    // Replaces an item with the same attributes in place.
    gboolean ok = lib->store(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), nullptr, &error, "service",
                             s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(keyring_error(*lib, error));
    if (!ok) return fail("the login keyring refused to store the secret");
    return {};
  }

  Result<bool> remove(std::string_view service, std::string_view account) override {
    const Result<Secret>& lib = secret_lib();
    if (!lib) return std::unexpected(lib.error());
    std::string s(service), a(account);
    GError* error = nullptr;
    gboolean removed = lib->clear(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(keyring_error(*lib, error));
    return removed != FALSE;
  }

  std::string where() const override { return "the login keyring"; }
};

std::string sys_error(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

class Files final : public Store {
 public:
  Files(std::filesystem::path folder, std::function<void(std::string_view)> warn)
      : folder_(std::move(folder)), warn_(std::move(warn)) {}

  Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override {
    std::filesystem::path path = folder_ / service / account;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return fail(sys_error("cannot open", path));
    }
    std::string secret;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string message = sys_error("cannot read", path);
        ::close(fd);
        return fail(message);
      }
      if (n == 0) break;
      secret.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(secret));
  }

  Result<void> save(std::string_view service, std::string_view account, std::string_view,
                    std::string_view secret) override {
    std::filesystem::path dir = folder_ / service;
    if (auto made = private_dirs(dir); !made) return made;
    std::filesystem::path path = dir / account;
    // Created 0600, synced before and after the rename: a power cut can't leave it empty.
    if (auto saved = cache::write_atomic(path, secret, 0600); !saved)
      return fail("cannot replace " + path.string() + ": " + saved.error().message());
    if (warn_) warn_("warning: the secret in " + path.string() + " is protected by file permissions only");
    return {};
  }

  Result<bool> remove(std::string_view service, std::string_view account) override {
    std::filesystem::path path = folder_ / service / account;
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(sys_error("cannot remove", path));
  }

  std::string where() const override { return "the secrets folder " + folder_.string(); }

 private:
  // The folder and its service folder, created when missing and kept at 0700.
  Result<void> private_dirs(const std::filesystem::path& dir) {
    for (const std::filesystem::path& d : {folder_, dir}) {
      std::error_code ec;
      std::filesystem::create_directories(d, ec);
      if (ec) return fail("cannot create " + d.string() + ": " + ec.message());
      if (::chmod(d.c_str(), 0700) != 0) return fail(sys_error("cannot restrict", d));
    }
    return {};
  }

  std::filesystem::path folder_;
  std::function<void(std::string_view)> warn_;
};

}  // namespace

std::unique_ptr<Store> keyring() { return std::make_unique<Keyring>(); }

std::unique_ptr<Store> files(std::filesystem::path folder, std::function<void(std::string_view)> warn) {
  return std::make_unique<Files>(std::move(folder), std::move(warn));
}

Result<std::unique_ptr<Store>> from_settings() {
  const char* choice = std::getenv("KVT_SECRETS");
  std::string_view c = choice ? choice : "";
  if (c.empty() || c == "keyring") return keyring();
  if (c != "file") return fail("KVT_SECRETS must be \"keyring\" or \"file\", not \"" + std::string(c) + "\"");
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    state = std::filesystem::path(home) / ".local" / "state";
  } else {
    return fail("KVT_SECRETS=file needs XDG_STATE_HOME or HOME");
  }
  return files(state / "trelvane" / "secrets", [](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    (void)!::write(2, text.data(), text.size());
  });
}

}  // namespace kvt::secret
