// The segmentation on hand-worked buffers: duplicates, spikes, glitches, stale fixes,
// positions between and beside fixes, distance bits, lap placement and the feed verdict.
#include "tables/telemetry_segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "telemetry_fixtures.h"

namespace kvt::telemetry {
namespace {

using namespace fixtures;

TEST(UniqueLast, LastArrivalSortedByTextThenTime) {
  std::vector<std::string> drivers = {"2", "10", "2", "1", "10", "2"};
  std::vector<int64_t> times = {5, 7, 5, 9, 3, 4};
  // ("1",9)=3; ("10",3)=4, ("10",7)=1; ("2",4)=5, ("2",5)=2 (the later of 0 and 2).
  EXPECT_EQ(unique_last(drivers, times), (std::vector<size_t>{3, 4, 1, 5, 2}));
  EXPECT_TRUE(unique_last({}, {}).empty());
}

// Rows already in time order per car skip the sort; repeats there still keep the later arrival.
TEST(UniqueLast, InOrderAndOutOfOrderCars) {
  const struct {
    const char* name;
    std::vector<std::string> drivers;
    std::vector<int64_t> times;
    std::vector<size_t> want;
  } rows[] = {
      {"in order with a repeat", {"7", "7", "7", "7"}, {1, 2, 2, 3}, {0, 2, 3}},
      {"interleaved cars in order", {"44", "1", "44", "1"}, {1, 1, 2, 2}, {1, 3, 0, 2}},
      {"one car out of order", {"5", "5", "5", "5"}, {3, 1, 3, 2}, {1, 3, 2}},
      {"texts by bytes, not numbers", {"9", "10", "9"}, {2, 1, 1}, {1, 2, 0}},
  };
  for (const auto& row : rows) EXPECT_EQ(unique_last(row.drivers, row.times), row.want) << row.name;
}

TEST(Groups, RunsOfEqualDrivers) {
  EXPECT_EQ(groups(std::vector<std::string>{"1", "1", "10", "2", "2", "2"}),
            (std::vector<telemetry::RowRange>{{0, 2}, {2, 3}, {3, 6}}));
  EXPECT_EQ(groups(std::vector<std::string>{"7"}), (std::vector<telemetry::RowRange>{{0, 1}}));
  EXPECT_TRUE(groups({}).empty());
}

TEST(Frame, BaseRules) {
  Samples empty;
  auto none = empty.frame({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no CarData yet");

  Samples pos_only;
  fix(pos_only, "1", 0, 10, 10);
  auto seg = pos_only.frame({}, NOON);
  ASSERT_TRUE(seg.has_value());
  EXPECT_TRUE(seg->first.is_empty());
  EXPECT_EQ(seg->second.samples, 0u);

  // The given base wins over the buffer's own; t is utc minus the base used.
  Samples s;
  speed(s, "1", 1000, 100);
  auto own = s.frame({});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->first.t, std::vector<int64_t>{1000});
  auto given = s.frame({}, NOON + 400);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->first.t, std::vector<int64_t>{600});
  EXPECT_EQ(given->first.utc, std::vector<int64_t>{NOON + 1000});
}

TEST(Cars, DuplicatesKeepTheLaterArrival) {
  Samples s;
  speed(s, "44", 100, 10);
  speed(s, "1", 100, 20);
  speed(s, "44", 100, 30);
  fix(s, "1", 100, 1, 1);
  fix(s, "1", 100, 2, 2);
  Report r;
  Car car = cars(s, r);
  EXPECT_EQ(car.driver, (std::vector<std::string>{"1", "44"}));
  EXPECT_EQ(car.speed, (std::vector<std::optional<double>>{20.0, 30.0}));
  EXPECT_EQ(car.x[0], 2.0);
  EXPECT_EQ(r.samples, 2u);
  EXPECT_EQ(r.stale_position, 0u);
}

TEST(Cars, SpeedSpikes) {
  using V = std::vector<std::optional<double>>;
  struct Row {
    const char* name;
    V raw;
    V want;
    uint64_t spikes;
  } rows[] = {
      {"up and down", {100, 150, 100}, {100, 100, 100}, 1},
      {"exactly 40 is no spike", {100, 140, 100}, {100, 140, 100}, 0},
      {"two high", {100, 150, 150, 100}, {100, 150, 150, 100}, 0},
      {"steady rise", {100, 160, 220}, {100, 160, 220}, 0},
      {"down on both sides", {100, 160, 30}, {100, 65, 30}, 1},
      {"dip", {200, 100, 220}, {200, 210, 220}, 1},
      {"missing neighbour", {std::nullopt, 150, 100}, {std::nullopt, 150, 100}, 0},
      {"raw neighbours decide", {100, 200, 100, 200, 100}, {100, 100, 200, 100, 100}, 3},
      {"ends are never spikes", {300, 100, 300}, {300, 300, 300}, 1},
  };
  for (const Row& row : rows) {
    Samples s;
    for (size_t i = 0; i < row.raw.size(); ++i) speed(s, "5", static_cast<int64_t>(i) * 100, row.raw[i]);
    // Another car's rows around it never count as neighbours.
    speed(s, "50", 0, 500);
    Report r;
    Car car = cars(s, r);
    V got(car.speed.begin(), car.speed.begin() + static_cast<std::ptrdiff_t>(row.raw.size()));
    EXPECT_EQ(got, row.want) << row.name;
    EXPECT_EQ(r.speed_spikes, row.spikes) << row.name;
  }
}

TEST(Cars, Glitches) {
  Samples s;
  car(s, "1", 0, {.rpm = 15001, .gear = 9, .throttle = 104, .brake = 0});
  car(s, "1", 100, {.rpm = 15000, .gear = 8, .throttle = -3, .brake = 100});
  car(s, "1", 200, {.rpm = 0, .gear = -1, .throttle = 101, .brake = -5});
  car(s, "1", 300, {});
  Report r;
  Car c = cars(s, r);
  using I = std::vector<std::optional<int64_t>>;
  EXPECT_EQ(c.rpm, (I{std::nullopt, 15000, 0, std::nullopt}));
  EXPECT_EQ(c.gear, (I{std::nullopt, 8, -1, std::nullopt}));
  EXPECT_EQ(c.throttle, (I{100, 0, 100, std::nullopt}));
  EXPECT_EQ(c.brake, (std::vector<std::optional<bool>>{false, true, false, std::nullopt}));
  EXPECT_EQ(r.rpm_glitches, 1u);
  EXPECT_EQ(r.gear_glitches, 1u);
  EXPECT_EQ(r.throttle_104, 2u);
}

// Channel numbers beyond the rpm's 32-bit and the gear's 8-bit column (1e400 saturating to
// 2^63 - 1, 2^31, -2^31 - 1, -129) are absent in the table, never their wrapped low bits; the
// extremes that fit are kept exactly. The feed sends channels as numbers only.
TEST(Segments, ChannelsBeyondTheColumnsAreAbsent) {
  constexpr int32_t I32_MIN = std::numeric_limits<int32_t>::min();
  struct Row {
    const char* name;
    const char* number;
    std::optional<int32_t> rpm;
    std::optional<int8_t> gear;
    int8_t throttle;
  };
  const Row rows[] = {
      {"1e400", "1e400", std::nullopt, std::nullopt, 100},
      {"2^31", "2147483648", std::nullopt, std::nullopt, 100},
      {"2^63 - 1", "9223372036854775807", std::nullopt, std::nullopt, 100},
      {"-2^31 - 1", "-2147483649", std::nullopt, std::nullopt, 0},
      {"-1e400", "-1e400", std::nullopt, std::nullopt, 0},
      {"-2^31", "-2147483648", I32_MIN, std::nullopt, 0},
      {"-129", "-129", -129, std::nullopt, 0},
      {"-128", "-128", -128, static_cast<int8_t>(-128), 0},
      {"in range", "8", 8, static_cast<int8_t>(8), 8},
  };
  for (const auto& r : rows) {
    const std::string v = r.number;
    Samples s;
    auto m = json::parse(R"({"Entries":[{"Utc":")" + stamp(0) + R"(","Cars":{"1":{"Channels":{"0":)" + v +
                         R"(,"2":100,"3":)" + v + R"(,"4":)" + v + R"(,"5":0}}}}]})");
    ASSERT_TRUE(m.has_value()) << r.name;
    ASSERT_TRUE(s.car_data(0, *m).has_value()) << r.name;
    auto [tel, rep] = segments(s, NOON, {});
    ASSERT_EQ(tel.len(), 1u) << r.name;
    EXPECT_EQ(tel.rpm[0], r.rpm) << r.name;
    EXPECT_EQ(tel.gear[0], r.gear) << r.name;
    // The throttle is clamped to its range, so it never leaves the column.
    EXPECT_EQ(tel.throttle[0], r.throttle) << r.name;
  }
}

TEST(Cars, StaleFixes) {
  Samples s;
  speed(s, "1", 0, 100);
  fix(s, "1", 0, 10, 20, 1);
  fix(s, "1", 100, 10, 20, 2);  // same x and y: stale even though z moved
  fix(s, "1", 200, 10, 20, 3);  // stale against the dropped one too
  fix(s, "1", 300, 11, 20, 3);
  fix(s, "1", 400, 10, 20, 3);  // back to an earlier place: not a repeat of the previous one
  fix(s, "2", 0, 11, 20, 3);    // another car at the same place is not stale
  Report r;
  cars(s, r);
  EXPECT_EQ(r.stale_position, 2u);
}

TEST(Cars, PositionsBetweenAndBesideFixes) {
  struct Row {
    const char* name;
    std::vector<std::pair<int64_t, double>> fixes;  // time, x (y = x, z = 1)
    int64_t u;
    std::optional<double> kmh;
    std::optional<double> want;
  } rows[] = {
      {"interpolated", {{1000, 10}, {1800, 18}}, 1500, 200, 15.0},
      {"on a fix", {{1000, 10}, {1800, 18}}, 1800, 200, 18.0},
      {"gap: near the first", {{0, 10}, {2500, 35}}, 200, 200, 10.0},
      {"gap: in the middle", {{0, 10}, {2500, 35}}, 1200, 200, std::nullopt},
      {"gap: in the middle, stopped", {{0, 10}, {2500, 35}}, 1200, 5.0, 10.0},
      {"gap: in the middle, no speed", {{0, 10}, {2500, 35}}, 1200, std::nullopt, std::nullopt},
      {"gap: near the second", {{0, 10}, {2500, 35}}, 2300, 200, 35.0},
      {"gap: near the second, stopped", {{0, 10}, {2500, 35}}, 2300, 3.0, 10.0},
      {"gap of 1000 both sides interpolates", {{0, 10}, {2000, 30}}, 1000, 200, 20.0},
      // One millisecond more on either side is a gap: too far from both fixes for an edge.
      {"gap of 1001 after", {{0, 10}, {2001, 30}}, 1000, 200, std::nullopt},
      {"gap of 1001 before", {{0, 10}, {2001, 30}}, 1001, 200, std::nullopt},
      {"before the first fix by 300", {{1000, 10}}, 700, 200, 10.0},
      {"before the first fix by 301", {{1000, 10}}, 699, 200, std::nullopt},
      {"before the first fix, stopped", {{1000, 10}}, 0, 0.0, std::nullopt},
      {"after the last fix by 300", {{1000, 10}}, 1300, 200, 10.0},
      {"after the last fix by 301", {{1000, 10}}, 1301, 200, std::nullopt},
      {"after the last fix, stopped", {{1000, 10}}, 9000, 4.0, 10.0},
  };
  for (const Row& row : rows) {
    Samples s;
    speed(s, "1", row.u, row.kmh);
    speed(s, "9", row.u, 100);  // a car without fixes
    for (auto [t, x] : row.fixes) fix(s, "1", t, x, x);
    Report r;
    Car c = cars(s, r);
    EXPECT_EQ(c.x[0], row.want) << row.name;
    EXPECT_EQ(c.y[0], row.want) << row.name;
    EXPECT_EQ(c.z[0].has_value(), row.want.has_value()) << row.name;
    EXPECT_FALSE(c.x[1].has_value()) << row.name;
    EXPECT_EQ(r.no_position, row.want ? 1u : 2u) << row.name;
  }
  // w = 0.625 on all three coordinates.
  Samples s;
  speed(s, "1", 1500, 200);
  fix(s, "1", 1000, 10, 100, 2);
  fix(s, "1", 1800, 18, 20, 10);
  Report r;
  Car c = cars(s, r);
  EXPECT_EQ(c.x[0], 10 + (18 - 10) * 0.625);
  EXPECT_EQ(c.y[0], 100 + (20 - 100) * 0.625);
  EXPECT_EQ(c.z[0], 2 + (10 - 2) * 0.625);
}

TEST(Cars, DistanceBits) {
  Samples s;
  speed(s, "1", 0, 200);
  speed(s, "1", 250, 100);  // 10.416666666666668, not 10.416666666666666
  speed(s, "2", 0, 100);
  speed(s, "2", 1000, std::nullopt);  // a missing speed adds nothing, nor the next step
  speed(s, "2", 2000, 100);
  speed(s, "2", 3000, 100);
  speed(s, "2", 4000, 100);
  Report r;
  Car c = cars(s, r);
  EXPECT_EQ(c.dist, (std::vector<double>{0.0, 10.416666666666668, 0.0, 0.0, 0.0, 27.77777777777778, 55.55555555555556}));
  auto seg = segments(s, NOON, {});
  EXPECT_EQ(seg.first.dist[1], 10.416666984558105f);
}

LapMark mark(std::string driver, int64_t lap, std::optional<int64_t> t_start, int64_t t_end,
             std::optional<double> lap_time = std::nullopt, bool clean = false) {
  return {std::move(driver), lap, t_start, t_end, lap_time, clean};
}

TEST(Segments, LapOfEachRow) {
  Samples s;
  for (int64_t ms = 0; ms <= 4000; ms += 1000) speed(s, "1", ms, 100);
  // Lap 1 from 1000 to 2000, lap 2 from 2000 to 3000; rows at 0 and 4000 fall outside.
  std::vector<LapMark> laps = {mark("1", 2, std::nullopt, 3000), mark("1", 1, 1000, 2000)};
  auto [tel, rep] = segments(s, NOON, laps);
  EXPECT_EQ(tel.lap, (std::vector<std::optional<int32_t>>{std::nullopt, 1, 2, 2, std::nullopt}));
  const float d = 27.77777777777778f;  // one second at 100 km/h
  EXPECT_EQ(tel.lap_dist, (std::vector<std::optional<float>>{std::nullopt, 0.0f, 0.0f, d, std::nullopt}));
  EXPECT_EQ(tel.lap_frac, (std::vector<std::optional<float>>{std::nullopt, 0.0f, 0.0f, 1.0f, std::nullopt}));
  EXPECT_EQ(rep.laps_unsnapped, 2u);
  // A lap number beyond the 32-bit column gives its rows no lap rather than a wrapped one.
  std::vector<LapMark> wide_laps = {mark("1", int64_t{1} << 31, 1000, 2000)};
  auto wide = segments(s, NOON, wide_laps).first;
  EXPECT_EQ(wide.lap, (std::vector<std::optional<int32_t>>(5, std::nullopt)));
  // Moving rows without positions: the verdict counts them, and the notes come in that order.
  EXPECT_EQ(rep.notes, (std::vector<std::string>{"finish line not found; lap ends use TimingData times",
                                                 "Position feed broken: 0% of laps have a complete position trace; "
                                                 "x/y-based metrics are skipped for this session"}));
  EXPECT_EQ(rep.position_share, 0.0);
  EXPECT_EQ(rep.complete_laps, 0.0);
  EXPECT_FALSE(rep.feed_ok());
}

// A buffer used up on the way gives the table and report of one kept; it loses its fixes only.
TEST(Segments, UsedUpBufferGivesTheSameTable) {
  Samples s;
  for (int64_t ms = 0; ms <= 4000; ms += 250) {
    speed(s, "44", ms, 100 + static_cast<double>(ms % 1000) / 10);
    speed(s, "1", ms, 200);
    fix(s, "1", ms + 10, 10.0 + static_cast<double>(ms) / 100, 5.0, 1.0);
    if (ms % 1000 == 0) fix(s, "44", ms, 3.0, static_cast<double>(ms) / 50, 2.0);
  }
  std::vector<LapMark> laps = {mark("1", 1, 1000, 2000), mark("44", 1, 500, 3000)};
  auto kept = segments(s, NOON, laps);
  Samples used = s;
  auto used_up = segments(std::move(used), NOON, laps);
  EXPECT_EQ(used_up.first, kept.first);
  EXPECT_EQ(used_up.second, kept.second);
  EXPECT_TRUE(used.pos_u().empty());
  EXPECT_EQ(used.car_u(), s.car_u());
  EXPECT_EQ(used.base(), s.base());
}

TEST(Segments, NoLapsNoVerdict) {
  Samples s;
  for (int64_t ms = 0; ms <= 4000; ms += 1000) speed(s, "1", ms, 100);
  auto [tel, rep] = segments(s, NOON, {});
  for (size_t i = 0; i < tel.len(); ++i) {
    EXPECT_FALSE(tel.lap[i]);
    EXPECT_FALSE(tel.lap_dist[i]);
    EXPECT_FALSE(tel.lap_frac[i]);
  }
  EXPECT_FALSE(rep.position_share);
  EXPECT_FALSE(rep.complete_laps);
  EXPECT_EQ(rep.notes, std::vector<std::string>{"finish line not found; lap ends use TimingData times"});
}

TEST(Segments, ZeroLengthLapGivesNaN) {
  Samples s;
  speed(s, "1", 0, 100);
  speed(s, "1", 1000, std::nullopt);
  speed(s, "1", 2000, 100);
  auto [tel, rep] = segments(s, NOON, std::vector<LapMark>{mark("1", 1, 0, 2000)});
  ASSERT_TRUE(tel.lap_frac[1].has_value());
  EXPECT_TRUE(std::isnan(*tel.lap_frac[1]));
  EXPECT_EQ(tel.lap_dist[1], 0.0f);
}

// Laps of 1 s each with one moving sample in the middle; `positioned` of them have a fix there.
std::pair<Tel, Report> verdict_of(int laps, int positioned) {
  Samples s;
  std::vector<LapMark> marks;
  for (int k = 0; k < laps; ++k) {
    const int64_t mid = int64_t{k} * 1000 + 500;
    speed(s, "1", mid, 100);
    if (k < positioned) fix(s, "1", mid, static_cast<double>(k), 0);
    marks.push_back(mark("1", k + 1, k == 0 ? std::optional<int64_t>(0) : std::nullopt, int64_t{k + 1} * 1000));
  }
  return segments(s, NOON, marks);
}

TEST(Segments, VerdictUsesTheRoundedShare) {
  struct Row {
    const char* name;
    int laps, positioned;
    std::optional<double> share;
    bool ok;
    const char* note;
  } rows[] = {
      {"rounds up to the minimum", 25000, 22499, 0.9, true, nullptr},
      {"just under", 25000, 22498, 0.8999, false,
       "Position feed broken: 90% of laps have a complete position trace; x/y-based metrics are skipped for this session"},
      {"none positioned", 10, 0, 0.0, false,
       "Position feed broken: 0% of laps have a complete position trace; x/y-based metrics are skipped for this session"},
      {"all", 10, 10, 1.0, true, nullptr},
  };
  for (const Row& row : rows) {
    auto [tel, rep] = verdict_of(row.laps, row.positioned);
    EXPECT_EQ(rep.complete_laps, row.share) << row.name;
    EXPECT_EQ(rep.position_share, row.share) << row.name;
    EXPECT_EQ(rep.feed_ok(), row.ok) << row.name;
    ASSERT_FALSE(rep.notes.empty()) << row.name;
    EXPECT_EQ(rep.notes[0], "finish line not found; lap ends use TimingData times") << row.name;
    if (row.note) {
      ASSERT_EQ(rep.notes.size(), 2u) << row.name;
      EXPECT_EQ(rep.notes[1], row.note) << row.name;
    } else {
      EXPECT_EQ(rep.notes.size(), 1u) << row.name;
    }
  }
}

TEST(Segments, PerLapCompleteness) {
  // Lap 1: 100 moving rows, 99 positioned (complete); lap 2: 100 rows, 98 (not complete);
  // slow rows of lap 3 never count. complete_laps = 1/2, position_share = 197/200. Rows are
  // 1001 ms apart, so a row without its own fix is neither interpolated nor carried.
  Samples s;
  for (int k = 0; k < 200; ++k) {
    const int64_t u = int64_t{k} * 1001 + 5;
    speed(s, "1", u, 100);
    if (k != 0 && k != 100 && k != 101) fix(s, "1", u, static_cast<double>(k), 0);
  }
  for (int k = 0; k < 5; ++k) speed(s, "1", 250000 + k * 1001, 20);
  std::vector<LapMark> laps = {mark("1", 1, 0, 100100), mark("1", 2, std::nullopt, 200200),
                               mark("1", 3, std::nullopt, 300000)};
  auto [tel, rep] = segments(s, NOON, laps);
  EXPECT_EQ(rep.complete_laps, 0.5);
  EXPECT_EQ(rep.position_share, 0.985);
  EXPECT_EQ(rep.no_position, 3u + 5u);
}

}  // namespace
}  // namespace kvt::telemetry
