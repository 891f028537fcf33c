// The installed folder: its layout, and the installed Trelvane starting the engine that lies
// beside it, with nothing set in the environment to find it.
#include <gtest/gtest.h>

#include <cstdlib>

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
  for (const char* file : {"bin/Trelvane", "bin/kvt-engine", "share/kvt/evidence/ledger.json",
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

}  // namespace
}  // namespace trelvane::testing
