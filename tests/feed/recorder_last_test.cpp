// The last session record read from the end of a recording must be the forward scan's answer:
// on the real recordings, and on the files that tell the two apart (a broken line before or
// after the record, a cut last line, lines and sequences split across the 1 MB read blocks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "feed/recorder.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::recorder {
namespace {

namespace fs = std::filesystem;

std::string info(std::string_view path) {
  return R"({"recv":"2025-10-25T20:00:00+00:00","kind":"feed","topic":"SessionInfo","data":{"Path":")" +
         std::string(path) + R"(/"},"ts":null})" + "\n";
}
std::string beat(std::string_view extra = "") {
  return R"({"recv":"2025-10-25T20:00:01+00:00","kind":"feed","topic":"Heartbeat","data":{"Utc":"x)" +
         std::string(extra) + R"("},"ts":null})" + "\n";
}
// Heartbeat lines of about `bytes` bytes in all.
std::string filler(size_t bytes) {
  std::string one = beat(std::string(200, 'a'));
  std::string out;
  while (out.size() < bytes) out += one;
  return out;
}

const size_t MB = size_t{1} << 20;

// The Path of what a reader found, "null", or "error".
std::string path_of(const Result<json::Value>& r) {
  if (!r) return "error";
  if (r->is_null()) return "null";
  return r->find("Path")->as_str();
}

TEST(LastSession, BackwardReadGivesTheForwardAnswer) {
  const std::string bad = "\xff\xfe";  // never valid UTF-8
  struct Row {
    const char* name;
    std::string text;
    const char* want;  // the Path found, or "null"
  } rows[] = {
      {"empty file", "", "null"},
      {"a lone line feed", "\n", "null"},
      {"no SessionInfo", beat() + beat(), "null"},
      {"SessionInfo without Path", R"({"topic":"SessionInfo","data":{"Name":"Q"}})" "\n", "null"},
      {"the later record wins", info("a") + beat() + info("b") + beat(), "b/"},
      {"a record without Path is passed over", info("a") + R"({"topic":"SessionInfo","data":{"Name":"x"}})" "\n",
       "a/"},
      {"data that is no object", info("a") + R"({"topic":"SessionInfo","data":[1]})" "\n", "a/"},
      {"spaced keys are not the mark", info("a") + R"({"topic": "SessionInfo", "data": {"Path": "b/"}})" "\n", "a/"},
      {"a broken line before the last record stops there", info("a") + beat(bad) + info("b"), "a/"},
      {"a broken line before any record", beat(bad) + info("a"), "null"},
      {"a broken line after the record", info("a") + beat(bad) + beat(), "a/"},
      {"the record line itself broken", info("a") + info("b" + bad), "a/"},
      {"a cut last line that is still a whole record", info("a") + info("b").substr(0, info("b").size() - 1), "b/"},
      {"a cut last line mid-record", info("a") + info("b").substr(0, 40), "a/"},
      {"a cut last line mid-sequence", info("a") + beat() + "{\"topic\":\"SessionInfo\",\"x\":\"\xc3", "a/"},
      {"CRLF line ends", info("a") + "\r\n" + info("b").substr(0, info("b").size() - 1) + "\r\n" + beat(), "b/"},
      {"valid non-ASCII text before the record",
       beat("S\xc3\xa3o Paulo \xe2\x82\xac \xf0\x9f\x8f\x81") + info("2024/S\xc3\xa3o"), "2024/S\xc3\xa3o/"},
      {"two marks on one line",
       R"({"topic":"SessionInfo","data":{"Path":"x/"},"y":"\"topic\":\"SessionInfo\""})" "\n" + beat(), "x/"},
      {"the record far behind many blocks", info("a") + filler(5 * MB), "a/"},
      {"a broken line far before the record", beat(bad) + filler(3 * MB) + info("a") + filler(MB), "null"},
      {"non-ASCII text across block ends",
       info("a") + beat(std::string(3 * MB / 2, 'a') + [] {
         std::string s;
         for (int i = 0; i < 600000; ++i) s += "\xc3\xa3";
         return s;
       }()) + info("b"),
       "b/"},
      {"a record line longer than a block",
       info("a") + R"({"topic":"SessionInfo","data":{"Path":"long/","x":")" + std::string(3 * MB, 'x') + "\"}}\n" +
           filler(MB / 2),
       "long/"},
      {"no line feed in several blocks", std::string(3 * MB, 'z'), "null"},
  };
  testing::TempDir dir;
  for (const auto& r : rows) {
    const fs::path p = dir / "r.jsonl";
    testing::write_file(p, r.text);
    EXPECT_EQ(path_of(last_session(p)), r.want) << r.name;
    EXPECT_EQ(path_of(last_session_forward(p)), r.want) << r.name << " (forward)";
  }
}

// A broken sequence at every offset around the first block end: the check of the bytes before
// the record splits its blocks there.
TEST(LastSession, BrokenBytesAtTheBlockEnd) {
  testing::TempDir dir;
  const fs::path p = dir / "r.jsonl";
  const std::string head = info("a");
  for (const char* seq : {"\xc3", "\xe2\x82", "\xf0\x9f\x8f", "\x80", "\xc3\xa3"}) {
    for (size_t shift = 0; shift < 6; ++shift) {
      std::string text = head + "{\"x\":\"";
      text += std::string(MB - text.size() - 3 + shift, 'a');
      text += seq;
      text += "\"}\n" + info("b");
      testing::write_file(p, text);
      const std::string want = std::string_view(seq) == "\xc3\xa3" ? "b/" : "a/";
      EXPECT_EQ(path_of(last_session(p)), want) << shift << " " << std::string_view(seq).size();
      EXPECT_EQ(path_of(last_session_forward(p)), want) << shift;
    }
  }
}

TEST(LastSession, RealRecordingsAgreeWithTheForwardScan) {
  const char* dir = std::getenv("KVT_TEST_RECORDINGS");
  ASSERT_NE(dir, nullptr);
  size_t files = 0, found = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".jsonl") continue;
    ++files;
    auto fast = last_session(e.path());
    auto slow = last_session_forward(e.path());
    ASSERT_TRUE(fast && slow) << e.path();
    EXPECT_EQ(pyjson::dumps(*fast, pyjson::COMPACT_UTF8), pyjson::dumps(*slow, pyjson::COMPACT_UTF8)) << e.path();
    found += !fast->is_null();
  }
  EXPECT_GE(files, 10u);
  EXPECT_GE(found, 8u) << "most captures carry a session record";
}

TEST(LastSession, MissingFileAndDirectory) {
  testing::TempDir dir;
  auto missing = last_session(dir / "missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "opening " + (dir / "missing.jsonl").string() + ": No such file or directory");
  // A directory has no lines: the forward scan's null, not a failure.
  EXPECT_EQ(path_of(last_session(dir.path())), path_of(last_session_forward(dir.path())));
}

}  // namespace
}  // namespace kvt::recorder
