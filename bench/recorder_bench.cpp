// The record loop at full speed from the local hub, into a recording on disk: lines per second
// of wall time and per second of the recorder's own CPU (its thread alone; the hub runs on
// others). Two feeds: the 2024 Qatar Sprint capture (21,430 messages, the busiest real capture
// at 10.2 messages/s) ten records per WebSocket message, and the 2025 Mexico City Qualifying
// from the local archive with its car data (every stream, 20 records a message) through the
// one-port host, as the real host serves it.
#include <benchmark/benchmark.h>

#include <time.h>

#include <filesystem>
#include <fstream>

#include "archive/archive_server.h"
#include "feed/recorder.h"
#include "hub/feed_host.h"
#include "hub/hub_server.h"
#include "testing/testing.h"

namespace {

using namespace kvt;
namespace fs = std::filesystem;

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One recording of the hub at `base_url`; the back-off after the hub's close is counted, not slept.
void record_once(benchmark::State& state, const std::string& base_url, const std::string& ca, int64_t& lines,
                 double& cpu_s) {
  testing::TempDir dir;
  recorder::RecordOptions o;
  o.token = [] { return Result<std::string>("tok"); };
  o.out = dir.path() / "bench.jsonl";
  o.idle_s = 0.2;
  o.connect.base_url = base_url;
  o.connect.ca_file = ca;
  double offset = 0;
  const recorder::Timer real = recorder::system_timer();
  o.timer = recorder::Timer{[&] { return real.now() + offset; }, [&](double s) { offset += s; }};
  state.ResumeTiming();
  const double cpu0 = thread_cpu_s();
  auto r = recorder::record(o);
  cpu_s += thread_cpu_s() - cpu0;
  state.PauseTiming();
  if (!r) state.SkipWithError(r.error().message().c_str());
  std::ifstream in(o.out);
  for (std::string l; std::getline(in, l);) ++lines;
}

void counters(benchmark::State& state, int64_t lines, double cpu_s) {
  state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  state.counters["lines"] = benchmark::Counter(double(lines), benchmark::Counter::kAvgIterations);
  state.counters["recorder_cpu_ms"] = benchmark::Counter(cpu_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["lines/cpu_s"] = benchmark::Counter(cpu_s > 0 ? double(lines) / cpu_s : 0);
}

void BM_RecordFromHub(benchmark::State& state) {
  const auto capture = fs::path(KVT_DATA_DIR) / "signalr-recordings/katiekloss-pitwall/data/2024_qatar_gp_sprint.txt";
  const auto scripts = testing::capture_scripts(capture, 10);
  int64_t lines = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::HubServer hub(testing::HubOptions{.scripts = scripts});
    record_once(state, hub.base_url(), "", lines, cpu_s);
    state.ResumeTiming();
  }
  counters(state, lines, cpu_s);
}
BENCHMARK(BM_RecordFromHub)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RecordArchiveSessionWithCarData(benchmark::State& state) {
  const char* root = std::getenv("KVT_TEST_ARCHIVE");
  if (!root) return state.SkipWithError("KVT_TEST_ARCHIVE is not set (scripts/bench sets it)");
  const fs::path session = fs::path(root) / "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
  std::vector<std::string> feeds;
  for (const auto& e : fs::directory_iterator(session)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".jsonStream") && name != "SessionInfo.jsonStream")
      feeds.push_back(name.substr(0, name.size() - 11));
  }
  std::sort(feeds.begin(), feeds.end());
  const auto script = testing::session_script(session, {"SessionInfo"}, feeds, 20);
  int64_t lines = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::FeedHost host(testing::HubOptions{.scripts = {script}}, {.root = root});
    record_once(state, host.base_url(), "", lines, cpu_s);
    state.ResumeTiming();
  }
  counters(state, lines, cpu_s);
}
BENCHMARK(BM_RecordArchiveSessionWithCarData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
