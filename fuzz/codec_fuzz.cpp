// libFuzzer target over the node cache's decoders: the input is read as every cached value type
// (and the other types the codec reads). A decode must end in a value or nothing; a value must
// re-encode to exactly the bytes it was read from; and no single allocation made while decoding
// may exceed a fixed multiple of the input's length (a count is checked against the bytes left
// before anything is reserved). The seed corpus (corpus/) holds encodings of real values,
// written by tests/graph/codec_fuzz_test.cpp with KVT_FUZZ_SEED_OUT set.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graph/codec.h"

namespace {

using namespace kvt;
using namespace kvt::grid::codec;

// In-memory size over least encoded size is at most ~40 (an optional text: 40 bytes from one
// tag byte); the constant covers the small fixed allocations of an empty input.
constexpr std::size_t PER_BYTE = 64;
constexpr std::size_t SLACK = 4096;

volatile bool g_watch = false;
volatile std::size_t g_largest = 0;

void on_malloc(const volatile void*, std::size_t size) {
  if (g_watch && size > g_largest) g_largest = size;
}
void on_free(const volatile void*) {}

template <class T>
void check(std::string_view in, const char* name) {
  std::size_t used = 0;
  g_largest = 0;
  g_watch = true;
  auto v = decode<T>(in, &used);
  g_watch = false;
  if (g_largest > PER_BYTE * in.size() + SLACK) {
    std::fprintf(stderr, "%s: allocation of %zu bytes for an input of %zu\n", name, std::size_t(g_largest), in.size());
    std::abort();
  }
  if (v && kvt::grid::codec::encode(*v) != in.substr(0, used)) {
    std::fprintf(stderr, "%s: decoded value re-encodes to other bytes\n", name);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check<laps::Laps>(in, "laps");
  check<grid::Owned>(in, "owned");
  check<grid::Rows>(in, "rows");
  check<PerLap>(in, "driving");
  check<std::vector<std::pair<std::int64_t, std::int64_t>>>(in, "quali_parts");
  check<std::optional<model::Fit>>(in, "stint_model");
  check<pq::Table>(in, "table");
  check<grid::Ordered<std::string, pq::Table>>(in, "tables");
  check<telemetry::Tel>(in, "telemetry");
  check<strategy::Snapshot>(in, "snapshot");
  check<Snapshots>(in, "snapshots");
  check<std::optional<packs::strategy::Hindsight>>(in, "hindsight");
  check<strategy::StintCov>(in, "stint_cov");
  check<std::vector<strategy::Stop>>(in, "stops");
  check<strategy::ByDriver<strategy::Pressure>>(in, "pressure");
  check<strategy::ByDriver<strategy::CatchOut>>(in, "catch");
  check<strategy::ByDriver<strategy::UndercutOut>>(in, "undercut");
  check<std::vector<strategy::RegretOut>>(in, "regret");
  check<pitcycle::Churn>(in, "churn");
  check<StraightTime>(in, "straight_time");
  check<packs::traffic::DirtyAirDriver>(in, "dirty_air_driver");
  check<std::optional<corners::Segment>>(in, "track");
  check<Minisectors>(in, "minisectors");
  check<std::optional<corners::Signature>>(in, "corner_signature");
  return 0;
}
