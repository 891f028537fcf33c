// The built-in circuit catalogue and official turn labels: the shipped file parses and holds
// Silverstone's markers as published and Monza's from the circuit API's corner list; an edited
// marker changes the "track" code hash; markers are read by their rules; and labels on lines
// through the real markers and on staged ones (equal distances, the 60 m bound, the line's start).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "graph/code.h"
#include "graph/node.h"
#include "numerics/json.h"
#include "testing/testing.h"
#include "track/corners.h"

namespace kvt::track {
namespace {

struct Marker {
  int64_t n;
  double x, y;
  std::optional<std::string> name;
};

// Silverstone ("2"), as the official corner list gives it.
const std::vector<Marker> SILVERSTONE = {
    {1, 119.3, 450.4, "Abbey"},     {2, 277.0, 446.3, "Farm"},      {3, 484.5, 589.5, "Village"},
    {4, 580.3, 473.4, "The Loop"},  {5, 623.2, 645.9, "Aintree"},   {6, 63.1, 1091.0, "Brooklands"},
    {7, -56.6, 954.0, "Luffield"},  {8, 76.1, 1236.2, "Woodcote"},  {9, 589.4, 1294.7, "Copse"},
    {10, 729.6, 778.0, "Maggotts"}, {11, 753.5, 690.6, std::nullopt}, {12, 733.7, 547.5, "Becketts"},
    {13, 777.6, 416.4, std::nullopt}, {14, 680.7, 314.7, "Chapel"}, {15, 239.9, -409.9, "Stowe"},
    {16, -62.0, -99.4, "Vale"},     {17, -143.8, -114.7, "Club"},   {18, -230.9, -10.6, "Club"},
};

TEST(Catalogue, ShippedMarkers) {
  auto sil = official("2");
  ASSERT_EQ(sil.size(), SILVERSTONE.size());
  for (size_t i = 0; i < sil.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sil[i].n, SILVERSTONE[i].n);
    EXPECT_EQ(sil[i].x, SILVERSTONE[i].x);
    EXPECT_EQ(sil[i].y, SILVERSTONE[i].y);
    EXPECT_EQ(sil[i].name, SILVERSTONE[i].name);
  }
  // Monza: the circuit API's corner list, decimetres to metres, numbered 1-11, no names.
  auto api = json::parse(testing::read_file(testing::data_dir() / "fastf1-test-data/multiviewer/api/v1/circuits/39/2020.json"));
  ASSERT_TRUE(api.has_value());
  const json::Array& corners = api->find("corners")->as_arr();
  auto monza = official("39");
  ASSERT_EQ(monza.size(), 11u);
  ASSERT_EQ(corners.size(), 11u);
  for (size_t i = 0; i < monza.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(monza[i].n, static_cast<int64_t>(i + 1));
    EXPECT_NEAR(monza[i].x, corners[i].find("trackPosition")->find("x")->number() / 10, 0.05);
    EXPECT_NEAR(monza[i].y, corners[i].find("trackPosition")->find("y")->number() / 10, 0.05);
    EXPECT_FALSE(monza[i].name.has_value());
  }
  for (const char* absent : {"149", "63", "", "02", "2 "}) EXPECT_TRUE(official(absent).empty()) << absent;

  // The file itself: valid JSON with its provenance text.
  auto file = json::parse(testing::read_file(testing::source_dir() / "engine/data/circuits.json"));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_NE(file->find("source"), nullptr);
  EXPECT_TRUE(file->find("source")->is_str());
}

// The committed catalogue is exactly what its build script makes of the circuit API's layout
// records, and holds every circuit with the marker count of its official corner list; only
// Silverstone has names.
TEST(Catalogue, CommittedFileIsTheScriptsOutput) {
  int rc = -1;
  const std::string out = testing::run(testing::python() + " " +
                                           (testing::source_dir() / "tools/circuits/build_catalogue.py").string() +
                                           " --check --data " + (testing::data_dir() / "circuits").string() + " 2>&1",
                                       {}, &rc);
  EXPECT_EQ(rc, 0) << out;

  const std::pair<const char*, size_t> counts[] = {
      {"2", 18},  {"4", 16},   {"7", 19},  {"10", 14}, {"15", 14},  {"19", 10},  {"22", 19},
      {"23", 14}, {"39", 11},  {"46", 18}, {"49", 16}, {"55", 14},  {"61", 19},  {"144", 20},
      {"151", 19}, {"9", 20},  {"65", 17}, {"14", 15}, {"152", 17}, {"150", 16}, {"70", 16},
  };
  for (const auto& [key, n] : counts) {
    SCOPED_TRACE(key);
    auto turns = official(key);
    EXPECT_EQ(turns.size(), n);
    for (const Turn& t : turns) EXPECT_EQ(t.name.has_value(), std::string_view(key) == "2" && t.n != 11 && t.n != 13);
    EXPECT_TRUE(lap_km(key).has_value());
  }
  // Hungaroring's corner list has 1A and 12A: two markers for each of turns 1 and 12.
  auto hu = official("4");
  ASSERT_EQ(hu.size(), 16u);
  EXPECT_EQ(hu[0].n, 1);
  EXPECT_EQ(hu[1].n, 1);
  EXPECT_EQ(hu[12].n, 12);
  EXPECT_EQ(hu[13].n, 12);
  EXPECT_EQ(lap_km("65"), 4.304);
  EXPECT_EQ(lap_km("149"), std::nullopt);
}

TEST(Catalogue, EditedMarkerChangesTheTrackCodeHash) {
  // The catalogue's bytes are in the "track" code text, so an edit re-keys cached layouts.
  const grid::code::Text& track = grid::code::text("track");
  const std::string shipped = testing::read_file(testing::source_dir() / "engine/data/circuits.json");
  ASSERT_NE(track.text.find(shipped), std::string_view::npos);
  EXPECT_TRUE(std::string_view(track.files).ends_with("data/circuits.json"));

  std::string edited(track.text);
  size_t at = edited.find("119.3");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 5, "119.4");
  grid::code::Text changed{"track", edited, track.files};
  grid::engine::NodeDef a, b;
  a.name = b.name = "corners.layout";
  a.uses = {&track};
  b.uses = {&changed};
  EXPECT_NE(a.code_hash(), b.code_hash());
  grid::engine::NodeDef same;
  same.name = "corners.layout";
  same.uses = {&track};
  EXPECT_EQ(a.code_hash(), same.code_hash());
}

TEST(Catalogue, MarkerReadingRules) {
  auto cat = json::parse(R"({"circuits": {
    "1": {"turns": [{"n": 3, "x": 1, "y": -2.5, "name": "A"},
                    {"n": 3.0, "x": "7", "y": null, "name": 5},
                    {"n": 9223372036854775808, "x": 1e3},
                    {"n": -4, "name": ""},
                    {}]},
    "2": {"turns": {"n": 1}},
    "3": {"circuit": "no turns"}}})");
  ASSERT_TRUE(cat.has_value());
  auto t = official(*cat, "1");
  ASSERT_EQ(t.size(), 5u);
  struct Want {
    int64_t n;
    double x, y;
    std::optional<std::string> name;
  } want[] = {{3, 1.0, -2.5, "A"}, {0, 0.0, 0.0, std::nullopt}, {0, 1000.0, 0.0, std::nullopt},
              {-4, 0.0, 0.0, ""}, {0, 0.0, 0.0, std::nullopt}};
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].n, want[i].n);
    EXPECT_EQ(t[i].x, want[i].x);
    EXPECT_EQ(t[i].y, want[i].y);
    EXPECT_EQ(t[i].name, want[i].name);
  }
  EXPECT_TRUE(official(*cat, "2").empty());
  EXPECT_TRUE(official(*cat, "3").empty());
  EXPECT_TRUE(official(*cat, "4").empty());
}

// A closed line through the markers in order, points every 2 m.
Line through(const std::vector<Turn>& turns) {
  std::vector<double> px, py, pf;
  for (size_t i = 0; i < turns.size(); ++i)
    px.push_back(turns[i].x), py.push_back(turns[i].y), pf.push_back(static_cast<double>(i) / turns.size());
  return *resample(px, py, pf, 2.0, 0.0);
}

double s_of(const Line& line, const Turn& t) { return static_cast<double>(nearest(line, t.x, t.y).first) * line.ds; }

Corner staged(int64_t number, double from, double apex, double to) {
  Corner c;
  c.number = number, c.s_start = from, c.s_apex = apex, c.s_end = to, c.kind = "corner", c.direction = "R";
  return c;
}

TEST(Label, SilverstoneAndMonza) {
  auto sil = official("2");
  Line line = through(sil);
  const double len = line.length();
  auto s = [&](int64_t n) { return s_of(line, sil[static_cast<size_t>(n - 1)]); };
  std::vector<Corner> cs = {
      staged(1, s(10) - 10, s(11), s(13) + 10),                        // Maggotts to Becketts
      staged(2, s(17) - 5, (s(17) + s(18)) / 2, s(18) + 5),            // the two Club markers
      staged(3, std::fmod(s(15) + 100, len), std::fmod(s(15) + 120, len), std::fmod(s(15) + 140, len)),
  };
  label(line, cs, "2");
  EXPECT_EQ(cs[0].turns, (std::vector<int64_t>{10, 11, 12, 13}));
  EXPECT_EQ(cs[0].name, "Maggotts / Becketts");
  EXPECT_EQ(cs[1].turns, (std::vector<int64_t>{17, 18}));
  EXPECT_EQ(cs[1].name, "Club");
  EXPECT_TRUE(cs[2].turns.empty()) << "no marker inside and none within 60 m";
  EXPECT_FALSE(cs[2].name.has_value());

  auto monza = official("39");
  Line ml = through(monza);
  std::vector<Corner> mc;
  for (size_t i = 0; i < monza.size(); ++i) {
    double at = s_of(ml, monza[i]);
    mc.push_back(staged(static_cast<int64_t>(i + 1), std::fmod(at - 4 + ml.length(), ml.length()), at, at + 4));
  }
  label(ml, mc, "39");
  for (size_t i = 0; i < mc.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mc[i].turns, (std::vector<int64_t>{static_cast<int64_t>(i + 1)}));
    EXPECT_FALSE(mc[i].name.has_value());
  }

  // A circuit the catalogue lacks leaves every corner as it was.
  std::vector<Corner> unknown = {staged(1, 0, 10, 20)};
  unknown[0].turns = {99};
  label(line, unknown, "149");
  EXPECT_EQ(unknown[0].turns, (std::vector<int64_t>{99}));
  EXPECT_FALSE(unknown[0].name.has_value());
}

// A square of side 250 m: 1000 m in 500 points, ds exactly 2.
Line square() {
  std::vector<double> px = {0, 250, 250, 0}, py = {0, 0, 250, 250}, pf = {0, 0.25, 0.5, 0.75};
  return *resample(px, py, pf, 2.0, 0.0);
}

Turn at(const Line& l, size_t i, int64_t n, std::optional<std::string> name = std::nullopt) {
  return Turn{n, l.x[i], l.y[i], std::move(name)};
}

TEST(Label, StagedMarkers) {
  Line l = square();
  ASSERT_EQ(l.ds, 2.0);
  // Corners with a one-point extent hold no marker: only the pairing gives them turns.
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    double apex;
    std::vector<int64_t> want;
  } cases[] = {
      {"two markers 20 m either side: the lower number", {at(l, 190, 8), at(l, 210, 7)}, 400, {7}},
      {"60.0 m along the line pairs", {at(l, 230, 4)}, 400, {4}},
      {"60.1 m along the line does not", {at(l, 230, 4)}, 399.9, {}},
      {"the short way round the line's start", {at(l, 498, 1)}, 4, {1}},
      {"a closer marker wins over a farther one", {at(l, 220, 2), at(l, 205, 3)}, 400, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Corner> cs = {staged(1, c.apex, c.apex, c.apex)};
    label(l, cs, c.turns);
    EXPECT_EQ(cs[0].turns, c.want);
    auto pairs = match_turns(l, {cs[0]}, c.turns, MATCH_M);
    EXPECT_EQ(pairs.size(), c.want.size());
  }

  // One turn pairs with one corner only; the other corner keeps none. A number listed twice
  // takes its name from the later marker; names without text add nothing.
  std::vector<Turn> turns = {at(l, 100, 5, "First"), at(l, 300, 5, "Second"), at(l, 110, 6, ""), at(l, 120, 7)};
  std::vector<Corner> cs = {staged(1, 195, 200, 240), staged(2, 396, 398, 399)};
  label(l, cs, turns);
  EXPECT_EQ(cs[0].turns, (std::vector<int64_t>{5, 6, 7})) << "5 paired, 6 and 7 inside";
  EXPECT_EQ(cs[0].name, "Second");
  EXPECT_TRUE(cs[1].turns.empty());
  auto pairs = match_turns(l, cs, turns, MATCH_M);
  EXPECT_EQ(pairs, (std::vector<TurnMatch>{{5, 1, 0.0}}));
}

}  // namespace
}  // namespace kvt::track
