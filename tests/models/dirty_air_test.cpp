// Dirty-air bands, start gaps, the covariate functions and the eligible drivers.
#include "models/dirty_air.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kvt::dirty_air {
namespace {

TEST(DirtyAir, Bands) {
  struct Row {
    const char* name;
    std::optional<double> gap;
    const char* band;
  };
  // The band below 1 excludes 1.0, while 1-2 includes both of its ends. A negative gap counts as
  // close, a missing one as clear. NaN compares false with every number and lands in the middle
  // band.
  const Row table[] = {
      {"missing", std::nullopt, "clear"}, {"0.999", 0.999, "<1"},  {"1.0", 1.0, "1-2"},
      {"2.0", 2.0, "1-2"},               {"2.001", 2.001, "clear"}, {"0.0", 0.0, "<1"},
      {"negative", -0.5, "<1"},          {"NaN", NAN, "1-2"},      {"huge", 60.0, "clear"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(band(r.gap), r.band);
    model::MRow row;
    row.driver = "44";
    row.gap_start = r.gap;
    using Terms = std::vector<std::pair<std::string, double>>;
    const std::string b = r.band;
    // A clear lap gets no term at all: it is the baseline against which the two taxes are
    // measured.
    const Terms want_field = b == "<1" ? Terms{{"tax<1", 1.0}} : b == "1-2" ? Terms{{"tax1-2", 1.0}} : Terms{};
    EXPECT_EQ(field()(row), want_field);
    // Only the band below 1 is split by driver; 1-2 keeps the field's shared term.
    const Terms want_in = b == "<1" ? Terms{{"tax<1:44", 1.0}} : want_field;
    // Car 44 is not in the set {"4"}, so it falls under "other". This also shows that whole driver
    // numbers are compared, not prefixes.
    const Terms want_out = b == "<1" ? Terms{{"tax<1:other", 1.0}} : want_field;
    EXPECT_EQ(per_driver({"44"})(row), want_in);
    EXPECT_EQ(per_driver({"4"})(row), want_out);
  }
}

// The default of 0 interval laps means that the car ahead is on the same lap, so the interval can
// serve as the next lap's start gap.
laps::Lap lap(const char* driver, int64_t n, std::optional<double> interval, std::optional<int64_t> interval_laps = 0) {
  laps::Lap l;
  l.driver = driver;
  l.lap = n;
  l.interval_s = interval;
  l.interval_laps = interval_laps;
  return l;
}

TEST(DirtyAir, StartGaps) {
  struct Row {
    const char* name;
    laps::Laps laps;
    // One entry for each lap, at the lap's place in the input, whatever order the gaps are worked
    // out in.
    std::vector<std::optional<double>> want;
  };
  // In the input-order row, lap 2 of car "2" comes first and takes 1.1 from that car's lap 1,
  // which stands third. In the duplicate row the second lap 2 follows another lap 2, not lap 1, so
  // it has none, and lap 3 takes 0.8, not 0.6.
  const Row table[] = {
      {"empty", {}, {}},
      {"first lap has none, the next the lap before's interval",
       {lap("1", 1, 0.5), lap("1", 2, 0.7), lap("1", 3, 1.5)},
       {std::nullopt, 0.5, 0.7}},
      {"after a missing lap: none", {lap("1", 3, 0.5), lap("1", 5, 0.7)}, {std::nullopt, std::nullopt}},
      {"a lap behind the car ahead: none", {lap("1", 1, std::nullopt, 1), lap("1", 2, 0.4)}, {std::nullopt, std::nullopt}},
      {"the leader's missing interval_laps takes its interval", {lap("1", 1, 0.9, std::nullopt), lap("1", 2, 0.4)},
       {std::nullopt, 0.9}},
      {"the leader's missing interval stays none",
       {lap("1", 1, std::nullopt, std::nullopt), lap("1", 2, 0.4)},
       {std::nullopt, std::nullopt}},
      {"input order kept, drivers sorted as text",
       {lap("2", 2, 0.3), lap("10", 2, 0.6), lap("2", 1, 1.1), lap("10", 1, 1.2)},
       {1.1, 1.2, std::nullopt, std::nullopt}},
      {"duplicate lap: the second has none, the next takes the later one's interval",
       {lap("1", 1, 0.5), lap("1", 2, 0.6), lap("1", 2, 0.8), lap("1", 3, 2.5)},
       {std::nullopt, 0.5, std::nullopt, 0.8}},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(gap_start(r.laps), r.want);
    const auto with = with_gap_start(r.laps);
    // rows() converts the laps without start gaps; deg_sessions_test.cpp falls back on it when the
    // fit with dirty-air terms is singular.
    const auto without = dirty_air::rows(r.laps);
    ASSERT_EQ(with.size(), r.laps.size());
    ASSERT_EQ(without.size(), r.laps.size());
    for (size_t i = 0; i < with.size(); ++i) {
      EXPECT_EQ(with[i].gap_start, r.want[i]);
      EXPECT_EQ(with[i].lap, r.laps[i].lap);
      EXPECT_EQ(without[i].gap_start, std::nullopt);
      // The covariates stay empty here; terms come from functions such as field() applied to a
      // row.
      EXPECT_TRUE(with[i].cov.empty());
    }
  }
}

// The interval to the car ahead counts only while that car is on the same lap: a present
// interval with a lap count of 1 or more gives no start gap, with 0 or none it is the gap.
TEST(DirtyAir, StartGapNeedsTheCarAheadOnTheSameLap) {
  struct Row {
    const char* name;
    std::optional<int64_t> interval_laps;
    std::optional<double> want;
  };
  const Row table[] = {
      {"0 laps behind", 0, 0.4},
      {"no lap count", std::nullopt, 0.4},
      {"1 lap behind", 1, std::nullopt},
      {"2 laps behind", 2, std::nullopt},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    // Lap 2 has an interval of its own, 3.0, which must not be used: its start gap is the 0.4 from
    // the end of lap 1, or none.
    const laps::Laps laps = {lap("1", 1, 0.4, r.interval_laps), lap("1", 2, 3.0)};
    EXPECT_EQ(gap_start(laps), (std::vector<std::optional<double>>{std::nullopt, r.want}));
    EXPECT_EQ(band(with_gap_start(laps)[1].gap_start), r.want ? "<1" : "clear");
  }
}

TEST(DirtyAir, Eligible) {
  auto laps_of = [](const char* d, int64_t stint, int dirty, int clear, int near = 0) {
    std::vector<UsedLap> out;
    for (int i = 0; i < dirty; ++i) out.emplace_back(d, stint, 0.5);
    // Clear laps alternate between a missing gap and 3.0 s, so both kinds of clear are counted.
    for (int i = 0; i < clear; ++i) out.emplace_back(d, stint, i % 2 ? std::optional<double>(3.0) : std::nullopt);
    for (int i = 0; i < near; ++i) out.emplace_back(d, stint, 1.5);
    return out;
  };
  auto cat = [](std::vector<std::vector<UsedLap>> parts) {
    std::vector<UsedLap> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    const char* name;
    std::vector<UsedLap> used;
    std::set<std::string> want;
  };
  // A driver needs at least five dirty and five clear laps, and dirty laps count only in a stint
  // that also has clear ones. Two stints of 3 and 3 add up to 6 and 6, which is enough; 6 dirty in
  // one stint and 8 clear in another are not.
  const Row table[] = {
      {"no laps", {}, {}},
      {"5 and 5 in one stint", laps_of("1", 1, 5, 5), {"1"}},
      {"4 dirty are too few", laps_of("1", 1, 4, 9), {}},
      {"dirty laps in a stint without clear laps do not count",
       cat({laps_of("1", 1, 6, 0), laps_of("1", 2, 0, 8)}), {}},
      {"3 and 3 in each of two stints", cat({laps_of("1", 1, 3, 3), laps_of("1", 2, 3, 3)}), {"1"}},
      {"band 1-2 counts as neither", laps_of("1", 1, 5, 4, 9), {}},
      {"a missing stint is a stint of its own",
       cat({laps_of("1", 1, 5, 0), {{"1", std::nullopt, std::nullopt}, {"1", std::nullopt, 0.2}}}), {}},
      {"per driver", cat({laps_of("10", 1, 5, 5), laps_of("2", 1, 2, 5)}), {"10"}},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(eligible(r.used), r.want);
  }
}

}  // namespace
}  // namespace kvt::dirty_air
