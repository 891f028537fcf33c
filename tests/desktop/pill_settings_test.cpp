// The pill's settings file: defaults for every kind of bad file, member by member for wrong
// types, the written form, the folder it lives in, and a save that cannot be made.
#include "pill/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/testing.h"

namespace trelvane::pill {
namespace {

namespace fs = std::filesystem;

TEST(PillSettings, WhatAFileGives) {
  const PillSettings defaults;
  EXPECT_EQ(defaults, (PillSettings{std::nullopt, false, true, true}));
  struct Case {
    std::string name, text;
    PillSettings want;
  };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  const std::vector<Case> cases{
      {"follow of the wrong type", R"({"follow": "yes"})", defaults},
      {"an array", "[]", defaults},
      {"a text", R"("text")", defaults},
      {"truncated", R"({"follow": true, "on_t)", defaults},
      {"nested beyond the reader's depth", deep, defaults},
      {"not UTF-8", "{\"display\": \"\xff\"}", defaults},
      {"NaN is no bool", R"({"every": NaN, "on_top": false})", PillSettings{std::nullopt, false, false, true}},
      {"every member", R"({"display":"DP-1","every":false,"follow":true,"on_top":false,"other":1})",
       PillSettings{"DP-1", true, false, false}},
      {"an unknown display id is kept, and a display that is no text dropped", R"({"display":"Gone 7"})",
       PillSettings{"Gone 7", false, true, true}},
      {"display null", R"({"display":null,"follow":true})", PillSettings{std::nullopt, true, true, true}},
      {"display a number", R"({"display":3})", defaults},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_settings(c.text), c.want) << c.name;
}

TEST(PillSettings, FilesAndTheirFolder) {
  kvt::testing::TempDir dir;
  EXPECT_EQ(load_settings(dir / "none.json"), PillSettings{}) << "no file";
  // A file larger than any settings file is not read: a 10 MB one of valid JSON too.
  std::string big = R"({"follow":true,"pad":")" + std::string(10 << 20, 'x') + "\"}";
  kvt::testing::write_file(dir / "big.json", big);
  EXPECT_EQ(load_settings(dir / "big.json"), PillSettings{});
  EXPECT_EQ(load_settings(dir.path()), PillSettings{}) << "a folder";

  EXPECT_EQ(settings_text(PillSettings{}), R"({"display":null,"every":true,"follow":false,"on_top":true})");
  EXPECT_EQ(settings_text(PillSettings{"N at 1512, -1080", false, true, true}),
            R"({"display":"N at 1512, -1080","every":true,"follow":false,"on_top":true})");

  const fs::path file = dir / "deep" / "er" / "pill.json";
  save_settings(file, PillSettings{"DP-2", false, false, true});
  EXPECT_EQ(kvt::testing::read_file(file), R"({"display":"DP-2","every":true,"follow":false,"on_top":false})");
  EXPECT_EQ(load_settings(file), (PillSettings{"DP-2", false, false, true}));

  // A save that cannot be made leaves the old file and no temporary file: a folder that cannot
  // be written (not for root, who writes anyway), and a rename that fails (pill.json a folder).
  auto others = [](const fs::path& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename() != "pill.json";
    return n;
  };
  if (::geteuid() != 0) {
    ::chmod(file.parent_path().c_str(), 0555);
    save_settings(file, PillSettings{});
    ::chmod(file.parent_path().c_str(), 0755);
    EXPECT_EQ(load_settings(file), (PillSettings{"DP-2", false, false, true}));
    EXPECT_EQ(others(file.parent_path()), 0u);
  }
  const fs::path blocked = dir / "blocked" / "pill.json";
  fs::create_directories(blocked / "inside");
  save_settings(blocked, PillSettings{});
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(others(blocked.parent_path()), 0u);
}

TEST(PillSettings, WhereTheFileIs) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(settings_path(), fs::path("/x/conf/com.velmarin.trelvane/pill.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(settings_path(), fs::path("/h/.config/com.velmarin.trelvane/pill.json")) << "a relative one is ignored";
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(settings_path(), fs::path("/h/.config/com.velmarin.trelvane/pill.json"));
  ::unsetenv("HOME");
  EXPECT_FALSE(settings_path());
  if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace trelvane::pill
