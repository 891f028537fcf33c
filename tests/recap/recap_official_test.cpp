// Qualifying and practice recaps of real sessions pulled from the local archive. Five qualifying
// sessions are checked against their official results (the results API's qualifying tables in the
// shared data): order, positions, part times to the millisecond, the part reached and the cuts.
// The 2025 Mexico City Qualifying (no official table here) is checked for its parts and counts,
// the two sprint qualifyings for their labels, and four practice sessions for the rules their
// long runs, lists and sentences follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "archive/archive_server.h"
#include "numerics/py.h"
#include "recap/recap.h"
#include "recap_fixture.h"
#include "tables/pulled_sessions.h"

namespace kvt::recap {
namespace {

using namespace testing;

constexpr const char* MONZA_19 = "2019/2019-09-08_Italian_Grand_Prix/2019-09-07_Qualifying/";
constexpr const char* MEXICO_21 = "2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying/";
constexpr const char* JEDDAH_22 = "2022/2022-03-27_Saudi_Arabian_Grand_Prix/2022-03-26_Qualifying/";
constexpr const char* SPAIN_22 = "2022/2022-05-22_Spanish_Grand_Prix/2022-05-21_Qualifying/";
constexpr const char* BAKU_23 = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-28_Qualifying/";
constexpr const char* CANADA_23 = "2023/2023-06-18_Canadian_Grand_Prix/2023-06-17_Qualifying/";
constexpr const char* SPAIN_24 = "2024/2024-06-23_Spanish_Grand_Prix/2024-06-22_Qualifying/";
constexpr const char* MEXICO_25 = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
constexpr const char* SHOOTOUT_23 = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint_Shootout/";
constexpr const char* CHINA_SQ_24 = "2024/2024-04-21_Chinese_Grand_Prix/2024-04-19_Sprint_Qualifying/";
constexpr const char* HUNGARY_FP2_20 = "2020/2020-07-19_Hungarian_Grand_Prix/2020-07-17_Practice_2/";
constexpr const char* MONZA_FP2_21 = "2021/2021-09-12_Italian_Grand_Prix/2021-09-11_Practice_2/";
constexpr const char* BRITAIN_FP1_22 = "2022/2022-07-03_British_Grand_Prix/2022-07-01_Practice_1/";
constexpr const char* BRITAIN_FP1_24 = "2024/2024-07-07_British_Grand_Prix/2024-07-05_Practice_1/";

const std::vector<const char*> QUALIFYING = {MONZA_19, MEXICO_21, JEDDAH_22, SPAIN_22, BAKU_23, CANADA_23, SPAIN_24, MEXICO_25};
const std::vector<const char*> SPRINT_QUALIFYING = {SHOOTOUT_23, CHINA_SQ_24};
const std::vector<const char*> PRACTICE = {HUNGARY_FP2_20, MONZA_FP2_21, BRITAIN_FP1_22, BRITAIN_FP1_24};

const kvt::testing::PulledSessions& pulled() {
  static const kvt::testing::PulledSessions sessions([] {
    std::vector<std::string> all;
    for (const auto* list : {&QUALIFYING, &SPRINT_QUALIFYING, &PRACTICE})
      for (const char* p : *list) all.emplace_back(p);
    return all;
  }());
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

// One official qualifying result: racing number, position and the Q1, Q2, Q3 times (none when
// the table gives none).
struct Official {
  std::string n;
  int64_t pos;
  std::array<std::optional<double>, 3> q;
};

std::vector<Official> official(const char* season_round) {
  auto file = kvt::testing::data_dir() / "fastf1-test-data" / "jolpica" / "ergast" / "f1" / season_round / "qualifying.json";
  auto v = json::parse(kvt::testing::read_file(file));
  EXPECT_TRUE(v) << file;
  std::vector<Official> out;
  if (!v) return out;
  for (const json::Value& r : at(*v, "MRData", "RaceTable", "Races", 0, "QualifyingResults").as_arr()) {
    Official o{at(r, "number").as_str(), *py::int_of(at(r, "position")), {}};
    for (int k = 0; k < 3; ++k) o.q[k] = laps::parse_time(at(r, "Q" + std::to_string(k + 1)));
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<double> opt(const json::Value& v) { return v.is_number() ? std::optional(v.number()) : std::nullopt; }

// The cut an official table gives at the end of part g: the slowest driver through and the
// fastest out, by the official part-g times, with those times.
struct OfficialCut {
  std::string last_in, first_out;
  double last_in_time, first_out_time;
};
std::optional<OfficialCut> official_cut(const std::vector<Official>& table, int g, size_t through) {
  std::vector<std::pair<double, std::string>> timed;
  for (const Official& o : table)
    if (o.q[g - 1]) timed.emplace_back(*o.q[g - 1], o.n);
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (through >= timed.size()) return std::nullopt;
  return OfficialCut{timed[through - 1].second, timed[through].second, timed[through - 1].first, timed[through].first};
}

TEST(RecapOfficial, QualifyingAgainstTheOfficialResults) {
  struct Row {
    const char* path;
    const char* round;
    // The feed clears each Q3 driver's Q2 best when Q3 starts ("BestLapTimes" entry 1 set to
    // "Value": ""), so the final state holds no Q2 time for the ten and there is no Q2 cut.
    bool q2_cleared;
    // Classified in the top ten without a Q3 time: the part reached follows from the position,
    // so it is 3 where the official table's deepest time is in Q2. In 2019 the three reached no
    // timed lap before Q3 ended; in 2024, 81 has no Q3 time in the official table either.
    std::set<std::string> no_q3;
  } rows[] = {{MONZA_19, "2019/14", true, {"23", "18", "7"}},
              {MEXICO_21, "2021/18", true, {}},
              {JEDDAH_22, "2022/2", false, {}},
              {BAKU_23, "2023/4", false, {}},
              {SPAIN_24, "2024/10", false, {"81"}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const json::Value& q = at(recap_of(r.path), "qualifying");
    const auto table = official(r.round);
    const auto& results = at(q, "results").as_arr();
    ASSERT_EQ(results.size(), table.size());
    EXPECT_EQ(at(q, "parts"), json::Value(3));
    for (size_t i = 0; i < table.size(); ++i) {
      const Official& o = table[i];
      const json::Value& e = results[i];
      SCOPED_TRACE(o.n);
      EXPECT_EQ(at(e, "n").as_str(), o.n);
      EXPECT_EQ(at(e, "pos"), json::Value(o.pos));
      int deepest = 1;
      for (int k = 0; k < 3; ++k) {
        if (o.q[k]) deepest = k + 1;
        if (r.q2_cleared && k == 1 && o.pos <= 10) {
          EXPECT_TRUE(at(e, "q", k).is_null());
          continue;
        }
        EXPECT_EQ(opt(at(e, "q", k)), o.q[k]) << "Q" << k + 1;
      }
      if (r.no_q3.contains(o.n)) {
        EXPECT_EQ(deepest, 2);
        EXPECT_LE(o.pos, 10);
        deepest = 3;
        EXPECT_TRUE(at(e, "gap").is_null());
      }
      EXPECT_EQ(at(e, "reached"), json::Value(deepest));
      EXPECT_EQ(at(e, "out"), deepest < 3 ? json::Value(deepest) : json::Value());
    }
    // The cuts by the official times: 15 of 20 through Q1, 10 through Q2.
    std::vector<const json::Value*> cuts;
    for (const json::Value& c : at(q, "cuts").as_arr()) cuts.push_back(&c);
    ASSERT_EQ(cuts.size(), r.q2_cleared ? 1u : 2u);
    for (int g = 1; g <= static_cast<int>(cuts.size()); ++g) {
      const json::Value& c = *cuts[g - 1];
      const size_t through = g == 1 ? 15 : 10;
      auto want = official_cut(table, g, through);
      ASSERT_TRUE(want) << "Q" << g;
      EXPECT_EQ(at(c, "part"), json::Value(g));
      EXPECT_EQ(at(c, "through"), json::Value(static_cast<int64_t>(through)));
      EXPECT_EQ(at(c, "last_in").as_str(), want->last_in) << "Q" << g;
      EXPECT_EQ(at(c, "first_out").as_str(), want->first_out) << "Q" << g;
      EXPECT_EQ(at(c, "last_in_time"), json::Value(want->last_in_time)) << "Q" << g;
      EXPECT_EQ(at(c, "first_out_time"), json::Value(want->first_out_time)) << "Q" << g;
      EXPECT_EQ(at(c, "margin"), json::Value(py::round(want->first_out_time - want->last_in_time, 3))) << "Q" << g;
    }
  }
}

TEST(RecapOfficial, MexicoCityPartsCountsAndPole) {
  const json::Value& rec = recap_of(MEXICO_25);
  const json::Value& q = at(rec, "qualifying");
  EXPECT_EQ(at(q, "parts"), json::Value(3));
  const auto& starts = at(q, "part_starts").as_arr();
  ASSERT_EQ(starts.size(), 4u);
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(at(starts[i], 0), json::Value(static_cast<int64_t>(i)));
    if (i > 0) {
      EXPECT_GT(at(starts[i], 1).number(), at(starts[i - 1], 1).number());
    }
  }
  const auto& cuts = at(q, "cuts").as_arr();
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(at(cuts[0], "through"), json::Value(15));
  EXPECT_EQ(at(cuts[1], "through"), json::Value(10));
  auto facts = facts_of(rec);
  ASSERT_FALSE(facts.empty());
  EXPECT_TRUE(facts[0].starts_with("Pole: " + driver_ref(at(q, "results", 0, "n").as_str()) + ", ")) << facts[0];
  EXPECT_EQ(at(rec, "kind"), json::Value("qualifying"));
  EXPECT_EQ(at(rec, "sprint"), json::Value(false));
}

// Every sentence of a sprint qualifying names its parts "SQ" and a number, never "Q" alone.
TEST(RecapOfficial, SprintQualifyingLabels) {
  const std::regex part(R"((^|[^S])Q[0-9])"), sq(R"(SQ[0-9])");
  for (const char* path : SPRINT_QUALIFYING) {
    SCOPED_TRACE(path);
    const json::Value& rec = recap_of(path);
    EXPECT_EQ(at(rec, "kind"), json::Value("qualifying"));
    EXPECT_EQ(at(rec, "sprint"), json::Value(true));
    bool labelled = false;
    for (const std::string& f : facts_of(rec)) {
      EXPECT_FALSE(std::regex_search(f, part)) << f;
      labelled |= std::regex_search(f, sq);
    }
    EXPECT_TRUE(labelled) << "no sentence names a part";
  }
}

TEST(RecapOfficial, PracticeRules) {
  // The practice sentences' templates.
  const std::regex templates(
      R"(Fastest lap: \{\d+\}, (\d+:)?\d+\.\d{3}(, [A-Z][a-z]+)?, -?\d+\.\d{3} s ahead of \{\d+\})"
      R"(|Most laps: \{\d+\}, \d+|Total laps: \d+)"
      R"(|Fastest long run: \{\d+\}, (\d+:)?\d+\.\d{3}, [A-Z][a-z]+, -?\d+\.\d{3} s/lap ahead of \{\d+\})"
      R"(|Drivers on [A-Z][a-z]+: [123]|Speed trap: \{\d+\}, \d+ km/h)");
  // The 2020 Hungarian and 2022 British sessions were wet, with 109 and 83 laps in all: no stint
  // holds five laps within 3 % of its median, so they have no long run.
  const std::set<std::string> without_long_runs{HUNGARY_FP2_20, BRITAIN_FP1_22};
  for (const char* path : PRACTICE) {
    SCOPED_TRACE(path);
    const json::Value& rec = recap_of(path);
    const json::Value& p = at(rec, "practice");
    ASSERT_TRUE(p.is_obj());
    size_t long_runs = 0;
    for (const json::Value& run : at(p, "runs").as_arr())
      for (const json::Value& lr : at(run, "long").as_arr()) {
        ++long_runs;
        std::vector<double> ts;
        for (const json::Value& pair : at(lr, "laps").as_arr()) ts.push_back(at(pair, 1).number());
        std::vector<double> sorted = ts;
        std::sort(sorted.begin(), sorted.end());
        const size_t k = sorted.size();
        const double m = k % 2 ? sorted[k / 2] : (sorted[k / 2 - 1] + sorted[k / 2]) * 0.5;
        EXPECT_EQ(at(lr, "n"), json::Value(static_cast<int64_t>(k)));
        size_t near = 0;
        for (double t : ts) near += std::fabs(t - m) <= 0.03 * m;
        EXPECT_GE(near, 5u) << at(run, "n").as_str();
      }
    EXPECT_EQ(long_runs == 0, without_long_runs.contains(path));
    const auto& ranked = at(p, "long").as_arr();
    for (size_t i = 1; i < ranked.size(); ++i) EXPECT_LE(at(ranked[i - 1], "mean").number(), at(ranked[i], "mean").number());
    const size_t drivers = at(p, "drivers").as_arr().size();
    for (const std::string& f : facts_of(rec)) {
      if (f.starts_with("Drivers on ")) {
        EXPECT_GE(drivers, 7u) << f;
      }
      EXPECT_TRUE(std::regex_match(f, templates)) << f;
    }
  }
}

}  // namespace
}  // namespace kvt::recap
