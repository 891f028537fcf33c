// The track model on the real 2025 Mexico City Qualifying (20 cars, ~17,000 samples each):
// the gap to the car ahead on one and two workers beside its NumPy transcription
// (tests/oracles/gap_ahead.py, np.interp per ordered pair, run by /usr/bin/python3 in the same
// command and timed inside Python, reading excluded), and the racing line with its corners,
// bends, straights and labels. Setup writes the cache from the raw streams and builds the lap
// facts and telemetry once, outside the timing.
#include "track/corners.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "feed/cache.h"
#include "feed/decode.h"
#include "feed/pq.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "track/track.h"

namespace {

constexpr const char* SESSION = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";

struct Session {
  kvt::telemetry::Tel tel;
  kvt::track::LapSet clean;
};

const Session& session() {
  static const Session s = [] {
    auto d = std::filesystem::temp_directory_path() / "kvt_track_bench";
    std::filesystem::create_directories(kvt::cache::session_dir(SESSION, d));
    for (const char* topic : {"CarData.z", "Position.z", "SessionStatus", "TrackStatus", "TimingAppData", "TimingData",
                              "DriverList", "Heartbeat", "SessionInfo"}) {
      if (std::filesystem::exists(kvt::cache::topic_file(SESSION, topic, d))) continue;
      std::ifstream in(std::filesystem::path(KVT_DATA_DIR) / "pitwall-aidanfogarty/static" / SESSION /
                       (std::string(topic) + ".jsonStream"), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto lines = kvt::decode::parse_jsonstream(text.str(), topic);
      if (!lines) throw std::runtime_error(lines.error().message());
      std::vector<kvt::pq::TopicRow> rows;
      for (size_t i = 0; i < lines->size(); ++i) {
        auto t = kvt::cache::offset_ms((*lines)[i].time);
        rows.push_back({t ? *t : 0, static_cast<int32_t>(i), kvt::pyjson::dumps((*lines)[i].value, kvt::pyjson::COMPACT_ASCII)});
      }
      const auto file = kvt::cache::topic_file(SESSION, topic, d);
      auto ok = kvt::pq::write_topic(file.string() + ".part", rows);
      if (!ok) throw std::runtime_error(ok.error().message());
      std::filesystem::rename(file.string() + ".part", file);
    }
    auto lf = kvt::laps::build(SESSION, d);
    if (!lf) throw std::runtime_error(lf.error().message());
    auto built = kvt::telemetry::build(SESSION, d, *lf);
    if (!built) throw std::runtime_error(built.error().message());
    Session out;
    out.tel = std::move(built->first);
    for (const auto& l : *lf)
      if (l.clean) out.clean.insert({l.driver, l.lap});
    return out;
  }();
  return s;
}

void BM_GapAhead(benchmark::State& state) {
  const auto& tel = session().tel;
  const int threads = static_cast<int>(state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    auto g = kvt::track::gap_ahead(tel, kvt::track::TOW_PACE, {.threads = threads});
    n = g.size();
    benchmark::DoNotOptimize(g.gap_s.data());
  }
  state.counters["samples"] = static_cast<double>(n);
}
BENCHMARK(BM_GapAhead)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The NumPy transcription on the same rows; each iteration's time is Python's own compute time.
void BM_GapAheadNumpy(benchmark::State& state) {
  const auto& tel = session().tel;
  std::string input = kvt::py::repr_f64(kvt::track::TOW_PACE) + "\n";
  for (size_t i = 0; i < tel.len(); ++i) {
    if (!tel.lap[i] || !tel.lap_frac[i] || !std::isfinite(*tel.lap_frac[i])) continue;
    input += tel.driver[i] + "\t" + std::to_string(tel.utc[i]) + "\t" + std::to_string(*tel.lap[i]) + "\t" +
             kvt::py::repr_f64(static_cast<double>(*tel.lap_frac[i])) + "\n";
  }
  const auto file = std::filesystem::temp_directory_path() / "kvt_track_bench_gap.tsv";
  std::ofstream(file, std::ios::binary) << input;
  const std::string cmd = "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) + "/tests/oracles/gap_ahead.py' --time 1 < '" +
                          file.string() + "'";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (!p || !std::fgets(buf, sizeof buf, p)) {
      state.SkipWithError("python failed");
      if (p) pclose(p);
      return;
    }
    pclose(p);
    state.SetIterationTime(std::strtod(buf, nullptr));
  }
}
BENCHMARK(BM_GapAheadNumpy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LineCornersLabels(benchmark::State& state) {
  const auto& s = session();
  size_t records = 0;
  for (auto _ : state) {
    auto line = kvt::track::racing_line(s.tel, s.clean);
    if (!line) {
      state.SkipWithError(line.error().message().c_str());
      return;
    }
    auto cs = kvt::track::corners(*line, kvt::track::curvature(*line, kvt::track::SMOOTH_M));
    auto bs = kvt::track::bends(*line, cs);
    auto ss = kvt::track::straights(*line, cs);
    kvt::track::label(*line, cs, "65");
    kvt::track::label(*line, bs, "65");
    records = cs.size() + bs.size() + ss.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_LineCornersLabels)->Unit(benchmark::kMillisecond);

}  // namespace
