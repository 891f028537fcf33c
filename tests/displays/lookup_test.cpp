// Where the tunnel program and its state folder are found, from the environment, beside the
// engine and below the working folder.
#include "displays/lookup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/testing.h"

namespace kvt::anywhere {
namespace {

namespace fs = std::filesystem;

// Sets or unsets a variable for one scope.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs in `dir` for one scope.
class InDir {
 public:
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(TunnelLookup, Binary) {
  testing::TempDir dir;
  fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "kvt-tunnel";
  bool made_beside = !fs::exists(beside);
  if (made_beside) testing::write_file(beside, "#!/bin/sh\n");
  InDir cwd(dir.path());
  {
    // A named program that is missing hides the one beside the engine.
    Env tunnel("KVT_TUNNEL", (dir / "missing").string());
    EXPECT_EQ(binary(), std::nullopt);
  }
  {
    Env tunnel("KVT_TUNNEL", dir.path().string());  // a folder is not a program
    EXPECT_EQ(binary(), std::nullopt);
  }
  testing::write_file(dir / "named", "x");
  {
    Env tunnel("KVT_TUNNEL", (dir / "named").string());
    EXPECT_EQ(binary(), dir / "named");
  }
  Env tunnel("KVT_TUNNEL", std::nullopt);
  EXPECT_EQ(binary(), beside);
  if (made_beside) fs::remove(beside);
  if (!fs::exists(beside)) {
    EXPECT_EQ(binary(), std::nullopt);
    fs::create_directories(dir / "tunnel" / "bin");
    testing::write_file(dir / "tunnel" / "bin" / "kvt-tunnel", "x");
    EXPECT_EQ(binary(), fs::path("tunnel/bin/kvt-tunnel"));
  }
}

// Remote access can run only with the tunnel program and a daemon: one named, one on PATH, or
// a LocalAPI already answering in the state folder. Debian ships no tailscaled.
TEST(TunnelLookup, Availability) {
  testing::TempDir dir;
  testing::write_file(dir / "kvt-tunnel", "x");
  fs::create_directories(dir / "bin");
  testing::write_file(dir / "bin" / "tailscaled", "#!/bin/sh\n");
  testing::write_file(dir / "plain", "not executable");
  fs::permissions(dir / "bin" / "tailscaled", fs::perms::owner_all);
  Env tunnel("KVT_TUNNEL", (dir / "kvt-tunnel").string());
  struct Row {
    const char* what;
    std::optional<std::string> daemon_env, path;
    bool available;
  };
  const Row rows[] = {
      {"no daemon anywhere", std::nullopt, "/nonexistent", false},
      {"tailscaled on PATH", std::nullopt, "/nonexistent:" + (dir / "bin").string(), true},
      {"a named daemon", (dir / "plain").string(), "/nonexistent", true},
      {"a named daemon that is missing hides PATH", (dir / "gone").string(), (dir / "bin").string(), false},
  };
  for (const auto& r : rows) {
    Env daemon_env("KVT_TAILSCALED", r.daemon_env);
    Env path("PATH", r.path);
    auto why = unavailable(dir / "state");
    EXPECT_EQ(!why.has_value(), r.available) << r.what;
    if (why) { EXPECT_EQ(*why, NO_DAEMON) << r.what; }
  }
  Env path("PATH", std::string("/nonexistent"));
  Env daemon_env("KVT_TAILSCALED", std::nullopt);
  // A daemon already answering in the state folder.
  fs::create_directories(dir / "state");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string sock = (dir / "state" / "tailscaled.sock").string();
  std::memcpy(at.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(unavailable(dir / "state"));
  ::close(fd);
  EXPECT_EQ(unavailable(dir / "state"), std::string(NO_DAEMON)) << "a socket nobody listens on";
  Env none("KVT_TUNNEL", (dir / "missing").string());
  EXPECT_EQ(unavailable(dir / "state"), "kvt-tunnel isn't installed with this Trelvane");
}

TEST(TunnelLookup, StateDir) {
  struct Row {
    const char* name;
    std::optional<std::string> tailscale_dir;
    fs::path store;
    fs::path want;
  } rows[] = {
      {"beside the store", std::nullopt, "/srv/app/displays.json", "/srv/app/tailscale"},
      {"bare file name", std::nullopt, "displays.json", "./tailscale"},
      {"relative folder", std::nullopt, "conf/d.json", "conf/tailscale"},
      {"set folder wins", "/var/ts", "/srv/app/displays.json", "/var/ts"},
      {"set folder unchanged", "rel/ts/", "displays.json", "rel/ts/"},
  };
  for (const auto& r : rows) {
    Env ts("KVT_TAILSCALE_DIR", r.tailscale_dir);
    EXPECT_EQ(state_dir(r.store), r.want) << r.name;
  }
}

}  // namespace
}  // namespace kvt::anywhere
