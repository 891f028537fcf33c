// The live run player over the cached 2025 Mexico City Qualifying at speed null, watched by a
// WebSocket client subscribed to every event (the graph is the tests' stand-in: lap facts and
// two small tables), beside the bare `replay --fast` of the same session. Also the latency of
// requests on a second connection while the run plays, and with nothing playing; and
// `replay --fast --grid` with the process registry beside the bare replay, rounds alternating,
// on the Qualifying and on a Baku-length race with car data.
#include <benchmark/benchmark.h>

#include "bench_session.h"
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <ctime>
#include <cstdlib>

#include "../tests/service/fake_live.h"
#include "../tests/service/raw_ws.h"
#include "cli/replay_cmd.h"
#include "feed/cache.h"
#include "feed/decode.h"
#include "feed/pq.h"
#include "numerics/pyjson.h"
#include "service/car_data.h"
#include "service/screen.h"
#include "service/server.h"
#include "numerics/clock.h"
#include "numerics/js.h"
#include "testing/synthetic_race.h"
#include "testing/synthetic_session.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt;
using Clock = std::chrono::steady_clock;
using service::testing::RawClient;

const std::string SESSION = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
constexpr const char* TOKEN = "bench-token";

// A data root with the session cached as topic tables, as a pull writes them.
const fs::path& cache_root() { return bench::scratch_mexico_q(); }

using bench::cpu_seconds;

// The process's peak RSS since the last reset, in MB; the reset starts a new peak.
double peak_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::shared_ptr<service::Service> make_service() {
  service::ServiceSetup s;
  s.root = cache_root();
  appsvc::Options options;
  options.recordings = "recordings";
  s.app = appsvc::App::create(options);
  s.anywhere = kvt::anywhere::Anywhere::make("anywhere");
  s.transcriber = radio::Transcriber::make(std::nullopt);
  s.live.graph = service::testing::fake_graph();
  return std::make_shared<service::Service>(std::move(s));
}

std::unique_ptr<RawClient> open(uint16_t port) {
  auto c = std::make_unique<RawClient>(port);
  if (!c->upgrade(std::string("/?token=") + TOKEN).starts_with("HTTP/1.1 101")) std::abort();
  return c;
}

std::string request(int id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// The method of a notification text, read without parsing the whole message.
std::string_view method_of(std::string_view m) {
  constexpr std::string_view key = R"("method":")";
  auto at = m.find(key);
  if (at == std::string_view::npos || at > 40) return {};
  at += key.size();
  return m.substr(at, m.find('"', at) - at);
}

// Request latencies (µs) of `live.status` on its own connection until `done`.
std::vector<double> probe(uint16_t port, const std::atomic<bool>& done, size_t at_most) {
  auto c = open(port);
  std::vector<double> out;
  for (int id = 1; !done && out.size() < at_most; ++id) {
    const auto t0 = Clock::now();
    c->send(service::testing::frame(service::testing::TEXT, request(id, "live.status", "{}")));
    if (!c->message()) std::abort();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void BM_BareFastReplay(benchmark::State& state) {
  replay_cmd::ReplayOptions o;
  o.target = SESSION;
  o.fast = true;
  o.no_check_state = true;
  o.root = cache_root();
  double cpu = 0, peak = 0;
  for (auto _ : state) {
    reset_peak();
    const double c0 = cpu_seconds();
    std::ostringstream out, err;
    auto r = replay_cmd::run(o, out, err);
    if (!r) state.SkipWithError(r.error().message().c_str());
    cpu += cpu_seconds() - c0;
    peak = std::max(peak, peak_mb());
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  state.counters["peak_MB"] = peak;
}

void BM_LivePlayerSubscribed(benchmark::State& state) {
  auto svc = make_service();
  auto listener = service::Listener::bind(0);
  (*listener)->start(svc, TOKEN);
  const uint16_t port = (*listener)->port();
  auto client = open(port);
  // Arg 1: every event; arg 0: only "live_ended", so the events are built but not sent.
  const bool all = state.range(0) == 1;
  client->send(service::testing::frame(service::testing::TEXT,
                                       request(1, "subscribe", all ? "{}" : R"({"events":["live_ended"]})")));
  client->message();
  std::map<std::string, double> kinds;
  double cpu = 0, peak = 0;
  std::vector<double> busy;
  int id = 1;
  for (auto _ : state) {
    // A fresh connection each run would cost a handshake; the run of this client is replaced.
    reset_peak();
    const double c0 = cpu_seconds();
    std::atomic<bool> done{false};
    std::vector<double> lat;
    std::thread prober([&] { lat = probe(port, done, 1'000'000); });
    client->send(service::testing::frame(service::testing::TEXT,
                                         request(++id, "live.start", R"({"source":")" + SESSION + R"(","speed":null})")));
    for (;;) {
      auto m = client->message(std::chrono::seconds(120));
      if (!m) {
        state.SkipWithError("no live_ended");
        break;
      }
      auto k = method_of(*m);
      if (k.empty()) continue;  // the reply
      kinds[std::string(k)] += 1;
      if (k == "live_ended") break;
    }
    done = true;
    prober.join();
    cpu += cpu_seconds() - c0;
    peak = std::max(peak, peak_mb());
    busy.insert(busy.end(), lat.begin(), lat.end());
  }
  for (auto& [k, n] : kinds) state.counters[k] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  state.counters["peak_MB"] = peak;
  state.counters["req_p50_us"] = pct(busy, 0.50);
  state.counters["req_p99_us"] = pct(busy, 0.99);
  // The same requests with nothing playing.
  std::atomic<bool> never{false};
  auto idle = probe(port, never, busy.size() ? std::min<size_t>(busy.size(), 2000) : 500);
  state.counters["idle_p50_us"] = pct(idle, 0.50);
  state.counters["idle_p99_us"] = pct(idle, 0.99);
  client.reset();
}

// The run loop's parts one by one, on the run's own thread and with no server: 0 the source
// alone, 1 + the screen, 2 + the stand-in graph, 3 + the car-data and position events written
// as text, 4 the same events through the server's bus (no client subscribed).
void BM_LoopParts(benchmark::State& state) {
  const int parts = static_cast<int>(state.range(0));
  auto svc = make_service();
  for (auto _ : state) {
    auto src = replay::source(SESSION, cache_root());
    service::Screen screen;
    service::testing::FakeGraph graph;
    service::RunInfo info{1, SESSION};
    size_t bytes = 0;
    while (auto item = (*src)->next()) {
      const replay::Delta& d = **item;
      if (parts >= 1) screen.apply(d);
      if (parts >= 2) (void)graph.feed(d);
      if (parts >= 3) {
        // As the run loop writes them: straight to text, handed to the bus as text.
        std::optional<service::ParamsText> p;
        if (d.topic == "Position") p = service::positions_text(info, d.data, d.t);
        if (d.topic == "CarData") p = service::car_data_text(info, d.data, d.t);
        if (p && parts >= 4) svc->emit_text(d.topic == "Position" ? "positions" : "car_data", info.id, p->text, p->last_stamp);
        else if (p) bytes += p->text.size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// KVT_BENCH_KEEP, when set, is a folder where the data roots below are written and kept (for
// whole-process runs of `kvt-engine replay`); else a temporary one removed at exit.
fs::path kept_or_scratch(const std::string& name) {
  if (const char* keep = std::getenv("KVT_BENCH_KEEP")) return fs::path(keep) / name;
  fs::path r = fs::temp_directory_path() / ("kvt-bench-" + name + "-" + std::to_string(::getpid()));
  bench::remove_at_exit(r);
  return r;
}

// Each feed time stamp ("Utc":"…" or "Timestamp":"…") of a message's text moved on by shift_ms.
std::string shifted(const std::string& text, int64_t shift_ms) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t at = 0;
  for (;;) {
    size_t key = std::min(text.find(R"("Utc":")", at), text.find(R"("Timestamp":")", at));
    if (key == std::string::npos) break;
    const size_t open = text.find('"', text.find(':', key)) + 1, close = text.find('"', open);
    auto ms = clock::feed_ms(std::string_view(text).substr(open, close - open));
    if (!ms) std::abort();
    const int64_t u = *ms + shift_ms;
    std::time_t secs = static_cast<std::time_t>(u / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(u % 1000));
    out.append(text, at, open - at).append(buf);
    at = close;
  }
  return out.append(text, at, std::string::npos);
}

const std::string RACE = std::string(testing::SYNTHETIC_RACE);

// A Baku-length race with car data: the tests' synthetic 51-lap race (20 cars, its timing,
// race control and pit stops), with the Qualifying's car data and positions repeated back to
// back, stream times and feed time stamps moved on together, until they cover the race. 14 of
// the 20 racing numbers are in both, so those cars have laps and samples; the positions do not
// follow the synthetic laps, so lap ends snap where they may.
const fs::path& race_root() {
  static const fs::path root = [] {
    const fs::path r = kept_or_scratch("race");
    if (fs::exists(cache::session_dir(RACE, r) / "manifest.json")) return r;
    testing::RaceSpec shape;
    shape.laps = 51;
    shape.base_lap_s = 105.0;
    const testing::RaceTruth race = testing::simulate(shape);
    if (!testing::write_session(race, r, RACE)) std::abort();
    const int64_t end = testing::lap_facts(race).back().t_end + 60'000;
    const fs::path dir = cache::session_dir(RACE, r);
    auto manifest = json::parse(bench::read(dir / "manifest.json"));
    if (!manifest) std::abort();
    json::Value topics = js::get(*manifest, "topics");
    for (const std::string topic : {"CarData.z", "Position.z"}) {
      auto rows = pq::read_topic(cache::topic_file(SESSION, topic, cache_root()).string());
      if (!rows || rows->empty()) std::abort();
      const int64_t span = rows->back().t + 1000;
      std::vector<pq::TopicRow> out;
      for (int64_t shift = 0; shift < end; shift += span)
        for (const auto& row : *rows)
          if (row.t + shift <= end)
            out.push_back({row.t + shift, static_cast<int32_t>(out.size()), shift ? shifted(row.data, shift) : row.data});
      if (!pq::write_topic(cache::topic_file(RACE, topic, r).string(), out)) std::abort();
      auto last = json::parse(out.back().data);
      if (!last || !cache::write_atomic(dir / "keyframes" / (std::string(cache::plain_topic(topic)) + ".json"),
                                        pyjson::dumps(*last, pyjson::SPACED_ASCII)))
        std::abort();
      topics.obj_mut().push_back(topic, json::Value(json::Object{{"status", json::Value("ok")},
                                                                 {"file", json::Value(std::string(cache::plain_topic(topic)) + ".parquet")},
                                                                 {"rows", json::Value(static_cast<uint64_t>(out.size()))}}));
    }
    manifest->obj_mut().erase("topics");
    manifest->obj_mut().push_back("topics", std::move(topics));
    if (!cache::write_atomic(dir / "manifest.json", pyjson::dumps(*manifest, pyjson::INDENTED_ASCII))) std::abort();
    return r;
  }();
  return root;
}

const fs::path& kept_mexico_q() {
  static const fs::path root = [] {
    const fs::path r = kept_or_scratch("mexico-q");
    if (!fs::exists(cache::session_dir(SESSION, r))) bench::cache_mexico_q(r);
    return r;
  }();
  return root;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// `replay --fast --grid` (the process registry, its "tables" node) and the bare `replay --fast`
// of the same session in turn, five rounds: medians of each one's CPU and wall time and of the
// rounds' CPU ratio. Arg 0: the Qualifying; 1: the Baku-length race.
void BM_GridAgainstBare(benchmark::State& state) {
  replay_cmd::ReplayOptions bare;
  bare.target = state.range(0) == 0 ? SESSION : RACE;
  bare.root = state.range(0) == 0 ? kept_mexico_q() : race_root();
  bare.fast = true;
  bare.no_check_state = true;
  replay_cmd::ReplayOptions grid = bare;
  grid.grid = true;
  std::vector<double> cpu_bare, cpu_grid, wall_bare, wall_grid, ratio;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (const auto* o : {&bare, &grid}) {
        const auto w0 = Clock::now();
        const double c0 = cpu_seconds();
        std::ostringstream out, err;
        auto r = replay_cmd::run(*o, out, err);
        if (!r || *r != 0) state.SkipWithError(r ? "a non-zero status" : r.error().message().c_str());
        const double cpu = cpu_seconds() - c0;
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        (o == &bare ? cpu_bare : cpu_grid).push_back(cpu);
        (o == &bare ? wall_bare : wall_grid).push_back(wall);
      }
      ratio.push_back(cpu_grid.back() / cpu_bare.back());
    }
  }
  state.counters["bare_cpu_ms"] = median(cpu_bare) * 1000;
  state.counters["grid_cpu_ms"] = median(cpu_grid) * 1000;
  state.counters["bare_wall_ms"] = median(wall_bare) * 1000;
  state.counters["grid_wall_ms"] = median(wall_grid) * 1000;
  state.counters["cpu_ratio"] = median(ratio);
}

BENCHMARK(BM_LoopParts)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareFastReplay)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LivePlayerSubscribed)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GridAgainstBare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
