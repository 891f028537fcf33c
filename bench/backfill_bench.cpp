// The backfill of one session from a loopback archive into an empty data root, stage by stage
// (pull, then the graph and the saved tables), beside the lap, telemetry and event road on the
// same session in the same run (pull, then laps, telemetry and events). Each measurement runs
// in a child process of its own, so its peak RSS is its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <stdexcept>

#include "archive/archive_server.h"
#include "feed/cache_pull.h"
#include "season/backfill.h"
#include "tables/session_files.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const char* const MEXICO = "2026/2026-10-25_Mexico_City_Grand_Prix/2026-10-24_Qualifying/";

fs::path archive_root() {
  const char* a = std::getenv("KVT_TEST_ARCHIVE");
  return a ? fs::path(a) : fs::path(KVT_SOURCE_DIR) / "build" / "archive";
}

struct Stages {
  double pull_s = 0, work_s = 0;  // work: graph and save, or laps, telemetry and events
  long peak_kb = 0;
  bool ok = false;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs `body` in a child with an empty data root; the child reports its stages through a pipe.
Stages in_child(const std::function<Stages(const fs::path&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Stages s;
    {
      kvt::testing::TempDir root;
      s = body(root.path());
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    s.peak_kb = ru.ru_maxrss;
    (void)!::write(fds[1], &s, sizeof s);
    ::_exit(0);
  }
  ::close(fds[1]);
  Stages s;
  if (::read(fds[0], &s, sizeof s) != sizeof s) s.ok = false;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return s;
}

Stages backfill_once(const fs::path& root) {
  kvt::archive::Archive archive(std::nullopt, 120);
  kvt::backfill::Options opts;
  opts.root = root;
  opts.archive = &archive;
  kvt::backfill::Outcome o;
  o.path = MEXICO;
  Stages s;
  const auto t0 = Clock::now();
  Clock::time_point pulled = t0;
  auto done = kvt::backfill::session(o, opts, [&](const kvt::cache::TopicResult& r) {
    if (r.status == "metrics") pulled = Clock::now();
  });
  s.pull_s = std::chrono::duration<double>(pulled - t0).count();
  s.work_s = since(pulled);
  s.ok = done.has_value();
  return s;
}

Stages road_once(const fs::path& root) {
  kvt::archive::Archive archive(std::nullopt, 120);
  kvt::cache::PullOptions opts;
  opts.root = root;
  Stages s;
  const auto t0 = Clock::now();
  auto pulled = kvt::cache::pull(archive, MEXICO, opts, [](const kvt::cache::TopicResult&) {});
  s.pull_s = since(t0);
  const auto t1 = Clock::now();
  setenv("KVT_DATA", root.c_str(), 1);
  auto built = kvt::session_files::session_files(MEXICO);
  s.work_s = since(t1);
  s.ok = pulled.has_value() && built.has_value();
  return s;
}

void run(benchmark::State& state, Stages (*once)(const fs::path&)) {
  kvt::testing::ArchiveServer server({.root = archive_root()});
  setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
  Stages sum;
  long peak = 0;
  int n = 0;
  for (auto _ : state) {
    Stages s = in_child(once);
    if (!s.ok) {
      state.SkipWithError("the session failed");
      break;
    }
    state.SetIterationTime(s.pull_s + s.work_s);
    sum.pull_s += s.pull_s;
    sum.work_s += s.work_s;
    peak = std::max(peak, s.peak_kb);
    ++n;
  }
  if (n == 0) return;
  state.counters["pull_s"] = sum.pull_s / n;
  state.counters["work_s"] = sum.work_s / n;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_Backfill(benchmark::State& state) { run(state, backfill_once); }
void BM_Road(benchmark::State& state) { run(state, road_once); }

// Alternating, so both see the same machine.
BENCHMARK(BM_Road)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Backfill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Road)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Backfill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
