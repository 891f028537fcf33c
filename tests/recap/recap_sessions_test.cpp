// Recaps of two real sprints pulled from the local archive, checked against their official
// results (the results API's sprint tables in the shared data): the 2025 Miami Sprint (deleted
// laps in both message forms, incidents and a time penalty, a red flag before the start, a late
// safety car) and the 2023 Azerbaijan Sprint (no race-control messages).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "archive/archive_server.h"
#include "feed/cache.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "recap/recap.h"
#include "recap_fixture.h"
#include "tables/pulled_sessions.h"

namespace kvt::recap {
namespace {

using namespace testing;

constexpr const char* MIAMI = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";
constexpr const char* BAKU = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";

const kvt::testing::PulledSessions& pulled() {
  static const kvt::testing::PulledSessions sessions({MIAMI, BAKU});
  return sessions;
}

const json::Value& recap_of(const char* path) {
  static std::map<std::string, json::Value> made;
  auto it = made.find(path);
  if (it == made.end()) {
    auto r = build(path, pulled().root());
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
    it = made.emplace(path, r ? *r : json::Value()).first;
  }
  return it->second;
}

// One official result: racing number, position, grid, laps, status, time or gap text.
struct Official {
  std::string n;
  int64_t pos, grid, laps;
  std::string status, time;
};

std::vector<Official> official(const char* season_round) {
  auto file = kvt::testing::data_dir() / "fastf1-test-data" / "jolpica" / "ergast" / "f1" / season_round / "sprint.json";
  auto v = json::parse(kvt::testing::read_file(file));
  EXPECT_TRUE(v);
  std::vector<Official> out;
  for (const json::Value& r : at(*v, "MRData", "RaceTable", "Races", 0, "SprintResults").as_arr()) {
    const json::Value& t = at(r, "Time", "time");
    out.push_back({at(r, "number").as_str(), *py::int_of(at(r, "position")), *py::int_of(at(r, "grid")), *py::int_of(at(r, "laps")),
                   at(r, "status").as_str(), t.is_str() ? t.as_str() : ""});
  }
  return out;
}

// A gap text "+4.463" or "+1:00.621" in seconds.
double gap_of(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  double s = 0;
  if (auto c = t.find(':'); c != std::string_view::npos) {
    s = 60.0 * std::stod(std::string(t.substr(0, c)));
    t.remove_prefix(c + 1);
  }
  return py::round(s + std::stod(std::string(t)), 3);
}

std::map<std::string, json::Value> rows_by_car(const json::Value& recap) {
  std::map<std::string, json::Value> out;
  for (const json::Value& row : at(recap, "race", "classification").as_arr()) out[at(row, "n").as_str()] = row;
  return out;
}

TEST(RecapSessions, GridLapsAndRetirementsAgainstTheOfficialResults) {
  struct Row {
    const char* path;
    const char* round;
    std::set<std::string> dnf;
  } rows[] = {{MIAMI, "2025/6", {"14", "55", "16"}}, {BAKU, "2023/4", {"22"}}};
  for (const Row& r : rows) {
    auto cars = rows_by_car(recap_of(r.path));
    std::set<std::string> dnf;
    for (const auto& [n, row] : cars)
      if (at(row, "status").as_str() == "dnf") dnf.insert(n);
    EXPECT_EQ(dnf, r.dnf) << r.path;
    for (const Official& o : official(r.round)) {
      if (!cars.contains(o.n)) {
        // Azerbaijan's car 2 never reached the timing: it has no line, so no row.
        EXPECT_EQ(std::string(r.path) + o.n, std::string(BAKU) + "2");
        continue;
      }
      const json::Value& row = cars[o.n];
      EXPECT_EQ(at(row, "laps"), json::Value(o.laps)) << r.path << o.n;
      // The one difference: Azerbaijan's 31 started from the pit lane (grid 0), its GridPos 19.
      if (std::string(r.path) == BAKU && o.n == "31") {
        EXPECT_EQ(o.grid, 0);
        EXPECT_EQ(at(row, "grid"), json::Value(19));
      } else {
        EXPECT_EQ(at(row, "grid"), o.grid ? json::Value(o.grid) : json::Value()) << r.path << o.n;
      }
    }
  }
}

TEST(RecapSessions, OrderAndGapsAgainstTheOfficialResults) {
  // Azerbaijan: the feed's final order is the official one, and so are its gaps, but for 63 and
  // 44, whose official texts are their interval to the car ahead.
  auto baku = at(recap_of(BAKU), "race", "classification").as_arr();
  double previous = 0;
  for (const Official& o : official("2023/4")) {
    if (o.n == "2") continue;
    const json::Value& row = baku.at(static_cast<size_t>(o.pos - 1));
    EXPECT_EQ(at(row, "n").as_str(), o.n) << "P" << o.pos;
    EXPECT_EQ(at(row, "pos"), json::Value(o.pos));
    if (o.pos == 1 || o.time.empty()) continue;
    double gap = at(row, "gap_s").number();
    if (o.n == "63" || o.n == "44") {
      EXPECT_EQ(py::round(gap - previous, 3), gap_of(o.time)) << o.n;
    } else {
      EXPECT_EQ(gap, gap_of(o.time)) << o.n;
    }
    previous = gap;
  }
  // Miami: the official times are the feed's with the 5 s penalties of 23, 30 and 87 added.
  const std::set<std::string> penalised{"23", "30", "87"};
  std::vector<std::pair<double, std::string>> order;
  for (const json::Value& row : at(recap_of(MIAMI), "race", "classification").as_arr()) {
    if (at(row, "status").as_str() == "dnf") continue;
    const std::string n = at(row, "n").as_str();
    double gap = at(row, "gap_s").is_number() ? at(row, "gap_s").number() : 0.0;
    order.emplace_back(py::round(gap + (penalised.contains(n) ? 5.0 : 0.0), 3), n);
  }
  std::stable_sort(order.begin(), order.end());
  size_t i = 0;
  for (const Official& o : official("2025/6")) {
    if (o.status != "Finished") continue;
    ASSERT_LT(i, order.size());
    EXPECT_EQ(order[i].second, o.n) << "P" << o.pos;
    if (o.pos > 1) {
      EXPECT_EQ(order[i].first, gap_of(o.time)) << o.n;
    }
    ++i;
  }
  EXPECT_EQ(i, order.size());
}

TEST(RecapSessions, FastestLapWinnerAndRaceTime) {
  const json::Value& miami = recap_of(MIAMI);
  EXPECT_EQ(at(miami, "race", "fastest"), obj(R"({"n":"44","lap":13,"time":96.368})"));
  EXPECT_EQ(facts_of(miami).at(0), "Winner: {4}, 0.672 s, ahead of {81}, from P3");
  EXPECT_EQ(at(miami, "sprint"), json::Value(true));
  EXPECT_EQ(at(miami, "kind"), json::Value("race"));
  // The winner's time from the start signal to the "Finished" status as he crosses the line, a
  // little closer than his last lap's timing message. Miami started behind the safety car from
  // the pit lane at the announced 12:28, its "Started" status 5.6 s after: 36:37.647 official,
  // 36:38.384 here (36:33.004 from the status to his last lap's message). Azerbaijan 33:17.667
  // official, 33:17.898 here (33:18.008).
  struct Row {
    const char* path;
    double time;
    const char* text;
    double official;
  } rows[] = {{MIAMI, 2198.384, "36:38.384", 2197.647}, {BAKU, 1997.898, "33:17.898", 1997.667}};
  for (const Row& r : rows) {
    const json::Value& rec = recap_of(r.path);
    EXPECT_EQ(at(rec, "race", "classification", 0, "time"), json::Value(r.time)) << r.path;
    EXPECT_EQ(at(rec, "race", "time_text"), json::Value(r.text)) << r.path;
    EXPECT_LT(std::fabs(r.time - r.official), 0.75) << r.path;
  }
  // Miami's red flag ended before the start; its safety car came late.
  EXPECT_EQ(at(miami, "spells"),
            obj(R"([{"kind":"RED","from_s":0.0,"to_s":-1319.5,"from_lap":1,"to_lap":1},)"
                R"({"kind":"SC","from_s":1602.6,"to_s":2183.1,"from_lap":15,"to_lap":18}])"));
}

TEST(RecapSessions, Stewards) {
  const json::Value& miami = recap_of(MIAMI);
  const json::Value& calls = at(miami, "stewards", "calls");
  auto pos_of = [&](std::string_view n, std::string_view why) -> int {
    for (size_t i = 0; i < calls.as_arr().size(); ++i)
      if (at(calls, i, "n").as_str() == n && at(calls, i, "why").as_str() == why) return static_cast<int>(i);
    return -1;
  };
  // Car 1's unsafe release: noted with car 12, investigated, then a 10-second time penalty: one
  // penalty entry, in the place of the first note, just before car 12's entry of the same note.
  int ver = pos_of("1", "unsafe release");
  ASSERT_GE(ver, 0);
  EXPECT_EQ(at(calls, ver), obj(R"({"n":"1","kind":"penalty","what":"10 second time penalty","why":"unsafe release","lap":15})"));
  EXPECT_EQ(pos_of("12", "unsafe release"), ver + 1);
  // The pit-lane incident of 87 and 27: one entry per car.
  EXPECT_GE(pos_of("87", "unsafe release"), 0);
  EXPECT_GE(pos_of("27", "unsafe release"), 0);
  int count_87 = 0;
  for (const json::Value& c : calls.as_arr()) count_87 += at(c, "n").as_str() == "87";
  EXPECT_EQ(count_87, 1);
  // Track limits: the "TIME ... DELETED" form for 7, 55 and 22, the "LAP DELETED" form for 12;
  // those laps carry "x" and no other lap does.
  EXPECT_EQ(at(miami, "stewards", "limits"), obj(R"({"7":1,"55":1,"12":1,"22":1})"));
  std::map<std::string, std::vector<int64_t>> deleted;
  for (const auto& [n, list] : at(miami, "laps").as_obj())
    for (const json::Value& l : list.as_arr())
      if (at(l, "f").as_str().find('x') != std::string::npos) deleted[n].push_back(static_cast<int64_t>(at(l, "l").number()));
  EXPECT_EQ(deleted, (std::map<std::string, std::vector<int64_t>>{{"7", {3}}, {"12", {13}}, {"22", {12}}, {"55", {7}}}));

  EXPECT_EQ(at(recap_of(BAKU), "stewards"), obj(R"({"calls":[],"limits":{}})"));
}

// Miami's stewards took four decisions after the sprint; the classification says it is
// provisional, and every car the official results put further back awaited one. The winner and
// the second place could not change; the places gained and lost could. Azerbaijan had none.
TEST(RecapSessions, ProvisionalAgainstTheOfficialResults) {
  const json::Value& miami = recap_of(MIAMI);
  EXPECT_EQ(at(miami, "race", "provisional"), json::Value(true));
  auto rows = rows_by_car(miami);
  std::set<std::string> pending;
  for (const auto& [n, row] : rows)
    if (at(row, "pending") == json::Value(true)) pending.insert(n);
  EXPECT_EQ(pending, (std::set<std::string>{"14", "16", "23", "27", "30", "87"}));
  for (const Official& o : official("2025/6"))
    if (o.pos > *py::int_of(at(rows.at(o.n), "pos"))) {
      EXPECT_TRUE(pending.contains(o.n)) << o.n;
    }
  auto facts = facts_of(miami);
  auto find = [&](std::string_view start) {
    for (const std::string& f : facts)
      if (f.starts_with(start)) return f;
    return std::string();
  };
  EXPECT_EQ(find("Winner"), "Winner: {4}, 0.672 s, ahead of {81}, from P3");
  EXPECT_EQ(find("Most places gained"), "Most places gained (tied): {87}, +11, P19 to P8 (provisional)");
  EXPECT_EQ(find("Most places lost"), "Most places lost: {1}, \u2212" "13, P4 to P17 (provisional)");
  EXPECT_EQ(find("Best race pace"), "Best race pace: {81}, 1:41.089, finished P2");

  const json::Value& baku = recap_of(BAKU);
  EXPECT_EQ(at(baku, "race", "provisional"), json::Value(false));
  for (const json::Value& row : at(baku, "race", "classification").as_arr()) EXPECT_EQ(at(row, "pending"), json::Value(false));
  for (const std::string& f : facts_of(baku)) EXPECT_EQ(f.find("provisional"), std::string::npos) << f;
}

// The recap file of a real sprint: compact, no NaN, read back as current.
TEST(RecapSessions, SavedAndReadBack) {
  kvt::testing::TempDir data;
  ASSERT_TRUE(save(MIAMI, data.path(), recap_of(MIAMI)));
  auto back = read(MIAMI, data.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(text(*back), text(recap_of(MIAMI)));
  EXPECT_EQ(text(*back).find("NaN"), std::string::npos);
  EXPECT_EQ(source(MIAMI, pulled().root()), pulled().root());
  EXPECT_FALSE(source(MIAMI, data.path()));
}

}  // namespace
}  // namespace kvt::recap
