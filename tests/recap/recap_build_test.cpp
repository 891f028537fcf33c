// The recap build and its common sections: kinds, sprint and year; drivers from the DriverList;
// spells; deleted and reinstated laps; lap flags; speed traps; stints and their slope; the car
// fact's place; a row that is not JSON; and a golden recap.json of a small session, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "numerics/pyjson.h"
#include "recap/recap.h"
#include "recap_fixture.h"
#include "testing/testing.h"

namespace kvt::recap {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using kvt::testing::TempDir;

const Parts& default_parts_value() {
  static const Parts p = default_parts();
  return p;
}

TEST(RecapCompute, KindSprintAndYear) {
  struct Row {
    const char* session;
    const char* kind;
    bool sprint;
  } rows[] = {
      {"Sprint Qualifying", "qualifying", true}, {"Sprint Shootout", "qualifying", true}, {"Sprint", "race", true},
      {"Practice 1", "practice", false},         {"Qualifying", "qualifying", false},     {"Race", "race", false},
  };
  for (const Row& r : rows) {
    auto rec = compute(input(r.session, {"1"}, {lap("1", 1, 100000, 90.0)}), with_facts({}));
    ASSERT_TRUE(rec) << r.session;
    EXPECT_EQ(at(*rec, "kind"), json::Value(r.kind)) << r.session;
    EXPECT_EQ(at(*rec, "sprint"), json::Value(r.sprint)) << r.session;
    EXPECT_TRUE(at(*rec, r.kind).is_obj()) << r.session;
  }
  struct Year {
    const char* key;
    json::Value year;
  } years[] = {{"2025/m/s", json::Value(2025)}, {"abc", json::Value()}, {"20x5/m/s", json::Value()},
               {"202", json::Value()}, {"-202/m/s", json::Value(-202)}};
  for (const Year& y : years) {
    auto rec = compute(input("Race", {"1"}, {lap("1", 1, 100000, 90.0)}, y.key), with_facts({}));
    ASSERT_TRUE(rec);
    EXPECT_EQ(at(*rec, "year"), y.year) << y.key;
  }
  // The engine's own summaries, also when a part is left empty.
  Parts empty = default_parts();
  empty.qualifying = nullptr;
  empty.practice = nullptr;
  for (const Parts* parts : std::initializer_list<const Parts*>{&empty, &default_parts_value()})
    for (auto [session, kind, key] : {std::tuple{"Qualifying", "qualifying", "results"}, {"Practice 2", "practice", "drivers"}}) {
      auto rec = compute(input(session, {"1"}, {lap("1", 1, 100000, 90.0)}), *parts);
      ASSERT_TRUE(rec) << session;
      EXPECT_TRUE(at(*rec, kind, key).is_arr()) << session;
    }
}

// Laps of car 1 ending at 100, 200 and 300 s, the first begun at 10 s: the session start.
laps::Laps three_laps() { return {lap("1", 1, 100000, 90.0), lap("1", 2, 200000, 90.0), lap("1", 3, 300000, 90.0)}; }

TEST(RecapCompute, Spells) {
  struct Row {
    const char* name;
    const char* session;
    Timed status;
    const char* spells;
  } rows[] = {
      {"1 4 4 6 1 merges the SCs and ends each spell at the next change", "Race",
       {{0, "1"}, {50000, "4"}, {60000, "4"}, {150000, "6"}, {250000, "1"}},
       R"([{"kind":"SC","from_s":40.0,"to_s":140.0,"from_lap":1,"to_lap":2},)"
       R"({"kind":"VSC","from_s":140.0,"to_s":240.0,"from_lap":2,"to_lap":3}])"},
      {"a 5 open at the end closes at the session end", "Race", {{5000, "5"}},
       R"([{"kind":"RED","from_s":0.0,"to_s":290.0,"from_lap":1,"to_lap":3}])"},
      {"a 5 after the end closes at its own start", "Race", {{400000, "5"}},
       R"([{"kind":"RED","from_s":390.0,"to_s":390.0,"from_lap":3,"to_lap":3}])"},
      {"a spell over before the start has a negative end", "Race", {{1000, "5"}, {2000, "1"}},
       R"([{"kind":"RED","from_s":0.0,"to_s":-8.0,"from_lap":1,"to_lap":1}])"},
      {"7 is a VSC, a longer text is clear", "Race", {{20000, "7"}, {30000, "45"}},
       R"([{"kind":"VSC","from_s":10.0,"to_s":20.0,"from_lap":1,"to_lap":1}])"},
      {"outside races only RED, without laps", "Practice 1",
       {{20000, "4"}, {30000, "5"}, {40000, "6"}, {50000, "1"}},
       R"([{"kind":"RED","from_s":20.0,"to_s":30.0}])"},
  };
  for (const Row& r : rows) {
    Input in = input(r.session, {"1"}, three_laps());
    in.track_status = r.status;
    auto rec = compute(in, with_facts({}));
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(at(*rec, "spells"), obj(r.spells)) << r.name << "\n" << pyjson::dumps(at(*rec, "spells"), pyjson::COMPACT_UTF8);
  }
  EXPECT_EQ(at(*compute(input("Race", {"1"}, three_laps()), with_facts({})), "duration_s"), json::Value(290.0));
}

TEST(RecapCompute, DeletedAndReinstatedLaps) {
  laps::Laps lf{lap("1", 11, 100000, 83.4), lap("1", 12, 200000, 83.456), lap("1", 13, 300000, 83.456),
                lap("2", 7, 100000, 90.0)};
  const std::string del_time = "CAR 1 (ABC) TIME 1:23.456 DELETED - TRACK LIMITS AT TURN 4 LAP 12 14:23:45";
  const std::string del_lap = "CAR 2 (DEF) LAP DELETED - TRACK LIMITS AT TURN 4 LAP 7 14:23:45";
  const std::string reinstated = "CAR 1 (ABC) TIME 1:23.456 REINSTATED";
  struct Row {
    const char* name;
    std::vector<std::string> messages;
    Deleted want;
  } rows[] = {
      {"the time form names its lap", {del_time}, {{"1", 12}}},
      {"the lap form names its lap", {del_lap}, {{"2", 7}}},
      {"reinstated by its time: the first lap of that time", {del_time, del_lap, reinstated}, {{"2", 7}}},
      {"no lap and no time: ignored", {"CAR 1 (ABC) LAP DELETED"}, {}},
      {"no lap number: the first lap of that time", {"CAR 1 (ABC) TIME 1:23.456 DELETED - TRACK LIMITS"}, {{"1", 12}}},
      {"a lap word needs its boundaries", {"CAR 1 (ABC) TIME 1:23.400 DELETED XLAP 9 LAP 13A LAP 11 AT"}, {{"1", 11}}},
      {"only a non-word lap number counts, else the time", {"CAR 1 (ABC) TIME 1:23.400 DELETED LAP 13A"}, {{"1", 11}}},
      {"a time no lap has: ignored", {"CAR 1 (ABC) TIME 1:59.000 DELETED - TRACK LIMITS"}, {}},
      {"a lap number beyond 64 bits: ignored", {"CAR 1 (ABC) LAP DELETED LAP 99999999999999999999"}, {}},
      {"a code of any length of word characters", {"CAR 1 (ÄBCDE) LAP DELETED LAP 4"}, {{"1", 4}}},
  };
  for (const Row& r : rows) {
    Timed messages;
    for (const std::string& m : r.messages) messages.emplace_back(0, m);
    EXPECT_EQ(deleted_laps(messages, lf), r.want) << r.name;
  }
}

// The patterns are compiled once and shared: several threads at once read the same laps.
TEST(RecapCompute, DeletedLapsFromSeveralThreads) {
  laps::Laps lf{lap("1", 12, 200000, 83.456)};
  Timed messages{{0, "CAR 1 (ABC) TIME 1:23.456 DELETED - TRACK LIMITS AT TURN 4"}, {1, "CAR 2 (DEF) LAP DELETED LAP 3"}};
  const Deleted want{{"1", 12}, {"2", 3}};
  std::vector<Deleted> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) got[i] = deleted_laps(messages, lf);
    });
  for (auto& t : threads) t.join();
  for (const Deleted& d : got) EXPECT_EQ(d, want);
}

// A driver's laps by lap number, and the best of them: timed, not deleted, not an in-lap, the
// earlier of equal times.
TEST(RecapCompute, MineAndBest) {
  laps::Lap in_lap = lap("1", 1, 100000, 80.0);
  in_lap.pit_in = true;
  laps::Lap out_lap = lap("1", 6, 600000, 89.0);
  out_lap.pit_out = true;  // out-laps count
  Input in = input("Race", {"1", "2"},
                   {lap("1", 5, 500000, 90.0), in_lap, lap("1", 2, 200000, 85.0), lap("1", 3, 300000, std::nan("")),
                    lap("1", 4, 400000, 89.0), out_lap, lap("2", 1, 100000, 70.0), lap("10", 1, 100000, 60.0)});
  Ctx ctx{in, {{"1", 2}}, 0};
  std::vector<int64_t> numbers;
  for (const laps::Lap* l : ctx.mine("1")) numbers.push_back(l->lap);
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_NE(ctx.best("1"), nullptr);
  EXPECT_EQ(ctx.best("1")->lap, 4);
  EXPECT_EQ(ctx.best("2")->lap, 1);
  EXPECT_EQ(ctx.best("3"), nullptr);
}

TEST(RecapCompute, LapObjectsAndFlags) {
  laps::Lap all = lap("1", 2, 200000, 90.0);
  all.pit_in = all.pit_out = all.clean = true;
  all.s1 = 30.0;
  all.compound = "SOFT";
  all.tyre_age = 3;
  all.stint = 2;
  all.position = 4;
  all.speed_st = 301;
  laps::Lap neutral = lap("1", 3, 300000, 90.0);
  neutral.neutral = true;
  Input in = input("Race", {"1", "2"}, {neutral, lap("1", 1, 100000), all});
  in.messages = {{0, "CAR 1 (ABC) LAP DELETED - TRACK LIMITS AT TURN 4 LAP 2 14:23:45"}};
  auto rec = compute(in, with_facts({}));
  ASSERT_TRUE(rec);
  // Laps by lap number; car 2 has none. Car 1's first lap has no start: the session starts at
  // the second lap's start, 110 s.
  EXPECT_EQ(at(*rec, "laps"),
            obj(R"({"1":[{"l":1,"t":null,"s":[null,null,null],"c":null,"a":null,"n":null,"p":null,"e":-10.0,"v":null,"f":""},)"
                R"({"l":2,"t":90.0,"s":[30.0,null,null],"c":"SOFT","a":3,"n":2,"p":4,"e":90.0,"v":301,"f":"ioxc"},)"
                R"({"l":3,"t":90.0,"s":[null,null,null],"c":null,"a":null,"n":null,"p":null,"e":190.0,"v":null,"f":"n"}],"2":[]})"));
}

// A damaged table's extreme stream times and lap times give huge spans, never wrapped ones.
TEST(RecapCompute, ExtremeTimes) {
  laps::Lap early = lap("1", 1, std::numeric_limits<int64_t>::min() + 5);
  early.t_start = std::numeric_limits<int64_t>::min();
  laps::Lap late = lap("1", 2, std::numeric_limits<int64_t>::max());
  late.lap_time = 1e300;  // no start: beyond the stream clock
  Input in = input("Race", {"1"}, {early, late});
  in.track_status = {{std::numeric_limits<int64_t>::max(), "4"}};
  auto rec = compute(in, with_facts({}));
  ASSERT_TRUE(rec);
  EXPECT_EQ(at(*rec, "duration_s"), json::Value(18446744073709551.6));
  EXPECT_GT(at(*rec, "laps", "1", 1, "e").number(), 1e16);
  EXPECT_GT(at(*rec, "spells", 0, "from_s").number(), 1e16);
  EXPECT_TRUE(json::parse(text(*rec)));
}

TEST(RecapCompute, QualifyingPartOfEachLap) {
  Input in = input("Qualifying", {"1"}, three_laps());
  auto no_parts = compute(in, with_facts({}));
  EXPECT_EQ(at(*no_parts, "laps", "1", 0, "q"), json::Value());
  in.quali_parts = {{1, 150000}, {2, 250000}};
  auto rec = compute(in, with_facts({}));
  ASSERT_TRUE(rec);
  // Before the first mention: the first part; then the last part mentioned at or before the lap's end.
  EXPECT_EQ(at(*rec, "laps", "1", 0, "q"), json::Value(1));
  EXPECT_EQ(at(*rec, "laps", "1", 1, "q"), json::Value(1));
  EXPECT_EQ(at(*rec, "laps", "1", 2, "q"), json::Value(2));
  EXPECT_EQ(at(*compute(input("Race", {"1"}, three_laps()), with_facts({})), "laps", "1", 0).find("q"), nullptr);
}

TEST(RecapCompute, SpeedTraps) {
  auto trap = [](std::string n, int64_t number, std::optional<int64_t> speed, bool pit_in = false, bool pit_out = false) {
    laps::Lap l = lap(std::move(n), number, 100000 * number, 90.0);
    l.speed_st = speed;
    l.pit_in = pit_in;
    l.pit_out = pit_out;
    return l;
  };
  Input in = input("Race", {"1", "2", "3"},
                   {trap("1", 1, 300), trap("1", 2, 310), trap("1", 3, 330, true), trap("1", 4, 0), trap("1", 5, std::nullopt),
                    trap("2", 1, 310), trap("2", 2, 290), trap("3", 1, 340, true), trap("3", 2, 345, false, true)});
  auto rec = compute(in, with_facts({}));
  ASSERT_TRUE(rec);
  // Equal tops order by median; in- and out-laps, zero and missing speeds are not counted.
  EXPECT_EQ(at(*rec, "traps"), obj(R"([{"n":"1","top":310,"median":305.0,"laps":2},{"n":"2","top":310,"median":300.0,"laps":2}])"));
}

TEST(RecapCompute, StintsAndTheirSlope) {
  laps::Laps lf;
  auto add = [&](int64_t number, int64_t stint, std::optional<int64_t> age, double time, std::optional<std::string> compound) {
    laps::Lap l = lap("1", number, 100000 * number, time);
    l.stint = stint;
    l.tyre_age = age;
    l.compound = compound;
    l.clean = true;
    l.tyre_new = stint == 1;
    lf.push_back(l);
  };
  // Stint 1: laps 1-6, lap 1 never counts, so 5 pairs; SOFT and MEDIUM twice each.
  add(1, 1, 0, 95.0, "SOFT");
  add(2, 1, 1, 91.0, "MEDIUM");
  add(3, 1, 2, 91.0, "MEDIUM");
  add(4, 1, 3, 91.0, "SOFT");
  add(5, 1, 4, 91.0, std::nullopt);
  add(6, 1, 5, 91.0, std::nullopt);
  // Stint 2: six pairs on one tyre age.
  for (int64_t k = 7; k <= 12; ++k) add(k, 2, 3, 92.0, "HARD");
  // Stint 3: six pairs, 0.1 s per lap of age.
  for (int64_t a = 1; a <= 6; ++a) add(12 + a, 3, a, 90.0 + 0.1 * static_cast<double>(a), "HARD");
  Input in = input("Race", {"1"}, lf);
  Ctx ctx{in, {}, 5000};
  json::Array st = stints_of(ctx, "1", 0.0);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(json::Value(st[0]),
            obj(R"({"n":1,"compound":"SOFT","new":true,"from":1,"to":6,"laps":6,"age":0,"deg":null,"clean":5,"from_s":0.0,"to_s":595.0})"));
  EXPECT_EQ(at(json::Value(st[1]), "deg"), json::Value()) << "one tyre age";
  EXPECT_EQ(at(json::Value(st[1]), "clean"), json::Value(6));
  EXPECT_EQ(at(json::Value(st[1]), "age"), json::Value(2));
  EXPECT_EQ(at(json::Value(st[2]), "deg"), json::Value(0.1));
  // The fuel effect is added back per lap: 0.05 s over each lap gives 0.15 s per lap of age.
  EXPECT_EQ(at(json::Value(stints_of(ctx, "1", 0.05)[2]), "deg"), json::Value(0.15));
  // A deleted lap leaves the slope.
  ctx.deleted.insert({"1", 13});
  EXPECT_EQ(at(json::Value(stints_of(ctx, "1", 0.0)[2]), "clean"), json::Value(5));
}

// A small race cached under root: SessionInfo, DriverList, TimingData and TrackStatus tables,
// then its laps table (newer than its TimingData, so the build takes it).
const char* SMALL = "2030/2030-11-09_S\xc3\xa3o_Paulo_Grand_Prix/2030-11-08_Sprint";

void small_session(const fs::path& root, const laps::Laps& lf, std::string_view name = "Sprint") {
  topic(root, SMALL, "SessionInfo",
        {{0, R"({"Meeting":{"Name":"S\u00e3o Paulo Grand Prix","Country":{"Name":"Brazil"},"Circuit":{"ShortName":"Interlagos"}},)"
             R"("Name":")" + std::string(name) + R"(","StartDate":"2030-11-08T14:30:00","GmtOffset":"-03:00:00"})"}});
  topic(root, SMALL, "DriverList",
        {{0, R"({"44":{"Tla":"HAM","FirstName":"Lewis","LastName":"Hamilton","TeamName":"Ferrari","TeamColour":"ED1131"},)"
             R"("X":{"Tla":"XXX","LastName":"Pérez"},"_kf":true,"99":{"RacingNumber":"99"},)"
             R"("1":{"Tla":"VER","FirstName":"Max","LastName":"Verstappen","TeamName":"Red Bull Racing","TeamColour":""}})"}});
  topic(root, SMALL, "TimingData",
        {{0, R"({"Lines":{"1":{"Position":"1","NumberOfLaps":3},"44":{"Position":"2","NumberOfLaps":3,"GapToLeader":"+1.5"}}})"}});
  topic(root, SMALL, "TimingAppData", {{0, R"({"Lines":{"1":{"GridPos":"2"},"44":{"GridPos":"1"}}})"}});
  topic(root, SMALL, "TrackStatus", {{0, R"({"Status":"1"})"}, {150000, R"({"Status":"6"})"}, {160000, R"({"Status":"1"})"}});
  laps_table(root, SMALL, lf);
}

laps::Laps small_laps() {
  laps::Laps lf;
  for (std::string n : {"1", "44"})
    for (int64_t k = 1; k <= 3; ++k) {
      laps::Lap l = lap(n, k, 100000 * k + (n == "44" ? 1500 : 0), 90.0 + static_cast<double>(k) / 8);
      l.compound = "MEDIUM";
      l.tyre_age = k;
      l.stint = 1;
      l.position = n == "1" ? 1 : 2;
      l.clean = k > 1;
      lf.push_back(l);
    }
  // Damage a table may hold: no number reads as NaN or an infinity in recap.json.
  lf[5].lap_time = std::numeric_limits<double>::quiet_NaN();
  lf[5].s1 = std::numeric_limits<double>::infinity();
  lf[5].s2 = -std::numeric_limits<double>::infinity();
  return lf;
}

TEST(RecapBuild, GoldenRecapOfASmallSession) {
  TempDir root;
  small_session(root.path(), small_laps());
  auto rec = build(std::string(SMALL) + "/", root.path(), default_parts());
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_TRUE(save(SMALL, root.path(), *rec));
  const std::string got = kvt::testing::read_file(*file(SMALL, root.path()));
  const fs::path golden = kvt::testing::source_dir() / "tests" / "recap" / "small_recap.golden.json";
  if (std::getenv("KVT_GOLDEN_OUT")) kvt::testing::write_file(golden, got);
  EXPECT_EQ(got, kvt::testing::read_file(golden));
  // Drivers by racing number, X last; entries without "Tla" are no drivers.
  std::vector<std::string> drivers;
  for (const json::Value& d : at(*rec, "drivers").as_arr()) drivers.push_back(at(d, "n").as_str());
  EXPECT_EQ(drivers, (std::vector<std::string>{"1", "44", "X"}));
  EXPECT_EQ(read(SMALL, root.path()), obj(got));
}

// A car section whose slow-corner speeds give a fact: six drivers, car 1 10 km/h ahead of car 2.
json::Value car_with_fact() {
  return obj(R"({"drivers":[{"n":"1","low":110.0,"low_se":1.0},{"n":"2","low":100.0,"low_se":1.0},)"
             R"({"n":"3","low":99.0,"low_se":1.0},{"n":"4","low":98.0,"low_se":1.0},)"
             R"({"n":"5","low":97.0,"low_se":1.0},{"n":"6","low":96.0,"low_se":1.0}]})");
}
constexpr const char* CAR = "{1} carried the most speed through the slow corners, 10.0 km/h more than {2}";

// The car section is appended when there is one; outside races its fact becomes the fourth
// sentence, or the last of fewer than three, and the list keeps seven at most.
TEST(RecapBuild, TheCarFactsPlace) {
  TempDir root;
  const std::vector<std::string> seven{"f1", "f2", "f3", "f4", "f5", "f6", "f7"};
  struct Row {
    const char* session;
    std::vector<std::string> summary, want;
  } rows[] = {
      {"Practice 1", seven, {"f1", "f2", "f3", CAR, "f4", "f5", "f6"}},
      {"Practice 1", {"f1", "f2"}, {"f1", "f2", CAR}},
      {"Sprint Qualifying", {"f1", "f2", "f3"}, {"f1", "f2", "f3", CAR}},
      {"Practice 1", {}, {CAR}},
  };
  for (const Row& r : rows) {
    small_session(root.path(), small_laps(), r.session);
    Parts parts = with_facts(r.summary);
    parts.car = [](std::string_view, const Path&, const laps::Laps&) -> Result<std::optional<json::Value>> {
      return std::optional<json::Value>(car_with_fact());
    };
    auto rec = build(SMALL, root.path(), parts);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(facts_of(*rec), r.want) << r.session << " " << r.summary.size();
    EXPECT_EQ(at(*rec, "car"), car_with_fact());
    EXPECT_EQ(rec->as_obj()[rec->as_obj().size() - 1].first, "car");
    EXPECT_EQ(rec->as_obj()[rec->as_obj().size() - 2].first, "stewards");
  }
  // A race keeps its own facts but carries the section; a failing section costs only "car".
  small_session(root.path(), small_laps(), "Race");
  Parts parts = default_parts();
  parts.car = [](std::string_view, const Path&, const laps::Laps&) -> Result<std::optional<json::Value>> {
    return std::optional<json::Value>(car_with_fact());
  };
  auto race = build(SMALL, root.path(), parts);
  ASSERT_TRUE(race);
  Parts no_car = default_parts();
  no_car.car = nullptr;
  EXPECT_EQ(facts_of(*race), facts_of(*build(SMALL, root.path(), no_car)));
  EXPECT_TRUE(at(*race, "car").is_obj());
  parts.car = [](std::string_view, const Path&, const laps::Laps&) -> Result<std::optional<json::Value>> {
    return fail("telemetry unreadable");
  };
  ::testing::internal::CaptureStderr();
  auto failed = build(std::string(SMALL) + "/", root.path(), parts);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "recap " + std::string(SMALL) + "/: no car data: telemetry unreadable\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->find("car"), nullptr);
}

TEST(RecapBuild, FailuresNameTheirCause) {
  TempDir root;
  small_session(root.path(), small_laps());
  // A topic row that is not JSON fails the build with the reader's error.
  topic(root.path(), SMALL, "TrackStatus", {{0, R"({"Status":"1"})"}, {1000, R"({"Status":)"}});
  laps_table(root.path(), SMALL, small_laps());
  auto bad = build(SMALL, root.path());
  ASSERT_FALSE(bad);
  const std::string file = cache::topic_file(SMALL, "TrackStatus", root.path()).string();
  EXPECT_TRUE(bad.error().message().starts_with(file + ": row 2: invalid JSON at byte")) << bad.error().message();
  // No laps at all.
  small_session(root.path(), {});
  auto none = build(std::string(SMALL) + "/", root.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), std::string(SMALL) + "/: no laps in its timing");
  // A laps table older than its TimingData is not taken: the lap facts are built again from the
  // timing (which here has no lap at all).
  small_session(root.path(), small_laps());
  fs::last_write_time(cache::out_dir(SMALL, root.path()) / "laps.parquet",
                      fs::last_write_time(cache::topic_file(SMALL, "TimingData", root.path())) - std::chrono::seconds(5));
  auto rebuilt = load(SMALL, root.path());
  auto direct = laps::build(SMALL, root.path());
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(rebuilt->laps, *direct);
  EXPECT_NE(rebuilt->laps.size(), small_laps().size()) << "the old laps table was used";
  // As new as its TimingData, it is.
  fs::last_write_time(cache::out_dir(SMALL, root.path()) / "laps.parquet",
                      fs::last_write_time(cache::topic_file(SMALL, "TimingData", root.path())));
  EXPECT_EQ(load(SMALL, root.path())->laps.size(), small_laps().size());
}

}  // namespace
}  // namespace kvt::recap
