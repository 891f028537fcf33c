// The time on straights: the golden table of a Python transcription (bits of every value and
// slope), the filters, minimum laps, the half-reference rule, the slope's refusals, the
// driver order, and a synthetic straight whose exit speed moves its time by a known slope.
#include "track/straighttime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace kvt::straighttime {
namespace {

using corners::SMeas;

// ---- golden table -------------------------------------------------------------------------

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

std::optional<double> num(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

std::optional<double> from_bits(const std::string& hex) {
  if (hex.empty()) return std::nullopt;
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  double v;
  std::memcpy(&v, b, 8);
  return v;
}

std::string show(const std::optional<double>& v) {
  if (!v) return "none";
  std::ostringstream o;
  o.precision(17);
  o << *v << " (" << std::hex << std::bit_cast<uint64_t>(*v) << ")";
  return o.str();
}

struct GoldenCase {
  std::string name;
  bool quali = false;
  laps::Laps laps;
  std::vector<SMeas> smeas;
  std::vector<std::tuple<std::string, std::string, std::optional<double>>> est;
};

struct SlopeCase {
  std::string name;
  std::vector<SlopeRow> rows;
  double b = 0.0, e = 0.0;
};

struct Golden {
  std::vector<GoldenCase> cases;
  std::vector<SlopeCase> slopes;
};

const Golden& golden() {
  static const Golden g = [] {
    Golden out;
    std::istringstream in(testing::read_file(testing::source_dir() / "tests/oracles/straighttime.tsv"));
    std::string line;
    while (std::getline(in, line)) {
      auto f = split(line);
      if (f[0] == "case") {
        out.cases.push_back({f[1], f[2] == "1", {}, {}, {}});
      } else if (f[0] == "lap") {
        laps::Lap l;
        l.driver = f[1];
        l.lap = std::stoll(f[2]);
        l.clean = f[3] == "1";
        l.lap_time = num(f[4]);
        out.cases.back().laps.push_back(l);
      } else if (f[0] == "pass") {
        out.cases.back().smeas.push_back(
            {f[1], std::stoll(f[2]), std::stoll(f[3]), 300.0, 300.0, num(f[4]), num(f[5]), num(f[6])});
      } else if (f[0] == "est") {
        out.cases.back().est.emplace_back(f[1], f[2], from_bits(f[3]));
      } else if (f[0] == "slopecase") {
        out.slopes.push_back({f[1], {}, 0.0, 0.0});
      } else if (f[0] == "row") {
        out.slopes.back().rows.push_back({f[1], *num(f[2]), *num(f[3])});
      } else if (f[0] == "slope") {
        out.slopes.back().b = *from_bits(f[1]);
        out.slopes.back().e = *from_bits(f[2]);
      }
    }
    return out;
  }();
  return g;
}

TEST(StraightTimeGolden, EstimateMatchesTranscriptionBits) {
  const Golden& g = golden();
  ASSERT_EQ(g.cases.size(), 8u);
  for (const GoldenCase& c : g.cases) {
    SCOPED_TRACE(c.name);
    Estimate est = estimate(c.smeas, c.laps, c.quali);
    std::vector<std::tuple<std::string, std::string, std::optional<double>>> got;
    for (const auto& [driver, cols] : est.entries())
      for (const auto& [key, v] : cols.entries()) got.emplace_back(driver, key, v);
    ASSERT_EQ(got.size(), c.est.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::get<0>(got[i]), std::get<0>(c.est[i])) << "row " << i;
      EXPECT_EQ(std::get<1>(got[i]), std::get<1>(c.est[i])) << "row " << i;
      const auto& a = std::get<2>(got[i]);
      const auto& b = std::get<2>(c.est[i]);
      EXPECT_TRUE(a.has_value() == b.has_value() && (!a || std::bit_cast<uint64_t>(*a) == std::bit_cast<uint64_t>(*b)))
          << std::get<0>(got[i]) << " " << std::get<1>(got[i]) << ": " << show(a) << " want " << show(b);
    }
  }
}

TEST(StraightTimeGolden, SlopeMatchesTranscriptionBits) {
  const Golden& g = golden();
  ASSERT_EQ(g.slopes.size(), 8u);
  for (const SlopeCase& c : g.slopes) {
    auto [b, e] = slope(c.rows);
    EXPECT_EQ(std::bit_cast<uint64_t>(b), std::bit_cast<uint64_t>(c.b)) << c.name << ": " << show(b) << " want " << show(c.b);
    EXPECT_EQ(std::bit_cast<uint64_t>(e), std::bit_cast<uint64_t>(c.e)) << c.name << ": " << show(e) << " want " << show(c.e);
  }
}

// ---- small hand-built sessions ------------------------------------------------------------

// Clean laps without an interval: outside qualifying every one is in clear air; in qualifying
// all are push laps (one lap time).
laps::Laps clean_laps(const std::vector<std::pair<std::string, int64_t>>& cars) {
  laps::Laps out;
  for (const auto& [driver, n] : cars)
    for (int64_t lap = 1; lap <= n; ++lap) {
      laps::Lap l;
      l.driver = driver;
      l.lap = lap;
      l.clean = true;
      l.lap_time = 80.0;
      out.push_back(l);
    }
  return out;
}

SMeas pass(std::string driver, int64_t lap, int64_t straight, double t, double v,
           std::optional<double> ahead = std::nullopt) {
  return {std::move(driver), lap, straight, 300.0, 300.0, ahead, t, v};
}

// Two cars, five laps on one straight, each at one start speed (so no slope): "10" runs
// 10.0 .. 10.8 s, "2" 11.0 .. 11.4 s. Reference 10.8 s at 205 km/h.
std::vector<SMeas> two_cars() {
  std::vector<SMeas> out;
  for (int64_t lap = 1; lap <= 5; ++lap) {
    out.push_back(pass("10", lap, 1, 10.0 + 0.2 * static_cast<double>(lap - 1), 200.0));
    out.push_back(pass("2", lap, 1, 11.0 + 0.1 * static_cast<double>(lap - 1), 210.0));
  }
  return out;
}

std::optional<double> col(const Estimate& e, const std::string& driver, const std::string& key) {
  const Columns* c = e.get(driver);
  if (!c) return std::nullopt;
  const std::optional<double>* v = c->get(key);
  return v ? *v : std::nullopt;
}

std::vector<std::string> drivers(const Estimate& e) {
  std::vector<std::string> out;
  for (const auto& [d, c] : e.entries()) out.push_back(d);
  return out;
}

TEST(StraightTime, HandWorkedRaceWithoutSlope) {
  const auto laps = clean_laps({{"10", 5}, {"2", 5}});
  Estimate e = estimate(two_cars(), laps, false);
  ASSERT_EQ(drivers(e), (std::vector<std::string>{"10", "2"}));
  // Deltas to 10.8: "10" −0.8 .. 0.0 (median −0.4, MAD 0.2), "2" 0.2 .. 0.6 (median 0.4, MAD 0.1).
  const double k = std::sqrt(std::acos(-1.0) / 2.0) * 1.206 * 1.4826 / std::sqrt(5.0);
  struct Want {
    const char* driver;
    double time_s, se;
  } wants[] = {{"10", -0.4, k * 0.2}, {"2", 0.4, k * 0.1}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.driver);
    const Columns& c = *e.get(w.driver);
    std::vector<std::string> keys;
    for (const auto& [key, v] : c.entries()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"straight_time_s", "straight_time_se", "straight_time_laps",
                                              "straight_accel_s", "straight_accel_se", "straight_exit_s"}));
    EXPECT_NEAR(*col(e, w.driver, "straight_time_s"), w.time_s, 1e-12);
    EXPECT_NEAR(*col(e, w.driver, "straight_time_se"), w.se, 1e-12);
    EXPECT_EQ(*col(e, w.driver, "straight_time_laps"), 5.0);
    // No slope: the acceleration values are the time values, and only the model term is added.
    EXPECT_EQ(*col(e, w.driver, "straight_accel_s"), *col(e, w.driver, "straight_time_s"));
    const double se = *col(e, w.driver, "straight_time_se");
    EXPECT_NEAR(*col(e, w.driver, "straight_accel_se"), std::sqrt(se * se + 0.072 * 0.072), 1e-15);
    EXPECT_EQ(*col(e, w.driver, "straight_exit_s"), 0.0);
  }
}

TEST(StraightTime, PassFilters) {
  // One pass of "2" changed: when it is dropped "2" keeps only 4 laps and is not estimated.
  struct Row {
    const char* name;
    std::optional<double> ahead_s;
    bool has_time, has_v0, clean;
    bool used;
  } rows[] = {
      {"ahead exactly 2.0 s is clear road", 2.0, true, true, true, true},
      {"ahead 1.99 s is a tow", 1.99, true, true, true, false},
      {"no car ahead", std::nullopt, true, true, true, true},
      {"ahead far off", 7.5, true, true, true, true},
      {"no brake gate time", std::nullopt, false, true, true, false},
      {"no start speed", std::nullopt, true, false, true, false},
      {"lap not in clear air", std::nullopt, true, true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto laps = clean_laps({{"10", 5}, {"2", 5}});
    auto smeas = two_cars();
    SMeas& m = smeas[5];  // "2", lap 3
    ASSERT_EQ(m.driver, "2");
    m.ahead_s = r.ahead_s;
    if (!r.has_time) m.time_s.reset();
    if (!r.has_v0) m.v0_kmh.reset();
    for (auto& l : laps)
      if (l.driver == "2" && l.lap == m.lap) l.clean = r.clean;
    Estimate e = estimate(smeas, laps, false);
    EXPECT_EQ(e.get("2") != nullptr, r.used);
    ASSERT_NE(e.get("10"), nullptr);
  }
}

TEST(StraightTime, MinimumLaps) {
  // Each car runs `n` laps over two straights at one start speed per car; times differ per lap.
  struct Row {
    const char* name;
    bool quali;
    std::vector<std::pair<std::string, int64_t>> cars;
    std::vector<std::string> estimated;
  } rows[] = {
      {"race: 4 laps are too few, 5 enough", false, {{"4", 4}, {"5", 5}, {"6", 6}}, {"5", "6"}},
      {"race: nobody with 5 laps has no reference", false, {{"4", 4}, {"44", 4}}, {}},
      {"qualifying: 2 laps each, pooled dof 3", true, {{"1", 2}, {"2", 2}, {"3", 2}}, {"1", "2", "3"}},
      {"qualifying: pooled dof 2 empties everything", true, {{"1", 2}, {"2", 2}}, {}},
      {"qualifying: one lap left out, the rest pooled", true, {{"1", 1}, {"2", 2}, {"3", 3}}, {"2", "3"}},
      {"qualifying: 1 lap each has no reference", true, {{"1", 1}, {"2", 1}, {"3", 1}}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<SMeas> smeas;
    double c = 0.0;
    for (const auto& [driver, n] : r.cars) {
      c += 0.1;
      for (int64_t lap = 1; lap <= n; ++lap)
        for (int64_t s = 1; s <= 2; ++s)
          smeas.push_back(pass(driver, lap, s, 9.0 + s + c + 0.03 * static_cast<double>(lap % 3), 200.0 + c));
    }
    Estimate e = estimate(smeas, clean_laps(r.cars), r.quali);
    EXPECT_EQ(drivers(e), r.estimated);
    for (const auto& [d, cols] : e.entries()) {
      EXPECT_GE(*col(e, d, "straight_accel_se"), ACCEL_MODEL_S) << d;
      EXPECT_TRUE(col(e, d, "straight_exit_s")) << d;
    }
  }
}

TEST(StraightTime, HalfReferenceRule) {
  // Cars "7" and "8" run five full laps over two straights; "7" adds lap 6 with a pass on one
  // straight only (at its usual time, so no reference moves). Lap 6 counts when that straight's
  // reference is at least half the total.
  struct Row {
    const char* name;
    double t7[2], t8[2];  // each car's time on straights 1 and 2
    int64_t only;         // the straight of lap 6
    double laps7;
  } rows[] = {
      {"9 s of 20 s is under half: dropped", {8.5, 10.5}, {9.5, 11.5}, 1, 5.0},
      {"11 s of 20 s: counts", {8.5, 10.5}, {9.5, 11.5}, 2, 6.0},
      {"exactly half counts", {9.5, 9.5}, {10.5, 10.5}, 1, 6.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<SMeas> smeas;
    for (int64_t lap = 1; lap <= 5; ++lap)
      for (int64_t s = 1; s <= 2; ++s) {
        smeas.push_back(pass("7", lap, s, r.t7[s - 1], 200.0));
        smeas.push_back(pass("8", lap, s, r.t8[s - 1], 201.0));
      }
    smeas.push_back(pass("7", 6, r.only, r.t7[r.only - 1], 200.0));
    Estimate e = estimate(smeas, clean_laps({{"7", 6}, {"8", 5}}), false);
    EXPECT_EQ(col(e, "7", "straight_time_laps"), r.laps7);
    EXPECT_EQ(col(e, "8", "straight_time_laps"), 5.0);
  }
}

TEST(StraightTime, SlopeRefusals) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, 2.0);
  auto rows_of = [&](std::vector<int> per, bool flat) {
    std::vector<SlopeRow> out;
    for (size_t c = 0; c < per.size(); ++c)
      for (int i = 0; i < per[c]; ++i) {
        double v = 200.0 + 5.0 * static_cast<double>(c) + (flat ? 0.0 : noise(rng));
        out.push_back({std::to_string(c + 1), 10.0 - 0.02 * v + 0.001 * i, v});
      }
    return out;
  };
  struct Row {
    const char* name;
    std::vector<SlopeRow> rows;
    bool fitted;
  } rows[] = {
      {"empty", {}, false},
      {"9 passes from cars with 3 or more (and 4 from cars with 2)", rows_of({3, 3, 3, 2, 2}, false), false},
      {"10 passes from cars with 3 or more", rows_of({3, 3, 4, 2}, false), true},
      {"every start speed equal within its car (sxx = 0)", rows_of({4, 4, 4, 4}, true), false},
      {"one car only", rows_of({12}, false), true},
  };
  for (const Row& r : rows) {
    auto [b, e] = slope(r.rows);
    if (r.fitted) {
      EXPECT_NEAR(b, -0.02, 0.005) << r.name;
      EXPECT_GE(e, 0.0) << r.name;
    } else {
      EXPECT_EQ(b, 0.0) << r.name;
      EXPECT_EQ(e, 0.0) << r.name;
    }
  }
}

TEST(StraightTime, StraightWithoutSlopeAddsNoExtraError) {
  // Qualifying on one straight: three cars with 3 passes (9 in all) and two with 2, every car's
  // start speeds spread. Too few passes for a slope: the acceleration values are the time
  // values and the acceleration error is the time error with the model term alone, although
  // every car's mean start speed is off the reference.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> nv(0.0, 4.0), nt(0.0, 0.02);
  std::vector<SMeas> smeas;
  std::vector<SlopeRow> rows;
  std::vector<std::pair<std::string, int64_t>> cars{{"90", 3}, {"91", 3}, {"92", 3}, {"80", 2}, {"81", 2}};
  for (size_t c = 0; c < cars.size(); ++c)
    for (int64_t lap = 1; lap <= cars[c].second; ++lap) {
      const double v = 220.0 + 2.0 * static_cast<double>(c) + nv(rng);
      smeas.push_back(pass(cars[c].first, lap, 2, 12.0 + 0.1 * static_cast<double>(c) - 0.02 * (v - 220.0) + nt(rng), v));
      rows.push_back({smeas.back().driver, *smeas.back().time_s, v});
    }
  ASSERT_EQ(slope(rows), (std::pair<double, double>{0.0, 0.0}));
  Estimate e = estimate(smeas, clean_laps(cars), true);
  ASSERT_EQ(e.size(), 5u);
  for (const auto& [d, cols] : e.entries()) {
    SCOPED_TRACE(d);
    EXPECT_EQ(col(e, d, "straight_accel_s"), col(e, d, "straight_time_s"));
    const double se = *col(e, d, "straight_time_se");
    EXPECT_EQ(*col(e, d, "straight_accel_se"), std::sqrt(se * se + 0.072 * 0.072));
    EXPECT_EQ(col(e, d, "straight_exit_s"), 0.0);
  }
}

TEST(StraightTime, DriversInOrderOfFirstCountedLap) {
  // Never sorted: "10" before "2" when it comes first, "2" before "10" when it does.
  struct Row {
    const char* name;
    bool ten_first;
    std::vector<std::string> want;
  } rows[] = {{"\"10\" first", true, {"10", "2"}}, {"\"2\" first", false, {"2", "10"}}};
  for (const Row& r : rows) {
    auto smeas = two_cars();
    if (!r.ten_first) std::stable_partition(smeas.begin(), smeas.end(), [](const SMeas& m) { return m.driver == "2"; });
    Estimate e = estimate(smeas, clean_laps({{"10", 5}, {"2", 5}}), false);
    EXPECT_EQ(drivers(e), r.want) << r.name;
  }
}

TEST(StraightTime, EmptyResults) {
  auto laps = clean_laps({{"10", 5}, {"2", 5}});
  struct Row {
    const char* name;
    std::vector<SMeas> smeas;
    laps::Laps laps;
  } rows[] = {
      {"no straight measurement", {}, laps},
      {"no lap facts, so no clear air", two_cars(), {}},
      {"every pass towed", [] {
         auto s = two_cars();
         for (auto& m : s) m.ahead_s = 0.5;
         return s;
       }(), laps},
      {"no pass with a time", [] {
         auto s = two_cars();
         for (auto& m : s) m.time_s.reset();
         return s;
       }(), laps},
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(estimate(r.smeas, r.laps, false).empty()) << r.name;
    EXPECT_TRUE(estimate(r.smeas, r.laps, std::nullopt).empty()) << r.name;
  }
}

TEST(StraightTime, QualifyingFlagFromLapFacts) {
  // Without a flag the lap facts decide: clean laps without an interval are qualifying, where
  // 2 laps are enough; with an interval on a clean lap it is a race, needing 5.
  std::vector<SMeas> smeas;
  for (const char* d : {"1", "2", "3"})
    for (int64_t lap = 1; lap <= 2; ++lap) smeas.push_back(pass(d, lap, 1, 10.0 + 0.1 * lap + (d[0] - '0') * 0.05, 200.0));
  auto laps = clean_laps({{"1", 2}, {"2", 2}, {"3", 2}});
  EXPECT_EQ(drivers(estimate(smeas, laps)).size(), 3u);
  laps[0].interval_s = 5.0;
  EXPECT_TRUE(estimate(smeas, laps).empty());
}

TEST(StraightTime, PlStd) {
  struct Row {
    std::vector<double> xs;
    std::optional<double> want;
  } rows[] = {
      {{}, std::nullopt}, {{3.0}, std::nullopt}, {{2.0, 2.0}, 0.0}, {{1.0, 2.0, 3.0}, 1.0}, {{2, 4, 4, 4, 5, 5, 7, 9}, std::sqrt(32.0 / 7.0)},
  };
  for (const Row& r : rows) {
    auto got = pl_std(r.xs);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.xs.size();
    if (got) {
      EXPECT_NEAR(*got, *r.want, 1e-15);
    }
  }
}

// ---- synthetic ----------------------------------------------------------------------------

TEST(StraightTimeSynthetic, SlopeRecoversKnownExitSpeedEffect) {
  // Twelve cars, eight passes each: time = car's pace + beta × (start speed − car's mean) + noise;
  // a few passes carry a lift (+0.6 s) that the trim must drop.
  struct Row {
    const char* name;
    double beta;
    double noise_s;
    int lifts;
    uint64_t seed;
  } rows[] = {
      {"quicker with exit speed", -0.021, 0.02, 0, 1},
      {"steep, noisy", -0.045, 0.05, 0, 2},
      {"with lifts", -0.018, 0.02, 5, 3},
      {"flat effect", 0.0, 0.02, 2, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mt19937_64 rng(r.seed);
    std::normal_distribution<double> nv(0.0, 4.0), nt(0.0, r.noise_s);
    std::vector<SlopeRow> rows;
    for (int c = 0; c < 12; ++c) {
      const double pace = 10.0 + 0.03 * c, v_mean = 190.0 + 2.0 * c;
      for (int i = 0; i < 8; ++i) {
        const double v = v_mean + nv(rng);
        rows.push_back({std::to_string(c + 1), pace + r.beta * (v - v_mean) + nt(rng), v});
      }
    }
    for (int i = 0; i < r.lifts; ++i) rows[static_cast<size_t>(rng() % rows.size())].time_s += 0.6;
    auto [b, e] = slope(rows);
    ASSERT_GT(e, 0.0);
    EXPECT_LE(std::fabs(b - r.beta), 2.0 * e) << "b " << b << " se " << e;
  }
}

TEST(StraightTimeSynthetic, SplitsAccelerationFromExitSpeed) {
  // A race of eight cars over three straights: each car has its own acceleration offset and its
  // own mean exit speed; the exit speed costs beta s per km/h. The acceleration part must
  // follow the offsets, the exit part the exit speeds.
  const double beta = -0.02;
  std::mt19937_64 rng(2025);
  std::normal_distribution<double> nv(0.0, 1.5), nt(0.0, 0.015);
  const double accel[] = {-0.10, -0.05, 0.0, 0.02, 0.05, 0.08, -0.02, 0.03};
  const double exit_kmh[] = {3.0, -2.0, 0.0, 5.0, -4.0, 1.0, -1.0, 2.0};
  std::vector<SMeas> smeas;
  std::vector<std::pair<std::string, int64_t>> cars;
  for (int c = 0; c < 8; ++c) {
    const std::string d = std::to_string(c + 1);
    cars.emplace_back(d, 12);
    for (int64_t lap = 1; lap <= 12; ++lap)
      for (int64_t s = 1; s <= 3; ++s) {
        const double v = 200.0 + 10.0 * s + exit_kmh[c] + nv(rng);
        const double t = 8.0 + 2.0 * s + accel[c] + beta * (v - 200.0 - 10.0 * s) + nt(rng);
        smeas.push_back(pass(d, lap, s, t, v, 3.0));
      }
  }
  Estimate e = estimate(smeas, clean_laps(cars), false);
  ASSERT_EQ(e.size(), 8u);
  double mean_accel = 0.0, mean_exit = 0.0;
  for (int c = 0; c < 8; ++c) {
    mean_accel += 3.0 * accel[c] / 8.0;
    mean_exit += 3.0 * beta * exit_kmh[c] / 8.0;
  }
  for (int c = 0; c < 8; ++c) {
    const std::string d = std::to_string(c + 1);
    SCOPED_TRACE(d);
    const double a = *col(e, d, "straight_accel_s"), a_se = *col(e, d, "straight_accel_se");
    const double x = *col(e, d, "straight_exit_s");
    EXPECT_GE(a_se, ACCEL_MODEL_S);
    // Three straights a lap: each offset counts three times.
    EXPECT_NEAR(a, 3.0 * accel[c] - mean_accel, 3.0 * a_se);
    EXPECT_NEAR(x, 3.0 * beta * exit_kmh[c] - mean_exit, 0.06);
    EXPECT_EQ(x, *col(e, d, "straight_time_s") - a);
  }
}

}  // namespace
}  // namespace kvt::straighttime
