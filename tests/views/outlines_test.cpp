/*
 * Builds small session trees on disk and checks which session the outline scan picks for a
 * circuit, what an entry holds and which damage stops the scan. A Root writes keyframes and
 * tables, the scan turns them into a JSON document, and the tests look up circuits in it by key.
 * Sessions must be written before the scan runs, and a spoilt file after its session, which would
 * otherwise overwrite it. The catalogue and layout tests read committed data instead, one of them
 * through a Python script, and the last tests run the command with captured streams and a fixed
 * time.
 */
#include "views/outlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>

#include "cli/outlines_cmd.h"
#include "feed/pq.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"
#include "track/corners.h"
#include "views/view_tables.h"

namespace kvt::views {
namespace {

using testing::LapRow;
using testing::straight_lap;

// A data root of sessions with a SessionInfo keyframe; each session's tables give an outline
// whose driver names it.
struct Root {
  testing::TempDir dir;
  // The keyframe is written in each case. An empty driver stops there, leaving a session without
  // tables, and telemetry = false leaves one with laps only.
  void session(const std::string& path, std::string_view key_json, const std::string& driver = "",
               bool telemetry = true) {
    std::filesystem::path d = dir / path;
    std::filesystem::create_directories(d / "keyframes");
    // key_json goes in as raw JSON, so the caller picks the type as well as the value: 7 is an
    // integer, 2.0 a float and "\"2\"" a text.
    testing::write_file(d / "keyframes/SessionInfo.json", R"({"Meeting":{"Circuit":{"Key":)" + std::string(key_json) + "}}}");
    if (driver.empty()) return;
    // A failed ASSERT returns from this helper only; the calling test runs on, already marked as
    // failed.
    ASSERT_TRUE(testing::laps_table({{.driver = driver}}).write((d / "laps.parquet").string()));
    if (telemetry) {
      std::vector<testing::Fix> fixes = straight_lap(driver, 1, 270);
      // One speed that needs rounding and one that is missing, for the checks on points 0 and 1 in
      // EntryLayoutAndRounding.
      fixes[0].speed = 271.6;
      fixes[1].speed = std::nullopt;
      ASSERT_TRUE(testing::telemetry_table(fixes).write((d / "telemetry.parquet").string()));
    }
  }
  json::Value scan(std::vector<int64_t> keys = {7}) {
    auto r = circuit_outlines(dir.path(), keys);
    // A failed scan is reported here and gives a null value.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : json::Value();
  }
};

std::string source_of(const json::Value& doc, const std::string& key) {
  const json::Value* e = doc.find("circuits")->find(key);
  // A circuit without an entry gives "", so the caller's comparison fails with a readable message.
  // The document itself must have "circuits", since that lookup is dereferenced at once.
  return e ? e->find("source")->as_str() : "";
}

TEST(Outlines, RankOrderWithinASeason) {
  const std::string m = "2026/2026-05-03_R_Grand_Prix/";
  // Best rank first. The dates do not follow the ranks: Qualifying on 2 May comes before Sprint
  // Qualifying on 1 May, so a choice by date alone would fail.
  const std::vector<std::string> order = {"2026-05-02_Qualifying",     "2026-05-01_Sprint_Qualifying",
                                          "2026-05-01_Sprint_Shootout", "2026-05-03_Race",
                                          "2026-05-02_Sprint",          "2026-05-01_Practice_1"};
  // Each step removes the session chosen before: the next in rank is chosen.
  for (size_t skip = 0; skip < order.size(); ++skip) {
    // A fresh root for each step, so the skipped sessions were never written. With skip = 2 the
    // tree starts at the Sprint Shootout, which must then be chosen.
    Root r;
    for (size_t i = skip; i < order.size(); ++i) r.session(m + order[i], "7", std::to_string(i + 1));
    EXPECT_EQ(source_of(r.scan(), "7"), m + order[skip]) << skip;
  }
}

TEST(Outlines, NewerSeasonBeatsTheKindAndMissingTablesFallThrough) {
  Root r;
  // Within one season Qualifying ranks above Race, so only the year can make the 2026 race win
  // here.
  r.session("2025/2025-05-04_R_Grand_Prix/2025-05-03_Qualifying", "7", "1");
  r.session("2026/2026-05-03_R_Grand_Prix/2026-05-03_Race", "7", "2");
  EXPECT_EQ(source_of(r.scan(), "7"), "2026/2026-05-03_R_Grand_Prix/2026-05-03_Race");
  Root t;
  t.session("2026/2026-05-03_R_Grand_Prix/2026-05-02_Qualifying", "7", "1", false);  // no telemetry table
  t.session("2026/2026-05-03_R_Grand_Prix/2026-05-03_Race", "7", "2");
  t.session("2026/2026-05-03_R_Grand_Prix/2026-05-01_Race", "7", "3");  // same rank: the earlier date first
  EXPECT_EQ(source_of(t.scan(), "7"), "2026/2026-05-03_R_Grand_Prix/2026-05-01_Race");
}

TEST(Outlines, KeysThatAreNotIntegersOrNotWantedAreSkipped) {
  Root r;
  // This session and the next would both give circuit 2, which is asked for, but a float and a
  // text do not count as its key.
  r.session("2026/2026-05-03_A_Grand_Prix/2026-05-02_Qualifying", "2.0", "1");
  r.session("2026/2026-05-10_B_Grand_Prix/2026-05-09_Qualifying", "\"2\"", "2");
  r.session("2026/2026-05-17_C_Grand_Prix/2026-05-16_Qualifying", "3", "3");
  r.session("2026/2026-05-24_D_Grand_Prix/2026-05-23_Qualifying", "12", "4");
  std::filesystem::create_directories(r.dir / "2026/2026-05-31_E_Grand_Prix/2026-05-30_Qualifying");  // no keyframe
  std::filesystem::create_directories(r.dir / "misc/x/y");  // not a year folder
  // A plain file at the root is passed over; inside a year folder it fails the scan, as
  // ScanFailures shows.
  testing::write_file(r.dir / "notes.txt", "");
  json::Value doc = r.scan({2, 12, 3});
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.find("circuits")->as_obj()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"3", "12"}));  // ascending by number, not by text
}

TEST(Outlines, EntryLayoutAndRounding) {
  Root r;
  r.session("2026/2026-05-03_R_Grand_Prix/2026-05-02_Qualifying", "7", "44");
  json::Value doc = r.scan();
  const json::Value& e = *doc.find("circuits")->find("7");
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.as_obj()) keys.push_back(k);
  // Compares the whole list, so an extra, missing or moved field fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "driver", "tla", "lap", "lap_time", "points", "corners"}));
  EXPECT_EQ(e.find("driver")->as_str(), "44");
  EXPECT_EQ(e.find("lap")->type(), json::Type::U64);
  const json::Array& points = e.find("points")->as_arr();
  ASSERT_EQ(points.size(), 270u);
  // The fourth slot is the speed, 271.6 rounded to 272.0, and the last is the fraction of the lap.
  EXPECT_EQ(pyjson::dumps(points[0], pyjson::COMPACT_ASCII), "[10.0,0.0,1.0,272.0,0.0]");
  EXPECT_TRUE(points[1].as_arr()[3].is_null());
  // A lap with no corners still has the field, as an empty list.
  EXPECT_EQ(pyjson::dumps(*e.find("corners"), pyjson::COMPACT_ASCII), "[]");
}

TEST(Outlines, ScanFailures) {
  {
    Root r;
    r.session("2026/2026-05-03_R_Grand_Prix/2026-05-02_Qualifying", "7", "1");
    testing::write_file(r.dir / "2026/stray.txt", "");  // a plain file in a year folder
    auto s = circuit_outlines(r.dir.path(), {7});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("stray.txt"), std::string::npos) << s.error().message();
  }
  {
    Root r;
    r.session("2026/2026-05-03_R_Grand_Prix/2026-05-02_Qualifying", "7", "1");
    testing::write_file(r.dir / "2026/2026-05-03_R_Grand_Prix/2026-05-02_Qualifying/keyframes/SessionInfo.json", "{");
    EXPECT_FALSE(circuit_outlines(r.dir.path(), {7}));
  }
  {
    Root r;
    r.session("2026/2026-05-03_R_Grand_Prix/2026-05-02_Qualifying", "7", "1");
    // A telemetry table that is present but unreadable fails the whole scan, whereas an absent one
    // only passes the choice to the next session.
    testing::write_file(r.dir / "2026/2026-05-03_R_Grand_Prix/2026-05-02_Qualifying/telemetry.parquet", "x");
    EXPECT_FALSE(circuit_outlines(r.dir.path(), {7}));
  }
  testing::TempDir empty;
  // A root that does not exist is an error; one that exists but is empty gives a document with no
  // circuits, as the command's test shows.
  EXPECT_FALSE(circuit_outlines(empty / "missing", {7}));
}

TEST(Outlines, NoteDate) {
  using namespace std::chrono;
  // Seconds from the Unix epoch to midnight UTC at the start of the day.
  auto at = [](year_month_day d) { return duration_cast<seconds>(sys_days(d).time_since_epoch()).count(); };
  EXPECT_TRUE(outlines_note(at(2026y / March / 7)).ends_with("Written by `kvt-engine outlines` on 7 Mar 2026."));
  // 86399 s after midnight is 23:59:59, the last second that still belongs to 31 December.
  EXPECT_TRUE(outlines_note(at(2025y / December / 31) + 86399).ends_with(" on 31 Dec 2025."));
}

TEST(Outlines, BuiltInCatalogue) {
  const json::Object& c = outlines();
  ASSERT_TRUE(c.find("65"));
  EXPECT_FALSE(c.find("61"));
  // Repeated calls return the same object, so a reference to it can be kept.
  EXPECT_EQ(&outlines(), &c);
  std::string text = testing::read_file(testing::source_dir() / "engine/data/circuit_outlines.json");
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->as_obj()[0].first, "circuits");
  EXPECT_EQ(doc->as_obj()[1].first, "source");
  pyjson::Options compact;
  compact.compact = true;
  compact.ensure_ascii = false;
  // The committed file must match byte for byte: compact separators, non-ASCII characters
  // unescaped and one newline at the end. Reformatting it by hand breaks this even if the values
  // stay the same.
  EXPECT_EQ(pyjson::dumps(*doc, compact) + "\n", text);
}

// The layout outlines are the builder's output from the layout records, and each is the circuit:
// its loop as long as the official lap (within 3 %: the records trace the centreline, the
// official length is measured on it), its fractions rising from the record's first point, one
// corner a turn number (Hungaroring's 1A and 12A are second markers, not turns).
TEST(Layouts, CommittedFileIsTheScriptsOutputAndEachLoopIsItsLap) {
  // Starts at -1 so that a run which sets no exit code cannot pass for success.
  int rc = -1;
  const std::string out = testing::run(testing::python() + " " +
                                           (testing::source_dir() / "tools/circuits/build_layouts.py").string() +
                                           " --check --data " + (testing::data_dir() / "circuits").string() + " 2>&1",
                                       {}, &rc);
  EXPECT_EQ(rc, 0) << out;
  const json::Object& c = layouts();
  EXPECT_EQ(&layouts(), &c);
  EXPECT_EQ(c.size(), 24u);
  const std::pair<const char*, size_t> turns[] = {{"2", 18}, {"4", 14}, {"22", 19}, {"65", 17}, {"144", 20}, {"149", 27}};
  for (const auto& [key, n] : turns) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(c.find(key));
    EXPECT_EQ(c.find(key)->find("corners")->as_arr().size(), n);
  }
  size_t checked = 0;
  for (const auto& [key, entry] : c) {
    SCOPED_TRACE(key);
    const json::Array& pts = entry.find("points")->as_arr();
    ASSERT_GE(pts.size(), 100u);
    // last starts below zero so that the first fraction, 0.0, passes the strictly rising check.
    double metres = 0, last = -1;
    for (size_t i = 0; i < pts.size(); ++i) {
      const json::Array& p = pts[i].as_arr();
      // The index wraps, so the segment from the last point back to the first is counted. On a
      // square of four points 100 m apart that gives 400 m; without the wrap it would be 300 m.
      const json::Array& q = pts[(i + 1) % pts.size()].as_arr();
      metres += std::hypot(q[0].number() - p[0].number(), q[1].number() - p[1].number());
      EXPECT_GT(p[4].number(), last);
      // A fraction of 1.0 would be the first point again, so the loop is stored without repeating
      // it.
      EXPECT_LT(p[4].number(), 1.0);
      // A layout has no car behind it, so the slot that holds the speed in an outline is null.
      EXPECT_TRUE(p[3].is_null());
      last = p[4].number();
    }
    EXPECT_EQ(pts[0].as_arr()[4].number(), 0.0);
    if (auto km = track::lap_km(key)) {
      // For an official lap of 5 km the loop may measure from 4.85 to 5.15 km.
      EXPECT_NEAR(metres / 1000, *km, 0.03 * *km);
      ++checked;
    }
    EXPECT_TRUE(entry.find("source")->as_str().ends_with(" layout"));
  }
  // Three of the 24 layouts have no official length. The count keeps the length check from being
  // skipped unnoticed if more lengths go missing.
  EXPECT_EQ(checked, 21u);
}

TEST(Layouts, CircuitKeyOfASessionInfo) {
  // Only an integer that fits int64_t is a key. 18446744073709551615 is the largest unsigned
  // 64-bit value and does not fit, and a document of another shape gives no key rather than an
  // error.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {R"({"Meeting":{"Circuit":{"Key":144}}})", 144}, {R"({"Meeting":{"Circuit":{"Key":2.0}}})", std::nullopt},
      {R"({"Meeting":{"Circuit":{"Key":"2"}}})", std::nullopt}, {R"({"Meeting":{"Circuit":{}}})", std::nullopt},
      {R"({"Meeting":{"Circuit":{"Key":18446744073709551615}}})", std::nullopt}, {"[]", std::nullopt},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(circuit_key(*v), key);
  }
}

// The command over a root: its line, and the file written whole.
struct Command {
  std::stringstream in, out, err;
  // Refers to the streams above, which must be declared first because members are initialised in
  // that order.
  cli::Io io{in, out, err};
};

TEST(OutlinesCommand, EmptyRootAndOneCircuit) {
  using namespace std::chrono;
  const int64_t day = duration_cast<seconds>(sys_days(2026y / March / 7).time_since_epoch()).count();
  Root r;
  std::filesystem::create_directories(r.dir / "data");
  Command c;
  auto done = cli::outlines({r.dir / "data", r.dir / "c.json"}, c.io, day);
  ASSERT_TRUE(done) << done.error().message();
  // The circuits without an outline are listed in a fixed order that is not ascending, so sorting
  // them would fail here.
  EXPECT_EQ(c.out.str(), "0 circuits → " + (r.dir / "c.json").string() +
                             "; none for [10, 49, 46, 151, 23, 22, 15, 19, 2, 7, 4, 55, 39, 153, 144, 12, 61, 9, 65, 14, "
                             "152, 150, 70]\n");
  std::string file = testing::read_file(r.dir / "c.json");
  EXPECT_TRUE(file.starts_with(R"({"circuits":{},"source":"Each calendar circuit's outline)")) << file;
  EXPECT_TRUE(file.ends_with("on 7 Mar 2026.\"}\n"));

  Root one;
  one.session("2025/2025-10-26_M_Grand_Prix/2025-10-25_Qualifying", "65", "4");
  Command d;
  ASSERT_TRUE(cli::outlines({one.dir.path(), one.dir / "c.json"}, d.io, day));
  // The same list with 65 taken out and the others in their places.
  EXPECT_EQ(d.out.str(), "1 circuits → " + (one.dir / "c.json").string() +
                             "; none for [10, 49, 46, 151, 23, 22, 15, 19, 2, 7, 4, 55, 39, 153, 144, 12, 61, 9, 14, "
                             "152, 150, 70]\n");
}

TEST(OutlinesCommand, FailedWriteLeavesTheOldFileWhole) {
  Root r;
  std::filesystem::create_directories(r.dir / "data");
  // A file cannot replace a folder, so the write has to fail at its target.
  std::filesystem::create_directories(r.dir / "out.json");  // a folder where the file should go
  testing::write_file(r.dir / "out.json/keep", "old");
  Command c;
  auto done = cli::outlines({r.dir / "data", r.dir / "out.json"}, c.io, 0);
  ASSERT_FALSE(done);
  // The summary line is printed only once the file is in place.
  EXPECT_EQ(c.out.str(), "");
  EXPECT_EQ(testing::read_file(r.dir / "out.json/keep"), "old");
  size_t files = 0;
  // Looks at the root's own level only. "data" and "out.json" are folders and "keep" lies one
  // level down, so a regular file found here would be a leftover.
  for (const auto& e : std::filesystem::directory_iterator(r.dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);  // no temporary left behind
  // A failed scan writes nothing.
  Command d;
  EXPECT_FALSE(cli::outlines({r.dir / "missing", r.dir / "never.json"}, d.io, 0));
  EXPECT_FALSE(std::filesystem::exists(r.dir / "never.json"));
}

}  // namespace
}  // namespace kvt::views
