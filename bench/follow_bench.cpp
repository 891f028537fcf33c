// Following a 300 MB recording that is already on disk: how long the catch-up takes and how much
// the queue from the reader to the graph thread holds at its peak (items and estimated bytes),
// with the server's own analysis graph and with the tests' stand-in. The recording is synthetic
// (20 cars: car data and positions every 250 ms, timing and a lap each 90 s), written to a
// temporary folder once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../tests/service/fake_live.h"
#include "../tests/service/service_fixture.h"
#include "feed/recorder.h"
#include "service/live_grid.h"
#include "service/live_run.h"
#include "service/service.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt;
using namespace std::chrono_literals;

constexpr size_t TARGET_BYTES = 300u << 20;

std::string iso(int64_t ms) {
  return recorder::iso_of(std::chrono::system_clock::time_point(std::chrono::milliseconds(1756557941000 + ms)));
}

std::string utc(int64_t ms) { return iso(ms).substr(0, 23) + "Z"; }

// One recording line, written by hand (the data is already JSON text).
std::string line(int64_t ms, std::string_view topic, const std::string& data) {
  return R"({"recv":")" + iso(ms) + R"(","kind":"feed","topic":")" + std::string(topic) + R"(","data":)" + data +
         R"(,"ts":null})" + "\n";
}

const fs::path& recording() {
  static const fs::path file = [] {
    fs::path dir = fs::temp_directory_path() / ("kvt-follow-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The path is kept apart from this static, which is destroyed before the exit handler runs.
    static const fs::path* const remove = new fs::path(dir);
    std::atexit([] { fs::remove_all(*remove); });
    fs::path f = dir / "big.jsonl";
    std::ofstream out(f, std::ios::binary);
    size_t bytes = 0;
    auto put = [&](const std::string& s) {
      out << s;
      bytes += s.size();
    };
    put(line(0, "SessionInfo",
             R"({"Meeting":{"Name":"Bench Grand Prix"},"Type":"Qualifying","Name":"Qualifying","Path":"2025/2025-08-31_Bench_Grand_Prix/2025-08-30_Qualifying/"})"));
    std::string drivers = "{";
    for (int c = 1; c <= 20; ++c)
      drivers += (c > 1 ? "," : "") + std::string("\"") + std::to_string(c) + R"(":{"RacingNumber":")" +
                 std::to_string(c) + R"(","Tla":"C)" + std::to_string(c < 10 ? c : c % 10) + R"(X","TeamName":"Team"})";
    put(line(1, "DriverList", drivers + "}"));
    std::vector<int> laps(21, 0);
    for (int64_t t = 1000; bytes < TARGET_BYTES; t += 250) {
      std::string cars, pos;
      for (int c = 1; c <= 20; ++c) {
        const int v = static_cast<int>((t / 250 + c * 7) % 300);
        cars += (c > 1 ? "," : "") + std::string("\"") + std::to_string(c) + R"(":{"Channels":{"0":)" +
                std::to_string(9000 + v * 10) + R"(,"2":)" + std::to_string(v) + R"(,"3":)" + std::to_string(v % 8) +
                R"(,"4":)" + std::to_string(v % 101) + R"(,"5":0,"45":0}})";
        pos += (c > 1 ? "," : "") + std::string("\"") + std::to_string(c) + R"(":{"Status":"OnTrack","X":)" +
               std::to_string(v * 13 - 2000) + R"(,"Y":)" + std::to_string(v * 7 - 1000) + R"(,"Z":)" +
               std::to_string(v % 50) + "}";
      }
      put(line(t, "CarData", R"({"Entries":[{"Utc":")" + utc(t) + R"(","Cars":{)" + cars + "}}]}"));
      put(line(t + 5, "Position", R"({"Position":[{"Timestamp":")" + utc(t) + R"(","Entries":{)" + pos + "}}]}"));
      // Each car finishes a lap every 90 s, the cars 1 s apart.
      const int c = static_cast<int>((t / 1000) % 90) + 1;
      if (t % 1000 == 0 && c <= 20) {
        ++laps[static_cast<size_t>(c)];
        put(line(t + 10, "TimingData",
                 R"({"Lines":{")" + std::to_string(c) + R"(":{"NumberOfLaps":)" + std::to_string(laps[static_cast<size_t>(c)]) +
                     R"(,"LastLapTime":{"Value":"1:30.)" + std::to_string(100 + c) + R"("},"Sectors":{"0":{"Value":"30.000"}}}}})"));
      }
      if (t % 30000 == 0) put(line(t + 20, "Heartbeat", R"({"Utc":")" + utc(t) + R"("})"));
    }
    return f;
  }();
  return file;
}

// The follower's clock: its first sleep is the reader's first look past the end of the file.
class EndClock : public replay::Clock {
 public:
  std::atomic<bool> reached{false};
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::nanoseconds) override {
    reached = true;
    std::this_thread::sleep_for(1ms);
  }
};

double peak_rss_mb() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

void follow(benchmark::State& st, bool grid) {
  const fs::path file = recording();
  const double mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
  double catch_up_s = 0;
  service::FollowQueueStats stats;
  for (auto _ : st) {
    EndClock clock;
    stats.peak_items = 0;
    stats.peak_bytes = 0;
    fs::path root = file.parent_path() / "root";
    service::ServiceSetup s;
    s.root = root;
    appsvc::Options options;
    options.recordings = "recordings";
    s.app = appsvc::App::create(options);
    s.anywhere = kvt::anywhere::Anywhere::make(root / "anywhere");
    s.transcriber = radio::Transcriber::make(std::nullopt);
    s.live.graph = grid ? service::grid_graph() : service::testing::fake_graph();
    s.live.follow_clock = &clock;
    s.live.follow_stats = &stats;
    auto svc = std::make_shared<service::Service>(std::move(s));
    auto c = service::testing::add_client(*svc, {});
    const auto t0 = std::chrono::steady_clock::now();
    service::Events ev;
    auto params = json::parse(R"({"source":")" + file.string() + R"(","follow":true})");
    auto r = svc->call_one(c.id, "live.start", params->as_obj(), ev);
    if (!r) {
      st.SkipWithError(r.error().message.c_str());
      return;
    }
    std::shared_ptr<service::LiveRun> run;
    {
      std::lock_guard lock(svc->runs_mu);
      run = svc->runs.at(c.id);
    }
    while (!clock.reached && run->is_running()) std::this_thread::sleep_for(1ms);
    catch_up_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run->request_stop();
    if (!run->join(120s)) std::abort();
    fs::remove_all(root);
  }
  st.counters["file_MB"] = mb;
  st.counters["catch_up_s"] = catch_up_s;
  st.counters["MB_per_s"] = mb / catch_up_s;
  st.counters["queue_peak_items"] = static_cast<double>(stats.peak_items);
  st.counters["queue_peak_MB"] = static_cast<double>(stats.peak_bytes) / (1 << 20);
  st.counters["rss_peak_MB"] = peak_rss_mb();
}

void BM_FollowCatchUpGrid(benchmark::State& st) { follow(st, true); }
void BM_FollowCatchUpStandIn(benchmark::State& st) { follow(st, false); }
BENCHMARK(BM_FollowCatchUpGrid)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FollowCatchUpStandIn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
