#include "views/traces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "feed/cache.h"
#include "feed/recorder.h"
#include "graph/tables.h"
#include "numerics/base64.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "testing/synthetic_race.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"
#include "views/view_tables.h"

namespace kvt::views {
namespace {

using testing::Fix;
using testing::LapRow;
using testing::straight_lap;

json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

void write_tables(const Path& dir, const std::vector<LapRow>& laps, const std::vector<Fix>& fixes) {
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(testing::laps_table(laps).write((dir / "laps.parquet").string()));
  ASSERT_TRUE(testing::telemetry_table(fixes).write((dir / "telemetry.parquet").string()));
}

TEST(Traces, ParameterErrors) {
  const std::string drivers = "drivers is a list of 1 to 4 car numbers";
  const std::string laps = "laps is a list, one lap (or null) per driver";
  struct Case {
    const char* drivers;
    const char* laps;
    std::string error;
  } cases[] = {
      {nullptr, nullptr, drivers},   {"[]", nullptr, drivers},       {"[1,2,3,4,5]", nullptr, drivers},
      {"\"1\"", nullptr, drivers},   {"null", nullptr, drivers},     {"[1]", "3", laps},
      {"[1,2]", "[1]", laps},        {"[1]", "[1,2]", laps},         {"[1]", "{}", laps},
      {"[1,2,3,4]", nullptr, ""},    {"[1]", "null", ""},            {"[44,\"16\"]", "[3,\"x\"]", ""},
  };
  for (const Case& c : cases) {
    json::Value d = c.drivers ? js(c.drivers) : json::Value();
    json::Value l = c.laps ? js(c.laps) : json::Value();
    auto a = asked(c.drivers ? &d : nullptr, c.laps ? &l : nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(a) << c.drivers;
    } else {
      ASSERT_FALSE(a) << c.drivers;
      EXPECT_EQ(a.error(), (Refusal{c.error, BAD_PARAMS})) << c.drivers;
    }
  }
  json::Value d = js("[44,\"16\",1.5]"), l = js("[3,\"4\",9223372036854775808]");
  auto a = asked(&d, &l);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0].driver, "44");
  EXPECT_EQ((*a)[0].lap, 3);
  EXPECT_EQ((*a)[1].driver, "16");
  EXPECT_EQ((*a)[1].lap, std::nullopt);  // a text asks for the fastest lap
  EXPECT_EQ((*a)[2].driver, "1.5");
  EXPECT_EQ((*a)[2].lap, std::nullopt);  // beyond 64 bits
}

// Eight samples 10 m and 100 ms apart; lap time 0.7 s, so the time scale is 1. The laps table
// has no outline (a lap of 1000 s would need 3000 fixes), so the axis is the raw lap_dist.
std::vector<Fix> eight() {
  std::vector<Fix> f = straight_lap("1", 1, 8);
  for (size_t i = 0; i < f.size(); ++i) f[i].gear = static_cast<int64_t>(i + 1);
  return f;
}

Answer run(const std::vector<LapRow>& laps, const std::vector<Fix>& fixes, std::vector<Asked> ask = {{"1", std::nullopt}}) {
  testing::TempDir dir;
  write_tables(dir.path(), laps, fixes);
  return traces(dir.path(), "2025/m/s", ask);
}

const json::Array& list(const json::Value& answer, std::string_view key, size_t lap = 0) {
  return answer.find("laps")->as_arr().at(lap).find(key)->as_arr();
}

TEST(Traces, ResamplesEveryFiveMetres) {
  auto a = run({{.lap_time = 0.7}, {.lap = 2, .lap_time = 1000}}, eight());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->find("path")->as_str(), "2025/m/s");
  EXPECT_EQ(a->find("step")->as_f64(), 5.0);
  const json::Value& lap = a->find("laps")->as_arr().at(0);
  EXPECT_EQ(lap.find("driver")->as_str(), "1");
  EXPECT_EQ(lap.find("tla")->as_str(), "AAA");
  EXPECT_EQ(lap.find("lap")->number(), 1);
  EXPECT_EQ(lap.find("lap_time")->number(), 0.7);
  EXPECT_EQ(lap.find("compound")->as_str(), "SOFT");
  EXPECT_EQ(lap.find("length_m")->number(), 70.0);
  for (const char* k : {"t", "speed", "throttle", "rpm", "gear", "brake"}) EXPECT_EQ(list(*a, k).size(), 15u) << k;
  EXPECT_EQ(list(*a, "t")[0].number(), 0.0);
  EXPECT_EQ(list(*a, "t")[14].number(), 0.7);
  EXPECT_EQ(list(*a, "t")[3].number(), 0.15);
  // A gear exactly halfway comes from the later sample.
  EXPECT_EQ(list(*a, "gear")[0].number(), 1);
  EXPECT_EQ(list(*a, "gear")[1].number(), 2);
  EXPECT_EQ(list(*a, "brake")[1].as_bool(), false);
}

TEST(Traces, TooLittleTelemetry) {
  struct Case {
    std::vector<double> dists;
    bool ok;
  } cases[] = {
      {{0, 10, 20, 30, 40, 50, 60}, false},                  // 7 samples
      {{0, 10, 10, 20, 5, 30, 40, 50, 60}, false},           // repeated and backward ones dropped: 7
      {{0, 10, 10, 20, 5, 30, 40, 50, 60, 70}, true},        // 8 kept
      {{0, 10, 20, 30, 40, 50, 60, std::nan("")}, false},    // damage is no sample
      {{0, 10, 20, 30, 40, 50, 60, 1e300}, false},
  };
  for (const Case& c : cases) {
    std::vector<Fix> f = straight_lap("1", 1, c.dists.size());
    for (size_t i = 0; i < f.size(); ++i) f[i].lap_dist = c.dists[i], f[i].x = std::nullopt;  // no outline
    auto a = run({{.lap_time = 0.7}}, f);
    if (c.ok) {
      ASSERT_TRUE(a);
      EXPECT_EQ(list(*a, "t").size(), 15u);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), (Refusal{"too little telemetry for car 1 on lap 1", NOT_THERE}));
    }
  }
}

TEST(Traces, NoTimedLap) {
  struct Case {
    std::vector<LapRow> laps;
    std::optional<int64_t> ask;
    std::string error;  // empty: lap 2 is chosen
  } cases[] = {
      {{{.lap_time = std::nullopt}}, 1, "no timed lap for car 1 on lap 1"},
      {{{.lap_time = 0.0}}, 1, "no timed lap for car 1 on lap 1"},
      {{{.lap_time = std::nullopt}}, std::nullopt, "no timed lap for car 1"},
      {{{.pit_in = true}, {.lap = 2, .pit_out = true}}, std::nullopt, "no timed lap for car 1"},
      {{{.lap_time = 0.0}, {.lap = 2, .lap_time = 80}}, std::nullopt, ""},  // a lap time of 0 is never the fastest
      {{{.lap_time = 70}, {.lap = 2, .lap_time = 80}}, 2, ""},
      {{{.lap_time = 70, .pit_out = std::nullopt}, {.lap = 2, .lap_time = 80}}, std::nullopt, "lap 1"},
  };
  for (const Case& c : cases) {
    std::vector<Fix> f = eight();
    for (Fix x : straight_lap("1", 2, 8, 10000)) f.push_back(x);
    auto a = run(c.laps, f, {{"1", c.ask}});
    if (c.error.empty() || c.error == "lap 1") {
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->find("laps")->as_arr()[0].find("lap")->number(), c.error.empty() ? 2 : 1);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), (Refusal{c.error, NOT_THERE}));
    }
  }
}

TEST(Traces, OneSidedAndMissingValues) {
  std::vector<Fix> f = eight();
  f[0].speed = std::nullopt;
  f[1].speed = 100.0;
  f[2].speed = std::nullopt;
  f[3].speed = std::nullopt;
  f[2].throttle = 50.0;
  f[3].throttle = 60.0;
  f[4].gear = std::nullopt;
  f[4].brake = std::nullopt;
  auto a = run({{.lap_time = 0.7}}, f);
  ASSERT_TRUE(a);
  EXPECT_EQ(list(*a, "speed")[1].number(), 100.0);  // between null and 100
  EXPECT_EQ(list(*a, "speed")[3].number(), 100.0);  // between 100 and null
  EXPECT_TRUE(list(*a, "speed")[5].is_null());      // both null
  EXPECT_EQ(list(*a, "throttle")[5].number(), 55.0);
  EXPECT_TRUE(list(*a, "gear")[8].is_null());
  EXPECT_TRUE(list(*a, "brake")[8].is_null());
}

TEST(Traces, TimeRoundsHalfAwayFromZero) {
  // 1 ms per 10 m and a lap time equal to the samples' span: at 5 m the time is 0.5 ms.
  std::vector<Fix> f = eight();
  for (size_t i = 0; i < f.size(); ++i) f[i].t = static_cast<int64_t>(i);
  auto a = run({{.lap_time = 0.007}}, f);
  ASSERT_TRUE(a);
  EXPECT_EQ(list(*a, "t")[1].number(), 0.001);
  EXPECT_EQ(list(*a, "t")[3].number(), 0.002);
}

TEST(Traces, UnreadableTablesAndMissingColumns) {
  testing::TempDir dir;
  testing::write_file(dir / "laps.parquet", "not parquet");
  testing::write_file(dir / "telemetry.parquet", "not parquet");
  auto a = traces(dir.path(), "p", {{"1", std::nullopt}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().code, FAILED);
  pq::Table laps = testing::laps_table({{}});
  laps.names[6] = "tyre";
  ASSERT_TRUE(laps.write((dir / "laps.parquet").string()));
  ASSERT_TRUE(testing::telemetry_table(eight()).write((dir / "telemetry.parquet").string()));
  a = traces(dir.path(), "p", {{"1", std::nullopt}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (Refusal{"laps.parquet: no column compound", FAILED}));
}

// 300 fixes around a circle of 500 m on a 90 s lap: an outline. Its lap_dist starts 30 m
// late and runs 10 % long; aligned, the axis follows the ring's fractions of that length.
std::vector<Fix> circle_lap(size_t n) {
  std::vector<Fix> f;
  const double pi = std::acos(-1.0);
  for (size_t i = 0; i < n; ++i) {
    double a = 2 * pi * static_cast<double>(i) / static_cast<double>(n);
    f.push_back(Fix{.t = static_cast<int64_t>(i) * 300, .x = 500 * std::cos(a), .y = 500 * std::sin(a),
                    .lap_frac = static_cast<double>(i) / static_cast<double>(n), .lap_dist = 30 + 1.1 * 500 * a});
  }
  return f;
}

TEST(Traces, AlignedToTheOutline) {
  std::vector<Fix> f = circle_lap(300);
  const double raw = *f.back().lap_dist;
  auto a = run({{.lap_time = 90}}, f);
  ASSERT_TRUE(a) << a.error().message;
  double length = a->find("laps")->as_arr()[0].find("length_m")->number();
  EXPECT_NEAR(length, raw * 299 / 300, 1.0);
  EXPECT_GT(raw - length, 5.0);
  const json::Array& t = list(*a, "t");
  EXPECT_EQ(t.front().number(), 0.0);
  EXPECT_LE(t.back().number(), 90.0);
  // A fix that is not finite is left out of the alignment, not placed at the ring's start.
  std::vector<Fix> damaged = f;
  damaged[150].x = std::nan("");
  damaged[151].y = std::numeric_limits<double>::infinity();
  auto d = run({{.lap_time = 90}}, damaged);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->find("laps")->as_arr()[0].find("length_m")->number(), length, 0.5);
  const json::Array& dt = list(*d, "t");
  ASSERT_EQ(dt.size(), t.size());
  for (size_t k = 0; k < t.size(); ++k) ASSERT_NEAR(dt[k].number(), t[k].number(), 0.01) << k;
  // Without x and y nothing is aligned.
  for (Fix& x : f) x.x = std::nullopt;
  a = run({{.lap_time = 90}, {.lap = 2, .lap_time = 90}}, f);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->find("laps")->as_arr()[0].find("length_m")->number(), py::round(raw, 1));
}

TEST(Ring, NearestSegmentAndWindow) {
  // A 100 m square, counter-clockwise, fractions 0, 0.25, 0.5, 0.75.
  Ring r{{0, 100, 100, 0}, {0, 0, 100, 100}, {0, 0.25, 0.5, 0.75}};
  EXPECT_EQ(r.locate(std::nullopt, 50, -3), (std::pair<size_t, double>{0, 0.125}));
  EXPECT_EQ(r.locate(std::nullopt, -2, 50), (std::pair<size_t, double>{3, 0.875}));  // closing segment ends at 1.0
  EXPECT_EQ(r.locate(std::nullopt, 0, 0), (std::pair<size_t, double>{0, 0.0}));      // ties: the first
  EXPECT_EQ(Ring{}.locate(std::nullopt, 1, 2), (std::pair<size_t, double>{0, 0.0}));
  // 100 points around a circle: with a hint only the 41 segments around it are searched.
  Outline o;
  for (const Fix& f : circle_lap(100)) o.points.push_back(json::Array{*f.x, *f.y, 1.0, 200.0, *f.lap_frac});
  Ring circle = Ring::of(o);
  ASSERT_EQ(circle.size(), 100u);
  const double px = *circle_lap(100)[80].x * 1.01, py = *circle_lap(100)[80].y * 1.01;
  EXPECT_EQ(circle.locate(size_t{10}, px, py).first, 90u);  // the window's end nearest to it
  EXPECT_EQ(circle.locate(std::nullopt, px, py).first, 79u);
}

// The live traces of one session: a recordings list naming the recording, and the traces
// cache's telemetry.parquet with chosen modification times.
struct Live {
  testing::TempDir dir;
  std::string path;
  Path recording;
  Where where;
  explicit Live(std::string p) : path(std::move(p)), recording(dir / "rec.jsonl") {
    where.recordings = dir.path();
    where.list_recordings = [this](const Path&) -> Result<json::Value> {
      json::Object o;
      o.push_back("file", recording.string());
      o.push_back("session", path);
      return json::Value(json::Array{json::Value(std::move(o))});
    };
  }
  Path traces_dir() const { return live_root(where) / path; }
  static void set_mtime(const Path& p, std::chrono::seconds ago) {
    using namespace std::chrono;
    auto t = system_clock::now() - ago;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
  }
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(LiveTraces, StalenessLimits) {
  Live live("2025/m/live_staleness");
  // A FIFO as the recording: a build started on it waits at the open, so whether one runs is
  // seen without a race; writing nothing to it then lets the build fail and finish.
  ASSERT_EQ(::mkfifo(live.recording.c_str(), 0600), 0);
  std::filesystem::create_directories(live.traces_dir());
  testing::write_file(live.traces_dir() / "telemetry.parquet", "x");
  Live::set_mtime(live.recording, std::chrono::seconds(0));
  Live::set_mtime(live.traces_dir() / "telemetry.parquet", std::chrono::seconds(30));
  // 30 s old and older than the recording: served as they are under 60 s, built under 5 s.
  auto slow = live_traces(live.where, live.path, false);
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, live.traces_dir());
  EXPECT_FALSE(building(live.path));
  auto quick = live_traces(live.where, live.path, true);
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, live.traces_dir());
  EXPECT_TRUE(building(live.path));
  EXPECT_TRUE(live_traces(live.where, live.path, true));  // no second build while one runs
  ::testing::internal::CaptureStderr();
  { int fd = ::open(live.recording.c_str(), O_WRONLY); ::close(fd); }
  EXPECT_TRUE(eventually([&] { return !building(live.path); }));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[traces] 2025/m/live_staleness: "), std::string::npos) << err;
  EXPECT_EQ(err.find("[traces]"), err.rfind("[traces]")) << err;
  // The failed build left the old traces in place.
  EXPECT_EQ(testing::read_file(live.traces_dir() / "telemetry.parquet"), "x");
  // Newer than the recording: served with no build, however old.
  Live::set_mtime(live.recording, std::chrono::seconds(4000));
  Live::set_mtime(live.traces_dir() / "telemetry.parquet", std::chrono::seconds(3000));
  EXPECT_TRUE(live_traces(live.where, live.path, true).value());
  EXPECT_FALSE(building(live.path));
  // The traces cache keeps its tables to itself whatever KVT_OUT says.
  for (const char* out : {"/elsewhere", "tables"}) {
    ::setenv("KVT_OUT", out, 1);
    auto found = live_traces(live.where, live.path, true);
    ::unsetenv("KVT_OUT");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, live.traces_dir()) << out;
  }
}

TEST(LiveTraces, NoRecordingOrNoTracesYet) {
  Live live("2025/m/live_none");
  testing::write_file(live.recording, "");
  auto other = live_traces(live.where, "2025/m/other", false);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(building("2025/m/other"));
  ::testing::internal::CaptureStderr();
  auto none = live_traces(live.where, live.path, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(eventually([&] { return !building(live.path); }));
  ::testing::internal::GetCapturedStderr();
  // The lock file is private to the engine's user.
  struct stat st{};
  ASSERT_EQ(::stat((live_root(live.where) / ".2025_m_live_none.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Errors of the list and of the recording's time are -32000.
  live.where.list_recordings = [](const Path&) -> Result<json::Value> { return fail("listing failed"); };
  EXPECT_EQ(live_traces(live.where, live.path, false).error(), (Refusal{"listing failed", FAILED}));
}

TEST(LiveTraces, LockHeldByAnotherProcessSkipsTheBuild) {
  testing::TempDir dir;
  const Path lock = dir / ".2025_m_locked.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0600);
    char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  ::testing::internal::CaptureStderr();
  build_traces(dir.path(), "2025/m/locked", dir / "missing.jsonl");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // gives up silently
  EXPECT_FALSE(std::filesystem::exists(dir / "2025"));
  EXPECT_FALSE(building("2025/m/locked"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once the other process is gone the build runs (and fails on the missing recording).
  ::testing::internal::CaptureStderr();
  build_traces(dir.path(), "2025/m/locked", dir / "missing.jsonl");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[traces] 2025/m/locked: "), std::string::npos);
}

// ---- the build from a recording ---------------------------------------------------------------

// A small synthetic race as the recorder writes it, with car data and positions each second for
// every car (speed and place on a circle): the build's whole input. `edit` spoils or drops
// messages before the lines are written.
std::string race_recording(const std::function<void(std::vector<testing::TopicMessage>&)>& edit = {}) {
  const testing::RaceTruth race = testing::simulate({.drivers = 3, .laps = 4});
  std::vector<testing::TopicMessage> messages = testing::race_messages(race, testing::pit_events(race), "2030/m/race");
  const laps::Laps facts = testing::lap_facts(race);
  const int64_t utc0 = *facts.front().utc_end - facts.front().t_end;
  int64_t end = 0;
  for (const auto& m : messages) end = std::max(end, m.t);
  std::vector<testing::TopicMessage> samples;
  for (int64_t t = 1000; t <= end; t += 1000) {
    json::Object cars, fixes;
    const double a = 2 * M_PI * static_cast<double>(t) / 95000.0;
    for (const std::string& d : race.drivers) {
      cars.push_back(d, json::Object{{"Channels", json::Object{{"0", 11000}, {"2", 250}, {"3", 7}, {"4", 99}, {"5", 0}}}});
      fixes.push_back(d, json::Object{{"Status", "OnTrack"}, {"X", std::round(8000 * std::cos(a))},
                                      {"Y", std::round(8000 * std::sin(a))}, {"Z", 10}});
    }
    samples.push_back({"CarData.z", t,
                       json::Object{{"Entries", json::Array{json::Object{{"Utc", grid::tables::iso_ms(utc0 + t - 100)},
                                                                         {"Cars", std::move(cars)}}}}}});
    samples.push_back({"Position.z", t,
                       json::Object{{"Position", json::Array{json::Object{{"Timestamp", grid::tables::iso_ms(utc0 + t - 50)},
                                                                          {"Entries", std::move(fixes)}}}}}});
  }
  messages.insert(messages.end(), samples.begin(), samples.end());
  std::stable_sort(messages.begin(), messages.end(), [](const auto& x, const auto& y) { return x.t < y.t; });
  if (edit) edit(messages);
  std::string text;
  for (const auto& m : messages) {
    const std::string at = grid::tables::iso_ms(utc0 + m.t);
    json::Value data = m.data;
    // A ".z" payload: the compact text in one stored DEFLATE block, in base64.
    if (m.topic.ends_with(".z")) {
      const std::string json = pyjson::dumps(m.data, pyjson::COMPACT_ASCII);
      const auto n = static_cast<uint16_t>(json.size());
      std::string raw{'\x01', static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff),
                      static_cast<char>((~n >> 8) & 0xff)};
      data = base64::encode(raw + json);
    }
    text += recorder::line(at, "feed", m.topic, data, json::Value(at));
  }
  return text;
}

// The n-th message of a topic, for a case to spoil.
json::Value& nth(std::vector<testing::TopicMessage>& messages, std::string_view topic, size_t n) {
  for (auto& m : messages)
    if (m.topic == topic && n-- == 0) return m.data;
  throw std::out_of_range(std::string(topic));
}

void drop(std::vector<testing::TopicMessage>& messages, std::string_view topic) {
  std::erase_if(messages, [&](const auto& m) { return m.topic == topic; });
}

// The build against the lap facts and telemetry built the long way, from the topic tables it
// wrote: the same tables when it succeeds, and when it fails the same first failure, whichever
// of the two tables' inputs is spoilt and wherever.
TEST(TracesBuild, SameTablesAndFailuresAsBuiltFromItsTopics) {
  using Msgs = std::vector<testing::TopicMessage>;
  const std::string path = "2030/m/race";
  // Two entries in the message, the one at `entry` with a time that does not read.
  const auto bad_utc = [](json::Value& m, size_t entry) {
    const json::Value e = m.find("Entries")->as_arr().at(0);
    json::Value spoilt = e;
    spoilt.obj_mut().set("Utc", "then");
    m.obj_mut().set("Entries", json::Array{entry == 0 ? spoilt : e, entry == 1 ? spoilt : e});
  };
  struct Case {
    const char* name;
    std::function<void(Msgs&)> edit;
    const char* error;  // a part of the failure, or nullptr for a build that succeeds
  } cases[] = {
      {"whole", {}, nullptr},
      {"no timing", [](Msgs& m) { drop(m, "TimingData"); }, "TimingData is not cached"},
      {"a car-data message without entries", [](Msgs& m) { nth(m, "CarData.z", 5) = json::Object{{"x", 1}}; },
       "CarData message without entries"},
      {"an entry's time, not the last's", [&](Msgs& m) { bad_utc(nth(m, "CarData.z", 3), 0); }, "then"},
      {"the last entry's time", [&](Msgs& m) { bad_utc(nth(m, "CarData.z", 3), 1); }, "then"},
      {"an entry's time, then a message without entries",
       [&](Msgs& m) {
         bad_utc(nth(m, "CarData.z", 3), 0);
         nth(m, "CarData.z", 9) = json::Object{{"Entries", json::Array{}}};
       },
       "CarData message without entries"},
      {"no car data", [](Msgs& m) { drop(m, "CarData.z"); }, "CarData is not cached"},
      {"no positions", [](Msgs& m) { drop(m, "Position.z"); }, "Position is not cached"},
      {"a fix without its Z",
       [](Msgs& m) {
         json::Value& fix = nth(m, "Position.z", 2);
         fix = js(R"({"Position":[{"Timestamp":"2030-01-01T00:00:00Z","Entries":{"1":{"X":1,"Y":2}}}]})");
       },
       "missing coordinate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir, again;
    testing::write_file(dir / "rec.jsonl", race_recording(c.edit));
    const Path live = dir / ".traces";
    ::testing::internal::CaptureStderr();
    build_traces(live, path, dir / "rec.jsonl");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The topic tables it wrote: swapped in, or left in its build folder by a failure.
    const Path built = c.error ? cache::session_dir(path, live / (".build-" + std::to_string(::getpid()) + "-2030_m_race"))
                               : cache::session_dir(path, live);
    std::filesystem::create_directories(cache::session_dir(path, again.path()));
    for (const auto& e : std::filesystem::directory_iterator(built))
      if (e.path().filename() != "laps.parquet" && e.path().filename() != "telemetry.parquet")
        std::filesystem::copy_file(e.path(), cache::session_dir(path, again.path()) / e.path().filename());
    auto laps = laps::write(path, again.path());
    Result<std::pair<telemetry::Tel, telemetry::Report>> tel = std::unexpected(Error("not built"));
    if (laps) tel = telemetry::write(path, again.path(), *laps);
    if (!c.error) {
      EXPECT_EQ(err, "");
      ASSERT_TRUE(laps && tel) << (laps ? tel.error().message() : laps.error().message());
      EXPECT_GT(laps->size(), 8u);
      for (const char* table : {"laps.parquet", "telemetry.parquet"})
        EXPECT_EQ(testing::read_file(built / table), testing::read_file(cache::session_dir(path, again.path()) / table))
            << table;
      continue;
    }
    const std::string expected = laps ? tel.error().message() : laps.error().message();
    EXPECT_NE(expected.find(c.error), std::string::npos) << expected;
    EXPECT_EQ(err, "[traces] " + path + ": " + expected + "\n");
  }
}

// A build reads its recording once, in one pass; while it runs, the session's polls answer from
// the build's own recording and list no recordings (the list reads every one of them through).
TEST(TracesBuild, OneReadPerBuildAndNoneWhilePolled) {
  const std::string path = "2030/m/race";
  testing::TempDir dir;
  const Path recording = dir / "rec.jsonl";
  testing::write_file(recording, race_recording());
  std::atomic<int> lists = 0, opens = 0, items = 0;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  // The real reader, held at its first line until the test lets it go, counting what it hands out.
  struct Held final : replay::TextSource {
    replay::Texts inner;
    std::shared_future<void> released;
    std::atomic<int>* items;
    std::optional<replay::TextItem> next() override {
      released.wait();
      auto item = inner->next();
      if (item) ++*items;
      return item;
    }
  };
  Where where{dir.path(), dir.path(), [&](const Path&) -> Result<json::Value> {
                ++lists;
                json::Object o;
                o.push_back("file", recording.string());
                o.push_back("session", path);
                return json::Value(json::Array{json::Value(std::move(o))});
              },
              [&](const Path& file, std::vector<std::string> keep) -> Result<replay::Texts> {
                ++opens;
                auto inner = replay::recording_texts(file, std::move(keep));
                if (!inner) return std::unexpected(inner.error());
                auto held = std::make_unique<Held>();
                held->inner = std::move(*inner);
                held->released = released;
                held->items = &items;
                return replay::Texts(std::move(held));
              }};
  const std::string none = "no telemetry cached for " + path + " yet";
  const std::vector<Asked> ask = {{testing::simulate({.drivers = 3, .laps = 4}).drivers.at(0), 2}};
  auto first = telemetry(where, path, ask);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (Refusal{none, NOT_THERE}));
  EXPECT_EQ(lists, 1);
  ASSERT_TRUE(eventually([&] { return opens == 1; }));
  for (int poll = 0; poll < 5; ++poll) {
    auto a = telemetry(where, path, ask);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), (Refusal{none, NOT_THERE}));
  }
  EXPECT_EQ(lists, 1);
  EXPECT_TRUE(building(path));
  go.set_value();
  ASSERT_TRUE(eventually([&] { return !building(path); }));
  EXPECT_EQ(opens, 1);
  const std::string text = testing::read_file(recording);
  EXPECT_EQ(items, std::count(text.begin(), text.end(), '\n'));  // every line once
  auto built = telemetry(where, path, ask);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->find("laps")->as_arr().size(), 1u);
  EXPECT_EQ(opens, 1);
}

TEST(Telemetry, NothingCachedAnywhere) {
  testing::TempDir root;
  Where where{root.path(), root / "recordings", [](const Path&) -> Result<json::Value> { return json::Value(json::Array{}); }};
  auto a = telemetry(where, "2025/m/nothing", {{"1", std::nullopt}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (Refusal{"no telemetry cached for 2025/m/nothing yet", NOT_THERE}));
  // The recap copy of the tables serves when the session's own are missing.
  write_tables(root / "recaps/2025/m/nothing", {{.lap_time = 0.7}}, eight());
  a = telemetry(where, "2025/m/nothing", {{"1", std::nullopt}});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(list(*a, "t").size(), 15u);
}

}  // namespace
}  // namespace kvt::views
