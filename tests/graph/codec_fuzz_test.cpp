// Every cached value type's decoder on damaged bytes: seeded flips, overwrites, truncations and
// splices of real encodings. Each decode must end in a value or nothing: no crash, no hang, and
// no allocation above a small multiple of the input's length (a count is checked against the
// bytes left before anything is reserved). KVT_FUZZ_ITERATIONS sets a longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "graph/codec.h"
#include "testing/alloc_probe.h"

namespace kvt::grid::codec {
namespace {

laps::Laps some_laps() {
  laps::Laps ls(3);
  for (int i = 0; i < 3; ++i) {
    ls[i].driver = std::to_string(i + 1);
    ls[i].tla = "ABC";
    ls[i].lap = i;
    ls[i].lap_time = 80.5 + i;
    ls[i].compound = "SOFT";
    ls[i].tyre_new = i % 2 == 0;
  }
  return ls;
}

// Decodes bytes as every cached type; returns how many decoded.
int decode_all(std::string_view b) {
  int n = 0;
  n += decode<laps::Laps>(b).has_value();
  n += decode<Owned>(b).has_value();
  n += decode<Rows>(b).has_value();
  n += decode<pq::Table>(b).has_value();
  n += decode<telemetry::Tel>(b).has_value();
  n += decode<PerLap>(b).has_value();
  n += decode<std::vector<std::pair<std::int64_t, std::int64_t>>>(b).has_value();
  n += decode<Ordered<std::string, pq::Table>>(b).has_value();
  n += decode<std::optional<model::Fit>>(b).has_value();
  return n;
}

TEST(CodecFuzz, DamagedEncodingsDecodeOrFailCleanly) {
  std::vector<std::string> seeds;
  seeds.push_back(encode(some_laps()));
  Owned o;
  o.append(Key{K::of(std::string("1")), K::of(2)}, Row{{"a", pq::Cell(1.5)}, {"b", pq::Cell("x")}});
  seeds.push_back(encode(o));
  pq::Table t;
  t.names = {"x", "s"};
  t.cols = {pq::Col(pq::Col::I32{{1, std::nullopt, 3}}), pq::Col(pq::Col::Str{{"a", "b", std::nullopt}})};
  seeds.push_back(encode(t));
  telemetry::Tel tel;
  tel.driver = {"1", "2"};
  tel.lap = {1, std::nullopt};
  tel.utc = tel.t = {1, 2};
  tel.speed = tel.x = tel.y = tel.z = tel.dist = tel.lap_dist = tel.lap_frac = {1.0f, std::nullopt};
  tel.rpm = {1, 2};
  tel.gear = tel.throttle = {std::int8_t{1}, std::nullopt};
  tel.brake = {true, false};
  seeds.push_back(encode(tel));
  PerLap per;
  per.append({"1", 2}, {0.5, 0.25});
  seeds.push_back(encode(per));
  model::Fit fit;
  fit.stints = {{"44", 1, "SOFT", 3, 80.5, 0.1, 0.02, true}};
  fit.lap_effects = {{2, -0.25, 1}};
  fit.laps = {{"44", 2, true, 80.25, 0.0}};
  fit.notes = {"n"};
  fit.coef = {{"gap", {0.5, 0.1}}};
  seeds.push_back(encode(std::optional<model::Fit>(fit)));

  const char* env = std::getenv("KVT_FUZZ_ITERATIONS");
  long iterations = env ? std::atol(env) : 20000;
  std::mt19937_64 rng(20251025);
  std::size_t longest = 0;
  for (long it = 0; it < iterations; ++it) {
    std::string b = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      std::size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8))); break;
        case 1: b[at] = static_cast<char>(rng()); break;
        case 2: b.resize(at); break;
        case 3:  // a huge count or length
          for (std::size_t k = at; k < std::min(b.size(), at + 8); ++k) b[k] = static_cast<char>(0xff);
          break;
        case 4: b += seeds[rng() % seeds.size()].substr(0, rng() % 64); break;
      }
    }
    longest = std::max(longest, b.size());
    decode_all(b);
  }
  // The seeds themselves still decode as their own types.
  EXPECT_TRUE(decode<laps::Laps>(seeds[0]));
  EXPECT_TRUE(decode<telemetry::Tel>(seeds[3]));
#if !defined(__SANITIZE_ADDRESS__)
  // A vector of the largest element reserved for the longest input stays far below a megabyte.
  EXPECT_LT(kvt::testing::largest_allocation(), 64 * 1024u) << "longest input " << longest;
#endif
}

}  // namespace
}  // namespace kvt::grid::codec
