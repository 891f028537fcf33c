// Recaps: recap::build of the 2025 Miami and 2023 Azerbaijan Sprints, with their lap facts built
// from the timing (no "laps.parquet") and read from a fresh "laps.parquet" (after `kvt-engine
// session`), beside CPython's json.loads and deep merge of the same sessions' TimingData rows;
// the same for the 2024 Spanish Qualifying alone, with CPython timed in the same run and the
// ratio reported as a counter;
// and recap::recording_of over a 300 MB recording tiled from real lines, its SessionInfo last,
// beside `grep -F -m1` for the same text on the same file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "archive/archive_server.h"
#include "reference_timed.h"
#include "feed/cache.h"
#include "feed/cache_pull.h"
#include "recap/recap.h"
#include "tables/laps.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
const char* const MIAMI = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";
const char* const BAKU = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";
const char* const SPAIN_Q = "2024/2024-06-23_Spanish_Grand_Prix/2024-06-22_Qualifying/";

// Both sprints pulled once from the loopback archive: one root without lap tables, one with.
struct Roots {
  kvt::testing::TempDir cold, warm;
};
const Roots& roots() {
  static Roots r;
  static const bool pulled = [] {
    const char* a = std::getenv("KVT_TEST_ARCHIVE");
    fs::path archive = a ? fs::path(a) : fs::path(KVT_SOURCE_DIR) / "build" / "archive";
    kvt::testing::ArchiveServer server{{.root = archive}};
    setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
    kvt::archive::Archive client(std::nullopt, 60);
    for (const fs::path* root : {&r.cold.path(), &r.warm.path()})
      for (const char* s : {MIAMI, BAKU, SPAIN_Q}) {
        kvt::cache::PullOptions opts;
        opts.root = *root;
        if (!kvt::cache::pull(client, s, opts, [](const kvt::cache::TopicResult&) {})) std::abort();
      }
    unsetenv("KVT_FEED_URL");
    for (const char* s : {MIAMI, BAKU, SPAIN_Q})
      if (!kvt::laps::write(s, r.warm.path())) std::abort();
    return true;
  }();
  (void)pulled;
  return r;
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_RecapBuildBoth(benchmark::State& state, bool warm) {
  const fs::path& root = warm ? roots().warm.path() : roots().cold.path();
  for (auto _ : state)
    for (const char* s : {MIAMI, BAKU}) {
      auto r = kvt::recap::build(s, root);
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(r);
    }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_CPythonTimingMergeBoth(benchmark::State& state) {
  const fs::path s = fs::path(KVT_DATA_DIR) / "fastf1-test-data" / "static";
  kvt::bench::reference_timed(state, "/usr/bin/python3 " KVT_SOURCE_DIR "/bench/recap_reference.py " +
                                         (s / MIAMI / "TimingData.jsonStream").string() + " " +
                                         (s / BAKU / "TimingData.jsonStream").string());
}

double median_of(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const size_t k = xs.size();
  return k == 0 ? 0.0 : k % 2 ? xs[k / 2] : (xs[k / 2 - 1] + xs[k / 2]) * 0.5;
}

// The Spanish Qualifying's recap, then CPython's json.loads and deep merge of its TimingData rows
// three times outside the timed loop: the medians and their ratio from one run.
void BM_RecapSpanishQualifying(benchmark::State& state, bool warm) {
  const fs::path& root = warm ? roots().warm.path() : roots().cold.path();
  std::vector<double> ours;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = kvt::recap::build(SPAIN_Q, root);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  const std::string cmd = "/usr/bin/python3 " KVT_SOURCE_DIR "/bench/recap_reference.py " +
                          (fs::path(KVT_DATA_DIR) / "fastf1-test-data" / "static" / SPAIN_Q / "TimingData.jsonStream").string();
  std::vector<double> cpython;
  for (int i = 0; i < 3; ++i) {
    FILE* p = popen(cmd.c_str(), "r");
    double seconds = 0;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("python3 did not answer");
    if (p) pclose(p);
    cpython.push_back(seconds);
  }
  const double a = median_of(ours), b = median_of(cpython);
  state.counters["ours_ms"] = a * 1e3;
  state.counters["cpython_ms"] = b * 1e3;
  state.counters["x_faster"] = a > 0 ? b / a : 0.0;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

// 300 MB of real recording lines (the shared Miami Sprint's TimingData rows as delta lines),
// with the session's SessionInfo line last.
const fs::path& big_recording() {
  static kvt::testing::TempDir dir;
  static const fs::path file = [] {
    const fs::path src = fs::path(KVT_DATA_DIR) / "fastf1-test-data" / "static" / MIAMI / "TimingData.jsonStream";
    std::ifstream in(src, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string block;
    size_t at = text.starts_with("\xef\xbb\xbf") ? 3 : 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
      at = end == std::string::npos ? text.size() : end + 1;
      while (!line.empty() && (line.back() == '\r')) line.remove_suffix(1);
      if (line.size() <= 12) continue;
      block += R"({"recv":1746287400.0,"kind":"delta","topic":"TimingData","data":)";
      block += line.substr(12);
      block += R"(,"ts":"2025-05-03T16:30:00.000Z"})";
      block += '\n';
    }
    fs::path out = dir / "big.jsonl";
    std::ofstream o(out, std::ios::binary);
    for (size_t written = 0; written < 300'000'000; written += block.size()) o << block;
    o << R"({"recv":1746287400.0,"kind":"delta","topic":"SessionInfo","data":{"Path":"2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/"},"ts":"2025-05-03T16:30:00.000Z"})"
      << '\n';
    return out;
  }();
  return file;
}

void BM_RecordingOf300MB(benchmark::State& state) {
  const fs::path& file = big_recording();
  for (auto _ : state) {
    auto r = kvt::recap::recording_of(file.parent_path(), MIAMI);
    if (!r) state.SkipWithError("no recording found");
    benchmark::DoNotOptimize(r);
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

void BM_GrepF300MB(benchmark::State& state) {
  const fs::path& file = big_recording();
  const std::string cmd = "grep -F -m1 -c '\"Path\":\"2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/' " + file.string() +
                          " >/dev/null";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("grep found nothing");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

BENCHMARK_CAPTURE(BM_RecapBuildBoth, lap_facts_built, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecapBuildBoth, laps_parquet_fresh, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CPythonTimingMergeBoth)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecapSpanishQualifying, lap_facts_built, false)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(BM_RecapSpanishQualifying, laps_parquet_fresh, true)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_RecordingOf300MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GrepF300MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
