// Speaker tags: the roles file's form and reading, the replacement of overlapping tags, an
// unreadable file kept apart rather than overwritten, and radio.tag's refusals of spans.
#include "radio/tags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "archive/archive_server.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "radio/stt_server.h"
#include "radio/transcriber.h"
#include "radio/voices.h"
#include "radio_fixture.h"
#include "testing/testing.h"

namespace kvt::radio {
namespace {

using fake::MEXICO;
const std::string CLIP = "TeamRadio/ALEALB01_23_20251025_150000.mp3";

std::string shown(const std::vector<Tag>& tags) {
  std::string out;
  for (const Tag& t : tags)
    out += (out.empty() ? "" : " ") + py::repr_f64(t.from) + "-" + py::repr_f64(t.to) + (t.driver ? ":driver" : ":engineer");
  return out;
}

std::filesystem::path roles(const testing::TempDir& root) { return root.path() / std::string(ROLES_FILE); }

TEST(Tags, FileFormAndReading) {
  const std::vector<Tag> tags{{MEXICO, CLIP, 1.0, 3.0, true}, {MEXICO, CLIP, 3.0, 4.5, false}};
  EXPECT_EQ(roles_text(tags),
            "{\n  \"v\": 1,\n  \"tags\": [\n    {\n      \"path\": \"" + MEXICO + "\",\n      \"clip\": \"" + CLIP +
                "\",\n      \"from\": 1.0,\n      \"to\": 3.0,\n      \"who\": \"driver\"\n    },\n    {\n      \"path\": \"" +
                MEXICO + "\",\n      \"clip\": \"" + CLIP +
                "\",\n      \"from\": 3.0,\n      \"to\": 4.5,\n      \"who\": \"engineer\"\n    }\n  ]\n}");
  EXPECT_EQ(tags_of(json::parse(roles_text(tags)).value()), tags);
  // Members of the wrong type are skipped, "v" is ignored, paths lose their outer "/", any
  // "who" but "driver" is the engineer.
  const std::string text = R"({"v":"x","tags":[
    {"path":"/2025/a/b/","clip":"TeamRadio/X_1.mp3","from":1,"to":2,"who":"driver"},
    {"path":"2025/a/b","clip":"TeamRadio/X_1.mp3","from":2,"to":3,"who":"Driver"},
    {"path":5,"clip":"TeamRadio/X_1.mp3","from":1,"to":2,"who":"driver"},
    {"path":"2025/a/b","clip":null,"from":1,"to":2,"who":"driver"},
    {"path":"2025/a/b","clip":"TeamRadio/X_1.mp3","from":"1","to":2,"who":"driver"},
    {"path":"2025/a/b","clip":"TeamRadio/X_1.mp3","from":1,"to":[2],"who":"driver"},
    {"path":"2025/a/b","clip":"TeamRadio/X_1.mp3","from":1,"to":2,"who":true},
    {"path":"2025/a/b","clip":"TeamRadio/X_1.mp3","from":1,"to":2},
    [1,2], "tag", null, 7,
    {"path":"2025/a/b","clip":"TeamRadio/X_1.mp3","from":1e308,"to":18446744073709551616,"who":"engineer"}]})";
  const auto got = tags_of(json::parse(text).value());
  EXPECT_EQ(shown(got), "1.0-2.0:driver 2.0-3.0:engineer 1e+308-1.8446744073709552e+19:engineer");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].path, "2025/a/b");

  // Missing: no tags; unreadable, not JSON, not an object or "tags" not a list: no tags, and
  // told apart so that the file is kept.
  struct Case {
    std::optional<std::string> text;
    bool unreadable;
    std::string tags;
  } cases[] = {
      {std::nullopt, false, ""},
      {R"({"v":1,"tags":[{"path":"2025/a/b","clip":"TeamRadio/X_1.mp3","from":1,"to":2,"w)", true, ""},
      {"", true, ""},
      {"[]", true, ""},
      {R"({"v":1,"tags":{}})", true, ""},
      {R"({"v":1})", false, ""},
      {R"({"tags":[{"path":"2025/a/b","clip":"TeamRadio/X_1.mp3","from":1,"to":2,"who":"driver"}]})", false, "1.0-2.0:driver"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    if (c.text) testing::write_file(roles(root), *c.text);
    Roles r = read_roles(root.path());
    EXPECT_EQ(r.unreadable, c.unreadable) << c.text.value_or("(none)");
    EXPECT_EQ(shown(r.tags), c.tags) << c.text.value_or("(none)");
  }
  testing::TempDir root;
  std::filesystem::create_directories(roles(root));
  EXPECT_TRUE(read_roles(root.path()).unreadable) << "a folder in its place";
}

TEST(Tags, OverlappingTagsAreReplaced) {
  struct Step {
    double from, to;
    std::optional<bool> who;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::string want;
  } cases[] = {
      {"overlap", {{1.0, 3.0, true}, {2.5, 4.0, false}}, "2.5-4.0:engineer"},
      {"touching", {{1.0, 3.0, true}, {3.0, 4.0, false}}, "1.0-3.0:driver 3.0-4.0:engineer"},
      {"touching before", {{3.0, 4.0, true}, {1.0, 3.0, false}}, "3.0-4.0:driver 1.0-3.0:engineer"},
      {"covering two", {{1, 2, true}, {3, 4, true}, {0.5, 3.5, false}}, "0.5-3.5:engineer"},
      {"null removes", {{1, 2, true}, {3, 4, false}, {5, 6, true}, {1.5, 3.5, std::nullopt}}, "5.0-6.0:driver"},
      {"null on nothing", {{1, 2, true}, {2, 3, std::nullopt}}, "1.0-2.0:driver"},
      {"extremes", {{-0.0, 1e308, true}, {1e300, 1e301, false}}, "1e+300-1e+301:engineer"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    Voices v(root.path() / "made" / "here");
    for (const auto& s : c.steps) ASSERT_TRUE(v.tag(MEXICO, CLIP, s.from, s.to, s.who)) << c.what;
    // Another clip's tags are never touched.
    ASSERT_TRUE(v.tag(MEXICO, "TeamRadio/OTHER_1.mp3", 0, 100, true));
    std::vector<Tag> mine;
    for (const Tag& t : v.tags())
      if (t.clip == CLIP) mine.push_back(t);
    EXPECT_EQ(shown(mine), c.want) << c.what;
    // The file holds the list as it is now, and reads back the same.
    EXPECT_EQ(testing::read_file(root.path() / "made" / "here" / std::string(ROLES_FILE)), roles_text(v.tags())) << c.what;
    Voices again(root.path() / "made" / "here");
    EXPECT_EQ(again.tags(), v.tags()) << c.what;
  }
  // A null tag on a clip without tags still writes the file.
  testing::TempDir root;
  Voices v(root.path());
  ASSERT_TRUE(v.tag(MEXICO, CLIP, 1, 2, std::nullopt));
  EXPECT_EQ(testing::read_file(roles(root)), "{\n  \"v\": 1,\n  \"tags\": []\n}");
}

// A roles file that cannot be read would be lost by the next tag, which writes the whole list:
// it is moved aside first, under a name that says so, with one line on stderr.
TEST(Tags, AnUnreadableFileIsKeptApart) {
  testing::TempDir root;
  const std::string truncated = R"({"v":1,"tags":[{"path":")" + MEXICO + R"(","clip":")" + CLIP + R"(","from":1.0,"to)";
  testing::write_file(roles(root), truncated);
  Voices v(root.path());
  EXPECT_TRUE(v.tags().empty());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(v.tag(MEXICO, CLIP, 2, 3, false));
  ASSERT_TRUE(v.tag(MEXICO, CLIP, 4, 5, true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(root.path()))
    if (e.path().filename().string().starts_with("radio-roles.json.unreadable-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept[0]), truncated);
  EXPECT_EQ(err, "[radio] radio-roles.json unreadable, kept as " + kept[0].string() + "\n");
  EXPECT_EQ(shown(read_roles(root.path()).tags), "2.0-3.0:engineer 4.0-5.0:driver");
  // The stamp is UTC to the second, without separators.
  const std::string stamp = kept[0].filename().string().substr(std::string("radio-roles.json.unreadable-").size());
  EXPECT_EQ(stamp.size(), 16u) << stamp;
  EXPECT_EQ(stamp[8], 'T');
  EXPECT_EQ(stamp.back(), 'Z');

  // A name already taken gets a number.
  testing::TempDir other;
  testing::write_file(roles(other), "{");
  EXPECT_EQ(set_aside(roles(other), "S").value(), other.path() / "radio-roles.json.unreadable-S");
  testing::write_file(roles(other), "{{");
  EXPECT_EQ(set_aside(roles(other), "S").value(), other.path() / "radio-roles.json.unreadable-S.1");
  EXPECT_EQ(testing::read_file(other.path() / "radio-roles.json.unreadable-S"), "{");
  EXPECT_FALSE(set_aside(roles(other), "S")) << "nothing left to move";
}

TEST(Tags, RefusedSpansAndPaths) {
  fake::World w;
  auto t = Transcriber::make(w.root.path());
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string session, clip;
    double from, to;
    std::string error;
  } cases[] = {
      {MEXICO, CLIP, 5, 5, "not a span of the clip: 5..5"},
      {MEXICO, CLIP, 3, 2.5, "not a span of the clip: 3..2.5"},
      {MEXICO, CLIP, 1e308, 1e308, "not a span of the clip: 1e+308..1e+308"},
      {MEXICO, CLIP, -0.0, 0.0, "not a span of the clip: -0..0"},
      {MEXICO, CLIP, nan, 2, "not a span of the clip: nan..2"},
      {MEXICO, CLIP, 0, inf, "not a span of the clip: 0..inf"},
      // The path rules come first.
      {"2025/a..b/c", CLIP, 5, 5, "not a session path: 2025/a..b/c"},
      {MEXICO, "TeamRadio/a b.mp3", 5, 5, "not a team radio clip: TeamRadio/a b.mp3"},
  };
  for (const auto& c : cases) {
    auto got = t->tag(c.session, c.clip, true, c.from, c.to);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(roles(w.root))) << "nothing was written";
  // A refused write keeps the tag in memory; it is written with the next tag that can be.
  testing::write_file(w.root.path() / "blocker", "");
  auto blocked = Transcriber::make(w.root.path() / "blocker");
  auto failed = blocked->tag("/" + MEXICO + "/", CLIP, true, 1, 2);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("blocker"), std::string::npos) << failed.error().message();
  EXPECT_EQ(blocked->with_voices([](Voices& v) { return shown(v.tags()); }), "1.0-2.0:driver");
  // From and to at the extremes of what a number may be are a span; the answer is the clip's.
  auto ok = t->tag("/" + MEXICO + "/", CLIP, std::nullopt, -0.0, 1.8446744073709552e19);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(pyjson::dumps(*ok, pyjson::COMPACT_UTF8), R"({"error":"no key","key":false})");
  EXPECT_TRUE(std::filesystem::exists(roles(w.root)));
}

}  // namespace
}  // namespace kvt::radio
