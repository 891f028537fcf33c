// Numbers the feed can carry but no table or reply may hold ("nan", "inf", "-inf", "1e999" as
// texts; 1e400, NaN and -Infinity as JSON numbers, which the reader takes) in every lap-time,
// sector, gap, interval, flag-sector, pit-time and overtake-state field of a small cached
// session: through the live lap builder, laps::build, events::build and the screens, and in the
// written files as DuckDB and hyparquet read them (tests/feed/pq_check.mjs). One car per case,
// and car 99 with good values so that every field is seen to fill when it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "feed/cache.h"
#include "feed/pq.h"
#include "feed/pq_fixtures.h"
#include "numerics/js.h"
#include "numerics/pyjson.h"
#include "service/control.h"
#include "service/lap_events.h"
#include "service/screen.h"
#include "service/service_fixtures.h"
#include "tables/events.h"
#include "tables/laps.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

using kvt::pq::testing::all;

constexpr const char* SESSION = "2024/2024-01-01_Test_Grand_Prix/2024-01-01_Race";

struct Case {
  const char* name;
  const char* json;  // the value as JSON text
};
const Case CASES[] = {
    {"text nan", R"("nan")"},          {"text -NaN", R"(" -NaN ")"},    {"text inf", R"("inf")"},
    {"text -inf", R"("-inf")"},        {"text +Infinity", R"("+Infinity")"}, {"text 1e999", R"("1e999")"},
    {"text -1e999", R"("-1e999")"},    {"number 1e400", "1e400"},       {"number -1e400", "-1e400"},
    {"NaN", "NaN"},                    {"-Infinity", "-Infinity"},
};
constexpr const char* GOOD = "99";

std::string car_of(size_t i) { return std::to_string(i + 1); }

// The value of case i, or the good car's value.
std::string value(size_t i, const char* good) { return i < std::size(CASES) ? CASES[i].json : good; }

// (topic, t, JSON) of the session, each topic in time order.
std::vector<testing::Msg> session() {
  std::vector<testing::Msg> out;
  const size_t n = std::size(CASES) + 1;  // the last is the good car
  auto car = [&](size_t i) { return i < std::size(CASES) ? car_of(i) : std::string(GOOD); };
  out.push_back({"SessionInfo", 0, R"({"Type": "Race", "Name": "Race"})"});
  std::string lines, laps, flags, pits, overtakes;
  for (size_t i = 0; i < n; ++i) {
    const std::string c = car(i);
    const std::string sep = i ? ", " : "";
    lines += sep + "\"" + c + "\": {\"Position\": \"" + std::to_string(i + 1) + "\", \"Sectors\": {\"0\": {\"Value\": " +
             value(i, R"("30.1")") + "}, \"1\": {\"Value\": " + value(i, R"("30.2")") + "}}, \"GapToLeader\": " +
             value(i, R"("+1.5")") + ", \"IntervalToPositionAhead\": {\"Value\": " + value(i, R"("+0.5")") +
             "}, \"BestLapTime\": {\"Value\": " + value(i, R"("1:30.600")") + "}}";
    laps += sep + "\"" + c + "\": {\"NumberOfLaps\": 1, \"LastLapTime\": {\"Value\": " + value(i, R"("1:30.600")") +
            "}, \"Sectors\": {\"2\": {\"Value\": " + value(i, R"("30.3")") + "}}}";
    flags += sep + "{\"Category\": \"Flag\", \"Flag\": \"BLUE\", \"Scope\": \"Sector\", \"Sector\": " + value(i, "3") +
             ", \"Lap\": " + value(i, "1") + ", \"Message\": \"BLUE FLAG FOR CAR " + c + " (D" + c + (c.size() < 2 ? "X" : "") + ")\"}";
    pits += sep + "\"" + c + "\": [{\"PitStop\": {\"Lap\": \"1\", \"PitStopTime\": " + value(i, R"("2.5")") +
            ", \"PitLaneTime\": " + value(i, R"("21.3")") + "}}]";
    overtakes += sep + "\"" + c + "\": {\"OvertakeState\": " + value(i, "2") + "}";
  }
  out.push_back({"TimingData", 1000, "{\"Lines\": {" + lines + "}, \"NoEntries\": [20, 1e400]}"});
  out.push_back({"RaceControlMessages", 2000, "{\"Messages\": [" + flags + "]}"});
  out.push_back({"PitStopSeries", 3000, "{\"PitTimes\": {" + pits + "}}"});
  out.push_back({"DriverRaceInfo", 4000, "{" + overtakes + "}"});
  out.push_back({"WeatherData", 5000, R"({"AirTemp": "nan", "TrackTemp": "1e999", "Humidity": "-inf"})"});
  out.push_back({"LapCount", 5000, R"({"CurrentLap": NaN, "TotalLaps": 1e400})"});
  out.push_back({"TimingData", 100000, "{\"Lines\": {" + laps + "}}"});
  return out;
}

void write_session(const kvt::testing::TempDir& root, const std::vector<testing::Msg>& msgs) {
  std::filesystem::create_directories(cache::session_dir(SESSION, root.path()));
  std::vector<std::string> topics;
  for (const auto& m : msgs)
    if (std::find(topics.begin(), topics.end(), m.topic) == topics.end()) topics.push_back(m.topic);
  for (const auto& topic : topics) {
    std::vector<pq::TopicRow> rows;
    for (const auto& m : msgs)
      if (m.topic == topic) rows.push_back({m.t, static_cast<int32_t>(rows.size()), m.data});
    ASSERT_TRUE(pq::write_topic(cache::topic_file(SESSION, topic, root.path()).string(), rows).has_value()) << topic;
  }
}

// No number in v is NaN or infinite, and its text reads back as the same value.
void expect_finite_json(const json::Value& v, const std::string& what) {
  std::vector<const json::Value*> todo{&v};
  while (!todo.empty()) {
    const json::Value* x = todo.back();
    todo.pop_back();
    if (x->type() == json::Type::F64) { ASSERT_TRUE(std::isfinite(x->as_f64())) << what; }
    if (x->is_arr())
      for (const json::Value& e : x->as_arr()) todo.push_back(&e);
    if (x->is_obj())
      for (const auto& [k, e] : x->as_obj()) todo.push_back(&e);
  }
  auto back = json::parse(pyjson::dumps(v, pyjson::COMPACT_UTF8));
  ASSERT_TRUE(back.has_value()) << what;
  EXPECT_EQ(*back, v) << what;
}

// The seconds fields of a lap: all absent for a bad car, all present for the good one.
void expect_lap(const laps::Lap& l, bool good, const std::string& what) {
  SCOPED_TRACE(what + " car " + l.driver);
  const std::optional<double> fields[] = {l.lap_time, l.s1, l.s2, l.s3, l.gap_leader_s, l.interval_s};
  for (const auto& f : fields) {
    EXPECT_EQ(f.has_value(), good);
    if (f) { EXPECT_TRUE(std::isfinite(*f)); }
  }
  EXPECT_EQ(l.gap_leader_laps.has_value(), good);
  EXPECT_EQ(l.interval_laps.has_value(), good);
}

const char* const FLOAT_TOKENS_NOT_FINITE[] = {"f:nan", "f:7ff0000000000000", "f:fff0000000000000"};

void check_file(const std::filesystem::path& file, const std::vector<std::pair<std::string, pq::Dtype>>& schema,
                const pq::Table& table) {
  SCOPED_TRACE(file.filename().string());
  auto d = kvt::pq::testing::dump(file);
  ASSERT_TRUE(all(d, "error.duck").empty()) << all(d, "error.duck")[0];
  EXPECT_TRUE(all(d, "error.hyp").empty());
  std::vector<std::string> cols;
  for (size_t i = 0; i < schema.size(); ++i) {
    std::string toks = kvt::pq::testing::tokens(table.cols[i]);
    cols.push_back(schema[i].first + (toks.empty() ? "" : " " + toks));
  }
  EXPECT_EQ(all(d, "duck.col"), cols);
  EXPECT_EQ(all(d, "hyp.col"), cols);
  for (const std::string& col : all(d, "duck.col"))
    for (const char* bad : FLOAT_TOKENS_NOT_FINITE) EXPECT_EQ(col.find(bad), std::string::npos) << col;
}

TEST(NonFiniteFeedNumbers, NeverReachATableOrAReply) {
  const std::vector<testing::Msg> msgs = session();
  auto is_good = [](const std::string& car) { return car == GOOD; };
  const size_t cars = std::size(CASES) + 1;

  // The live lap builder, message by message.
  laps::Builder live;
  std::vector<laps::Lap> fed;
  for (const auto& m : msgs) {
    auto got = live.feed(m.t, m.topic, testing::J(m.data));
    fed.insert(fed.end(), got.begin(), got.end());
  }
  auto closed = live.close();
  fed.insert(fed.end(), closed.begin(), closed.end());
  ASSERT_EQ(fed.size(), cars);
  for (const laps::Lap& l : fed) expect_lap(l, is_good(l.driver), "live");

  // The batch tables and their files.
  kvt::testing::TempDir root;
  write_session(root, msgs);
  auto lf = laps::write(SESSION, root.path());
  ASSERT_TRUE(lf.has_value()) << lf.error().message();
  ASSERT_EQ(lf->size(), cars);
  for (const laps::Lap& l : *lf) {
    expect_lap(l, is_good(l.driver), "batch");
    // No session start: the start comes from the lap time, so a bad car has none.
    EXPECT_EQ(l.t_start, is_good(l.driver) ? std::optional<int64_t>(100000 - 90600) : std::nullopt) << l.driver;
  }
  auto ev = events::write(SESSION, root.path(), *lf);
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  size_t flags = 0, stops = 0, states = 0;
  for (const events::Event& e : *ev) {
    SCOPED_TRACE(e.kind + " " + e.driver.value_or("-"));
    const bool good = e.driver && is_good(*e.driver);
    if (e.kind == "flag") {
      ++flags;
      EXPECT_EQ(e.value, good ? std::optional<double>(3.0) : std::nullopt);
    } else if (e.kind == "pit_stop") {
      ++stops;
      EXPECT_EQ(e.value, good ? std::optional<double>(2.5) : std::nullopt);
      EXPECT_EQ(e.value2, good ? std::optional<double>(21.3) : std::nullopt);
    } else if (e.kind == "overtake_state") {
      ++states;
      EXPECT_TRUE(good);  // a state that is no finite number gives no row
    }
  }
  EXPECT_EQ(flags, cars);
  EXPECT_EQ(stops, cars);
  EXPECT_EQ(states, 1u);
  const cache::Path out = cache::out_dir(SESSION, root.path());
  check_file(out / "laps.parquet", laps::SCHEMA, laps::to_table(*lf));
  check_file(out / "events.parquet", events::SCHEMA, events::to_table(*ev));

  // The screens: the timing picture with its race-control part, and every lap event.
  Screen screen;
  replay::State state;
  for (const auto& m : msgs) {
    screen.apply(testing::delta(m));
    state.apply(testing::delta(m));
  }
  RunInfo run{1, SESSION};
  json::Value timing = screen.timing(run);
  expect_finite_json(timing, "timing");
  size_t rows = 0;
  for (const json::Value& row : js::get(timing, "lines").as_arr()) {
    const bool good = is_good(js::get(row, "driver").as_str());
    SCOPED_TRACE("timing row " + js::get(row, "driver").as_str());
    EXPECT_EQ(js::get(row, "gap_s").is_null(), !good);
    EXPECT_EQ(js::get(row, "interval_s").is_null(), !good);
    EXPECT_EQ(js::get(js::get(row, "best"), "s").is_null(), !good);
    ++rows;
  }
  EXPECT_EQ(rows, cars);
  for (const json::Value& m : js::get(js::get(js::get(timing, "session"), "control"), "messages").as_arr())
    expect_finite_json(m, "control message");
  for (const laps::Lap& l : fed) {
    json::Value o = lap_json(run, l, state);
    expect_finite_json(o, "lap_completed " + l.driver);
    const bool good = is_good(l.driver);
    for (const char* key : {"lap_time", "s1", "s2", "s3", "gap_leader_s", "interval_s"})
      EXPECT_EQ(js::get(o, key).is_null(), !good) << l.driver << " " << key;
  }
}

}  // namespace
}  // namespace kvt::service
