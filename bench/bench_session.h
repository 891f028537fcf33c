// What the replay and live-run benchmarks share: reading a file, the process's peak memory and
// CPU time, and a temporary data root holding the 2025 Mexico City Qualifying as topic tables,
// written from its raw streams the way a pull writes them.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "feed/cache.h"
#include "feed/decode.h"
#include "feed/pq.h"
#include "numerics/pyjson.h"

namespace kvt::bench {

namespace fs = std::filesystem;

inline const std::string MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
inline const fs::path MEXICO_Q_STREAMS = fs::path(KVT_DATA_DIR) / "pitwall-aidanfogarty/static" / MEXICO_Q;

inline std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Removes a temporary folder when the process exits. The handler keeps its own copy of the path:
// a function-local static holding it is destroyed before a handler registered during its own
// initialisation runs.
inline void remove_at_exit(const fs::path& dir) {
  static std::vector<fs::path>* const dirs = new std::vector<fs::path>;
  if (dirs->empty()) std::atexit([] {
      for (const auto& d : *dirs) fs::remove_all(d);
    });
  dirs->push_back(dir);
}

inline double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

inline double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The session's raw stream texts by topic, in name order, read once.
inline const std::vector<std::pair<std::string, std::string>>& mexico_q_streams() {
  static const auto streams = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(MEXICO_Q_STREAMS))
      if (e.path().extension() == ".jsonStream") out.emplace_back(e.path().stem().string(), read(e.path()));
    std::sort(out.begin(), out.end());
    return out;
  }();
  return streams;
}

// The reference decode: every raw stream of the session split into lines, ".z" payloads
// base64-decoded and inflated, and every message parsed; returns the number of messages.
inline uint64_t bare_decode_mexico_q() {
  uint64_t n = 0;
  for (const auto& [topic, text] : mexico_q_streams()) {
    auto lines = decode::parse_jsonstream(*decode::utf8_sig(text), topic);
    n += lines->size();
    benchmark::DoNotOptimize(lines);
  }
  return n;
}

// The largest real recording (2025 pre-season day 3), converted from its capture by the tests'
// script into a temporary folder once per process.
inline const fs::path& largest_recording() {
  static const fs::path file = [] {
    const std::string name = "2025_preseason_day3";
    fs::path dir = fs::temp_directory_path() / ("kvt-bench-rec-" + std::to_string(::getpid()));
    std::string cmd = "/usr/bin/python3 " + (fs::path(KVT_SOURCE_DIR) / "tests/feed/recordings.py").string() +
                      " --data " + std::string(KVT_DATA_DIR) + " --out " + dir.string() + " --only " + name;
    if (std::system(cmd.c_str()) != 0) std::abort();
    remove_at_exit(dir);
    return dir / (name + ".jsonl");
  }();
  return file;
}

// Writes the session's raw streams under `root` as its topic tables; aborts on a failure, since
// a benchmark without its input measures nothing.
inline void cache_mexico_q(const fs::path& root) {
  fs::create_directories(cache::session_dir(MEXICO_Q, root));
  for (const auto& e : fs::directory_iterator(MEXICO_Q_STREAMS)) {
    if (e.path().extension() != ".jsonStream") continue;
    const std::string topic = e.path().stem().string();
    const std::string text = read(e.path());
    auto lines = decode::parse_jsonstream(*decode::utf8_sig(text), topic);
    if (!lines) std::abort();
    std::vector<pq::TopicRow> rows;
    for (size_t i = 0; i < lines->size(); ++i)
      rows.push_back({*cache::offset_ms((*lines)[i].time), static_cast<int32_t>(i),
                      pyjson::dumps((*lines)[i].value, pyjson::COMPACT_ASCII)});
    if (!pq::write_topic(cache::topic_file(MEXICO_Q, topic, root).string(), rows)) std::abort();
  }
}

// A data root holding the session as topic tables, written once per process and removed at
// exit: benchmarks that write node caches into it need one no earlier run has touched.
inline const fs::path& scratch_mexico_q() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("kvt-bench-mexico-" + std::to_string(::getpid()));
    cache_mexico_q(r);
    remove_at_exit(r);
    return r;
  }();
  return root;
}

}  // namespace kvt::bench
