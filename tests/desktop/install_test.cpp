// The installed folder: its layout, and the installed Trelvane starting the engine that lies
// beside it, with nothing set in the environment to find it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "shell.h"

namespace trelvane::testing {
namespace {

TEST(Install, FolderLayoutAndTheEngineBesideTheProgram) {
  kvt::testing::TempDir prefix;
  int code = -1;
  std::string out = kvt::testing::run(std::string("'") + std::getenv("KVT_CMAKE") + "' --install '" + std::getenv("KVT_BUILD_DIR") +
                                          "' --prefix '" + prefix.path().string() + "' 2>&1",
                                      {}, &code);
  ASSERT_EQ(code, 0) << out;
  for (const char* file : {"bin/Trelvane", "bin/kvt-engine", "bin/kvt-onnx-reader.so", "share/kvt/evidence/ledger.json",
                           "share/applications/com.velmarin.trelvane.desktop",
                           "share/icons/hicolor/32x32/apps/com.velmarin.trelvane.png",
                           "share/icons/hicolor/128x128/apps/com.velmarin.trelvane.png"})
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  // Relocatable: the copy runs from wherever the folder is put.
  fs::path moved = prefix / "elsewhere";
  fs::create_directories(moved);
  fs::rename(prefix / "bin", moved / "bin");
  fs::rename(prefix / "share", moved / "share");
  ::setenv("KVT_TRELVANE", (moved / "bin" / "Trelvane").c_str(), 1);
  ::unsetenv("KVT_BIN");
  Shell shell;
  ASSERT_TRUE(shell.ok());
  auto ready = shell.invoke("service_ready");
  ASSERT_TRUE(ready.find("ok")->as_bool()) << kvt::pyjson::dumps(ready, kvt::pyjson::COMPACT_UTF8);
  auto pid = static_cast<pid_t>(ready.find("value")->find("pid")->number());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), moved / "bin" / "kvt-engine");
  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()) && !running(pid); }, 10s));
}

// The per-user install in the self-updater's layout: the version's folder, the current link, and
// the launcher and menu entry both starting current/bin/Trelvane, so what the updater makes current
// is what starts next; a second install of the same version replaces it in place.
TEST(Install, TheUpdatersLayoutWithLauncherAndMenuEntry) {
  kvt::testing::TempDir home;
  const fs::path root = home / "my apps" / "Trelvane";
  const std::string env = "HOME='" + home.path().string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' TRELVANE_ROOT='" + root.string() +
                          "' PATH=\"$(dirname '" + std::getenv("KVT_CMAKE") + "'):$PATH\" ";
  for (int round = 0; round < 2; ++round) {
    int code = -1;
    std::string out = kvt::testing::run(env + "bash '" + (kvt::testing::source_dir() / "scripts" / "install-desktop").string() + "' '" +
                                            std::getenv("KVT_BUILD_DIR") + "' 2>&1",
                                        {}, &code);
    ASSERT_EQ(code, 0) << out;
  }
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.4.0");
  EXPECT_TRUE(fs::is_regular_file(root / "versions" / "1.4.0" / "bin" / "Trelvane"));
  EXPECT_TRUE(fs::is_regular_file(root / "versions" / "1.4.0" / "bin" / "kvt-engine"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(root / "versions")) left.push_back("versions/" + e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"current", "versions", "versions/1.4.0"}));
  const std::string program = (root / "current" / "bin" / "Trelvane").string();
  EXPECT_EQ(kvt::testing::read_file(home / ".local" / "bin" / "trelvane"), "#!/bin/sh\nexec \"" + program + "\" \"$@\"\n");
  std::string entry = kvt::testing::read_file(home / "data" / "applications" / "com.velmarin.trelvane.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + program + "\"\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace trelvane::testing
