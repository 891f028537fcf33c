// The live graph on the cached 2025 Mexico City Qualifying, beside the bare unpaced replay
// (State::apply on every delta) of the same run: the five live sources with a per-lap and a
// per-stint node, the same with a file node (its mirror kept and rewritten), and one mirror
// rewrite beside writing the same topic tables once. Counters: per-tick seconds at 10 %, 50 %
// and 100 % of the ticks, peak RSS (MB).
#include <benchmark/benchmark.h>

#include "bench_session.h"
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../tests/graph/live_registry.h"
#include "feed/cache.h"
#include "feed/decode.h"
#include "feed/pq.h"
#include "feed/replay_source.h"
#include "feed/replay_state.h"
#include "graph/live.h"
#include "numerics/pyjson.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt;

const std::string& SESSION = bench::MEXICO_Q;
using bench::peak_rss_mb;

// A data root with the session cached as topic tables, as a pull writes them.
const fs::path& cache_root() { return bench::scratch_mexico_q(); }

const std::vector<std::string> SOURCES = {"info", "total_laps", "laps", "events", "telemetry", "lap_times", "in_laps"};

// The same session with its car data and positions repeated back to back (times shifted) until
// they cover two hours of stream time: a race-size intake.
const fs::path& tiled_root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("kvt-live-bench-tiled-" + std::to_string(::getpid()));
    const fs::path src = cache::session_dir(SESSION, cache_root()), dst = cache::session_dir(SESSION, r);
    fs::create_directories(dst);
    for (const auto& e : fs::directory_iterator(src)) {
      const std::string name = e.path().filename().string();
      if (name != "CarData.parquet" && name != "Position.parquet") {
        fs::copy(e.path(), dst / name);
        continue;
      }
      auto rows = pq::read_topic(e.path().string());
      if (!rows || rows->empty()) std::abort();
      const int64_t span = rows->back().t + 1000;
      std::vector<pq::TopicRow> out;
      for (int64_t base = 0; base < 7'200'000; base += span)
        for (const auto& row : *rows) out.push_back({base + row.t, static_cast<int32_t>(out.size()), row.data});
      if (!pq::write_topic((dst / name).string(), out)) std::abort();
    }
    kvt::bench::remove_at_exit(r);
    return r;
  }();
  return root;
}

grid::live::Live fed(const std::vector<std::string>& targets, benchmark::State* st, const fs::path& root = cache_root()) {
  auto live = grid::live::Live::make(SESSION, targets, {}, std::nullopt, root, &testing::sources());
  if (!live) std::abort();
  auto deltas = replay::archive(SESSION, root);
  while (auto item = (*deltas)->next()) {
    if (!live->feed(**item)) std::abort();
  }
  if (!live->close()) std::abort();
  if (st) {
    st->counters["inputs_s"] = live->inputs.feed_seconds;
    const auto& t = live->ticks;
    if (t.size() > 1) {
      auto at = [&](double share) { return t[std::min(t.size() - 2, static_cast<size_t>(share * (t.size() - 1)))].elapsed_s; };
      st->counters["tick_10pct_s"] = at(0.1);
      st->counters["tick_50pct_s"] = at(0.5);
      st->counters["tick_100pct_s"] = t[t.size() - 2].elapsed_s;
      st->counters["close_s"] = t.back().elapsed_s;
      st->counters["ticks"] = static_cast<double>(t.size());
    }
  }
  return std::move(*live);
}

void BM_BareReplayFast(benchmark::State& st) {
  const fs::path& root = cache_root();
  for (auto _ : st) {
    auto deltas = replay::archive(SESSION, root);
    replay::State state;
    while (auto item = (*deltas)->next()) state.apply(**item);
    benchmark::DoNotOptimize(state);
  }
  st.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_LiveSources(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(fed(SOURCES, &st));
  st.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_LiveWithFileNode(benchmark::State& st) {
  auto targets = SOURCES;
  targets.push_back("timing_file");
  for (auto _ : st) benchmark::DoNotOptimize(fed(targets, &st));
  st.counters["peak_rss_MB"] = peak_rss_mb();
}

// The race-size session: the last tick (the close) is the one with every sample.
void BM_LiveTiledRace(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(fed(SOURCES, &st, tiled_root()));
  st.counters["peak_rss_MB"] = peak_rss_mb();
}

// One mirror rewrite (every topic table, keyframe and the manifest) with the file node reading
// TimingData back, as a provisional tick makes it.
void BM_MirrorRewrite(benchmark::State& st) {
  auto live = grid::live::Live::make(SESSION, std::vector<std::string>{"timing_file"}, {}, std::nullopt, cache_root(),
                                     &testing::sources());
  auto deltas = replay::archive(SESSION, cache_root());
  while (auto item = (*deltas)->next()) (void)live->feed(**item);
  for (auto _ : st) {
    auto t = live->provisional();
    if (!t) std::abort();
  }
  st.counters["peak_rss_MB"] = peak_rss_mb();
}

// The mirror alone: a file node whose body reads nothing, so a provisional tick is the rewrite.
void BM_MirrorOnly(benchmark::State& st) {
  static const grid::engine::Registry reg = [] {
    std::vector<grid::engine::NodeDef> nodes;
    nodes.push_back(grid::engine::NodeDef::make<int64_t>("mirror", {}, [](const grid::engine::Ctx&) { return int64_t{0}; })
                        .fingerprint_by(grid::engine::files_of({"TimingData.parquet"})));
    return grid::engine::Registry(std::move(nodes));
  }();
  auto live = grid::live::Live::make(SESSION, std::vector<std::string>{"mirror"}, {}, std::nullopt, cache_root(), &reg);
  auto deltas = replay::archive(SESSION, cache_root());
  while (auto item = (*deltas)->next()) (void)live->feed(**item);
  for (auto _ : st) {
    auto t = live->provisional();
    if (!t) std::abort();
  }
}

// The same topic tables written once by the topic-table writer.
void BM_TopicTablesOnce(benchmark::State& st) {
  auto live = grid::live::Live::make(SESSION, std::vector<std::string>{"timing_file"}, {}, std::nullopt, cache_root(),
                                     &testing::sources());
  auto deltas = replay::archive(SESSION, cache_root());
  while (auto item = (*deltas)->next()) (void)live->feed(**item);
  const auto tables = live->inputs.materialize();
  const fs::path dir = fs::temp_directory_path() / ("kvt-live-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (auto _ : st) {
    for (const auto& [topic, rows] : tables)
      if (!pq::write_topic((dir / (topic + ".parquet")).string(), rows)) std::abort();
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_BareReplayFast)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LiveSources)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LiveWithFileNode)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LiveTiledRace)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MirrorRewrite)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MirrorOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TopicTablesOnce)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
