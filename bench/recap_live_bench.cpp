// The instant recap: recap::build_from_recording of the largest real recording (the 2025
// pre-season day 3, converted by the tests' script) and of a 300 MB recording tiled from its lines,
// beside CPython's json.loads of every line of the same file, timed inside its process in the
// same run. Counters: peak RSS of the process (MB) after the run.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench_session.h"
#include "recap/recap.h"
#include "reference_timed.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt;

const std::string KEY = "2025/2025-02-28_Pre-Season_Testing/2025-02-28_Day_3";

// The largest recording's lines repeated until the file holds 300 MB.
const fs::path& tiled() {
  static const fs::path file = [] {
    const std::string text = bench::read(bench::largest_recording());
    fs::path f = bench::largest_recording().parent_path() / "tiled_300MB.jsonl";
    std::ofstream out(f, std::ios::binary);
    for (size_t written = 0; written < 300u * 1000 * 1000; written += text.size()) out << text;
    return f;
  }();
  return file;
}

const fs::path& file_of(int which) { return which == 0 ? bench::largest_recording() : tiled(); }

void BM_RecapLive(benchmark::State& st, int which) {
  const fs::path& rec = file_of(static_cast<int>(which));
  const fs::path root = fs::temp_directory_path() / ("kvt-bench-recap-live-" + std::to_string(::getpid()));
  bench::remove_at_exit(root);
  for (auto _ : st) {
    auto r = recap::build_from_recording(rec, KEY, root);
    if (!r) {
      st.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  st.counters["MB"] = static_cast<double>(fs::file_size(rec)) / 1e6;
  st.counters["peak_rss_MB"] = bench::peak_rss_mb();
}

void BM_CPythonJsonLoads(benchmark::State& st, int which) {
  const std::string script =
      "import json,sys,time\n"
      "lines=open(sys.argv[1],'rb').read().splitlines()\n"
      "t=time.perf_counter()\n"
      "for l in lines: json.loads(l)\n"
      "print(time.perf_counter()-t)\n";
  const fs::path py = fs::temp_directory_path() / ("kvt-bench-loads-" + std::to_string(::getpid()) + ".py");
  std::ofstream(py) << script;
  bench::remove_at_exit(py);
  bench::reference_timed(st, "/usr/bin/python3 " + py.string() + " " + file_of(which).string());
}

}  // namespace

BENCHMARK_CAPTURE(BM_CPythonJsonLoads, largest, 0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecapLive, largest, 0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_CPythonJsonLoads, tiled_300MB, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecapLive, tiled_300MB, 1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
