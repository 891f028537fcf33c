// The recap file: keys with and without their outer "/", keys that could leave the recaps folder
// refused with nothing created, the format-version rule, saves that a looping reader never sees
// half-written and failing saves that keep the old file, the stale walk (sorted, no folder, a link
// cycle), the source root and the recording search.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "feed/cache.h"
#include "numerics/json.h"
#include "recap/recap.h"
#include "testing/testing.h"

namespace kvt::recap {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* SINGAPORE = "2026/2026-10-11_Singapore_Grand_Prix/2026-10-11_Race";

json::Value obj(std::string_view text) { return *json::parse(text); }

void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  write_file(file, text);
}

TEST(RecapFile, OuterSlashesNameTheSameFile) {
  TempDir root;
  const fs::path want = root / "recaps" / "2026" / "2026-10-11_Singapore_Grand_Prix" / "2026-10-11_Race" / "recap.json";
  for (std::string key : {std::string(SINGAPORE), std::string(SINGAPORE) + "/", "/" + std::string(SINGAPORE),
                          "//" + std::string(SINGAPORE) + "//"}) {
    auto f = file(key, root.path());
    ASSERT_TRUE(f) << key;
    EXPECT_EQ(*f, want) << key;
  }
}

// The worker takes its keys from the live feed: a key that could leave <root>/recaps is refused
// for every caller, and nothing is read, written or created for it.
TEST(RecapFile, KeysThatLeaveTheRecapsFolderAreRefused) {
  TempDir root;
  put(root / "x" / "recap.json", R"({"v":7})");  // what "../x" would reach
  const json::Value recap = obj(R"({"v":7,"path":"x"})");
  struct Row {
    std::string key, message;
  } rows[] = {
      {"../x", R"(not a session path: "../x")"},
      {"2026/../../x", R"(not a session path: "2026/../../x")"},
      {"/", R"(not a session path: "/")"},
      {"", R"(not a session path: "")"},
      {"2026\\x", R"(not a session path: "2026\\x")"},
      {std::string("2026/a\0b", 8), R"(not a session path: "2026/a\0b")"},
  };
  for (const Row& r : rows) {
    auto f = file(r.key, root.path());
    ASSERT_FALSE(f) << r.key;
    EXPECT_EQ(f.error().message(), r.message);
    EXPECT_FALSE(read(r.key, root.path())) << r.key;
    auto saved = save(r.key, root.path(), recap);
    ASSERT_FALSE(saved) << r.key;
    EXPECT_EQ(saved.error().message(), r.message);
    EXPECT_FALSE(source(r.key, root.path())) << r.key;
  }
  EXPECT_FALSE(fs::exists(root / "recaps")) << "a refused key created folders";
  EXPECT_EQ(read_file(root / "x" / "recap.json"), R"({"v":7})");
}

TEST(RecapFile, OnlyTheIntegerSevenIsCurrent) {
  TempDir root;
  struct Row {
    const char* name;
    std::string text;
    bool current, stale;
  } rows[] = {
      {"7", R"({"v":7,"a":1})", true, false},
      {"7.0", R"({"v":7.0})", false, false},
      {"\"7\"", R"({"v":"7"})", false, false},
      {"missing", R"({"a":1})", false, false},
      {"6", R"({"v":6})", false, true},
      {"-1", R"({"v":-1})", false, true},
      {"8", R"({"v":8})", false, false},
      {"\"6\"", R"({"v":"6"})", false, false},
      {"2^64", R"({"v":18446744073709551615})", false, false},
      {"not JSON", R"({"v":6)", false, false},
      {"an array", R"([6])", false, false},
      {"not UTF-8", "{\"v\":7,\"a\":\"\xff\"}", false, false},
  };
  std::vector<std::string> want_stale;
  for (const Row& r : rows) {
    std::string key = std::string("2025/m/") + r.name;
    put(root / "recaps" / "2025" / "m" / r.name / "recap.json", r.text);
    auto got = read(key, root.path());
    EXPECT_EQ(got.has_value(), r.current) << r.name;
    if (got && r.current) {
      EXPECT_EQ(*got, obj(r.text)) << r.name;
    }
    if (r.stale) want_stale.push_back(key);
  }
  std::sort(want_stale.begin(), want_stale.end());
  EXPECT_EQ(stale(root.path()), want_stale);
}

TEST(RecapStale, SortedWithNoFolderAndThroughLinkCycles) {
  TempDir root;
  EXPECT_TRUE(stale(root.path()).empty()) << "no recaps folder";
  for (const char* key : {"2025/b/race", "2024/z/q", "2025/a/race", ".live/2025/a/race"})
    put(root / "recaps" / key / "recap.json", R"({"v":6})");
  put(root / "recaps" / "2025" / "a" / "fp1" / "recap.json", R"({"v":7})");
  put(root / "recaps" / "2025" / "a" / "notes.json", R"({"v":1})");  // not a recap file
  // A link back to an ancestor: the walk must end, and each folder is walked once.
  fs::create_directory_symlink(root / "recaps" / "2025", root / "recaps" / "2025" / "a" / "loop");
  std::vector<std::string> want{".live/2025/a/race", "2024/z/q", "2025/a/race", "2025/b/race"};
  EXPECT_EQ(stale(root.path()), want);
}

TEST(RecapSave, CompactUtf8WithoutNewlineAndNonFiniteAsNull) {
  TempDir root;
  json::Object o;
  o.push_back("v", 7);
  o.push_back("meeting", "São Paulo Grand Prix");
  o.push_back("x", json::Value(json::Array{json::Value(std::nan("")), json::Value(HUGE_VAL), json::Value(-HUGE_VAL), json::Value(0.1)}));
  ASSERT_TRUE(save(SINGAPORE, root.path(), json::Value(o)));
  auto f = file(SINGAPORE, root.path());
  EXPECT_EQ(read_file(*f), "{\"v\":7,\"meeting\":\"S\xc3\xa3o Paulo Grand Prix\",\"x\":[null,null,null,0.1]}");
  ASSERT_TRUE(read(std::string(SINGAPORE) + "/", root.path()));
  // A second save replaces the file whole.
  ASSERT_TRUE(save("/" + std::string(SINGAPORE), root.path(), obj(R"({"v":7})")));
  EXPECT_EQ(read_file(*f), R"({"v":7})");
}

TEST(RecapSave, AFailingSaveKeepsTheOldFileAndNamesThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir root;
  ASSERT_TRUE(save(SINGAPORE, root.path(), obj(R"({"v":7,"old":true})")));
  auto f = file(SINGAPORE, root.path());
  fs::permissions(f->parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto saved = save(SINGAPORE, root.path(), obj(R"({"v":7,"old":false})"));
  fs::permissions(f->parent_path(), fs::perms::owner_all);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find(f->parent_path().string()), std::string::npos) << saved.error().message();
  EXPECT_EQ(read_file(*f), R"({"v":7,"old":true})");
}

// A write that fails half-way (the file size limit, which binds root too): the old recap stays whole.
TEST(RecapSave, AWriteCutShortKeepsTheOldFile) {
  TempDir root;
  ASSERT_TRUE(save(SINGAPORE, root.path(), obj(R"({"v":7,"old":true})")));
  auto f = file(SINGAPORE, root.path());
  json::Object big;
  big.push_back("v", 7);
  big.push_back("pad", std::string(100000, 'x'));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save(SINGAPORE, root.path(), json::Value(big));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find(f->string()), std::string::npos) << saved.error().message();
  EXPECT_EQ(read_file(*f), R"({"v":7,"old":true})");
  for (const auto& e : fs::directory_iterator(f->parent_path()))
    EXPECT_EQ(e.path().filename(), "recap.json") << "a temporary file was left behind";
}

TEST(RecapSave, AFolderInTheWayFailsNamingThePath) {
  TempDir root;
  put(root / "recaps" / "2026", "a file where a folder should be");
  auto saved = save(SINGAPORE, root.path(), obj(R"({"v":7})"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find((root / "recaps" / "2026").string()), std::string::npos)
      << saved.error().message();
}

// A reader looping on read while saves go on sees either recap whole, never a partial file.
TEST(RecapSave, AReaderNeverSeesAPartialFile) {
  TempDir root;
  json::Array big;
  for (int i = 0; i < 20000; ++i) big.emplace_back(i);
  json::Value a = obj(R"({"v":7,"which":"a"})");
  json::Object bo;
  bo.push_back("v", 7);
  bo.push_back("which", "b");
  bo.push_back("big", json::Value(big));
  json::Value b(std::move(bo));
  ASSERT_TRUE(save(SINGAPORE, root.path(), a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      auto got = read(SINGAPORE, root.path());
      if (!got || !(*got == a || *got == b)) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(save(SINGAPORE, root.path(), i % 2 ? a : b));
  while (reads < 50) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

TEST(RecapSource, TheRootTheRecapsRootOrNone) {
  TempDir root;
  const std::string key = "2025/m/race";
  auto timing = [&](const fs::path& r) { put(cache::topic_file(key, "TimingData", r), "x"); };
  EXPECT_FALSE(source(key, root.path())) << "neither";

  timing(root / "recaps");
  EXPECT_EQ(source(key, root.path()), root / "recaps") << "only in recaps";
  EXPECT_EQ(source("/" + key + "/", root.path()), root / "recaps") << "outer slashes";

  timing(root.path());
  EXPECT_EQ(source(key, root.path()), root.path()) << "in the root";

  put(cache::session_dir(key, root.path()) / "manifest.json", R"({"stale":true})");
  EXPECT_EQ(source(key, root.path()), root / "recaps") << "a stale manifest with recaps holding timing";
  fs::remove_all(root / "recaps");
  EXPECT_FALSE(source(key, root.path())) << "a stale manifest alone";
}

// One compact recording line.
std::string line(std::string_view topic, std::string_view data) {
  return R"({"recv":1,"kind":"delta","topic":")" + std::string(topic) + R"(","data":)" + std::string(data) + R"(,"ts":2})" + "\n";
}

void set_age(const fs::path& f, int seconds_ago) {
  fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(RecapRecording, NewestMatchingFlatJsonlOnly) {
  TempDir dir;
  const std::string key = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint";
  const std::string names = line("SessionInfo", R"({"Path":")" + key + R"(/"})");
  const std::string names_bare = line("SessionInfo", R"({"Path":")" + key + R"("})");
  const std::string other = line("SessionInfo", R"({"Path":")" + key + R"(_Shootout/"})");
  const std::string car = line("CarData.z", R"("abc")");

  write_file(dir / "old.jsonl", car + names + car);
  write_file(dir / "new.jsonl", other + car + names);
  write_file(dir / "newest.jsonl", other + car);  // another session only
  write_file(dir / "upper.JSONL", names);
  fs::create_directories(dir / "sub");
  write_file(dir / "sub" / "in_sub.jsonl", names);
  set_age(dir / "old.jsonl", 300);
  set_age(dir / "new.jsonl", 200);
  set_age(dir / "newest.jsonl", 100);
  set_age(dir / "upper.JSONL", 0);
  set_age(dir / "sub" / "in_sub.jsonl", 0);
  EXPECT_EQ(recording_of(dir.path(), key + "/"), dir / "new.jsonl");
  EXPECT_EQ(recording_of(dir.path(), "/" + key), dir / "new.jsonl");

  fs::remove(dir / "new.jsonl");
  EXPECT_EQ(recording_of(dir.path(), key), dir / "old.jsonl");
  fs::remove(dir / "old.jsonl");
  EXPECT_FALSE(recording_of(dir.path(), key)) << "upper-case extension and sub-folders are not looked at";

  // A Path without its closing "/", on a last line without a line end.
  write_file(dir / "bare.jsonl", car + names_bare.substr(0, names_bare.size() - 1));
  EXPECT_EQ(recording_of(dir.path(), key), dir / "bare.jsonl");
  EXPECT_FALSE(recording_of(dir / "missing", key));
}

// Lines much longer than the read buffer (64 KiB), and a SessionInfo line cut by a buffer boundary.
TEST(RecapRecording, LinesAcrossBufferBoundaries) {
  TempDir dir;
  const std::string key = "2030/m/s";
  const std::string names = line("SessionInfo", R"({"Path":"2030/m/s/"})");
  for (size_t pad : {size_t{0}, size_t{1}, size_t{65000}, size_t{65535}, size_t{65536}, size_t{150000}}) {
    std::string filler = line("CarData.z", "\"" + std::string(pad, 'a') + "\"");
    for (size_t cut = 0; cut < names.size(); cut += 7) {
      // The SessionInfo line begins `cut` bytes before a multiple of the buffer.
      std::string head = filler;
      const size_t empty = line("Heartbeat", "\"\"").size();
      size_t want = (head.size() + empty + cut + 200) / 65536 * 65536 + 65536;
      std::string gap = line("Heartbeat", "\"" + std::string(want - cut - head.size() - empty, 'b') + "\"");
      write_file(dir / "r.jsonl", head + gap + names + filler);
      ASSERT_EQ(recording_of(dir.path(), key), dir / "r.jsonl") << pad << " " << cut;
    }
  }
  // One SessionInfo line over several buffers: its topic at the start, its Path at the end.
  const std::string long_line = R"({"recv":1,"kind":"delta","topic":"SessionInfo","data":{"Pad":")" + std::string(300000, 'p') +
                                R"(","Path":"2030/m/s/"},"ts":2})";
  write_file(dir / "r.jsonl", long_line);
  EXPECT_EQ(recording_of(dir.path(), key), dir / "r.jsonl") << "the last line, without a line end";
  write_file(dir / "r.jsonl", long_line + "\n" + line("Heartbeat", "1"));
  EXPECT_EQ(recording_of(dir.path(), key), dir / "r.jsonl");
  // The Path of another session that begins with the key is no match ("2030/m/s2/").
  write_file(dir / "r.jsonl", long_line.substr(0, long_line.size() - 19) + R"(2030/m/s2/"},"ts":2})" + "\n");
  EXPECT_FALSE(recording_of(dir.path(), key));
  // The topic and the Path in different lines do not match.
  write_file(dir / "r.jsonl", line("SessionInfo", "{}") + line("X", R"({"Path":"2030/m/s/"})"));
  EXPECT_FALSE(recording_of(dir.path(), key));
}

}  // namespace
}  // namespace kvt::recap
