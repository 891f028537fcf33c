// Lap facts and events of the real sessions, pulled from the local archive: the derived-lap
// invariants on every session, and an outside check against the official results (qualifying
// times, sprint lap counts, fastest laps and finishing order) where the results API has them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "archive/archive_server.h"
#include "feed/pq.h"
#include "tables/events.h"
#include "tables/laps.h"
#include "numerics/js.h"
#include "numerics/py.h"
#include "tables/pulled_sessions.h"
#include "testing/testing.h"

namespace kvt::laps {
namespace {

using kvt::testing::PulledSessions;
using kvt::testing::timing_sessions;

const PulledSessions& pulled() {
  static const PulledSessions p(timing_sessions());
  return p;
}

json::Value official(const std::string& rel) {
  auto text = kvt::testing::read_file(kvt::testing::data_dir() / "fastf1-test-data/jolpica/ergast/f1" / rel);
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << rel;
  const json::Value& races = *js::get(js::get(*v, "MRData"), "RaceTable").find("Races");
  return races.as_arr().at(0);
}

// "1:38.791" in milliseconds.
int64_t ms_of(const std::string& text) { return py::round_int(*parse_time(json::Value(text)) * 1000.0); }

std::map<std::string, std::vector<const Lap*>> by_driver(const Laps& laps) {
  std::map<std::string, std::vector<const Lap*>> out;
  for (const Lap& l : laps) out[l.driver].push_back(&l);
  for (auto& [d, v] : out) std::sort(v.begin(), v.end(), [](const Lap* a, const Lap* b) { return a->lap < b->lap; });
  return out;
}

TEST(RealSessions, LapFactsHoldTheirInvariants) {
  const auto& root = pulled().root();
  size_t total = 0;
  for (const auto& path : timing_sessions()) {
    SCOPED_TRACE(path);
    auto laps = write(path, root);
    ASSERT_TRUE(laps.has_value()) << laps.error().message();
    EXPECT_FALSE(laps->empty());
    total += laps->size();
    for (size_t i = 1; i < laps->size(); ++i) {
      const Lap& a = (*laps)[i - 1];
      const Lap& b = (*laps)[i];
      EXPECT_TRUE(a.t_end < b.t_end || (a.t_end == b.t_end && a.driver < b.driver)) << i;
    }
    std::set<std::pair<std::string, int64_t>> seen;
    for (const Lap& l : *laps) {
      EXPECT_TRUE(seen.insert({l.driver, l.lap}).second) << l.driver << " lap " << l.lap;
      ASSERT_TRUE(l.stint && l.tyre_age) << l.driver;
      EXPECT_GE(*l.stint, 1);
      EXPECT_GE(l.lap, 1);
      if (l.pit_in || l.pit_out) { EXPECT_TRUE(l.inout); }
      if (l.neutral) { EXPECT_TRUE(l.track_status.has_value()); }
      if (l.clean) {
        EXPECT_GE(l.lap, 2);
        EXPECT_TRUE(l.lap_time && *l.lap_time != 0);
        EXPECT_FALSE(l.neutral || l.inout);
      }
    }
    for (const auto& [d, v] : by_driver(*laps))
      for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1]->t_end, v[i]->t_end) << d;
    // The file reads back as the same laps.
    auto table = pq::Table::read((cache::out_dir(path, root) / "laps.parquet").string());
    ASSERT_TRUE(table.has_value()) << table.error().message();
    auto back = from_table(*table);
    ASSERT_TRUE(back.has_value());
    Laps expect = *laps;
    for (Lap& l : expect) l.live_tyre = false;
    EXPECT_EQ(*back, expect);
  }
  std::cout << "lap facts: " << total << " laps over " << timing_sessions().size() << " sessions\n";
}

// The qualifying sessions with official results, and the nine official times whose
// "LastLapTime" arrived before the car's lap count rose (by 0.1 s to 33 s): a lap time is taken
// only with or after the rise, so those laps have no time.
struct Qualifying {
  const char* session;
  const char* results;
};
const Qualifying QUALIFYING[] = {
    {"2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying/", "2019/14/qualifying.json"},
    {"2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/", "2021/18/qualifying.json"},
    {"2022/2022-03-27_Saudi_Arabian_Grand_Prix/2022-03-26_Qualifying/", "2022/2/qualifying.json"},
    {"2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-28_Qualifying/", "2023/4/qualifying.json"},
    {"2024/2024-06-23_Spanish_Grand_Prix/2024-06-22_Qualifying/", "2024/10/qualifying.json"},
};
const std::set<std::string> EARLY_TIMES = {
    "2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying/ 77 Q3",
    "2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying/ 27 Q2",
    "2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying/ 55 Q3",
    "2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying/ 26 Q2",
    "2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/ 77 Q2",
    "2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/ 10 Q3",
    "2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/ 16 Q3",
    "2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/ 4 Q2",
    "2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/ 7 Q2",
};

// Every official qualifying time of a driver appears, to the millisecond, among that driver's lap
// times, except the early times above.
TEST(RealSessions, QualifyingTimesAgreeWithTheOfficialResults) {
  size_t times = 0, found = 0;
  for (const auto& r : QUALIFYING) {
    SCOPED_TRACE(r.session);
    auto laps = build(r.session, pulled().root());
    ASSERT_TRUE(laps.has_value()) << laps.error().message();
    auto drivers = by_driver(*laps);
    json::Value race = official(r.results);
    for (const json::Value& q : js::get(race, "QualifyingResults").as_arr()) {
      std::string car = js::get(q, "number").as_str();
      std::set<int64_t> mine;
      for (const Lap* l : drivers[car])
        if (l->lap_time) mine.insert(py::round_int(*l->lap_time * 1000.0));
      for (const char* key : {"Q1", "Q2", "Q3"}) {
        const json::Value& t = js::get(q, key);
        if (!t.is_str() || t.as_str().empty()) continue;
        ++times;
        bool ok = mine.contains(ms_of(t.as_str()));
        found += ok;
        EXPECT_EQ(ok, !EARLY_TIMES.contains(std::string(r.session) + " " + car + " " + key))
            << "car " << car << " " << key << " " << t.as_str();
      }
    }
  }
  std::cout << "qualifying: " << found << " of " << times << " official times found to the ms\n";
  EXPECT_EQ(times, 219u);
}

// (stream time, part) at each change of the TimingData "SessionPart".
std::vector<std::pair<int64_t, int64_t>> part_starts(const std::string& path) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto messages = cache::read_messages(path, "TimingData", pulled().root());
  EXPECT_TRUE(messages.has_value());
  if (!messages) return out;
  for (const auto& [t, m] : *messages) {
    const json::Value* p = m.find("SessionPart");
    auto part = p ? py::int_of(*p) : std::nullopt;
    if (part && (out.empty() || out.back().second != *part)) out.emplace_back(t, *part);
  }
  return out;
}

// The part in force at t: the last change at or before it, none before the first.
std::optional<int64_t> part_at(const std::vector<std::pair<int64_t, int64_t>>& starts, int64_t t) {
  std::optional<int64_t> part;
  for (const auto& [at, p] : starts)
    if (at <= t) part = p;
  return part;
}

// Each driver's fastest flying lap of each qualifying part (the SessionPart in force at the lap's
// end) is its official Q1, Q2 or Q3 time to the millisecond, not only one of its laps: a lap time
// in the wrong part, a lost fastest lap or a slower one taken for it shows here. In- and out-laps
// do not count (the out-lap after the long red flag of Jeddah 2022's Q2 carries a feed time of
// 1:13.670 for 110 s on track), nor laps whose time the stewards deleted; the early times above
// have no lap time, so their parts' fastest laps are others.
TEST(RealSessions, BestLapOfEachQualifyingPartIsTheOfficialTime) {
  size_t times = 0, equal = 0;
  for (const auto& r : QUALIFYING) {
    SCOPED_TRACE(r.session);
    auto laps = build(r.session, pulled().root());
    ASSERT_TRUE(laps.has_value()) << laps.error().message();
    std::set<std::pair<std::string, int64_t>> deleted;
    if (std::filesystem::exists(cache::topic_file(r.session, "RaceControlMessages", pulled().root()))) {
      auto events = events::build(r.session, pulled().root(), *laps);
      ASSERT_TRUE(events.has_value()) << events.error().message();
      for (const auto& e : *events)
        if (e.kind == "track_limits" && e.driver && e.value) deleted.emplace(*e.driver, py::round_int(*e.value * 1000.0));
    }
    const auto starts = part_starts(r.session);
    ASSERT_FALSE(starts.empty());
    std::map<std::pair<std::string, int64_t>, int64_t> best;
    for (const Lap& l : *laps) {
      auto part = part_at(starts, l.t_end);
      if (!l.lap_time || !part || l.inout) continue;
      const int64_t ms = py::round_int(*l.lap_time * 1000.0);
      if (deleted.contains({l.driver, ms})) continue;
      auto [it, fresh] = best.try_emplace({l.driver, *part}, ms);
      if (!fresh) it->second = std::min(it->second, ms);
    }
    json::Value race = official(r.results);
    for (const json::Value& q : js::get(race, "QualifyingResults").as_arr()) {
      std::string car = js::get(q, "number").as_str();
      for (int64_t k = 1; k <= 3; ++k) {
        const std::string key = "Q" + std::to_string(k);
        const json::Value& t = js::get(q, key);
        if (!t.is_str() || t.as_str().empty()) continue;
        ++times;
        auto it = best.find({car, k});
        const bool ok = it != best.end() && it->second == ms_of(t.as_str());
        equal += ok;
        EXPECT_EQ(ok, !EARLY_TIMES.contains(std::string(r.session) + " " + car + " " + key))
            << "car " << car << " " << key << " " << t.as_str() << ": fastest "
            << (it == best.end() ? std::string("none") : std::to_string(it->second)) << " ms";
      }
    }
  }
  std::cout << "qualifying: " << equal << " of " << times << " official times are the part's fastest lap\n";
  EXPECT_EQ(times, 219u);
}

// Sprints: laps completed, fastest lap (number and time) and finishing order of the classified
// cars. Baku 2023 finished in track order; in Miami 2025 the stewards' time penalties after the
// flag reordered the classification, so there the order is reported only.
TEST(RealSessions, SprintLapsAgreeWithTheOfficialResults) {
  struct Row {
    const char* session;
    const char* results;
    bool track_order;
  };
  const Row rows[] = {
      {"2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/", "2023/4/sprint.json", true},
      {"2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/", "2025/6/sprint.json", false},
  };
  size_t cars = 0, counts = 0, fastest = 0, fastest_n = 0, order = 0, order_n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.session);
    auto laps = build(r.session, pulled().root());
    ASSERT_TRUE(laps.has_value()) << laps.error().message();
    auto drivers = by_driver(*laps);
    json::Value race = official(r.results);
    for (const json::Value& res : js::get(race, "SprintResults").as_arr()) {
      std::string car = js::get(res, "number").as_str();
      const auto& mine = drivers[car];
      int64_t official_laps = *py::int_str(js::get(res, "laps").as_str());
      ++cars;
      int64_t my_laps = mine.empty() ? 0 : mine.back()->lap;
      counts += my_laps == official_laps;
      EXPECT_EQ(my_laps, official_laps) << "car " << car;
      const json::Value& fl = js::get(res, "FastestLap");
      if (fl.is_obj()) {
        ++fastest_n;
        int64_t n = *py::int_str(js::get(fl, "lap").as_str());
        int64_t ms = ms_of(js::get(js::get(fl, "Time"), "time").as_str());
        auto it = std::find_if(mine.begin(), mine.end(), [&](const Lap* l) { return l->lap == n; });
        bool ok = it != mine.end() && (*it)->lap_time && py::round_int(*(*it)->lap_time * 1000.0) == ms;
        fastest += ok;
        EXPECT_TRUE(ok) << "car " << car << " lap " << n;
      }
      if (js::get(res, "status").as_str() == "Finished" && !mine.empty()) {
        ++order_n;
        bool ok = mine.back()->position == py::int_str(js::get(res, "position").as_str());
        order += ok;
        if (r.track_order) { EXPECT_TRUE(ok) << "car " << car; }
        if (!ok) std::cout << r.session << " car " << car << ": position " << mine.back()->position.value_or(-1)
                           << " after the last lap, official " << js::get(res, "position").as_str() << "\n";
      }
    }
  }
  std::cout << "sprints: laps completed " << counts << "/" << cars << ", fastest laps " << fastest << "/" << fastest_n
            << ", finishing order " << order << "/" << order_n << "\n";
}

TEST(RealSessions, EventsOfEverySessionWithRaceControl) {
  const auto& root = pulled().root();
  size_t rows = 0;
  std::map<std::string, size_t> kinds;
  for (const auto& path : timing_sessions()) {
    if (!std::filesystem::exists(cache::topic_file(path, "RaceControlMessages", root))) continue;
    SCOPED_TRACE(path);
    auto laps = build(path, root);
    ASSERT_TRUE(laps.has_value()) << laps.error().message();
    auto events = events::write(path, root, *laps);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    int64_t max_lap = 0;
    for (const Lap& l : *laps) max_lap = std::max(max_lap, l.lap);
    for (const auto& e : *events) {
      ++kinds[e.kind];
      if (e.kind == "pit_stop" || e.kind == "overtake_state") continue;
      ASSERT_TRUE(e.lap.has_value()) << e.kind << " at " << e.t;
      if (e.kind != "track_limits") { EXPECT_LE(*e.lap, max_lap); }
    }
    rows += events->size();
    auto table = pq::Table::read((cache::out_dir(path, root) / "events.parquet").string());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(*events::from_table(*table), *events);
  }
  std::cout << "events: " << rows << " rows;";
  for (const auto& [k, n] : kinds) std::cout << " " << k << " " << n;
  std::cout << "\n";
  EXPECT_GT(kinds["track_limits"], 0u);
  EXPECT_GT(kinds["flag"], 0u);
}

}  // namespace
}  // namespace kvt::laps
