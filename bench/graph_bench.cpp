// Node keys of a 54-node registry over the embedded code texts, cold (every code hash computed)
// against OpenSSL hashing the same pieces once, and warm (code hashes memoised); and a cache hit
// of the "laps" value against reading the same file into memory: the Mexico City Qualifying's,
// and a race-size one (the synthetic 20-car, 57-lap race's lap facts).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "archive/archive_server.h"
#include "feed/cache_pull.h"
#include "graph/key.h"
#include "graph/run.h"
#include "tables/laps.h"
#include "testing/synthetic_race.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt::grid::engine;
const char* const MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";

// 54 nodes in a chain of dependencies, each using one or two module texts.
std::vector<NodeDef> nodes54() {
  const std::vector<std::vector<std::string_view>> uses = {{"laps"}, {"telemetry", "laps"}, {"events"}, {"nprand"}, {}};
  std::vector<NodeDef> out;
  for (int i = 0; i < 54; ++i) {
    std::vector<std::string> inputs;
    if (i > 0) inputs.push_back("n" + std::to_string(i - 1));
    if (i > 3) inputs.push_back("n" + std::to_string(i / 2));
    auto d = NodeDef::make<int>("n" + std::to_string(i), inputs, [](const Ctx&) { return 0; });
    d.use(uses[static_cast<std::size_t>(i) % uses.size()]);
    out.push_back(std::move(d));
  }
  return out;
}

void keys(const Registry& reg, const Ctx& ctx) {
  std::unordered_map<std::string, std::string> k;
  for (const auto& d : reg.nodes()) {
    std::vector<std::string> in;
    for (const auto& i : d.inputs) in.push_back(k[i]);
    k[d.name] = node_key(d, ctx, in);
  }
  benchmark::DoNotOptimize(k);
}

void BM_KeysCold(benchmark::State& state) {
  Ctx ctx("2025/x", std::nullopt, false, {});
  for (auto _ : state) {
    state.PauseTiming();
    Registry reg(nodes54());
    state.ResumeTiming();
    keys(reg, ctx);
  }
}
BENCHMARK(BM_KeysCold)->Unit(benchmark::kMillisecond);

void BM_HashSameBytesOnce(benchmark::State& state) {
  Registry reg(nodes54());
  for (auto _ : state) {
    Sha256 h;
    for (const auto& d : reg.nodes()) {
      for (auto f : FOUNDATION) h.feed(kvt::grid::code::text(f).text);
      for (const auto* t : d.uses) h.feed(t->text);
    }
    benchmark::DoNotOptimize(h.hex(8));
  }
}
BENCHMARK(BM_HashSameBytesOnce)->Unit(benchmark::kMillisecond);

void BM_KeysWarm(benchmark::State& state) {
  Ctx ctx("2025/x", std::nullopt, false, {});
  Registry reg(nodes54());
  keys(reg, ctx);
  for (auto _ : state) keys(reg, ctx);
}
BENCHMARK(BM_KeysWarm)->Unit(benchmark::kMicrosecond);

// The session pulled once and its "laps" cache file written by one run.
struct Cached {
  kvt::testing::TempDir root;
  Registry reg{{[] {
    auto d = NodeDef::make_cached<kvt::laps::Laps>("laps", {}, [](const Ctx& c) { return kvt::laps::build(c.path(), c.root()); });
    return d;
  }()}};
  fs::path dir;
  std::string key;
  Cached() {
    const char* a = std::getenv("KVT_TEST_ARCHIVE");
    fs::path archive = a ? fs::path(a) : fs::path(KVT_SOURCE_DIR) / "build" / "archive";
    kvt::testing::ArchiveServer server{{.root = archive}};
    setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
    kvt::archive::Archive client(std::nullopt, 60);
    kvt::cache::PullOptions opts;
    opts.root = root.path();
    if (!kvt::cache::pull(client, MEXICO_Q, opts, [](const kvt::cache::TopicResult&) {})) std::abort();
    unsetenv("KVT_FEED_URL");
    auto r = run(MEXICO_Q, {.root = root.path(), .targets = std::vector<std::string>{"laps"}, .registry = &reg});
    if (!r || r->computed.size() != 1) std::abort();
    key = r->keys.at("laps");
    dir = cache_dir(Ctx(MEXICO_Q, root.path(), false, {}));
  }
  static Cached& get() {
    static Cached c;
    return c;
  }
};

// The file read with one sized read, as the cache does: the least any reader can take.
std::string read_sized(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string bytes(fs::file_size(p), '\0');
  f.read(bytes.data(), std::streamsize(bytes.size()));
  return bytes;
}

void BM_LapsHit(benchmark::State& state) {
  auto& c = Cached::get();
  const NodeDef& d = *c.reg.get("laps");
  for (auto _ : state) {
    auto v = read_cached(c.dir, d, c.key);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LapsHit)->Unit(benchmark::kMicrosecond);

void BM_LapsFileRead(benchmark::State& state) {
  auto& c = Cached::get();
  for (auto _ : state) {
    std::string bytes = read_sized(c.dir / "laps.bin");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_LapsFileRead)->Unit(benchmark::kMicrosecond);

// A race-size "laps" value cached by one run over an empty session folder.
struct RaceCached {
  kvt::testing::TempDir root;
  Registry reg{{NodeDef::make_cached<kvt::laps::Laps>(
      "laps", {}, [](const Ctx&) { return kvt::testing::lap_facts(kvt::testing::simulate({.seed = 5, .sigma_s = 0.1})); })}};
  fs::path dir;
  std::string key;
  RaceCached() {
    const char* session = "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race/";
    fs::create_directories(root / session);
    auto r = run(session, {.root = root.path(), .targets = std::vector<std::string>{"laps"}, .registry = &reg});
    if (!r || r->computed.size() != 1) std::abort();
    key = r->keys.at("laps");
    dir = cache_dir(Ctx(session, root.path(), false, {}));
  }
  static RaceCached& get() {
    static RaceCached c;
    return c;
  }
};

void BM_RaceLapsHit(benchmark::State& state) {
  auto& c = RaceCached::get();
  const NodeDef& d = *c.reg.get("laps");
  for (auto _ : state) {
    auto v = read_cached(c.dir, d, c.key);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.counters["laps"] = double(read_cached(c.dir, d, c.key)->as<kvt::laps::Laps>()->size());
  state.counters["file_KiB"] = double(fs::file_size(c.dir / "laps.bin")) / 1024.0;
}
BENCHMARK(BM_RaceLapsHit)->Unit(benchmark::kMicrosecond);

void BM_RaceLapsFileRead(benchmark::State& state) {
  auto& c = RaceCached::get();
  for (auto _ : state) {
    std::string bytes = read_sized(c.dir / "laps.bin");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RaceLapsFileRead)->Unit(benchmark::kMicrosecond);

// Decoding alone, from the bytes in memory.
void BM_RaceLapsDecode(benchmark::State& state) {
  auto& c = RaceCached::get();
  std::string bytes = read_sized(c.dir / "laps.bin");
  const NodeDef& d = *c.reg.get("laps");
  for (auto _ : state) {
    auto v = d.load(std::string_view(bytes).substr(24));
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RaceLapsDecode)->Unit(benchmark::kMicrosecond);


}  // namespace
