// The core pack and the node list: the registry's order and declarations, the edge cases of
// the session sources and row sets, the telemetry value's encoding, and bad input (a keyframe
// that is not JSON, a corrupt telemetry file, an offset that would overflow).
#include "packs/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "feed/cache.h"
#include "graph/key.h"
#include "graph/run.h"
#include "graph/tables.h"
#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "packs/nodes.h"
#include "packs/energy.h"
#include "packs/pace.h"
#include "packs/racecraft.h"
#include "packs/strategy.h"
#include "packs/track.h"
#include "packs/traffic.h"
#include "tables/telemetry_table.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::packs::core {
namespace {

namespace fs = std::filesystem;
using grid::Rows;
using grid::engine::Live;
using pq::Cell;
using Names = std::vector<std::string>;

// Broken JSON in a case is recorded as a test failure that shows the text, and the caller gets a
// default value instead of dereferencing an empty result, so the remaining cases still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Compact ASCII output lets a whole JSON value be compared as one string. The comparison covers
// key order too: {"Type":"Race","Name":"Sprint"} and the same keys swapped are different texts.
std::string text(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_ASCII); }

// Builds a lap in stint 1 whose other fields keep their defaults, so a test sets just what it is
// about. The end time is n times 90,000 whatever the lap time is, and the tyre age equals the lap
// number: lap 2 ends at 180,000 on tyres aged 2. Pass std::nullopt for an untimed lap.
laps::Lap lap(std::string driver, int64_t n, std::optional<double> time = 90.0) {
  laps::Lap l;
  l.driver = std::move(driver);
  l.lap = n;
  l.t_end = n * 90'000;
  l.lap_time = time;
  l.stint = 1;
  l.tyre_age = n;
  return l;
}

// The result follows the row order, so comparing it with a list checks the sorting. Rows must have
// a "driver" column holding text: a missing column would be a null dereference here, and another
// type would make std::get throw.
std::vector<std::string> drivers_of(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(std::get<std::string>(r.get("driver")->value()));
  return out;
}

// Reads a missing column as a null cell, so a comparison with Cell() cannot tell "absent" from
// "null". The column name lists in DriverRowCases cover that difference. The fallback is static
// because the function returns a reference.
const Cell& at(const grid::Row& r, const std::string& name) {
  static const Cell none;
  const Cell* c = r.get(name);
  return c ? *c : none;
}

// ---- the node list ----

TEST(Nodes, OrderDeclarationsAndTables) {
  const auto nodes = packs::nodes();
  ASSERT_EQ(nodes.size(), 55u);
  std::set<std::string> seen;
  // Collects the names of the nodes ahead of the last one, in order, to work out what "tables"
  // should take as input.
  Names before;
  for (const auto& n : nodes) {
    // insert() reports false in its second member when the name is already there, so one call both
    // detects a duplicate and marks the name as seen for the input check of later nodes.
    EXPECT_TRUE(seen.insert(n.name).second) << n.name << " declared twice";
    // Inputs come first, but for the track pack's list, which opens with "minisectors" on "track".
    for (const auto& i : n.inputs)
      EXPECT_TRUE(seen.contains(i) || n.is_optional(i) || (n.name == "minisectors" && i == "track"))
          << n.name << " needs " << i;
    // Comparing addresses works because the loop takes the elements by reference. With a copy in
    // n, the last node would never be recognised and "tables" would end up among its own inputs.
    if (&n != &nodes.back()) before.push_back(n.name);
  }
  EXPECT_EQ(nodes.back().name, "tables");
  EXPECT_EQ(nodes.back().inputs, grid::tables::inputs(before));
  // The same list is both the inputs and the optional inputs, so no single failed node can hold
  // back "tables". KeyframeNotJsonFailsInfoAndItsDependants relies on this: it still gets tables
  // after dozens of nodes have failed.
  EXPECT_EQ(nodes.back().optional_inputs, grid::tables::inputs(before));
  // Per pack: core 11, pace 10, traffic 4, energy 3, track 13, racecraft 3, strategy 10.
  EXPECT_EQ(core::nodes().size(), 11u);
  // Together with core's 11 the packs add up to 54 nodes. The 55th is "tables", which belongs to
  // none of them.
  EXPECT_EQ(pace::nodes().size(), 10u);
  EXPECT_EQ(traffic::nodes().size(), 4u);
  EXPECT_EQ(energy::nodes().size(), 3u);
  EXPECT_EQ(track::nodes().size(), 13u);
  EXPECT_EQ(racecraft::nodes().size(), 3u);
  EXPECT_EQ(strategy::nodes().size(), 10u);

  // The expected declaration of one node. The last member says whether the node has a fingerprint
  // function at all. In the list below the nodes without inputs have one, and so do "telemetry"
  // and "events", which take "laps" as well.
  struct Decl {
    const char* name;
    Names inputs;
    bool cached;
    Live live;
    Names uses;
    bool fingerprint;
  };
  // The rows stand in registry order and are compared by index, so a node added in the middle of a
  // pack needs its row at the same place here. "tables" has no row because its inputs are derived
  // and checked above.
  const Decl want[] = {
      {"info", {}, false, Live::SessionEnd, {"packs::core"}, true},
      {"total_laps", {}, false, Live::SessionEnd, {"packs::core"}, true},
      {"is_race", {"info"}, false, Live::SessionEnd, {"packs::core"}, false},
      {"laps", {}, true, Live::PerLap, {"packs::core", "laps"}, true},
      {"telemetry", {"laps"}, false, Live::PerLap, {"packs::core", "telemetry"}, true},
      {"events", {"laps"}, false, Live::PerLap, {"packs::core", "events"}, true},
      {"classification", {}, false, Live::PerLap, {"packs::core", "laps"}, true},
      {"rows.driver", {"laps", "classification"}, false, Live::PerLap, {"packs::core"}, false},
      {"rows.stint", {"laps"}, false, Live::PerStint, {"packs::core"}, false},
      {"rows.lap", {"laps"}, false, Live::PerLap, {"packs::core"}, false},
      {"rows.session", {"laps", "info"}, false, Live::PerLap, {"packs::core"}, false},
      {"fuel", {"laps", "info", "total_laps"}, false, Live::SessionEnd, {"packs::pace", "fuel"}, false},
      {"stint_model", {"laps", "fuel"}, true, Live::PerLap, {"packs::pace", "model", "dirty_air"}, false},
      {"fuel_corrected", {"laps", "fuel"}, false, Live::PerLap, {"packs::pace"}, false},
      {"session.fuel", {"fuel"}, false, Live::SessionEnd, {"packs::pace"}, false},
      {"session.model", {"stint_model"}, false, Live::SessionEnd, {"packs::pace"}, false},
      {"consistency", {"laps", "stint_model"}, false, Live::PerLap, {"packs::pace", "minisectors"}, false},
      {"consistency.cols", {"consistency"}, false, Live::PerLap, {"packs::pace"}, false},
      {"true_pace", {"laps", "fuel", "consistency", "stint_model"}, false, Live::PerLap, {"packs::pace"}, false},
      {"deg", {"laps", "stint_model", "fuel"}, false, Live::PerStint, {"packs::pace", "stint_se"}, false},
      {"lap.pace", {"laps", "fuel_corrected", "true_pace", "stint_model"}, false, Live::PerLap, {"packs::pace"}, false},
      {"session.dirty_air", {"stint_model"}, false, Live::SessionEnd, {"packs::traffic"}, false},
      {"dirty_air_driver", {"laps", "fuel", "stint_model"}, true, Live::PerLap,
       {"packs::traffic", "model", "dirty_air"}, false},
      {"dirty_air.cols", {"dirty_air_driver", "rows.driver"}, false, Live::PerLap, {"packs::traffic"}, false},
      {"lap.air", {"laps"}, false, Live::PerLap, {"packs::traffic"}, false},
      {"driving", {"telemetry"}, true, Live::PerLap, {"packs::energy", "driving"}, false},
      {"energy.cols", {"laps", "driving"}, false, Live::PerLap, {"packs::energy"}, false},
      {"lap.energy", {"laps", "driving"}, false, Live::PerLap, {"packs::energy"}, false},
      {"minisectors", {"laps", "telemetry", "track"}, true, Live::SessionEnd,
       {"packs::track", "minisectors", "corners", "dirty_air"}, false},
      {"track", {"laps", "telemetry", "info"}, true, Live::SessionEnd, {"packs::track", "corners", "track", "minisectors"},
       false},
      {"quali_parts", {}, true, Live::SessionEnd, {"packs::track", "corners"}, true},
      {"corner_signature", {"laps", "track", "quali_parts"}, true, Live::SessionEnd,
       {"packs::track", "corners", "minisectors", "dirty_air"}, false},
      {"straight_time", {"laps", "track"}, true, Live::SessionEnd,
       {"packs::track", "straighttime", "corners", "minisectors", "dirty_air"}, false},
      {"straight_time.cols", {"rows.driver", "straight_time"}, false, Live::SessionEnd, {"packs::track"}, false},
      {"session.track", {"track", "corner_signature", "minisectors", "telemetry", "info"}, false, Live::SessionEnd,
       {"packs::track"}, false},
      {"track.cols", {"rows.driver", "corner_signature", "minisectors"}, false, Live::SessionEnd, {"packs::track"},
       false},
      {"rows.minisector", {"minisectors", "rows.driver"}, false, Live::SessionEnd, {"packs::track"}, false},
      {"rows.corner", {"track", "corner_signature", "laps"}, false, Live::SessionEnd, {"packs::track"}, false},
      {"rows.straight", {"track", "corner_signature"}, false, Live::SessionEnd, {"packs::track"}, false},
      {"rows.driver_corner", {"track", "corner_signature", "rows.driver"}, false, Live::SessionEnd, {"packs::track"},
       false},
      {"rows.driver_straight", {"track", "corner_signature", "rows.driver"}, false, Live::SessionEnd,
       {"packs::track"}, false},
      {"pit_net", {"laps", "is_race"}, false, Live::PerStint, {"packs::racecraft"}, false},
      {"churn", {"laps", "is_race"}, false, Live::SessionEnd, {"packs::racecraft", "pitcycle"}, false},
      {"strikes", {"events", "rows.driver"}, false, Live::PerLap, {"packs::racecraft"}, false},
      {"strategy.snapshots", {"laps", "total_laps", "is_race", "info"}, true, Live::PerLap,
       {"packs::strategy", "strategy", "model", "dirty_air", "fuel"}, false},
      {"strategy.stops", {"laps", "events"}, false, Live::PerLap, {"packs::strategy", "strategy"}, false},
      {"strategy.hindsight", {"laps", "fuel", "is_race"}, true, Live::SessionEnd,
       {"packs::strategy", "strategy", "model", "dirty_air", "lapack"}, false},
      {"strategy.pressure", {"laps", "is_race"}, false, Live::PerLap, {"packs::strategy", "strategy"}, false},
      {"strategy.catch", {"laps", "strategy.snapshots"}, true, Live::PerLap,
       {"packs::strategy", "strategy", "pymath"}, false},
      {"strategy.undercut", {"laps", "strategy.snapshots", "strategy.stops"}, true, Live::PerLap,
       {"packs::strategy", "strategy", "pymath"}, false},
      {"strategy.regret", {"laps", "strategy.hindsight", "strategy.stops"}, false, Live::SessionEnd,
       {"packs::strategy", "strategy", "nprand", "lapack"}, false},
      {"strategy.driver_cols", {"strategy.pressure", "strategy.regret"}, false, Live::SessionEnd,
       {"packs::strategy"}, false},
      {"strategy.stint_cols", {"strategy.regret"}, false, Live::SessionEnd, {"packs::strategy"}, false},
      {"strategy.session", {"strategy.regret"}, false, Live::SessionEnd, {"packs::strategy"}, false},
  };
  // The one extra is "tables". This has to be a fatal check, since the loop indexes nodes by the
  // length of this list and would run past the end if the registry were shorter.
  ASSERT_EQ(std::size(want) + 1, nodes.size());
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& n = nodes[i];
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.name, want[i].name);
    EXPECT_EQ(n.inputs, want[i].inputs);
    // Among these nodes "rows.driver" alone has an optional input. Driver rows can therefore be
    // made without a classification, while "laps" stays required for them.
    EXPECT_EQ(n.optional_inputs, n.name == "rows.driver" ? Names{"classification"} : Names{});
    EXPECT_EQ(n.cached, want[i].cached);
    EXPECT_EQ(n.live, want[i].live);
    EXPECT_EQ(n.version, "1");
    // A node refers to its code units by pointer, so their names are gathered first. The
    // comparison is ordered: listing the same units in another order fails.
    Names uses;
    for (const auto* t : n.uses) uses.emplace_back(t->name);
    EXPECT_EQ(uses, want[i].uses);
    // Checks whether a fingerprint function is set, without calling it.
    EXPECT_EQ(static_cast<bool>(n.fingerprint), want[i].fingerprint);
  }
  // The process registry is this list.
  const auto& reg = grid::engine::registry();
  // The size is checked fatally first, so that the loop below cannot index past a shorter
  // registry.
  ASSERT_EQ(reg.nodes().size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(reg.nodes()[i].name, nodes[i].name);
}

// ---- sources ----

TEST(CoreSources, SessionInfoKeyframes) {
  // The rules behind these cases: a missing file, false, "", null, 0 and [] give an empty info
  // object, while other values are kept, with "ArchiveStatus" dropped from an object. An object's
  // "Type" decides the race flag if it is there and not null, so "Qualifying" at a path ending in
  // "Race" is no race, and neither is the number 1. Otherwise the end of the path decides:
  // "2025-01-01_Race" is a race, "2025-01-01_Sprint" is not.
  struct Case {
    std::optional<std::string> keyframe;  // none: no file
    std::string path;
    std::string info;
    bool is_race;
  } cases[] = {
      {std::nullopt, "2025/x/2025-01-01_Race", "{}", true},
      {std::nullopt, "2025/x/2025-01-01_Sprint", "{}", false},
      {"false", "2025/x/2025-01-01_Race", "{}", true},
      {"\"\"", "2025/x/q", "{}", false},
      {"null", "2025/x/q", "{}", false},
      {"0", "2025/x/q", "{}", false},
      {"[]", "2025/x/q", "{}", false},
      {"[1]", "2025/x/Race", "[1]", true},
      {"true", "2025/x/q", "true", false},
      {"\"Race\"", "2025/x/q", "\"Race\"", false},
      {R"({"Type": "Race", "ArchiveStatus": {"Status": "Complete"}, "Name": "Sprint"})", "2025/x/q",
       R"({"Type":"Race","Name":"Sprint"})", true},
      {R"({"Type": "Qualifying"})", "2025/x/Race", R"({"Type":"Qualifying"})", false},
      {R"({"Type": null})", "2025/x/Race", R"({"Type":null})", true},
      {R"({"Type": 1})", "2025/x/Race", R"({"Type":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyframe.value_or("(none)") + " at " + c.path);
    testing::TempDir root;
    // The folder is made in each case, so the case without a keyframe differs from the others by
    // the missing file alone.
    fs::create_directories(cache::session_dir(c.path, root.path()) / "keyframes");
    if (c.keyframe) testing::write_file(cache::session_dir(c.path, root.path()) / "keyframes/SessionInfo.json", *c.keyframe);
    // Asking for "is_race" is enough to read "info" from the run as well, because "info" is its
    // input.
    grid::engine::RunOptions o{.root = root.path(), .targets = Names{"is_race"}, .cache = false};
    auto r = grid::engine::run(c.path, o);
    ASSERT_TRUE(r);
    auto info = r->get<json::Value>("info");
    auto race = r->get<bool>("is_race");
    ASSERT_TRUE(info && race);
    EXPECT_EQ(text(*info), c.info);
    EXPECT_EQ(*race, c.is_race);
  }
}

TEST(CoreSources, TotalLaps) {
  // The total must be written as a JSON integer that fits 64 signed bits. 57.0 and 5.7e1 are
  // floating-point numbers and give no total although their value is whole. 9223372036854775807 is
  // the largest value accepted and one more gives none. There is no check of the sign: -1 comes
  // back as -1.
  struct Case {
    std::optional<std::string> keyframe;
    std::optional<int64_t> total;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"CurrentLap": 3, "TotalLaps": 57})", 57},
      {R"({"TotalLaps": 57.0})", std::nullopt},
      {R"({"TotalLaps": 5.7e1})", std::nullopt},
      {R"({"TotalLaps": "57"})", std::nullopt},
      {R"({"TotalLaps": null})", std::nullopt},
      {R"({"CurrentLap": 3})", std::nullopt},
      {R"([57])", std::nullopt},
      {R"({"TotalLaps": -1})", -1},
      {R"({"TotalLaps": 9223372036854775807})", INT64_MAX},
      {R"({"TotalLaps": 9223372036854775808})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyframe.value_or("(none)"));
    // An absent keyframe is passed on as an empty optional, which is different from a keyframe
    // holding null.
    EXPECT_EQ(total_laps_of(c.keyframe ? std::optional<json::Value>(parse(*c.keyframe)) : std::nullopt), c.total);
  }
}

// ---- row sets ----

TEST(CoreRows, DriversInTextOrderInEveryRowSet) {
  // The laps go in with lap 2 before lap 1 and the drivers as "2", "10", "1". Neither order is the
  // expected one, so a row set that merely kept its input order would fail.
  laps::Laps lf;
  for (int64_t n : {2, 1})
    for (const char* d : {"2", "10", "1"}) lf.push_back(lap(d, n));
  // Driver numbers are sorted as text, which puts "10" before "2". Sorting them as numbers would
  // give 1, 2, 10.
  const Names want = {"1", "10", "2"};
  EXPECT_EQ(drivers_of(driver_rows(lf, json::Value(json::Object{}))), want);
  EXPECT_EQ(drivers_of(stint_rows(lf)), want);
  const Rows laps_rows = lap_rows(lf);
  ASSERT_EQ(laps_rows.size(), 6u);
  // Each driver has two rows in a row, with laps ascending. For i = 3, i / 2 picks "10" and i % 2
  // + 1 gives lap 2.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(at(laps_rows[i], "driver"), Cell(want[i / 2]));
    EXPECT_EQ(at(laps_rows[i], "lap"), Cell(int64_t(i % 2 + 1)));
  }
  // Equal (driver, lap) facts keep their input order.
  laps::Laps twice = {lap("7", 3, 91.0), lap("7", 3, 92.0)};
  auto groups = by_driver(twice);
  ASSERT_EQ(groups.size(), 1u);
  // The lap of 91.0 was put in first. An unstable sort could swap the two equal keys and bring
  // 92.0 to the front.
  EXPECT_EQ(*groups.entries()[0].second[0]->lap_time, 91.0);
}

// The classification from a final TimingData: each line's Position as a whole place above 0.
TEST(CoreRows, ClassificationFromTheFinalTiming) {
  // A place may be text or a number, so "3", 2 and 2.0 all count. An entry without a usable place
  // is left out on its own: "0", "-1", 1e300, "x", null, a line with no "Position" and a line that
  // is not an object do not affect their neighbours. If "Lines" is a list or missing, the result
  // is an empty object, not an error.
  struct Case {
    const char* timing;
    const char* want;
  } cases[] = {
      {R"({"Lines": {"1": {"Position": "3"}, "44": {"Position": "1"}, "16": {"Line": 2}}})", R"({"1":3,"44":1})"},
      {R"({"Lines": {"1": {"Position": 2}, "2": {"Position": 2.0}, "3": {"Position": "0"}, "4": {"Position": "-1"}}})",
       R"({"1":2,"2":2})"},
      {R"({"Lines": {"1": {"Position": 1e300}, "2": {"Position": "x"}, "3": {"Position": null}, "4": "P1"}})", "{}"},
      {R"({"Lines": [{"Position": "1"}]})", "{}"},
      {R"({"Positions": {}})", "{}"},
      {"null", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(pyjson::dumps(laps::classification(*json::parse(c.timing)), pyjson::COMPACT_ASCII), c.want) << c.timing;
}

TEST(CoreRows, DriverRowCases) {
  // The laps come from a function, so each case edits a fresh set. The classification is the last
  // member with a default of "{}", which lets the cases that do not care about the place leave it
  // out.
  struct Case {
    const char* name;
    std::function<laps::Laps()> laps;
    Cell position, pit_stops, best;
    const char* classification = "{}";
  };
  // Three laps of car "4" with a best time of 90.5 on lap 2, changed by the edit passed in.
  // Setting lap 2 to 0.0 moves the best to 91.0, since a zero is not taken as a time here.
  auto three = [](auto&& edit) {
    laps::Laps lf = {lap("4", 1, 91.0), lap("4", 2, 90.5), lap("4", 3, 92.0)};
    edit(lf);
    return lf;
  };
  // Pit stops come from the largest count found on the laps, and the number of in-laps serves when
  // no lap has a count. Counts of 2 and then 1 give 2, so the last lap does not win. A single
  // count of 1 beats three in-laps, while two in-laps without a count give 2.
  const Case cases[] = {
      {"positions missing", [&] { return three([](laps::Laps&) {}); }, Cell(), Cell(int64_t{0}), Cell(90.5)},
      // The classification decides, never the place on a lap: a car that stopped while leading
      // ran first on its last lap.
      {"the classified place", [&] { return three([](laps::Laps& l) { for (auto& x : l) x.position = 1; }); },
       Cell(int64_t{14}), Cell(int64_t{0}), Cell(90.5), R"({"4": 14, "7": 1})"},
      {"no classified place: null whatever the laps say",
       [&] { return three([](laps::Laps& l) { l[0].position = 5; l[1].position = 3; }); }, Cell(), Cell(int64_t{0}),
       Cell(90.5), R"({"7": 1})"},
      {"a classification that is not an object", [&] { return three([](laps::Laps&) {}); }, Cell(), Cell(int64_t{0}),
       Cell(90.5), "null"},
      {"two in-laps and no count",
       [&] { return three([](laps::Laps& l) { l[0].pit_in = true; l[2].pit_in = true; }); }, Cell(), Cell(int64_t{2}),
       Cell(90.5)},
      {"a count of 1 whatever the in-laps",
       [&] { return three([](laps::Laps& l) { l[0].pit_in = l[1].pit_in = l[2].pit_in = true; l[1].pit_stops = 1; }); },
       Cell(), Cell(int64_t{1}), Cell(90.5)},
      {"the largest count",
       [&] { return three([](laps::Laps& l) { l[0].pit_stops = 2; l[2].pit_stops = 1; }); }, Cell(), Cell(int64_t{2}),
       Cell(90.5)},
      {"a lap time of 0 is no best",
       [&] { return three([](laps::Laps& l) { l[1].lap_time = 0.0; }); }, Cell(), Cell(int64_t{0}), Cell(91.0)},
      {"no timed lap", [&] { return three([](laps::Laps& l) { for (auto& x : l) x.lap_time.reset(); }); }, Cell(),
       Cell(int64_t{0}), Cell()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rows rows = driver_rows(c.laps(), *json::parse(c.classification));
    // One row per driver found in the laps. Car "7" stands in two of the classifications but has
    // no laps, and so gets no row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(at(rows[0], "position"), c.position);
    EXPECT_EQ(at(rows[0], "pit_stops"), c.pit_stops);
    EXPECT_EQ(at(rows[0], "best_lap_s"), c.best);
    // Laps are counted whether or not they have a time: the case with no timed lap still has 3.
    EXPECT_EQ(at(rows[0], "laps"), Cell(int64_t{3}));
  }
  // Column order of each row set.
  auto names = [](const grid::Row& r) {
    // The entries of a row come in the order they were appended, so the name list shows the column
    // order.
    Names out;
    for (const auto& [k, v] : r.entries()) out.push_back(k);
    return out;
  };
  // One lap is enough to get a row from each set. These lists also prove that the columns exist,
  // which the comparisons through at() cannot do when they expect null.
  laps::Laps one = {lap("4", 1)};
  EXPECT_EQ(names(driver_rows(one, json::Value(json::Object{}))[0]),
            (Names{"driver", "tla", "team", "position", "laps", "clean_laps", "pit_stops", "best_lap_s"}));
  EXPECT_EQ(names(stint_rows(one)[0]), (Names{"driver", "tla", "stint", "compound", "tyre_new", "lap_start", "lap_end",
                                               "laps", "age_start", "age_end", "clean_laps"}));
  EXPECT_EQ(names(lap_rows(one)[0]),
            (Names{"driver", "tla", "lap", "lap_time", "position", "stint", "tyre_age", "clean"}));
  EXPECT_EQ(names((*session_rows("p", one, json::Value(json::Object{})))[0]),
            (Names{"path", "meeting", "session_name", "session_type", "start_utc", "laps", "drivers", "timed_laps",
                   "clean_laps", "neutral_laps"}));
}

TEST(CoreRows, StintsLapsAndTheSessionRow) {
  // Car "4" gets lap 1 without a stint, laps 2 and 3 in stint 1, and laps 4 and 5 in stint 2. Lap
  // 4 has a time of 0 and lap 5 has none. Car "16" adds a second lap 4, which is what makes the
  // session counts differ from the number of lap facts.
  laps::Laps lf = {lap("4", 1), lap("4", 2), lap("4", 3), lap("4", 4, 0.0), lap("4", 5, std::nullopt)};
  lf[0].stint.reset();
  lf[1].compound = "SOFT";
  lf[1].tyre_new = false;
  lf[3].stint = 2;
  lf[4].stint = 2;
  lf[2].clean = true;
  lf[2].neutral = lf[3].neutral = true;
  lf.push_back(lap("16", 4));
  lf.back().neutral = true;
  // Laps without a stint are in the lap rows, in no stint row.
  const Rows stints = stint_rows(lf);
  // In text order "16" comes before "4", so row 0 is car 16's stint, row 1 is stint 1 of car 4 and
  // row 2 its stint 2.
  ASSERT_EQ(stints.size(), 3u);
  EXPECT_EQ(at(stints[1], "driver"), Cell("4"));
  EXPECT_EQ(at(stints[1], "lap_start"), Cell(int64_t{2}));
  EXPECT_EQ(at(stints[1], "lap_end"), Cell(int64_t{3}));
  // Compound and tyre state were set on lap 2 alone, the first lap of the stint. The row has them
  // although lap 3 was left at its defaults.
  EXPECT_EQ(at(stints[1], "compound"), Cell("SOFT"));
  EXPECT_EQ(at(stints[1], "tyre_new"), Cell(false));
  EXPECT_EQ(at(stints[1], "laps"), Cell(int64_t{2}));
  // The lap helper sets the tyre age to the lap number, so a stint that starts on lap 2 starts at
  // age 2.
  EXPECT_EQ(at(stints[1], "age_start"), Cell(int64_t{2}));
  EXPECT_EQ(at(stints[1], "clean_laps"), Cell(int64_t{1}));
  EXPECT_EQ(at(stints[2], "stint"), Cell(int64_t{2}));
  const Rows laps_rows = lap_rows(lf);
  ASSERT_EQ(laps_rows.size(), 6u);
  // Row 0 is car 16's lap 4, which makes row 1 car 4's lap 1, the one whose stint was removed.
  EXPECT_EQ(at(laps_rows[1], "stint"), Cell());
  // A lap time of 0 counts as timed; two neutral laps on lap 4 count once.
  auto s = session_rows("2025/m/Race", lf, json::Value(json::Object{}));
  ASSERT_TRUE(s);
  // Six lap facts cover the lap numbers 1 to 5. Lap 4 was driven by both cars and does not add to
  // the count.
  EXPECT_EQ(at((*s)[0], "laps"), Cell(int64_t{5}));
  EXPECT_EQ(at((*s)[0], "drivers"), Cell(int64_t{2}));
  // Of the six laps just car 4's lap 5 has no time. Unlike the best lap of a driver row, this
  // count includes the time of 0.
  EXPECT_EQ(at((*s)[0], "timed_laps"), Cell(int64_t{5}));
  EXPECT_EQ(at((*s)[0], "clean_laps"), Cell(int64_t{1}));
  // Laps 3 and 4 are neutral for car 4 and lap 4 for car 16: three facts on two different laps.
  EXPECT_EQ(at((*s)[0], "neutral_laps"), Cell(int64_t{2}));
  // An empty info object leaves the descriptive columns null and does not fail the row.
  EXPECT_EQ(at((*s)[0], "meeting"), Cell());
  EXPECT_EQ(at((*s)[0], "start_utc"), Cell());
  // No lap facts: no per-driver rows, zero counts.
  EXPECT_TRUE(driver_rows({}, json::Value(json::Object{})).empty() && stint_rows({}).empty() && lap_rows({}).empty());
  // A session without laps still has its one row, unlike the other three row sets, which are
  // empty.
  auto none = session_rows("p", {}, json::Value(json::Object{}));
  ASSERT_TRUE(none);
  for (const char* k : {"laps", "drivers", "timed_laps", "clean_laps", "neutral_laps"})
    EXPECT_EQ(at((*none)[0], k), Cell(int64_t{0})) << k;
}

TEST(CoreRows, SessionStartInUtc) {
  // The start is the local StartDate minus the offset. 15:00 read as UTC is 1772982000000; an
  // offset of 11 hours takes off 39,600,000 ms and gives 1772942400000, while a negative offset
  // adds. A missing, empty or non-text offset shifts nothing, and a "Z" on the date does not stop
  // the offset from applying. An unreadable part counts as 0, so "x:30:00" is half an hour, but
  // digits too large for the range give no start. Minutes may exceed 59: "00:90:00" is 90 minutes.
  struct Case {
    std::string info;
    std::optional<int64_t> start;  // epoch ms
  } cases[] = {
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "11:00:00"})", 1772942400000},    // 04:00 UTC
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "-05:00:00"})", 1773000000000},   // 20:00 UTC
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "-03:00:00"})", 1772992800000},   // 18:00 UTC
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": ""})", 1772982000000},
      {R"({"StartDate": "2026-03-08T15:00:00"})", 1772982000000},
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": 3})", 1772982000000},
      {R"({"StartDate": "2026-03-08T15:00:00.750Z", "GmtOffset": "05:30:00"})", 1772962200750},
      // Fewer than three parts: the missing ones count 0 ("5" is five hours, "05:30" 5 h 30 min).
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "5"})", 1772964000000},
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "05:30"})", 1772962200000},
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "x:30:00"})", 1772980200000},
      // Offsets whose shift does not fit the milliseconds: no start rather than a wrapped one.
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "2562047788016:00:00"})", std::nullopt},
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "99999999999999999999:00:00"})", std::nullopt},
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "-9223372036854775807:00:00"})", std::nullopt},
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "-0:0:-9223372036854775808"})", std::nullopt},
      {R"({"StartDate": "2026-03-08T15:00:00", "GmtOffset": "00:90:00"})", 1772976600000},
      {R"({"StartDate": "9999-12-31T23:00:00", "GmtOffset": "-2562047:00:00"})", 253402297200000 + 2562047LL * 3600000},
      {R"({"StartDate": ""})", std::nullopt},
      {R"({"StartDate": 5})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    auto s = start_utc_of(parse(c.info));
    // There are two layers here: the outer result says whether the date could be read, the inner
    // optional whether there is a start. An empty, missing or non-text StartDate is a success
    // without a start, not an error.
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, c.start);
  }
  // A StartDate the date reader refuses fails the row with its error.
  for (const char* info : {R"({"StartDate": "soon"})", R"({"StartDate": "soon", "GmtOffset": "99999999999999999999"})"}) {
    // The second text also has an offset that is out of range. The date's error must come through
    // all the same, instead of the null start that such an offset gives next to a readable date.
    auto bad = session_rows("p", {}, parse(info));
    ASSERT_FALSE(bad) << info;
    EXPECT_NE(bad.error().message().find("not an ISO time"), std::string::npos) << bad.error().message();
  }
}

TEST(CoreRows, ThreeLetterCodesOfTheDriverRows) {
  // The third row gets no "tla" column at all. It must still have an entry, with a null code.
  Rows rows(3);
  rows[0].append("driver", Cell("4"));
  rows[0].append("tla", Cell("NOR"));
  rows[1].append("driver", Cell(int64_t{44}));  // not text: the empty key
  rows[1].append("tla", Cell("HAM"));
  rows[2].append("driver", Cell("16"));
  // A context without values has no "rows.driver", and tla_of then returns an empty result, which
  // is different from an empty map.
  grid::engine::Ctx ctx("s", std::nullopt, false, {});
  EXPECT_FALSE(tla_of(ctx));
  grid::engine::Values values;
  values["rows.driver"] = grid::engine::Value::of<Rows>(rows);
  auto m = tla_of(ctx.with_values(values));
  ASSERT_TRUE(m);
  // The entries keep the order of the rows and are not sorted by driver: "4", the empty key, "16".
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ(m->entries()[0], (std::pair<std::string, Cell>{"4", Cell("NOR")}));
  EXPECT_EQ(m->entries()[1], (std::pair<std::string, Cell>{"", Cell("HAM")}));
  EXPECT_EQ(m->entries()[2], (std::pair<std::string, Cell>{"16", Cell()}));
}

// ---- telemetry ----

telemetry::Tel three_samples() {
  // One value per sample in each column, so the vectors must stay the same length. The second
  // sample lies outside any lap and therefore has no lap distance or fraction, though its running
  // distance goes on. The third belongs to another car and has no position. The nulls fall on
  // different samples in different columns, so a column written in place of another is likely to
  // show.
  telemetry::Tel t;
  t.driver = {"1", "1", "44"};
  t.lap = {1, std::nullopt, 2};
  t.utc = {1000, 1250, 1000};
  t.t = {10, 260, 10};
  t.speed = {250.5f, std::nullopt, 100.0f};
  t.rpm = {11000, 11100, std::nullopt};
  t.gear = {7, 7, 3};
  t.throttle = {100, 99, 0};
  t.brake = {false, std::nullopt, true};
  t.x = {1.0f, 2.0f, std::nullopt};
  t.y = {-1.0f, -2.0f, std::nullopt};
  t.z = {0.5f, 0.5f, std::nullopt};
  t.dist = {0.0f, 17.4f, 0.0f};
  t.lap_dist = {0.0f, std::nullopt, 0.0f};
  t.lap_frac = {0.0f, std::nullopt, 0.0f};
  return t;
}

// Little-endian bytes of the layout rules: texts and lists with a u64 count, optionals tagged.
struct Bytes {
  // The bytes written so far. The writers append to it and return the object, so that calls can be
  // chained in the order of the layout.
  std::string b;
  template <class U>
  Bytes& fixed(U v) {
    // Copies the value as it lies in memory, so the expected bytes are little-endian only on a
    // little-endian machine. The width is that of the type U, which is why the callers name it:
    // fixed(1000) would write the four bytes of an int where the layout has eight.
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Bytes& u8(uint8_t v) { return fixed(v); }
  Bytes& count(uint64_t n) { return fixed(n); }
  template <class U>
  Bytes& opt(std::optional<U> v) {
    // A null is the single byte 0 with nothing after it, so such a column has no fixed width. An
    // int32 of 1 takes five bytes: the tag 1, then 01 00 00 00.
    u8(v ? 1 : 0);
    if (v) fixed(*v);
    return *this;
  }
};

TEST(CoreTelemetry, GoldenBytes) {
  auto table = three_samples();
  Bytes w;
  // The first byte is the tag for "there is a table", and the 3 is the length of the driver column
  // that follows. A value without a table has a 0 here and none of the columns.
  w.u8(1).count(3);
  for (const char* d : {"1", "1", "44"}) {
    // A text is its length and its characters, with no closing zero byte: "44" takes ten bytes.
    w.count(std::strlen(d));
    w.b += d;
  }
  w.count(3).opt<int32_t>(1).opt<int32_t>(std::nullopt).opt<int32_t>(2);
  // The two time columns cannot be null, so their values carry no tags.
  w.count(3).fixed<int64_t>(1000).fixed<int64_t>(1250).fixed<int64_t>(1000);
  w.count(3).fixed<int64_t>(10).fixed<int64_t>(260).fixed<int64_t>(10);
  w.count(3).opt<float>(250.5f).opt<float>(std::nullopt).opt<float>(100.0f);
  w.count(3).opt<int32_t>(11000).opt<int32_t>(11100).opt<int32_t>(std::nullopt);
  w.count(3).opt<int8_t>(7).opt<int8_t>(7).opt<int8_t>(3);
  w.count(3).opt<int8_t>(100).opt<int8_t>(99).opt<int8_t>(0);
  // A flag takes one byte behind its tag: false is 01 00, true is 01 01 and null is a lone 00.
  // False and null must stay apart in the digest.
  w.count(3).opt<uint8_t>(0).opt<uint8_t>(std::nullopt).opt<uint8_t>(1);
  // The six float columns in the order x, y, z, dist, lap_dist, lap_frac. "dist" has no null in
  // these samples but is tagged like the others, because the tag follows from the column's type
  // and not from its contents.
  for (auto col : {std::vector<std::optional<float>>{1.0f, 2.0f, std::nullopt}, {-1.0f, -2.0f, std::nullopt},
                   {0.5f, 0.5f, std::nullopt}, {0.0f, 17.4f, 0.0f}, {0.0f, std::nullopt, 0.0f},
                   {0.0f, std::nullopt, 0.0f}}) {
    w.count(3);
    for (auto v : col) w.opt(v);
  }
  const std::string tel = w.b;
  const auto shared = std::make_shared<const telemetry::Tel>(table);
  // "telemetry" is the fifth node of the core pack. The name check below stops the test if the
  // order of the pack changes, before another node's functions are called with a value they do not
  // expect.
  const auto def = core::nodes()[4];
  ASSERT_EQ(def.name, "telemetry");
  // The tail is what follows the table: one byte for feed_ok, then the tagged "reported" flag.
  // False with a reported false is 00 01 00, true with nothing reported is 01 00. The strings are
  // built with explicit lengths, since a zero byte would otherwise end them early.
  struct Case {
    TelValue value;
    std::string tail;
  } cases[] = {
      {{shared, false, false}, std::string("\x00\x01\x00", 3)},
      {{shared, true, std::nullopt}, std::string("\x01\x00", 2)},
      {{std::nullopt, true, std::nullopt}, std::string("\x01\x00", 2)},
  };
  for (const auto& c : cases) {
    // Without a table, a single 0 byte takes the place of the whole table, so the last case is 00
    // 01 00 in full.
    const std::string want = (c.value.tel ? tel : std::string(1, '\0')) + c.tail;
    auto v = grid::engine::Value::of<TelValue>(c.value);
    auto bytes = def.bytes(v);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, want);
    // Not cached: the bytes feed the live digest only, handed over in pieces.
    EXPECT_FALSE(def.cached);
    // Hashing the expected bytes in one piece must match the node's digest however that splits its
    // input, because SHA-256 depends on the sequence of bytes and not on the size of the pieces.
    grid::engine::Sha256 h;
    h.feed(want);
    EXPECT_EQ(def.digest(v), h.hex(12));
  }
}

// A session of the synthetic race under a fresh root.
struct Session {
  testing::TempDir root;
  std::string path{testing::SYNTHETIC_RACE};
  // The fixed seed gives the same race in each test. The six drivers reappear as the six rows
  // expected of the drivers table. EXPECT is used because GoogleTest's ASSERT macros return from
  // the function, which a constructor does not allow.
  Session() { EXPECT_TRUE(testing::write_session(testing::simulate({.seed = 2, .drivers = 6, .laps = 20}), root.path())); }
  fs::path out() const { return cache::out_dir(path, root.path()); }
  fs::path dir() const { return cache::session_dir(path, root.path()); }
  // Runs the given targets with the cache off, and without writing unless asked. A node that fails
  // does not fail the run: its message is in the errors of the returned Run, where the tests look
  // for it. If the run itself fails, the test is marked as failed and gets an empty Run.
  grid::engine::Run run(Names targets, bool write = false) const {
    grid::engine::RunOptions o{.root = root.path(), .targets = std::move(targets), .write = write, .cache = false};
    auto r = grid::engine::run(path, o);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : grid::engine::Run{};
  }
};

TEST(CoreTelemetry, FilesAndReports) {
  // A table appears just in the cases that put a file there first, whether the run writes or not.
  // Without a file nothing is reported and the feed counts as good. With one, its "kvt.feed_ok" is
  // both the result and the report, and a file without that key reads as true.
  struct Case {
    const char* name;
    std::optional<std::string> feed_ok;  // "kvt.feed_ok" of an earlier telemetry.parquet; none: no key
    bool file;
    bool write;
    bool tel;
    bool ok;
    std::optional<bool> reported;
  } cases[] = {
      {"reading run, no file", std::nullopt, false, false, false, true, std::nullopt},
      {"writing run without the car feeds, no file", std::nullopt, false, true, false, true, std::nullopt},
      {"reading run, a file saying false", "false", true, false, true, false, false},
      {"reading run, a file saying true", "true", true, false, true, true, true},
      {"reading run, a file without the key", std::nullopt, true, false, true, true, true},
      {"writing run without Position uses the earlier file", "false", true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    if (c.file) {
      fs::create_directories(s.out());
      std::vector<std::pair<std::string, std::string>> meta;
      // Without a feed_ok value the metadata stays empty, which gives the file that lacks the key.
      if (c.feed_ok) meta = {{"kvt.complete_laps", "0.5"}, {"kvt.feed_ok", *c.feed_ok}};
      ASSERT_TRUE(three_samples().to_table().write((s.out() / "telemetry.parquet").string(), meta));
    }
    auto r = s.run({"telemetry"}, c.write);
    auto v = r.get<TelValue>("telemetry");
    // Errors may be empty even when the value is missing, so the message is guarded: begin() of an
    // empty map must not be dereferenced.
    ASSERT_TRUE(v) << (r.errors.empty() ? "" : r.errors.begin()->second);
    EXPECT_EQ(v->tel.has_value(), c.tel);
    // The table went through a Parquet file and back. Equality means that the nulls in its columns
    // survived the trip as nulls and did not turn into zeros. The two stars go through the
    // optional and then the shared pointer.
    if (c.tel) { EXPECT_EQ(**v->tel, three_samples()); }
    EXPECT_EQ(v->feed_ok, c.ok);
    EXPECT_EQ(v->reported, c.reported);
  }
}

// ---- bad input ----

TEST(CoreBadInput, KeyframeNotJsonFailsInfoAndItsDependants) {
  Session s;
  // The text breaks off inside a string, as a half-written file would. It replaces whatever the
  // session had as its keyframe.
  testing::write_file(s.dir() / "keyframes/SessionInfo.json", "{\"Type\": \"Ra");
  // No targets are named, so the whole registry runs and the failures can be listed across the
  // packs.
  grid::engine::RunOptions o{.root = s.root.path(), .cache = false};
  auto r = grid::engine::run(s.path, o);
  ASSERT_TRUE(r);
  Names failed;
  // The expected list is in alphabetical order because the names are taken as the errors are
  // walked, not in the order the nodes ran.
  for (const auto& [n, e] : r->errors) failed.push_back(n);
  // Everything on the fuel effect, the stint model, the race flag or the track model (which reads
  // the circuit key) fails with it; "lap.air", the energy nodes and "quali_parts" do not read it,
  // and the strikes read the events and driver rows.
  EXPECT_EQ(failed, (Names{"churn", "consistency", "consistency.cols", "corner_signature", "deg", "dirty_air.cols",
                           "dirty_air_driver", "fuel", "fuel_corrected", "info", "is_race", "lap.pace",
                           "minisectors", "pit_net", "rows.corner", "rows.driver_corner", "rows.driver_straight",
                           "rows.minisector", "rows.session", "rows.straight", "session.dirty_air", "session.fuel",
                           "session.model", "session.track", "stint_model", "straight_time", "straight_time.cols",
                           "strategy.catch", "strategy.driver_cols", "strategy.hindsight", "strategy.pressure",
                           "strategy.regret", "strategy.session", "strategy.snapshots", "strategy.stint_cols",
                           "strategy.undercut", "track", "track.cols", "true_pace"}));
  // The node that read the file gives the path and the reason. A node that depends on it says
  // "skipped" instead, so the cause shows up once and is not repeated down the graph.
  EXPECT_TRUE(r->errors.at("info").starts_with((s.dir() / "keyframes/SessionInfo.json").string() + ": invalid JSON"))
      << r->errors.at("info");
  EXPECT_TRUE(r->errors.at("rows.session").starts_with("skipped")) << r->errors.at("rows.session");
  // The rest completes, and the tables save whole.
  auto tables = r->get<grid::tables::Tables>("tables");
  // "tables" has its inputs as optional, so it is made from the nodes that did finish.
  ASSERT_TRUE(tables);
  ASSERT_TRUE(grid::tables::save(s.path, s.root.path(), *tables));
  // Looks at whatever was saved, not at a fixed list of files: no temporary name may be left, and
  // each Parquet file must open again.
  for (const auto& e : fs::directory_iterator(s.out() / "metrics")) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    if (e.path().extension() == ".parquet") { EXPECT_TRUE(pq::Table::read(e.path().string())) << e.path(); }
  }
  auto drivers = pq::Table::read((s.out() / "metrics/drivers.parquet").string());
  ASSERT_TRUE(drivers);
  // One row for each of the six simulated drivers. Driver rows take "laps" and "classification"
  // and do not need the broken session info.
  EXPECT_EQ(drivers->height(), 6u);
  // A LapCount keyframe that is not JSON fails "total_laps" the same way.
  testing::write_file(s.dir() / "keyframes/LapCount.json", "[");
  // The session info is still broken at this point, but "total_laps" has no inputs, so its failure
  // can only come from its own keyframe.
  auto t = s.run({"total_laps"});
  EXPECT_TRUE(t.errors.contains("total_laps"));
}

TEST(CoreBadInput, CorruptTelemetryFileFailsTelemetryNamingIt) {
  // Three kinds of damage: the right marker at both ends with no valid content between, an empty
  // file, and four zero bytes. The last needs its explicit length, or it would be the empty string
  // again.
  for (std::string bytes : {std::string("PAR1 not a parquet file PAR1"), std::string(), std::string("\0\0\0\0", 4)}) {
    Session s;
    fs::create_directories(s.out());
    const fs::path file = s.out() / "telemetry.parquet";
    testing::write_file(file, bytes);
    // "rows.driver" does not depend on telemetry. Asking for it in the same run shows that the
    // failure stays with the node that read the file.
    auto r = s.run({"telemetry", "rows.driver"});
    ASSERT_TRUE(r.errors.contains("telemetry"));
    EXPECT_NE(r.errors.at("telemetry").find(file.string()), std::string::npos) << r.errors.at("telemetry");
    // The message after << is evaluated only when the check fails. The key is there in that case,
    // so at() cannot throw.
    EXPECT_FALSE(r.errors.contains("rows.driver")) << r.errors.at("rows.driver");
  }
  // A file of another table: a column it lacks is the telemetry reader's error.
  Session s;
  fs::create_directories(s.out());
  // A valid Parquet file with one column and one row. Opening it works, so the error has to come
  // from the step that looks for the telemetry columns, not from the file format as in the loop
  // above.
  pq::Table other;
  other.names = {"driver"};
  other.cols.emplace_back(pq::Dtype::Str);
  other.cols.back().push(Cell("1"));
  ASSERT_TRUE(other.write((s.out() / "telemetry.parquet").string()));
  auto r = s.run({"telemetry"});
  ASSERT_TRUE(r.errors.contains("telemetry"));
}

}  // namespace
}  // namespace kvt::packs::core
