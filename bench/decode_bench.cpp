// The ".z" payload decode of a real session's car data and positions (base64, raw inflate,
// JSON parse and compact ASCII write), beside the bare C++ decode and CPython doing the same.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reference_timed.h"
#include "feed/decode.h"
#include "numerics/base64.h"
#include "numerics/pyjson.h"

namespace {

const std::string SESSION =
    std::string(KVT_DATA_DIR) + "/pitwall-aidanfogarty/static/2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
const char* const TOPICS[] = {"CarData.z", "Position.z"};

struct Input {
  std::vector<std::string> texts;     // whole stream files
  std::vector<std::string> payloads;  // each line's base64 text
  std::vector<std::string> inflated;  // each payload's JSON text
  size_t json_bytes = 0;              // inflated JSON, for MB/s
};

const Input& input() {
  static const Input in = [] {
    Input in;
    for (const char* t : TOPICS) {
      std::ifstream f(SESSION + t + ".jsonStream", std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      in.texts.push_back(ss.str());
      std::istringstream lines(in.texts.back());
      for (std::string l; std::getline(lines, l);) {
        if (l.size() < 15) continue;
        size_t q1 = l.find('"'), q2 = l.rfind('"');
        in.payloads.push_back(l.substr(q1 + 1, q2 - q1 - 1));
      }
    }
    for (const auto& p : in.payloads) {
      in.inflated.push_back(*kvt::decode::inflate_raw(*kvt::base64::decode(p)));
      in.json_bytes += in.inflated.back().size();
    }
    return in;
  }();
  return in;
}

// The engine's path: stream lines to decoded values, each written back as compact ASCII.
void BM_EngineLineDecode(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    size_t out = 0;
    for (size_t k = 0; k < in.texts.size(); ++k) {
      // As the pull does it: each message is written as soon as it is decoded, then dropped.
      auto ok = kvt::decode::each_line(in.texts[k], TOPICS[k], [&](std::string_view, kvt::json::Value v) {
        out += kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_ASCII).size();
        return kvt::Result<void>{};
      });
      if (!ok) state.SkipWithError(ok.error().message().c_str());
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.json_bytes));
  state.counters["lines"] = double(in.payloads.size());
}

// The floor: base64 + inflate + a bare simdjson parse, no value built and nothing written.
void BM_BareDecode(benchmark::State& state) {
  const Input& in = input();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& p : in.payloads) {
      auto json = kvt::decode::inflate_raw(*kvt::base64::decode(p));
      auto doc = parser.parse(*json);
      n += doc.error() == simdjson::SUCCESS;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.json_bytes));
}

// The pull's path: each stream line to the text it stores (the archive's own text where it is
// already compact ASCII, as all of these are), beside BM_BareDecode.
void BM_EngineTextDecode(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    size_t out = 0;
    for (size_t k = 0; k < in.texts.size(); ++k) {
      auto ok = kvt::decode::each_text(in.texts[k], TOPICS[k], [&](std::string_view, std::string m) {
        out += m.size();
        return kvt::Result<void>{};
      });
      if (!ok) state.SkipWithError(ok.error().message().c_str());
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.json_bytes));
}

// Every inflated message through `take`, which says whether it took it (all of them should).
template <class Take>
void each_message(benchmark::State& state, Take take) {
  const Input& in = input();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& json : in.inflated) n += take(json);
    if (n != in.inflated.size()) state.SkipWithError("a message was refused");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.json_bytes));
}

// The compact-text check alone over the inflated messages, beside simdjson's DOM parse of the
// same texts, which reads every byte too.
void BM_CompactCheck(benchmark::State& state) {
  each_message(state, [](const std::string& json) { return kvt::decode::is_compact_ascii(json); });
}

void BM_SimdjsonParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  each_message(state, [&](const std::string& json) { return parser.parse(json).error() == simdjson::SUCCESS; });
}

// CPython (Debian's /usr/bin/python3) decoding the same files, timed inside its own process.
void BM_CPythonLineDecode(benchmark::State& state) {
  const Input& in = input();
  std::string cmd = "/usr/bin/python3 '" + std::string(KVT_SOURCE_DIR) + "/bench/decode_reference.py'";
  for (const char* t : TOPICS) cmd += " '" + SESSION + t + ".jsonStream'";
  kvt::bench::reference_timed(state, cmd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.json_bytes));
}

BENCHMARK(BM_EngineLineDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineTextDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CPythonLineDecode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
