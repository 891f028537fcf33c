// The track pack's nodes as functions of their inputs, and as a run over the synthetic circuit
// given its information, lap facts and telemetry: circuit keys, the feed and telemetry cases of
// the session row, `caught`, the driver columns' lookups, the rounding of every row table, the
// qualifying parts of TimingData, a failed "quali_parts", and the qualifying branch (one lap
// per mini-sector) against the race branch (five, of clear air).
#include "packs/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "feed/cache.h"
#include "graph/run.h"
#include "models/singular.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "testing/synthetic_circuit.h"
#include "testing/testing.h"

namespace kvt::packs::track {
namespace {

using grid::K;
using grid::Row;
using pq::Cell;
using Names = std::vector<std::string>;

// Returns a shared Null cell when the row has no such column, so a missing column and a Null one
// compare equal here. Tests that care about the difference therefore also compare the list of
// column names. The reference otherwise points into the row, which must outlive its use.
const Cell& cell(const Row& r, const std::string& name) {
  static const Cell none;
  const Cell* c = r.get(name);
  return c ? *c : none;
}

// Builds the nesting Meeting, Circuit, Key. No value leaves "Key" out altogether, while a null
// json::Value writes it as null, so the two cases can be tested apart.
json::Value info_with(std::optional<json::Value> key) {
  json::Object circuit;
  if (key) circuit.set("Key", *key);
  json::Object meeting;
  meeting.set("Circuit", json::Value(std::move(circuit)));
  json::Object info;
  info.set("Meeting", json::Value(std::move(meeting)));
  return json::Value(std::move(info));
}

// Two readings of the same key are compared. The cell wants a whole number that fits 64 signed
// bits, so 14.0 gives Null although its text is "14.0". The text keeps what was sent, so " 14 "
// keeps its spaces while its cell is 14. The value 1 << 63 is one above the largest int64_t, so
// its cell is Null and its text takes the float form.
TEST(TrackCircuitKey, SessionCellAndLayoutText) {
  struct Case {
    const char* name;
    std::optional<json::Value> key;
    Cell cell;
    std::optional<std::string> text;
  } cases[] = {
      {"the number 14", json::Value(int64_t{14}), Cell(int64_t{14}), "14"},
      {"the text \" 14 \"", json::Value(" 14 "), Cell(int64_t{14}), " 14 "},
      {"the number 14.0", json::Value(14.0), Cell(), "14.0"},
      {"the text \"14.0\"", json::Value("14.0"), Cell(), "14.0"},
      {"true", json::Value(true), Cell(int64_t{1}), "True"},
      {"false", json::Value(false), Cell(int64_t{0}), "False"},
      {"missing", std::nullopt, Cell(), std::nullopt},
      {"null", json::Value(), Cell(), std::nullopt},
      {"a negative number", json::Value(int64_t{-3}), Cell(int64_t{-3}), "-3"},
      {"beyond 64 signed bits", json::Value(uint64_t{1} << 63), Cell(), "9.223372036854776e+18"},
      {"an array", json::Value(json::Array{json::Value(int64_t{14})}), Cell(), "[14]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document is kept in a named value because both checks read the key from it again. A
    // missing and a null key must agree on both sides: a Null cell and no text.
    const json::Value info = info_with(c.key);
    EXPECT_EQ(key_cell(circuit_key(info)), c.cell);
    EXPECT_EQ(key_str(circuit_key(info)), c.text);
  }
  // A level that is not an object reads as null.
  json::Object bad;
  bad.set("Meeting", json::Value("Mexico"));
  EXPECT_TRUE(circuit_key(json::Value(std::move(bad))).is_null());
  EXPECT_TRUE(circuit_key(json::Value("x")).is_null());
}

// caught turns a Result<T> into a Result<std::optional<T>>. The value, statistics and
// singular-system errors become a success that holds nothing, so a node can go on without a model;
// any other error stays an error and keeps its message.
TEST(TrackCaught, NotEnoughDataIsNoValueAnyOtherErrorFails) {
  struct Case {
    const char* name;
    Result<int> in;
    bool ok;
    std::optional<int> value;
  } cases[] = {
      {"a value", 7, true, 7},
      {"a value error", std::unexpected(py::value_error("too few clean laps with position data for a racing line")),
       true, std::nullopt},
      {"a statistics error", std::unexpected(py::statistics_error("no median for empty data")), true, std::nullopt},
      {"a singular system", std::unexpected(model::singular("singular system at column 1 of 2")), true, std::nullopt},
      {"any other error", std::unexpected(Error("can't read TimingData")), false, std::nullopt},
  };
  // The loop takes each case by non-const reference because its Result is moved into caught, so a
  // case can be used once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = caught(std::move(c.in));
    // This must stop the test on a mismatch, since the branches below read either the value or the
    // error and only one of them exists.
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) EXPECT_EQ(*r, c.value);
    else EXPECT_EQ(r.error().message(), "can't read TimingData");
  }
}

// The count only tells zero from non-zero: samples(1) returns the whole table of a circuit of two
// cars and two laps, and samples(0) a default Tel without samples.
std::shared_ptr<const telemetry::Tel> samples(size_t n) {
  auto sc = testing::circuit({.cars = 2, .laps = 2});
  telemetry::Tel t = sc.tel;
  if (n == 0) t = telemetry::Tel{};
  return std::make_shared<const telemetry::Tel>(std::move(t));
}

// The session row with no track model: which telemetry value the run had decides the feed cell.
TEST(TrackSessionRow, TelemetryAndFeedCases) {
  // In each case the expected feed cell equals the third member of the TelValue. The first case
  // shows that the second member does not decide it: it is true there, yet the cell is Null
  // because the third holds nothing.
  const auto some = samples(1), none = samples(0);
  struct Case {
    const char* name;
    core::TelValue tel;
    Cell feed;
  } cases[] = {
      {"no telemetry", {std::nullopt, true, std::nullopt}, Cell()},
      {"a broken Position feed", {some, false, false}, Cell(false)},
      {"a table without samples, feed reported usable", {none, true, true}, Cell(true)},
      {"a table without samples, feed reported broken", {none, false, false}, Cell(false)},
  };
  const laps::Laps lf = testing::circuit({.cars = 2, .laps = 2}).laps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value info = info_with(json::Value(int64_t{14}));
    // The nodes are chained as in a run: the track model feeds the mini-sectors and the signature,
    // and all three feed the session row. Each result has two layers, so the ASSERT checks that
    // the call did not fail and the EXPECT after it that it holds no model.
    auto seg = track_of(c.tel, lf, info);
    ASSERT_TRUE(seg);
    EXPECT_FALSE(*seg);
    auto ms = minisectors_of(c.tel, lf, *seg);
    ASSERT_TRUE(ms);
    EXPECT_FALSE(*ms);
    auto sig = corner_signature(lf, *seg, {});
    ASSERT_TRUE(sig);
    EXPECT_FALSE(*sig);
    const grid::Owned o = session_track(*seg, *sig, *ms, c.tel, info);
    ASSERT_EQ(o.size(), 1u);
    // The key is empty because the table has one row for the whole session, not one per driver.
    EXPECT_TRUE(o.entries()[0].first.empty());
    const Row& r = o.entries()[0].second;
    Names names;
    for (const auto& [n, v] : r.entries()) names.push_back(n);
    // The names are compared in order, since cell() would read a column that was left out as Null
    // and the checks below would still pass.
    EXPECT_EQ(names, (Names{"minisectors", "position_feed_ok", "circuit_key", "corners", "bends", "line_length_m"}));
    EXPECT_EQ(cell(r, "minisectors"), Cell());
    EXPECT_EQ(cell(r, "position_feed_ok"), c.feed);
    EXPECT_EQ(cell(r, "circuit_key"), Cell(int64_t{14}));
    for (const char* n : {"corners", "bends", "line_length_m"}) EXPECT_EQ(cell(r, n), Cell()) << n;
    // Without a model the row builders must return empty tables and not fail, even though they are
    // handed empty optionals.
    EXPECT_TRUE(straight_time(lf, *seg).empty());
    EXPECT_TRUE(corner_rows(*seg, *sig, lf).empty());
    EXPECT_TRUE(straight_rows(*seg, *sig).empty());
    EXPECT_TRUE(driver_corner_rows(*seg, *sig, {}).empty());
    EXPECT_TRUE(driver_straight_rows(*seg, *sig, {}).empty());
    EXPECT_TRUE(minisector_rows(*ms, {}).empty());
  }
}

// A driver row with nothing but the "driver" column, which is enough for the column functions to
// look a driver up and key their output.
Row driver_row(std::string d) {
  Row r;
  r.append("driver", Cell(std::move(d)));
  return r;
}

// Three drivers cover the lookups: "1" has mini-sector counts but no score, "44" has both, and "5"
// has neither. The counts in p.second are the driver, the mini-sectors won and those contested, so
// {"44", 2, 4} must come out as 2 and 4.
TEST(TrackDriverColumns, LookupsAndRounding) {
  minisectors::Profile p;
  p.first = {{"1", 0, 3, 1.23456789, 0.01, 0.5}};
  p.second = {{"1", 0, 4}, {"44", 2, 4}};
  corners::Signature sig;
  Row score;
  score.append("driver", Cell("44"));
  score.append("reach", Cell(int64_t{3}));
  score.append("low_mate_kmh", Cell(-1.23456));
  score.append("low_mate_se", Cell());
  score.append("low_kmh", Cell(int64_t{2}));  // an Int score reads as a number
  score.append("low_se", Cell(0.125));
  score.append("high_kmh", Cell("n/a"));      // neither Int nor Float: absent
  score.append("straight_kmh", Cell(3.14159));
  sig.scores.push_back(score);
  const grid::Rows drivers = {driver_row("1"), driver_row("44"), driver_row("5")};
  const grid::Owned o = track_cols(drivers, sig, p);
  ASSERT_EQ(o.size(), 3u);
  const Names want = {"minisectors_fastest",   "minisectors_contested",  "corner_low_kmh",       "corner_low_se",
                      "corner_medium_kmh",     "corner_medium_se",       "corner_high_kmh",      "corner_high_se",
                      "straight_kmh",          "straight_se",            "corner_low_mate_kmh",  "corner_low_mate_se",
                      "corner_medium_mate_kmh", "corner_medium_mate_se", "corner_high_mate_kmh", "corner_high_mate_se",
                      "corner_reach"};
  // Each driver must get the same columns in the same order whatever was found for them, so that
  // the rows can form one table.
  for (const auto& [key, r] : o.entries()) {
    Names names;
    for (const auto& [n, v] : r.entries()) names.push_back(n);
    EXPECT_EQ(names, want);
  }
  const Row& one = *o.get({K::of(std::string("1"))});
  EXPECT_EQ(cell(one, "minisectors_fastest"), Cell(int64_t{0}));  // rows, none won
  EXPECT_EQ(cell(one, "minisectors_contested"), Cell(int64_t{4}));
  EXPECT_EQ(cell(one, "corner_low_kmh"), Cell());                  // no score row
  EXPECT_EQ(cell(one, "corner_reach"), Cell());
  // Scores per class are rounded to 2 decimals and those against the team mate to 3. 0.125 is
  // exact in binary and so a true tie, which goes to the even 0.12, while -1.23456 becomes -1.235.
  // The Int 2 is compared with 2.0 because speeds are written as Float.
  const Row& mate = *o.get({K::of(std::string("44"))});
  EXPECT_EQ(cell(mate, "minisectors_fastest"), Cell(int64_t{2}));
  EXPECT_EQ(cell(mate, "corner_low_kmh"), Cell(2.0));
  EXPECT_EQ(cell(mate, "corner_low_se"), Cell(0.12));  // 2 decimals, ties to even
  EXPECT_EQ(cell(mate, "corner_high_kmh"), Cell());
  EXPECT_EQ(cell(mate, "corner_medium_kmh"), Cell());  // missing key
  EXPECT_EQ(cell(mate, "straight_kmh"), Cell(3.14));
  EXPECT_EQ(cell(mate, "corner_low_mate_kmh"), Cell(-1.235));  // 3 decimals
  EXPECT_EQ(cell(mate, "corner_low_mate_se"), Cell());
  EXPECT_EQ(cell(mate, "corner_reach"), Cell(int64_t{3}));
  // A driver without mini-sector rows or a score: 17 Null cells.
  for (const auto& [n, c] : o.get({K::of(std::string("5"))})->entries()) EXPECT_EQ(c, Cell()) << n;
  // Without the two values every driver still gets a row.
  const grid::Owned empty = track_cols(drivers, std::nullopt, std::nullopt);
  ASSERT_EQ(empty.size(), 3u);
  for (const auto& [key, r] : empty.entries())
    for (const auto& [n, c] : r.entries()) EXPECT_EQ(c, Cell()) << n;

  // Mini-sector rows: unrounded, with the driver's "tla" or Null.
  Tlas tla;
  tla.append("44", Cell("HAM"));
  const grid::Rows rows = minisector_rows(p, tla);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(cell(rows[0], "median_s"), Cell(1.23456789));
  EXPECT_EQ(cell(rows[0], "tla"), Cell());
  // The same profile is changed in place to reach the other two branches: a driver with a "tla"
  // entry, and a row without a delta.
  p.first[0].driver = "44";
  p.first[0].delta_s = std::nullopt;
  const grid::Rows again = minisector_rows(p, tla);
  EXPECT_EQ(cell(again[0], "tla"), Cell("HAM"));
  EXPECT_EQ(cell(again[0], "delta_s"), Cell());
}

// The output follows the driver list and not the estimate: "16" has no estimate and still takes
// the third place, with "9" after it. Driver "4" has a partial estimate, whose missing keys must
// turn into Null cells one by one.
TEST(TrackStraightTime, ColumnsOfTheEstimate) {
  straighttime::Estimate est;
  est.append("1", {{"straight_time_s", -0.12345}, {"straight_time_se", 0.0406},   {"straight_time_laps", 7.0},
                   {"straight_accel_s", 0.0304}, {"straight_accel_se", 0.05}, {"straight_exit_s", -0.15385}});
  est.append("4", {{"straight_time_s", 0.1}, {"straight_time_laps", 7.9}});
  // A lap count that is not a number cannot be converted to an integer, as that conversion is
  // undefined in C++, so the cell has to be Null.
  est.append("9", {{"straight_time_laps", std::numeric_limits<double>::quiet_NaN()}});
  const grid::Owned o = straight_time_cols({driver_row("1"), driver_row("4"), driver_row("16"), driver_row("9")}, est);
  ASSERT_EQ(o.size(), 4u);
  const Row& one = o.entries()[0].second;
  Names names;
  for (const auto& [n, v] : one.entries()) names.push_back(n);
  EXPECT_EQ(names, (Names{"straight_time_s", "straight_time_se", "straight_accel_s", "straight_accel_se",
                          "straight_exit_s", "straight_time_laps"}));
  EXPECT_EQ(cell(one, "straight_time_s"), Cell(-0.123));
  EXPECT_EQ(cell(one, "straight_time_se"), Cell(0.041));
  // The exit part is the total less the acceleration part: -0.12345 - 0.0304 is -0.15385, which
  // rounds to -0.154. The expected value goes through py::round so that both sides treat the
  // binary value alike.
  EXPECT_EQ(cell(one, "straight_exit_s"), Cell(py::round(-0.12345 - 0.0304, 3)));
  EXPECT_EQ(cell(one, "straight_time_laps"), Cell(int64_t{7}));
  const Row& four = o.entries()[1].second;
  EXPECT_EQ(cell(four, "straight_time_laps"), Cell(int64_t{7}));  // truncated toward zero
  EXPECT_EQ(cell(four, "straight_exit_s"), Cell());               // no acceleration part
  EXPECT_EQ(cell(four, "straight_accel_s"), Cell());
  for (const auto& [n, c] : o.entries()[2].second.entries()) EXPECT_EQ(c, Cell()) << n;  // no estimate
  EXPECT_EQ(cell(o.entries()[3].second, "straight_time_laps"), Cell());
}

// No turns give Null, one turn its number as text, and more the first and last joined by a dash,
// so {11, 12, 13} reads "11-13". A single turn is text too, which keeps the column to one type.
TEST(TrackCornerRows, TurnsCells) {
  EXPECT_EQ(turns_cell({}), Cell());
  EXPECT_EQ(turns_cell({9}), Cell("9"));
  EXPECT_EQ(turns_cell({11, 12, 13}), Cell("11-13"));
  EXPECT_EQ(turns_cell({11, 12}), Cell("11-12"));
}

// A clean lap in clear air, 5 s behind the car ahead. Times are in milliseconds and follow on from
// each other: lap 1 runs from 90000 to 180000, where lap 2 begins, which agrees with the lap time
// of 90 s.
laps::Lap race_lap(std::string driver, int64_t n) {
  laps::Lap l;
  l.driver = std::move(driver);
  l.lap = n;
  l.t_start = n * 90000;
  l.t_end = (n + 1) * 90000;
  l.lap_time = 90.0;
  l.interval_s = 5.0;
  l.interval_laps = 0;
  l.clean = true;
  l.stint = 1;
  return l;
}

// One pass of a corner by a driver. An empty flat means the throttle was not known, which is not
// the same as false. The minimum speed is fixed at 100 km/h, so a corner row that shows another
// speed must have taken it from the signature.
corners::CMeas pass(std::string driver, int64_t lap, int64_t corner, std::optional<bool> flat) {
  corners::CMeas m;
  m.driver = std::move(driver);
  m.lap = lap;
  m.corner = corner;
  m.min_kmh = 100.0;
  m.flat = flat;
  return m;
}

// Four corners whose field minimum speeds sit on the class bounds, and one bend without any.
TEST(TrackCornerRows, ClassesFlatShareAndRounding) {
  // The records share their measurements so that the rounding checks can run on each row, and
  // differ only in kind, label, turns and name. Corner 1 has no turns, corner 2 has one and a
  // name, and the rest have three.
  corners::Segment seg;
  for (int64_t k = 1; k <= 5; ++k) {
    corners::CornerRec c;
    c.corner = k;
    c.kind = k == 5 ? "bend" : "corner";
    c.label = k == 5 ? "B1" : "C" + std::to_string(k);
    c.turns = k == 1 ? std::vector<int64_t>{} : k == 2 ? std::vector<int64_t>{9} : std::vector<int64_t>{11, 12, 13};
    c.name = k == 2 ? std::optional<std::string>("Peraltada") : std::nullopt;
    c.direction = "L";
    c.radius_m = 45.55;
    c.angle_deg = -90.04;
    c.length_m = 120.25;
    c.entry_frac = 0.123454;
    c.apex_frac = 0.1234567;
    c.exit_frac = 0.99999999;
    c.line_length_m = 4304.26;
    seg.corners.push_back(c);
  }
  corners::StraightRec st;
  st.straight = 1;
  st.after = "C4";
  st.start_frac = 0.5;
  st.end_frac = 0.1;
  st.length_m = 1200.04;
  // Two copies of one straight. Only the second gets a braking point here and a driver result
  // below, so the first shows the Null side of both columns.
  seg.straights = {st, st};
  seg.straights[1].straight = 2;
  seg.straights[1].brake_frac = 0.0912345;
  laps::Laps lf;
  // The passes below belong to driver "1" on laps 1 to 3, so each of them has a lap to be matched
  // with.
  for (int64_t n = 1; n <= 3; ++n) lf.push_back(race_lap("1", n));
  // Corner 1: flat on 1 of 3 known passes; corner 2: no known throttle; corner 3: all flat.
  seg.cmeas = {pass("1", 1, 1, true), pass("1", 2, 1, false), pass("1", 3, 1, false), pass("1", 1, 1, std::nullopt),
               pass("1", 1, 2, std::nullopt), pass("1", 1, 3, true)};
  corners::Signature sig;
  // Builds one driver's result for a corner; only the minimum speed varies. An empty speed and one
  // that is not a number are separate cases: the first gives a Null cell, the second stays in the
  // cell but gets no speed class.
  auto pc = [](std::string d, int64_t c, std::optional<double> min) {
    corners::PerCorner p;
    p.driver = std::move(d);
    p.corner = c;
    p.n = 5;
    p.min_kmh = min;
    p.flat_share = 1.0 / 3.0;
    p.entry_kmh = 250.005;
    return p;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  sig.corners = {pc("1", 1, 119.8), pc("2", 1, 120.0), pc("3", 1, 119.9),  // median 119.9: low
                 pc("1", 2, 120.0), pc("1", 3, 200.0), pc("1", 4, nan), pc("1", 5, std::nullopt)};
  corners::PerStraight ps;
  ps.driver = "1";
  ps.straight = 2;
  ps.n = 3;
  ps.top_kmh = 330.456;
  ps.top_se = 0.555;
  sig.straights = {ps};

  const grid::Rows rows = corner_rows(seg, sig, lf);
  // This has to stop the test on a mismatch, since the loop below uses the row index to pick from
  // the five cases.
  ASSERT_EQ(rows.size(), 5u);
  Names names;
  for (const auto& [n, v] : rows[0].entries()) names.push_back(n);
  EXPECT_EQ(names, (Names{"corner", "kind", "label", "turns", "name", "direction", "radius_m", "angle_deg", "length_m",
                          "entry_frac", "apex_frac", "exit_frac", "min_kmh", "speed_class", "flat_share"}));
  // The class bounds belong to the faster class: 119.9 is low, exactly 120 is medium and exactly
  // 200 is high. The flat share counts only passes with a known throttle, so corner 1 gives 1 of
  // 3, or 0.333, and its fourth pass is left out. Corner 2 has no known pass and gets Null instead
  // of 0.
  struct Case {
    const char* name;
    Cell turns, min, cls, flat;
  } cases[] = {
      {"119.9 km/h", Cell(), Cell(119.9), Cell("low"), Cell(0.333)},
      {"exactly 120", Cell("9"), Cell(120.0), Cell("medium"), Cell()},
      {"exactly 200", Cell("11-13"), Cell(200.0), Cell("high"), Cell(1.0)},
      {"not a number: no class, written as Null", Cell("11-13"), Cell(nan), Cell(), Cell()},
      {"no driver reached the least laps", Cell("11-13"), Cell(), Cell(), Cell()},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Row& r = rows[i];
    EXPECT_EQ(cell(r, "corner"), Cell(static_cast<int64_t>(i + 1)));
    EXPECT_EQ(cell(r, "turns"), cases[i].turns);
    const Cell& min = cell(r, "min_kmh");
    // NaN does not equal itself, so the fourth row is checked by its kind and std::isnan and not
    // against the case.
    if (i == 3) EXPECT_TRUE(min.kind() == Cell::Kind::Float && std::isnan(std::get<double>(min.value())));
    else EXPECT_EQ(min, cases[i].min);
    EXPECT_EQ(cell(r, "speed_class"), cases[i].cls);
    EXPECT_EQ(cell(r, "flat_share"), cases[i].flat);
    EXPECT_EQ(cell(r, "radius_m"), Cell(45.5));  // ties to even on the binary value
    EXPECT_EQ(cell(r, "angle_deg"), Cell(-90.0));
    EXPECT_EQ(cell(r, "length_m"), Cell(120.2));
    EXPECT_EQ(cell(r, "entry_frac"), Cell(0.12345));
    EXPECT_EQ(cell(r, "apex_frac"), Cell(0.12346));
    EXPECT_EQ(cell(r, "exit_frac"), Cell(1.0));
  }
  EXPECT_EQ(cell(rows[1], "name"), Cell("Peraltada"));
  EXPECT_EQ(cell(rows[0], "name"), Cell());
  EXPECT_EQ(cell(rows[4], "kind"), Cell("bend"));
  EXPECT_EQ(cell(rows[4], "label"), Cell("B1"));

  // There is a row for each straight of the layout, with or without a driver result. Speeds and
  // lengths go to 1 decimal and fractions to 5, so 330.456 becomes 330.5 and 0.0912345 becomes
  // 0.09123.
  const grid::Rows straights = straight_rows(seg, sig);
  ASSERT_EQ(straights.size(), 2u);
  EXPECT_EQ(cell(straights[0], "top_kmh"), Cell());     // no driver result
  EXPECT_EQ(cell(straights[0], "brake_frac"), Cell());  // not timed
  EXPECT_EQ(cell(straights[1], "top_kmh"), Cell(330.5));
  EXPECT_EQ(cell(straights[1], "brake_frac"), Cell(0.09123));
  EXPECT_EQ(cell(straights[1], "length_m"), Cell(1200.0));
  EXPECT_EQ(cell(straights[1], "after"), Cell("C4"));

  Tlas tla;
  tla.append("1", Cell("VER"));
  const grid::Rows dc = driver_corner_rows(seg, sig, tla);
  // One row per signature entry, including those whose speed is NaN or empty: thin results are
  // written out and not filtered here.
  ASSERT_EQ(dc.size(), sig.corners.size());
  EXPECT_EQ(cell(dc[0], "flat_share"), Cell(0.33));  // 2 decimals here, 3 in the corner table
  EXPECT_EQ(cell(dc[0], "entry_kmh"), Cell(py::round(250.005, 2)));
  EXPECT_EQ(cell(dc[0], "tla"), Cell("VER"));
  EXPECT_EQ(cell(dc[1], "tla"), Cell());
  EXPECT_EQ(cell(dc[0], "entry_se"), Cell());
  EXPECT_EQ(dc[0].size(), 14u);
  const grid::Rows ds = driver_straight_rows(seg, sig, tla);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].size(), 7u);
  // The same speed has 2 decimals in the driver table and 1 in the straight table above, so
  // 330.456 is 330.46 here and 330.5 there.
  EXPECT_EQ(cell(ds[0], "top_kmh"), Cell(330.46));
  EXPECT_EQ(cell(ds[0], "top_se"), Cell(py::round(0.555, 2)));
  EXPECT_EQ(cell(ds[0], "top_delta"), Cell());

  // A layout whose measurements are too thin for any result: one row per record, Null speeds.
  const grid::Rows thin = corner_rows(seg, corners::Signature{}, lf);
  ASSERT_EQ(thin.size(), 5u);
  EXPECT_EQ(cell(thin[0], "min_kmh"), Cell());
  EXPECT_EQ(cell(thin[0], "flat_share"), Cell(0.333));  // still from the pooled passes
  EXPECT_TRUE(driver_corner_rows(seg, corners::Signature{}, tla).empty());
  EXPECT_EQ(straight_rows(seg, corners::Signature{}).size(), 2u);

  // The session row counts corners and bends and takes the first record's line length.
  const grid::Owned s = session_track(seg, sig, std::nullopt, {std::nullopt, true, std::nullopt}, json::Value());
  const Row& sr = s.entries()[0].second;
  EXPECT_EQ(cell(sr, "corners"), Cell(int64_t{4}));
  EXPECT_EQ(cell(sr, "bends"), Cell(int64_t{1}));
  EXPECT_EQ(cell(sr, "line_length_m"), Cell(4304.3));
  EXPECT_EQ(cell(sr, "circuit_key"), Cell());
  // A model without records is not the same as no model: the counts are 0 here, while the session
  // row without a model has Null. The line length is Null because there is no first record to take
  // it from.
  const grid::Owned no_records =
      session_track(corners::Segment{}, sig, std::nullopt, {std::nullopt, true, std::nullopt}, json::Value());
  EXPECT_EQ(cell(no_records.entries()[0].second, "corners"), Cell(int64_t{0}));
  EXPECT_EQ(cell(no_records.entries()[0].second, "line_length_m"), Cell());
}

// ---- runs over the synthetic circuit, given its values ----

grid::engine::Values given(const testing::SyntheticCircuit& sc, bool race, bool feed_ok = true) {
  laps::Laps lf = sc.laps;
  if (race)
    for (auto& l : lf) {
      l.interval_s = 5.0;
      l.interval_laps = 0;
      l.stint = 1;
    }
  // Both feed flags get the same value, so a broken feed is reported as broken by each of them.
  core::TelValue tel{std::make_shared<const telemetry::Tel>(sc.tel), feed_ok, feed_ok};
  grid::engine::Values v;
  v.emplace("laps", grid::engine::Value::of<laps::Laps>(std::move(lf)));
  v.emplace("telemetry", grid::engine::Value::of<core::TelValue>(std::move(tel)));
  v.emplace("info", grid::engine::Value::of<json::Value>(info_with(json::Value(int64_t{14}))));
  return v;
}

// The nodes asked for by name. The engine also runs what these depend on, so a run can report an
// error for a node that is not in this list, as the test of the failed parts shows.
const Names TRACK_NODES = {"track",           "minisectors",  "quali_parts",   "corner_signature",
                           "straight_time",   "straight_time.cols", "session.track", "track.cols",
                           "rows.minisector", "rows.corner",  "rows.straight", "rows.driver_corner",
                           "rows.driver_straight"};

// Runs the track nodes for a fixed session path under the given root. A failed run is reported
// with EXPECT and yields an empty Run, because ASSERT cannot be used in a function that returns a
// value. If the root has no TimingData for this path, the qualifying parts are empty and not an
// error.
grid::engine::Run run(const std::filesystem::path& root, grid::engine::Values v) {
  grid::engine::RunOptions o{.root = root, .targets = TRACK_NODES, .given = std::move(v)};
  auto r = grid::engine::run("2030/synthetic/Circuit", o);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : grid::engine::Run{};
}

// Qualifying takes one lap per driver and mini-sector, a race five (of clear air): four laps
// give qualifying its rows and a race none; seven give the race its rows.
TEST(TrackSynthetic, QualifyingAgainstRaceMiniSectors) {
  testing::TempDir root;
  struct Case {
    const char* name;
    int laps;
    bool race;
    bool rows;
  } cases[] = {{"qualifying, 4 laps", 4, false, true}, {"race, 4 laps", 4, true, false}, {"race, 7 laps", 7, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sc = testing::circuit({.cars = 6, .laps = c.laps});
    auto r = run(root.path(), given(sc, c.race));
    // The streamed message is evaluated only when the check fails, and then there is at least one
    // error for begin() to point to.
    EXPECT_TRUE(r.errors.empty()) << r.errors.begin()->first << ": " << r.errors.begin()->second;
    auto ms = r.get<Ms>("minisectors");
    // The first part checks that the node has a value, the second that the value holds a model.
    // This holds for the race of 4 laps too: the track is still divided into mini-sectors, and
    // only the driver rows are missing.
    ASSERT_TRUE(ms && *ms);
    auto rows = r.get<grid::Rows>("rows.minisector");
    ASSERT_TRUE(rows);
    EXPECT_EQ(!rows->empty(), c.rows);
    for (const auto& row : *rows) {
      // The least number of laps holds for each row and not only for the table as a whole: 5 in a
      // race, 1 in qualifying.
      const int64_t n = std::get<int64_t>(cell(row, "n").value());
      EXPECT_GE(n, c.race ? 5 : 1);
    }
    auto seg = r.get<std::optional<corners::Segment>>("track");
    ASSERT_TRUE(seg && *seg);
    auto s = r.get<grid::Owned>("session.track");
    ASSERT_TRUE(s);
    const Row& sr = s->entries()[0].second;
    EXPECT_EQ(cell(sr, "minisectors"), Cell(int64_t{25}));
    EXPECT_EQ(cell(sr, "position_feed_ok"), Cell(true));
    EXPECT_EQ(cell(sr, "circuit_key"), Cell(int64_t{14}));
    EXPECT_EQ(cell(sr, "corners").kind(), Cell::Kind::Int);
    // The loop's perimeter is known: the racing line is within 2 % of it.
    const double length = std::get<double>(cell(sr, "line_length_m").value());
    EXPECT_LE(std::fabs(length - sc.truth.perimeter_m), 0.02 * sc.truth.perimeter_m) << length;
    auto corners = r.get<grid::Rows>("rows.corner");
    ASSERT_TRUE(corners);
    EXPECT_EQ(corners->size(), (*seg)->corners.size());
  }
}

// The race branch takes clear-air laps only: a car that begins every lap after its first 1 s
// behind another has no mini-sector row, while every other car keeps its rows.
TEST(TrackSynthetic, RaceBranchTakesClearAirLapsOnly) {
  testing::TempDir root;
  const auto sc = testing::circuit({.cars = 6, .laps = 7});
  auto v = given(sc, true);
  // The laps are copied out of the given values, changed and put back. insert_or_assign is needed
  // for that, since emplace would leave the existing "laps" entry as it was.
  auto lf = *v.at("laps").as<laps::Laps>();
  const std::string slow = sc.truth.cars.back().driver;
  for (auto& l : lf)
    if (l.driver == slow) l.interval_s = 1.0;  // every lap after the first begins under 2 s behind
  v.insert_or_assign("laps", grid::engine::Value::of<laps::Laps>(lf));
  auto r = run(root.path(), std::move(v));
  auto rows = r.get<grid::Rows>("rows.minisector");
  ASSERT_TRUE(rows);
  std::set<std::string> with_rows;
  for (const auto& row : *rows) with_rows.insert(std::get<std::string>(cell(row, "driver").value()));
  EXPECT_FALSE(with_rows.contains(slow));
  // Together with the check above this pins the set: with 6 cars exactly 5 must have rows, so
  // losing another car would fail as well.
  EXPECT_EQ(with_rows.size(), sc.truth.cars.size() - 1);
}

TEST(TrackSynthetic, NoCleanLapAndBrokenFeed) {
  testing::TempDir root;
  const auto sc = testing::circuit({.cars = 4, .laps = 3});
  // No clean lap: not qualifying, no gate can be placed, no racing line.
  auto v = given(sc, false);
  auto lf = *v.at("laps").as<laps::Laps>();
  for (auto& l : lf) l.clean = false;
  EXPECT_FALSE(minisectors::is_quali(lf));
  v.insert_or_assign("laps", grid::engine::Value::of<laps::Laps>(lf));
  auto r = run(root.path(), std::move(v));
  EXPECT_TRUE(r.errors.empty()) << r.errors.begin()->first << ": " << r.errors.begin()->second;
  // Having no clean lap is not a failure: both nodes must have run and hold an empty value, which
  // is why their presence is checked before the values are read.
  ASSERT_TRUE(r.get<Ms>("minisectors") && r.get<std::optional<corners::Segment>>("track"));
  EXPECT_FALSE(*r.get<Ms>("minisectors"));
  EXPECT_FALSE(*r.get<std::optional<corners::Segment>>("track"));
  // A broken Position feed: the same, with the feed cell false.
  auto broken = run(root.path(), given(sc, false, false));
  EXPECT_TRUE(broken.errors.empty());
  EXPECT_FALSE(*broken.get<Ms>("minisectors"));
  EXPECT_FALSE(*broken.get<std::optional<corners::Segment>>("track"));
  EXPECT_EQ(cell(broken.get<grid::Owned>("session.track")->entries()[0].second, "position_feed_ok"), Cell(false));
  for (const auto& [key, row] : broken.get<grid::Owned>("track.cols")->entries())
    for (const auto& [n, c] : row.entries()) EXPECT_EQ(c, Cell()) << n;
}

// Cars 2, 3 and 4 start 1.6-1.9 s behind the car before them, so every straight pass of theirs
// is towed (under 2 s behind on the road). Qualifying leaves towed laps out of the mini-sectors;
// a race takes its laps by the start gap (here 5 s: clear air) and keeps them there, while the
// straight scores leave the towed passes out in both.
TEST(TrackSynthetic, TowedLaps) {
  testing::TempDir root;
  const auto sc = testing::circuit({.cars = 6, .laps = 7});
  struct Case {
    const char* name;
    bool race;
    std::set<std::string> minisectors, straights;
  } cases[] = {{"qualifying", false, {"1", "5", "6"}, {"1", "5", "6"}},
               {"race", true, {"1", "2", "3", "4", "5", "6"}, {"1", "5", "6"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(root.path(), given(sc, c.race));
    auto seg = r.get<std::optional<corners::Segment>>("track");
    ASSERT_TRUE(seg && *seg);
    std::set<std::string> towed;
    // A pass with no car ahead has an empty ahead_s and does not count as towed, so it is tested
    // before the comparison.
    for (const auto& m : (*seg)->smeas)
      if (m.ahead_s && *m.ahead_s < corners::TOW_S) towed.insert(m.driver);
    // Checks the premise first: without towed passes for these three cars the expected sets below
    // would say nothing about how tows are treated.
    EXPECT_TRUE(towed.contains("2") && towed.contains("3") && towed.contains("4"));
    // Collects the drivers that have at least one row in a node's table. A set drops the repeats,
    // as a driver can have a row for each mini-sector or straight.
    auto drivers = [&](const char* node) {
      std::set<std::string> out;
      for (const auto& row : *r.get<grid::Rows>(node)) out.insert(std::get<std::string>(cell(row, "driver").value()));
      return out;
    };
    EXPECT_EQ(drivers("rows.minisector"), c.minisectors);
    EXPECT_EQ(drivers("rows.driver_straight"), c.straights);
  }
}

// The parts of a cached TimingData: "SessionPart" 0, a repeat of the part in force, a message
// that does not parse and a text that only mentions the key add nothing.
TEST(TrackQualiParts, ChangesOfPartFromTimingData) {
  testing::TempDir root;
  const std::string path = "2030/synthetic/Circuit";
  std::filesystem::create_directories(cache::session_dir(path, root.path()));
  const std::string file = cache::topic_file(path, "TimingData", root.path()).string();
  // Only the messages at 200, 700 and 800 change the part. The time shows which message was taken:
  // counting the nested key would start part 2 at 300, and accepting the text without its closing
  // brace would start it at 500, while the right start is 700.
  ASSERT_TRUE(pq::write_topic(file, {{100, 0, R"({"SessionPart": 0})"},
                                     {200, 1, R"({"SessionPart": 1})"},
                                     {300, 2, R"({"Lines": {"1": {"SessionPart": 2}}})"},
                                     {400, 3, R"({"SessionPart": 1})"},
                                     {500, 4, R"({"SessionPart": 2)"},
                                     {600, 5, R"({"SessionPart": true})"},
                                     {700, 6, R"({"SessionPart": 2})"},
                                     {800, 7, R"({"SessionPart": 3})"}}));
  // Nothing is given here, so the node has to read the topic file from the cache under the
  // temporary root.
  grid::engine::RunOptions o{.root = root.path(), .targets = Names{"quali_parts"}};
  auto r = grid::engine::run(path, o);
  ASSERT_TRUE(r && r->errors.empty());
  EXPECT_EQ(*r->get<corners::Parts>("quali_parts"), (corners::Parts{{200, 1}, {700, 2}, {800, 3}}));
  // No TimingData: no parts.
  auto none = grid::engine::run("2030/synthetic/None", o);
  ASSERT_TRUE(none && none->errors.empty());
  EXPECT_TRUE(none->get<corners::Parts>("quali_parts")->empty());
}

// A TimingData that cannot be read fails "quali_parts", and with it Corner Signature and the six
// nodes on it, and the classification (the driver rows stand without places); the track model,
// mini-sectors and straight time stand.
TEST(TrackQualiParts, FailedPartsSkipTheSignatureAndItsRows) {
  testing::TempDir root;
  const std::string path = "2030/synthetic/Circuit";
  std::filesystem::create_directories(cache::session_dir(path, root.path()));
  // The file exists and starts with the Parquet magic bytes but has no valid table behind them, so
  // reading it fails. That differs from an absent file, which gives empty parts and no error. The
  // path must be the one run() uses, or the file would not be found.
  testing::write_file(cache::topic_file(path, "TimingData", root.path()), "PAR1 not a table");
  auto r = run(root.path(), given(testing::circuit({.cars = 4, .laps = 3}), false));
  Names failed;
  for (const auto& [n, e] : r.errors) failed.push_back(n);
  // The errors come out in name order, so the expected list is sorted. It includes
  // "classification", which is not among the targets but is run as a dependency.
  EXPECT_EQ(failed, (Names{"classification", "corner_signature", "quali_parts", "rows.corner", "rows.driver_corner",
                           "rows.driver_straight", "rows.straight", "session.track", "track.cols"}));
  // A skipped node names the failed node it was waiting for, which leads a reader of the errors
  // back to the cause.
  EXPECT_EQ(r.errors.at("corner_signature"), "skipped: quali_parts failed");
  for (const char* n : {"track", "minisectors", "straight_time", "straight_time.cols", "rows.minisector"})
    EXPECT_TRUE(r.values.contains(n)) << n;
}

}  // namespace
}  // namespace kvt::packs::track
