// The display send queue on the real 2025 Mexico City Qualifying: every "timing" screen the
// timing picture emits (feed time as the clock, as in a real-speed replay), diffed pair by pair
// against the one before, beside fast-json-patch's RFC 6902 `compare` on the same pairs in the
// same run (bench/outbox_bench.mjs); and push + next of 10^6 mixed texts behind 2 MiB of
// queued car data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "feed/decode.h"
#include "feed/replay_state.h"
#include "numerics/pyjson.h"
#include "service/outbox.h"
#include "service/screen.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt;

const fs::path STREAMS = fs::path(KVT_DATA_DIR) / "pitwall-aidanfogarty/static" /
                         "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

// The whole file as bytes; one that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Milliseconds of an "H:M:S" time with fractional seconds. Adding 0.5 before the cast rounds to
// the nearest millisecond, as the product can land just below a whole number: "00:01:02.345" gives
// 60000 + 2345 = 62345. Parts that do not scan stay 0.
int64_t ms_of(const std::string& hms) {
  int h = 0, m = 0;
  double s = 0;
  std::sscanf(hms.c_str(), "%d:%d:%lf", &h, &m, &s);
  return (h * 3600 + m * 60) * 1000 + static_cast<int64_t>(s * 1000 + 0.5);
}

// The full notification text around params, with no id since no reply is expected. Its length is
// what a patch is measured against.
std::string note(std::string_view method, const json::Value& params) {
  json::Object o;
  o.push_back("jsonrpc", "2.0");
  o.push_back("method", json::Value(method));
  o.push_back("params", params);
  return pyjson::dumps(json::Value(std::move(o)), pyjson::COMPACT_UTF8);
}

// The session's timing params in emit order, read back from their texts as the outbox reads them.
const std::vector<json::Value>& screens() {
  // Built on the first call and kept, so replaying the session stays out of the timed loop.
  static const std::vector<json::Value> out = [] {
    std::vector<replay::Delta> ds;
    for (std::string topic : {"TimingData", "TimingAppData", "TimingStats", "DriverList", "SessionInfo",
                              "SessionStatus", "TrackStatus", "ExtrapolatedClock", "WeatherData",
                              "RaceControlMessages"}) {
      auto lines = decode::parse_jsonstream(read(STREAMS / (topic + ".jsonStream")), topic);
      if (!lines) continue;
      for (auto& l : *lines) ds.push_back(replay::Delta{topic, l.value, ms_of(l.time), 0, false});
    }
    // The topics were read one file after another, so they are merged by time here. The stable
    // sort keeps lines of one topic with the same millisecond in file order; between topics a tie
    // follows the order of the list above.
    std::stable_sort(ds.begin(), ds.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
    std::vector<json::Value> all;
    service::Screen screen;
    service::RunInfo run{1, "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying"};
    service::RunCopies copies;
    service::Emit emit = [&](std::string_view name, json::Value v) {
      if (name == "timing") all.push_back(*json::parse(pyjson::dumps(v, pyjson::COMPACT_UTF8)));
    };
    for (const replay::Delta& d : ds) {
      screen.apply(d);
      // The time passed in comes from the delta, not the wall clock, so what is emitted does not
      // depend on how fast this loop runs.
      screen.send(emit, run, copies, false, service::Screen::Clock::time_point(std::chrono::milliseconds(d.t)));
    }
    return all;
  }();
  return out;
}

// Works in four steps: write the screens out for the script, measure patch sizes untimed, time the
// diff over all neighbouring pairs, then run node on the same file and set its figures beside
// ours.
void BM_diff_vs_fast_json_patch(benchmark::State& st) {
  const auto& v = screens();
  fs::path file = fs::temp_directory_path() / "kvt_outbox_bench_params.jsonl";
  {
    // One params object per line. The inner block closes the stream, so the file is complete on
    // disk before node opens it.
    std::ofstream f(file, std::ios::binary);
    for (const json::Value& p : v) f << pyjson::dumps(p, pyjson::COMPACT_UTF8) << '\n';
  }
  double full_bytes = 0, patch_bytes = 0;
  std::vector<double> ratios;
  // Each screen is compared with the one before, so the first has no pair and n screens give n - 1
  // diffs.
  for (size_t i = 1; i < v.size(); ++i) {
    json::Array set, del;
    std::vector<json::Value> path;
    outbox::diff(v[i - 1], v[i], path, set, del);
    std::string full = note("timing", v[i]);
    std::string patch = outbox::patch_text(set, del);
    full_bytes += full.size();
    patch_bytes += patch.size();
    ratios.push_back(static_cast<double>(patch.size()) / static_cast<double>(full.size()));
  }
  // A second pass sizes the bare params object, set and del without the notification around them,
  // because this total is divided by the script's byte count for its own patches.
  double our_ops_bytes = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    json::Array set, del;
    std::vector<json::Value> path;
    outbox::diff(v[i - 1], v[i], path, set, del);
    json::Object params;
    params.push_back("set", json::Value(std::move(set)));
    params.push_back("del", json::Value(std::move(del)));
    std::string text;
    outbox::write_patch_json(text, json::Value(std::move(params)));
    our_ops_bytes += text.size();
  }
  // Sorted only so that the median can be picked by index further down.
  std::sort(ratios.begin(), ratios.end());
  double best = 1e30;
  for (auto _ : st) {
    // One iteration is a pass over all the pairs, including making the empty set, del and path for
    // each. The fastest pass is kept, as the one least disturbed by other work on the machine.
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 1; i < v.size(); ++i) {
      json::Array set, del;
      std::vector<json::Value> path;
      outbox::diff(v[i - 1], v[i], path, set, del);
      benchmark::DoNotOptimize(set);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
    st.SetIterationTime(s);
  }
  std::string cmd = "node " + (fs::path(KVT_SOURCE_DIR) / "bench/outbox_bench.mjs").string() + " " + file.string() + " 10";
  double ref_s = 0, ref_pairs = 0, ref_bytes = 0;
  // The script answers with three numbers on its standard output; fewer than three that parse
  // marks the benchmark as failed.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf %lf", &ref_s, &ref_pairs, &ref_bytes) != 3) st.SkipWithError("node did not answer");
    pclose(p);
  }
  double pairs = static_cast<double>(v.size() - 1);
  st.counters["pairs"] = pairs;
  // Seconds for a whole pass become microseconds per pair: 0.05 s over 10000 pairs is 5. The
  // script's time is divided by our pair count too, so both must cover the same file.
  st.counters["us_per_diff"] = best / pairs * 1e6;
  st.counters["ref_us_per_diff"] = ref_s / pairs * 1e6;
  st.counters["speedup"] = ref_s / best;
  // Total over total, so large screens weigh more, while the median counts each pair alike.
  // Patches of 10 out of 100 and 900 out of 1000 bytes give 910 / 1100 = 0.83 here and a median of
  // 0.9, since an even count takes the upper middle one.
  st.counters["patch_over_full"] = patch_bytes / full_bytes;
  st.counters["median_patch_over_full"] = ratios[ratios.size() / 2];
  st.counters["params_over_rfc6902"] = our_ops_bytes / ref_bytes;
}
BENCHMARK(BM_diff_vs_fast_json_patch)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// 10^6 mixed texts (car data and positions most, screens, display and other texts) pushed and
// taken one by one without acknowledgements, behind 2 MiB of queued car data.
void BM_push_next_mixed(benchmark::State& st) {
  std::vector<outbox::Text> mix;
  // The pad sets only the length of the filler string; the full text is longer by its JSON
  // wrapping. Texts are shared pointers, so pushing one again and again does not build its string
  // anew.
  auto text = [](std::string method, size_t pad) {
    return std::make_shared<const std::string>(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"p":")" +
                                               std::string(pad, 'x') + "\"}}");
  };
  // Eight kinds of slot repeated eight times; remainders 5, 6 and 7 all fall to the default, so 24
  // of the 64 texts are car_data and 8 are of each other method.
  for (int i = 0; i < 64; ++i) {
    switch (i % 8) {
      case 0: mix.push_back(text("timing", 20000)); break;
      case 1: mix.push_back(text("drivers", 3000)); break;
      case 2: mix.push_back(text("display.playhead", 60)); break;
      case 3: mix.push_back(text("race_control", 300)); break;
      case 4: mix.push_back(text("positions", 1500)); break;
      default: mix.push_back(text("car_data", 2000)); break;
    }
  }
  const size_t N = 1000000;
  for (auto _ : st) {
    st.PauseTiming();
    outbox::Outbox box;
    // Filling stops when one more filler would take the queue past DROP_BYTES, so the timed loop
    // starts just under that limit. It runs with the timer paused, and each iteration gets a new
    // box.
    auto filler = text("car_data", 2000);
    while (box.queued_bytes() + filler->size() <= outbox::DROP_BYTES) box.push(filler);
    st.ResumeTiming();
    for (size_t i = 0; i < N; ++i) {
      box.push(mix[i % mix.size()]);
      benchmark::DoNotOptimize(box.next());
    }
  }
  // The flags scale N by the iterations, divide by the time and invert, which leaves seconds per
  // push and next: 0.2 s for 10^6 texts gives 2e-7, shown with an SI prefix as 200n.
  st.counters["ns_per_push_next"] = benchmark::Counter(static_cast<double>(N), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_push_next_mixed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
