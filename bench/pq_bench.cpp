// Parquet write and read speed, file size and peak memory on a telemetry-shaped table
// (0.6 M rows x 15 columns) and a topic table of large JSON texts, beside DuckDB's COPY ...
// (COMPRESSION zstd, COMPRESSION_LEVEL 1) and read_parquet of the same data (bench/pq_bench.mjs,
// run from here with node; its times are the DuckDB rows' manual times).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <new>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "feed/pq.h"

// Live heap bytes through operator new, and their peak since the last reset: the memory an
// operation holds at its worst (beyond what it started with), whatever the allocator keeps.
std::atomic<std::size_t> live_bytes{0}, peak_bytes{0};

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  std::size_t live = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (live > peak && !peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // this operator new is malloc
void operator delete(void* p) noexcept {
  if (p) live_bytes -= malloc_usable_size(p);
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace kvt::pq;
namespace fs = std::filesystem;

// Both sides are measured warm: DuckDB reuses its buffer pool between runs, and a long-running
// engine reuses its heap, so the heap is kept instead of being returned to the system after
// each read. BM_FirstTouch shows what fresh pages cost on this machine (page faults).
const bool warm_heap = [] {
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

fs::path work_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / "kvt-pq-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

Table telemetry(std::size_t rows) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Table t = Table::with_schema({{"Date", Dtype::Dt}, {"SessionTime", Dtype::I64}, {"Driver", Dtype::Str},
                                {"LapNumber", Dtype::I32}, {"Speed", Dtype::F64}, {"RPM", Dtype::F64},
                                {"nGear", Dtype::I8}, {"Throttle", Dtype::F64}, {"Brake", Dtype::Bool},
                                {"DRS", Dtype::I8}, {"X", Dtype::F64}, {"Y", Dtype::F64}, {"Z", Dtype::F64},
                                {"Distance", Dtype::F64}, {"Status", Dtype::Str}});
  const char* drivers[] = {"1", "11", "16", "55", "44", "63", "4", "81", "14", "18",
                           "10", "31", "23", "2", "22", "3", "77", "24", "20", "27"};
  for (auto& c : t.cols) std::visit([&](auto& v) { v.reserve(rows); }, c.data());
  double speed = 200, dist = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    speed = std::clamp(speed + (u(rng) - 0.5) * 8, 60.0, 340.0);
    dist += speed / 3.6 * 0.27;
    double a = static_cast<double>(i) * 0.001;
    bool gap = i % 997 == 0;
    t.push_row({Cell::Dt{1709294400000 + static_cast<std::int64_t>(i) * 270 / 20}, static_cast<std::int64_t>(i) * 270,
                drivers[i % 20], static_cast<std::int32_t>(i / 30000 + 1), speed,
                gap ? Cell() : Cell(10500 + std::floor(u(rng) * 1500)), static_cast<int>(speed / 45) + 1,
                std::floor(u(rng) * 101), u(rng) < 0.15, i % 50 < 10 ? 12 : 0, std::cos(a) * 4000 + u(rng),
                std::sin(a) * 3000 + u(rng), gap ? Cell() : Cell(std::floor(u(rng) * 30)), dist, "OnTrack"});
  }
  return t;
}

Table topic(std::size_t rows) {
  std::mt19937_64 rng(7);
  Table t = Table::with_schema({{"t", Dtype::I64}, {"seq", Dtype::I32}, {"data", Dtype::Str}});
  for (std::size_t i = 0; i < rows; ++i) {
    std::string json = R"({"Lines":{)";
    for (int car = 1; car <= 20; ++car) {
      json += fmt::format(R"("{}":{{"Position":"{}","GapToLeader":"+{}.{:03}","Sectors":[{{"Value":"{}.{:03}"}},)"
                          R"({{"Value":"{}.{:03}"}},{{"Value":"{}.{:03}"}}],"Speeds":{{"I1":{{"Value":"{}"}}}}}}{})",
                          car, rng() % 20 + 1, rng() % 90, rng() % 1000, 20 + rng() % 20, rng() % 1000,
                          30 + rng() % 10, rng() % 1000, 25 + rng() % 10, rng() % 1000, 250 + rng() % 80,
                          car < 20 ? "," : "");
    }
    json += "}}";
    t.push_row({static_cast<std::int64_t>(i) * 150, static_cast<std::int64_t>(i), json});
  }
  return t;
}

std::size_t table_bytes(const Table& t) {
  std::size_t n = 0;
  for (const auto& c : t.cols) std::visit([&](const auto& v) { n += v.memory_bytes(); }, c.data());
  return n;
}

void reset_peak() { peak_bytes = live_bytes.load(); }

const Table& cached(int which) {
  static Table tel = telemetry(600000);
  static Table top = topic(5000);
  return which == 0 ? tel : top;
}
const char* label(int which) { return which == 0 ? "telemetry" : "topic"; }

void report(benchmark::State& state, const Table& t, const fs::path& file, std::size_t live_before) {
  double mb = static_cast<double>(table_bytes(t)) / 1e6;
  state.counters["table_MB"] = mb;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["MB/s"] = benchmark::Counter(mb * 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
  state.counters["peak_over_table"] = static_cast<double>(peak_bytes.load() - live_before) / (mb * 1e6);
}

void BM_Write(benchmark::State& state) {
  const Table& t = cached(static_cast<int>(state.range(0)));
  auto file = work_dir() / (std::string(label(static_cast<int>(state.range(0)))) + ".parquet");
  reset_peak();
  std::size_t before = live_bytes.load();
  for (auto _ : state) {
    auto ok = t.write(file.string());
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
  report(state, t, file, before);
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

void BM_Read(benchmark::State& state) {
  const Table& t = cached(static_cast<int>(state.range(0)));
  auto file = work_dir() / (std::string(label(static_cast<int>(state.range(0)))) + ".parquet");
  if (!t.write(file.string())) state.SkipWithError("write failed");
  reset_peak();
  std::size_t before = live_bytes.load();
  for (auto _ : state) {
    auto back = Table::read(file.string());
    if (!back) state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back);
  }
  report(state, t, file, before);
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

// DuckDB on the same data: node bench/pq_bench.mjs prints "<op> <seconds> <bytes>" lines.
void BM_DuckDB(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  int threads = static_cast<int>(state.range(1));
  const Table& t = cached(which);
  auto ours = work_dir() / (std::string(label(which)) + ".parquet");
  if (!t.write(ours.string())) state.SkipWithError("write failed");
  std::string op = state.range(2) == 0 ? "write" : "read";
  std::string cmd = "node '" KVT_SOURCE_DIR "/bench/pq_bench.mjs' '" + ours.string() + "' '" +
                    (work_dir() / (std::string(label(which)) + ".duck.parquet")).string() + "' " +
                    std::to_string(threads) + " 5";
  double seconds = 0, bytes = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    char line[256];
    while (p && fgets(line, sizeof line, p)) {
      char name[32];
      double s, b;
      if (std::sscanf(line, "%31s %lf %lf", name, &s, &b) == 3 && op == name) {
        seconds = s;
        bytes = b;
      }
    }
    if (!p || pclose(p) != 0) state.SkipWithError("node bench/pq_bench.mjs failed");
    state.SetIterationTime(seconds);
  }
  double mb = static_cast<double>(table_bytes(t)) / 1e6;
  state.counters["file_MB"] = bytes / 1e6;
  state.counters["MB/s"] = mb / seconds;
  state.SetLabel(std::string(label(which)) + " duckdb " + op + " threads=" + std::to_string(threads));
}

// Touching a telemetry table's worth of fresh pages (mmap, write one byte a page, munmap).
void BM_FirstTouch(benchmark::State& state) {
  std::size_t bytes = table_bytes(cached(0));
  for (auto _ : state) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (std::size_t i = 0; i < bytes; i += 4096) static_cast<char*>(p)[i] = 1;
    munmap(p, bytes);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK(BM_FirstTouch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DuckDB)
    ->ArgsProduct({{0, 1}, {1, 8}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
