// The live run player over the cached 2025 Mexico City Qualifying at speed null, watched by a
// WebSocket client subscribed to every event (the graph is the tests' stand-in: lap facts and
// two small tables), beside the bare `replay --fast` of the same session. Also the latency of
// requests on a second connection while the run plays, and with nothing playing.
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

BENCHMARK(BM_LoopParts)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareFastReplay)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LivePlayerSubscribed)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
