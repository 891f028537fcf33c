// The synthetic race as a session: the lap facts built from its cached topics are its own lap
// facts field for field, apart from what the feed cannot carry; the events give back its pit
// stops; and its recording replays into the same messages at the same session times.
#include "testing/synthetic_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "feed/cache.h"
#include "feed/replay_source.h"
#include "numerics/py.h"
#include "tables/events.h"
#include "tables/laps.h"
#include "testing/testing.h"

namespace kvt::testing {
namespace {

struct Field {
  const char* name;
  std::function<bool(const laps::Lap&, const laps::Lap&)> same;
};

#define KVT_FIELD(f) Field{#f, [](const laps::Lap& a, const laps::Lap& b) { return a.f == b.f; }}

// Every stored field of a lap fact.
const std::vector<Field>& fields() {
  static const std::vector<Field> list = {
      KVT_FIELD(driver),        KVT_FIELD(tla),           KVT_FIELD(team),         KVT_FIELD(lap),
      KVT_FIELD(t_start),       KVT_FIELD(t_end),         KVT_FIELD(utc_end),      KVT_FIELD(lap_time),
      KVT_FIELD(s1),            KVT_FIELD(s2),            KVT_FIELD(s3),           KVT_FIELD(speed_i1),
      KVT_FIELD(speed_i2),      KVT_FIELD(speed_fl),      KVT_FIELD(speed_st),     KVT_FIELD(position),
      KVT_FIELD(gap_leader_s),  KVT_FIELD(gap_leader_laps), KVT_FIELD(interval_s), KVT_FIELD(interval_laps),
      KVT_FIELD(compound),      KVT_FIELD(tyre_new),      KVT_FIELD(stint),        KVT_FIELD(tyre_age),
      KVT_FIELD(pit_in),        KVT_FIELD(pit_out),       KVT_FIELD(pit_stops),    KVT_FIELD(personal_best),
      KVT_FIELD(overall_best),  KVT_FIELD(track_status),  KVT_FIELD(neutral),      KVT_FIELD(inout),
      KVT_FIELD(clean)};
  return list;
}
#undef KVT_FIELD

using Key = std::pair<std::string, int64_t>;

std::map<Key, const laps::Lap*> by_key(const laps::Laps& laps) {
  std::map<Key, const laps::Lap*> out;
  for (const auto& l : laps) out[{l.driver, l.lap}] = &l;
  return out;
}

TEST(SyntheticSession, LapFactsComeBackFromTheTopics) {
  for (RaceSpec setup : {RaceSpec{.seed = 1}, RaceSpec{.seed = 7, .drivers = 12, .laps = 30, .sigma_s = 0.2}}) {
    SCOPED_TRACE(setup.seed);
    const RaceTruth race = simulate(setup);
    const laps::Laps truth = lap_facts(race);
    TempDir root;
    ASSERT_TRUE(write_session(race, root.path()));
    auto built = laps::build(SYNTHETIC_RACE, root.path());
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_EQ(built->size(), truth.size());
    auto want = by_key(truth);
    std::map<std::string, int> differ;
    for (const auto& l : *built) {
      const laps::Lap& w = *want.at({l.driver, l.lap});
      for (const auto& f : fields()) {
        if (f.same(l, w)) continue;
        ++differ[f.name];
        const std::string name = f.name;
        // What the feed cannot carry: lap times to the millisecond, so the first lap's start
        // (its end less its lap time) to within one; and the track status of the lap in which
        // the status changed, which reads both codes.
        if (name == "lap_time") {
          EXPECT_EQ(*l.lap_time, py::round(*w.lap_time, 3)) << l.driver << " " << l.lap;
        } else if (name == "t_start") {
          EXPECT_EQ(l.lap, 1);
          EXPECT_LE(std::llabs(*l.t_start - *w.t_start), 1) << l.driver;
        } else if (name == "track_status") {
          EXPECT_TRUE(l.track_status == "1,4") << l.driver << " " << l.lap << " " << l.track_status.value_or("-");
        } else {
          ADD_FAILURE() << name << " differs on " << l.driver << " lap " << l.lap;
        }
      }
    }
    // The laps in which the neutral spell began and ended, one each per car.
    EXPECT_EQ(differ["track_status"], 2 * setup.drivers);
    EXPECT_GT(differ["lap_time"], 0);
  }
}

TEST(SyntheticSession, EventsGiveBackThePitStops) {
  const RaceTruth race = simulate({.seed = 3});
  TempDir root;
  const events::Events pits = pit_events(race, {0, 1, 2});
  ASSERT_TRUE(write_session(race, pits, root.path()));
  auto lf = laps::build(SYNTHETIC_RACE, root.path());
  ASSERT_TRUE(lf);
  auto ev = events::build(SYNTHETIC_RACE, root.path(), *lf);
  ASSERT_TRUE(ev) << ev.error().message();
  events::Events stops;
  for (const auto& e : *ev)
    if (e.kind == "pit_stop") stops.push_back(e);
  ASSERT_EQ(stops.size(), pits.size());
  for (size_t i = 0; i < pits.size(); ++i) {
    // Events take their UTC from the car data, which this session has none of.
    EXPECT_EQ(stops[i].utc, std::nullopt);
    events::Event want = pits[i];
    want.utc.reset();
    EXPECT_EQ(stops[i], want) << i;
  }
  // The race control of the neutral spell is there too.
  EXPECT_GT(ev->size(), stops.size());
}

TEST(SyntheticSession, TheRecordingCarriesTheSameMessagesAndTimes) {
  const RaceTruth race = simulate({.seed = 5, .drivers = 6, .laps = 12});
  TempDir dir;
  ASSERT_TRUE(write_recording(race, dir / "race.jsonl"));
  auto deltas = replay::recording(dir / "race.jsonl");
  ASSERT_TRUE(deltas) << deltas.error().message();
  const auto messages = race_messages(race, pit_events(race));
  size_t i = 0;
  while (auto d = (*deltas)->next()) {
    ASSERT_TRUE(*d) << (*d).error().message();
    ASSERT_LT(i, messages.size());
    EXPECT_EQ((*d)->topic, messages[i].topic) << i;
    EXPECT_EQ((*d)->t, messages[i].t) << i;
    EXPECT_TRUE((*d)->data == messages[i].data) << i;
    ++i;
  }
  EXPECT_EQ(i, messages.size());
}

}  // namespace
}  // namespace kvt::testing
