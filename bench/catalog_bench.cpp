// A recording's last session record, as the recordings list asks for it: the read from the end
// against the forward scan, on a 300 MB recording made of the 2024 São Paulo Sprint capture's
// real lines (repeated), built in a temporary folder when the benchmark starts and removed at
// exit. Two layouts: the record near the end (a status change late in the session) and only
// near the start (the usual case: the record comes with the first snapshot).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "feed/recorder.h"
#include "numerics/json.h"

namespace {

using namespace kvt;
namespace fs = std::filesystem;

constexpr size_t TARGET = size_t{300} << 20;

// The capture's lines as recording lines ("<ns>:<topic>:<json>"; "init" is the snapshot).
std::string recording_lines(std::string* session_line) {
  std::ifstream in(fs::path(KVT_DATA_DIR) / "signalr-recordings/katiekloss-pitwall/data/2024_brazil_sprint.txt");
  std::string out, raw;
  while (std::getline(in, raw)) {
    size_t a = raw.find(':'), b = a == std::string::npos ? a : raw.find(':', a + 1);
    if (b == std::string::npos) continue;
    auto data = json::parse(std::string_view(raw).substr(b + 1));
    if (!data) continue;
    std::string topic = raw.substr(a + 1, b - a - 1);
    if (topic == "init") {
      for (const auto& [name, value] : data->as_obj()) {
        std::string l = recorder::line("2024-11-02T13:47:00+00:00", "snapshot", name, value, json::null());
        if (name == "SessionInfo") *session_line = l;
        else out += l;
      }
    } else {
      out += recorder::line("2024-11-02T13:47:00+00:00", "feed", topic, *data, json::null());
    }
  }
  return out;
}

struct Files {
  fs::path dir;
  fs::path late, early;
  Files() {
    char tmpl[] = "/tmp/kvt-catalog-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string session;
    const std::string body = recording_lines(&session);
    late = dir / "late.jsonl";
    early = dir / "early.jsonl";
    std::ofstream l(late, std::ios::binary), e(early, std::ios::binary);
    l << session;
    e << session;
    for (size_t n = session.size(); n < TARGET; n += body.size()) {
      l << body;
      e << body;
    }
    // The late layout: the session ends near the end of the file, then a few more lines.
    l << session << body.substr(0, body.find('\n', 1 << 20) + 1);
  }
  ~Files() { fs::remove_all(dir); }
};

const Files& files() {
  static Files f;
  return f;
}

void run(benchmark::State& state, const fs::path& path, bool forward) {
  const auto size = fs::file_size(path);
  for (auto _ : state) {
    auto r = forward ? recorder::last_session_forward(path) : recorder::last_session(path);
    if (!r || r->is_null()) state.SkipWithError("no session record");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["MB"] = static_cast<double>(size) / (1 << 20);
}

void BM_LastSessionBackward_RecordNearEnd(benchmark::State& s) { run(s, files().late, false); }
void BM_LastSessionForward_RecordNearEnd(benchmark::State& s) { run(s, files().late, true); }
void BM_LastSessionBackward_RecordAtStart(benchmark::State& s) { run(s, files().early, false); }
void BM_LastSessionForward_RecordAtStart(benchmark::State& s) { run(s, files().early, true); }
BENCHMARK(BM_LastSessionBackward_RecordNearEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LastSessionForward_RecordNearEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LastSessionBackward_RecordAtStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LastSessionForward_RecordAtStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
