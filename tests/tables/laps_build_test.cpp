// Batch lap facts over small cached sessions written here: merge order of the topics, the UTC
// base from car data or Heartbeat, the final DriverList and LapSeries states, and the file.
#include <gtest/gtest.h>

#include <filesystem>

#include "feed/cache.h"
#include "feed/pq.h"
#include "numerics/pyjson.h"
#include "tables/laps.h"
#include "testing/testing.h"

namespace kvt::laps {
namespace {

using testing::TempDir;

constexpr const char* SESSION = "2024/2024-01-01_Test_Grand_Prix/2024-01-01_Race";

struct Session {
  TempDir root;

  void topic(std::string_view name, const std::vector<std::pair<int64_t, std::string>>& rows) {
    std::vector<pq::TopicRow> out;
    int32_t seq = 0;
    for (const auto& [t, data] : rows) out.push_back({t, seq++, data});
    auto dir = cache::session_dir(SESSION, root.path());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(pq::write_topic(cache::topic_file(SESSION, name, root.path()).string(), out).has_value());
  }
  Result<Laps> build() { return laps::build(SESSION, root.path()); }
};

// Two laps of car 1 with times, on a session that starts at 1000.
void timing(Session& s) {
  s.topic("TimingData", {
      {2000, R"({"Lines": {"1": {"Position": "1"}}})"},
      {100000, R"({"Lines": {"1": {"NumberOfLaps": 1, "LastLapTime": {"Value": "1:38.791"}}}})"},
      {200000, R"({"Lines": {"1": {"NumberOfLaps": 2, "LastLapTime": {"Value": "1:40.000"}}}})"},
  });
}

TEST(LapBuild, WithoutTimingDataFailsNamingThePull) {
  Session s;
  s.topic("SessionStatus", {{0, R"({"Status": "Started"})"}});
  auto r = s.build();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), std::string("TimingData is not cached for ") + SESSION + ". Run `kvt-engine pull " + SESSION + "`.");
}

TEST(LapBuild, NoCompletedLapWritesAnEmptyTable) {
  Session s;
  s.topic("TimingData", {{0, R"({"Lines": {"1": {"Position": "1"}}})"}});
  auto laps = write(SESSION, s.root.path());
  ASSERT_TRUE(laps.has_value()) << laps.error().message();
  EXPECT_TRUE(laps->empty());
  auto table = pq::Table::read((cache::out_dir(SESSION, s.root.path()) / "laps.parquet").string());
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->names.size(), 33u);
  EXPECT_EQ(table->height(), 0u);
}

TEST(LapBuild, TimingDataOnly) {
  Session s;
  s.topic("TimingData", {
      {2000, R"({"Lines": {"1": {"Position": "1"}}})"},
      {100000, R"({"Lines": {"1": {"NumberOfLaps": 1, "LastLapTime": {"Value": "1:38.791"}}}})"},
      {150000, R"({"Lines": {"1": {"InPit": true}}})"},
      {200000, R"({"Lines": {"1": {"NumberOfLaps": 2, "LastLapTime": {"Value": "1:40.000"}}}})"},
      {300000, R"({"Lines": {"1": {"NumberOfLaps": 3}}})"},
  });
  auto laps = s.build();
  ASSERT_TRUE(laps.has_value()) << laps.error().message();
  ASSERT_EQ(laps->size(), 3u);
  EXPECT_EQ((*laps)[0].t_start, 100000 - 98791);  // no start known: from the lap time
  EXPECT_EQ((*laps)[1].t_start, 100000);
  for (const Lap& l : *laps) {
    EXPECT_EQ(l.track_status, std::nullopt);
    EXPECT_FALSE(l.neutral);
    EXPECT_EQ(l.compound, std::nullopt);
    EXPECT_EQ(l.tyre_new, std::nullopt);
    EXPECT_EQ(l.utc_end, std::nullopt);  // neither CarData nor Heartbeat
    EXPECT_EQ(l.tla, std::nullopt);
  }
  // Lap 2 is the in-lap: the age counts from 1 again in the second stint.
  EXPECT_EQ((*laps)[0].tyre_age, 1);
  EXPECT_EQ((*laps)[1].tyre_age, 2);
  EXPECT_EQ((*laps)[2].stint, 2);
  EXPECT_EQ((*laps)[2].tyre_age, 1);
}

TEST(LapBuild, EqualTimesFeedStatusBeforeTiming) {
  Session s;
  // The start and a lap completion share t = 5000. Fed first, the start gives the car its lap
  // start; fed after, the lap would have no start and take one from its lap time.
  s.topic("TimingData", {{2000, R"({"Lines": {"1": {"Position": "1"}}})"},
                         {5000, R"({"Lines": {"1": {"NumberOfLaps": 1, "LastLapTime": {"Value": "1:00.000"}}}})"}});
  s.topic("TrackStatus", {{5000, R"({"Status": "2"})"}});
  s.topic("SessionStatus", {{5000, R"({"Status": "Started"})"}});
  auto laps = s.build();
  ASSERT_TRUE(laps.has_value()) << laps.error().message();
  ASSERT_EQ(laps->size(), 1u);
  EXPECT_EQ((*laps)[0].t_start, 5000);
  EXPECT_EQ((*laps)[0].track_status, "2");

  // The same messages through the builder in the wrong order show what the order protects.
  Builder b;
  b.feed(2000, "TimingData", *json::parse(R"({"Lines": {"1": {"Position": "1"}}})"));
  b.feed(5000, "TimingData", *json::parse(R"({"Lines": {"1": {"NumberOfLaps": 1, "LastLapTime": {"Value": "1:00.000"}}}})"));
  b.feed(5000, "SessionStatus", *json::parse(R"({"Status": "Started"})"));
  b.close();
  EXPECT_EQ(b.frame(std::nullopt, json::Object{}, json::Object{})[0].t_start, 5000 - 60000);
}

// Lap counts beyond the race (1e15, 2^63 - 1, TotalLaps + 6) stay in the cache but make no
// lap: the file holds only laps its 32-bit column can hold. The lap count is taken in time
// order with the timing, before it at equal times.
TEST(LapBuild, LapCountsBeyondTheRaceMakeNoLap) {
  Session s;
  s.topic("LapCount", {{0, R"({"CurrentLap": 1, "TotalLaps": 3})"}, {150000, R"({"TotalLaps": 60})"}});
  s.topic("TimingData", {
      {100000, R"({"Lines": {"1": {"NumberOfLaps": 1}, "2": {"NumberOfLaps": 1e15}}})"},
      {110000, R"({"Lines": {"1": {"NumberOfLaps": 9}, "2": {"NumberOfLaps": 9223372036854775807}}})"},
      {150000, R"({"Lines": {"1": {"NumberOfLaps": 9}, "2": {"NumberOfLaps": "8"}}})"},
  });
  auto laps = write(SESSION, s.root.path());
  ASSERT_TRUE(laps.has_value()) << laps.error().message();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const Lap& l : *laps) got.emplace_back(l.driver, l.lap);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"1", 1}, {"1", 9}, {"2", 8}}));
  auto table = pq::Table::read((cache::out_dir(SESSION, s.root.path()) / "laps.parquet").string());
  ASSERT_TRUE(table.has_value()) << table.error().message();
  auto back = from_table(*table);
  ASSERT_TRUE(back.has_value());
  got.clear();
  for (const Lap& l : *back) got.emplace_back(l.driver, l.lap);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"1", 1}, {"1", 9}, {"2", 8}}));
}

TEST(LapBuild, CarDataClockBase) {
  Session s;
  timing(s);
  // Offsets (Utc ms - t): 1000, 3000, 2000 -> upper median 2000.
  s.topic("CarData", {{0, R"({"Entries": [{"Utc": "1970-01-01T00:00:01Z"}]})"},
                      {1000, R"({"Entries": [{"Utc": "1970-01-01T00:00:00Z"}, {"Utc": "1970-01-01T00:00:04.000Z"}]})"},
                      {2000, R"({"Entries": [{"Utc": "1970-01-01T00:00:04Z"}]})"}});
  s.topic("Heartbeat", {{0, R"({"Utc": "2030-01-01T00:00:00Z"})"}});  // ignored when car data is there
  auto laps = s.build();
  ASSERT_TRUE(laps.has_value()) << laps.error().message();
  for (const Lap& l : *laps) EXPECT_EQ(l.utc_end, 2000 + l.t_end);

  Session empty;
  timing(empty);
  empty.topic("CarData", {});
  EXPECT_FALSE(empty.build().has_value());
}

TEST(LapBuild, HeartbeatBase) {
  std::vector<std::pair<int64_t, json::Value>> msgs;
  for (int64_t us : {5, 1, 3, 2}) msgs.emplace_back(0, json::Value(json::Object{{"Utc", "1970-01-01T00:00:00.00000" + std::to_string(us)}}));
  msgs.emplace_back(0, json::Value(json::Object{{"Utc", ""}}));  // skipped
  msgs.emplace_back(0, json::Value(json::Object{}));
  auto offsets = heartbeat_offsets(msgs);
  ASSERT_TRUE(offsets.has_value()) << offsets.error().message();
  EXPECT_EQ(offsets->size(), 4u);
  EXPECT_EQ(heartbeat_base(*offsets), 3);
  EXPECT_EQ(heartbeat_base({}), std::nullopt);

  struct Row {
    const char* utc;
    int64_t t;
    int64_t want;
  };
  const Row rows[] = {
      {"2024-03-01T12:00:00.123456789Z", 0, 1709294400123456},  // nine digits: first six kept
      {"2024-03-01T12:00:00", 0, 1709294400000000},              // whole second
      {"2024-03-01T12:00:00.5ZZ", 1000, 1709294400500000 - 1000000},
      {"2024-03-01T12:00:00.1234567", 0, 1709294400123456},
  };
  for (const auto& r : rows) {
    auto got = heartbeat_offsets({{r.t, json::Value(json::Object{{"Utc", r.utc}})}});
    ASSERT_TRUE(got.has_value()) << r.utc << ": " << got.error().message();
    EXPECT_EQ(*got, std::vector<int64_t>{r.want}) << r.utc;
  }
  auto bad = heartbeat_offsets({{0, json::Value(json::Object{{"Utc", "yesterday"}})}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "not an ISO time: \"yesterday\"");

  Session s;
  timing(s);
  s.topic("Heartbeat", {{0, R"({"Utc": "2024-03-01T12:00:00.0000Z"})"}, {1000, R"({"Utc": "2024-03-01T12:00:01.0009Z"})"}});
  auto laps = s.build();
  ASSERT_TRUE(laps.has_value()) << laps.error().message();
  // Offsets 1709294400000000 and ...000900 µs: the upper one; utc_end floors to the ms.
  EXPECT_EQ((*laps)[0].utc_end, 1709294400000 + 100000);
}

TEST(LapBuild, FinalStates) {
  Session s;
  timing(s);
  s.topic("DriverList", {{0, "{}"}});
  s.topic("LapSeries", {{0, R"({"1": {"LapPosition": ["1", "7"]}})"}, {10, R"({"1": {"LapPosition": {"2": "8"}}})"}});
  s.topic("Falsy", {{0, "0"}});
  s.topic("Nulls", {{0, "null"}});
  auto laps = s.build();
  ASSERT_TRUE(laps.has_value()) << laps.error().message();
  for (const Lap& l : *laps) {
    EXPECT_EQ(l.tla, std::nullopt);
    EXPECT_EQ(l.team, std::nullopt);
  }
  EXPECT_EQ((*laps)[0].position, 7);
  EXPECT_EQ((*laps)[1].position, 8);  // the list became an index-keyed object and was merged

  const json::Value empty{json::Object{}};
  for (const char* topic : {"NotCached", "DriverList", "Falsy", "Nulls"}) {
    auto st = final_state(SESSION, topic, s.root.path());
    ASSERT_TRUE(st.has_value()) << topic;
    EXPECT_EQ(*st, empty) << topic;
  }
  auto series = final_state(SESSION, "LapSeries", s.root.path());
  ASSERT_TRUE(series.has_value());
  EXPECT_EQ(pyjson::dumps(*series, pyjson::COMPACT_UTF8), R"({"1":{"LapPosition":{"0":"1","1":"7","2":"8"}}})");

  s.topic("Broken", {{0, "{"}});
  EXPECT_FALSE(final_state(SESSION, "Broken", s.root.path()).has_value());
}

}  // namespace
}  // namespace kvt::laps
