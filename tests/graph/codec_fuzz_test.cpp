// Every cached value type's decoder on damaged bytes: seeded flips, overwrites, truncations and
// splices of real encodings. Each decode must end in a value or nothing: no crash, no hang, and
// no allocation above a small multiple of the input's length (a count is checked against the
// bytes left before anything is reserved). KVT_FUZZ_ITERATIONS sets a longer run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "graph/codec.h"
#include "models/dirty_air.h"
#include "testing/alloc_probe.h"
#include "testing/synthetic_race.h"
#include "testing/testing.h"

namespace kvt::grid::codec {
namespace {

// Encodings of values the cache really holds, one per cached type: a synthetic race's first
// laps and its stint model fit (trimmed to a few rows), and small owned sets, tables,
// telemetry and driving metrics. They are also the libFuzzer target's seed corpus
// (fuzz/corpus/<name>); KVT_FUZZ_SEED_OUT=<folder> writes them there again.
std::vector<std::pair<std::string, std::string>> seeds() {
  std::vector<std::pair<std::string, std::string>> out;
  auto race = kvt::testing::simulate({.seed = 7, .sigma_s = 0.05});
  auto facts = kvt::testing::lap_facts(race);
  out.emplace_back("laps", encode(laps::Laps(facts.begin(), facts.begin() + 5)));

  auto fit = model::fit(dirty_air::with_gap_start(facts), race.setup.fuel_s_per_lap, dirty_air::field());
  if (fit && *fit) {
    model::Fit f = **fit;
    f.stints.resize(std::min<std::size_t>(f.stints.size(), 3));
    f.lap_effects.resize(std::min<std::size_t>(f.lap_effects.size(), 3));
    f.laps.resize(std::min<std::size_t>(f.laps.size(), 4));
    f.notes.push_back("slope of SOFT pooled");
    out.emplace_back("stint_model", encode(std::optional<model::Fit>(f)));
  }
  out.emplace_back("stint_model-none", encode(std::optional<model::Fit>()));

  Owned o;
  o.append(Key{K::of(std::string("1")), K::of(2)}, Row{{"a", pq::Cell(1.5)}, {"b", pq::Cell("x")}});
  o.append(Key{K::of(std::string("44")), K::null()},
           Row{{"n", pq::Cell()}, {"ok", pq::Cell(true)}, {"at", pq::Cell(pq::Cell::Dt{1729880000000})}});
  out.emplace_back("owned", encode(o));
  out.emplace_back("rows", encode(Rows{Row{{"lap", pq::Cell(3)}}, Row{}}));

  pq::Table t;
  t.names = {"x", "s", "f"};
  t.cols = {pq::Col(pq::Col::I32{{1, std::nullopt, 3}}), pq::Col(pq::Col::Str{{"a", "b", std::nullopt}}),
            pq::Col(pq::Col::F64{{0.5, -1.0, std::nullopt}})};
  out.emplace_back("table", encode(t));
  out.emplace_back("tables", encode(Ordered<std::string, pq::Table>{{"laps", t}}));

  telemetry::Tel tel;
  tel.driver = {"1", "2"};
  tel.lap = {1, std::nullopt};
  tel.utc = tel.t = {1, 2};
  tel.speed = tel.x = tel.y = tel.z = tel.dist = tel.lap_dist = tel.lap_frac = {1.0f, std::nullopt};
  tel.rpm = {1, 2};
  tel.gear = tel.throttle = {std::int8_t{1}, std::nullopt};
  tel.brake = {true, false};
  out.emplace_back("telemetry", encode(tel));

  PerLap per;
  per.append({"1", 2}, {0.5, 0.25});
  per.append({"16", 3}, {0.0, 1.75});
  out.emplace_back("driving", encode(per));
  out.emplace_back("quali_parts", encode(std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 3}}));

  // The strategy values: a snapshot with a small covariance (and the map lap -> snapshot), the
  // stops, the per-driver forecast rows, the regrets and the churn.
  strategy::Snapshot snap;
  snap.lap = 12;
  snap.f = 0.05;
  snap.sigma = 0.3;
  snap.tax1 = 0.4;
  snap.stints = {{{"1", 1}, {90.5, 4.5, 0.01, 0.05, 0.01, 9, "SOFT", false}},
                 {{"44", 2}, {91.0, 3.0, 0.02, 0.07, 0.0, 4, "HARD", true}}};
  snap.sd = {{"1", 0.25}};
  snap.resid = {{{"44", 11}, 0.5}};
  snap.cov = strategy::StintCov{{{"1", 1}, {"44", 2}}, std::vector<double>(16, 0.125), {0.1, 0.0, -0.05}, 0.09};
  out.emplace_back("snapshot", encode(snap));
  out.emplace_back("snapshots", encode(Snapshots{{12, snap}}));
  // The hindsight: the snapshot with its covariance, no low-fuel fit, the high one without it.
  strategy::Snapshot plain = snap;
  plain.cov.reset();
  out.emplace_back("hindsight", encode(std::optional<packs::strategy::Hindsight>(
                                    packs::strategy::Hindsight{snap, std::nullopt, plain})));
  out.emplace_back("stint_cov", encode(*snap.cov));
  out.emplace_back("stops", encode(std::vector<strategy::Stop>{{"1", 14, false}, {"44", 20, true}}));
  out.emplace_back("pressure", encode(strategy::ByDriver<strategy::Pressure>{{"1", {30, 12.5, 10.0, 2.5}}}));
  out.emplace_back("catch", encode(strategy::ByDriver<strategy::CatchOut>{
                                {"4", {3, 2, std::nullopt, 0.5, 0.125, -0.25, "1"}}}));
  out.emplace_back("undercut", encode(strategy::ByDriver<strategy::UndercutOut>{{"4", {0.25, 1.5, -0.5, "1"}}}));
  out.emplace_back("regret", encode(std::vector<strategy::RegretOut>{{"1", 14, 12, 0.75, 0.5, false, {0.5, 1.0}}}));
  out.emplace_back("churn", encode(pitcycle::Churn{1.25, 31}));
  out.emplace_back("churn-none", encode(pitcycle::Churn{std::nullopt, 19}));

  // The time on straights: two drivers, one with every column, one without an exit value.
  StraightTime st;
  st.append("16", straighttime::Columns{{"straight_time_s", -0.25}, {"straight_time_se", 0.04},
                                        {"straight_time_laps", 3.0}, {"straight_accel_s", -0.125},
                                        {"straight_accel_se", 0.09}, {"straight_exit_s", -0.125}});
  st.append("4", straighttime::Columns{{"straight_time_s", 0.25}, {"straight_exit_s", std::nullopt}});
  out.emplace_back("straight_time", encode(st));

  // The per-driver dirty-air fit: two taxed drivers, three with dirty laps.
  packs::traffic::DirtyAirDriver da;
  da.tax.append("1", {0.375, 0.125});
  da.tax.append("44", {0.5, 0.25});
  da.dirty_n.append("44", 7);
  da.dirty_n.append("1", 6);
  da.dirty_n.append("16", 2);
  da.fitted = true;
  out.emplace_back("dirty_air_driver", encode(da));

  // The track pack's values: a layout of one corner, one bend and one straight with a pass
  // through each; a mini-sector profile; a signature with a qualifying score row.
  corners::Segment seg;
  seg.corners = {{1, "corner", "C1", {1, 2}, "Espiritu Santo", "R", 45.5, -92.25, 120.5, 0.05, 0.0625, 0.075, 270.5,
                  4304.25},
                 {2, "bend", "B1", {}, std::nullopt, "L", 400.0, 12.5, 80.0, 0.25, 0.26, 0.27, 1120.0, 4304.25}};
  seg.cmeas = {{"1", 3, 1, 180.5, 95.25, 94.75, std::nullopt, true, 2.5, std::nullopt, false}};
  seg.straights = {{1, "C1", 0.075, 0.04, 1200.5, 0.03125}};
  seg.smeas = {{"1", 3, 1, 330.5, 331.0, 1.25, 14.5, std::nullopt}};
  out.emplace_back("track", encode(std::optional<corners::Segment>(seg)));
  out.emplace_back("minisectors", encode(Minisectors(minisectors::Profile{
                                      {{"1", 0, 3, 1.25, 0.0125, -0.03125}, {"44", 24, 1, 2.5, 0.5, std::nullopt}},
                                      {{"1", 2, 5}, {"44", 0, 5}}})));
  corners::Signature sig;
  sig.corners = {{"1", 1, 2, 180.5, 0.5, 95.25, 0.25, std::nullopt, std::nullopt, 0.5, -1.5, 0.25, std::nullopt}};
  sig.straights = {{"1", 1, 2, 330.5, 0.75, std::nullopt}};
  sig.scores = {Row{{"driver", pq::Cell("1")}, {"reach", pq::Cell(3)}, {"low_kmh", pq::Cell(-0.5)}, {"low_laps", pq::Cell(4)}}};
  out.emplace_back("corner_signature", encode(std::optional<corners::Signature>(sig)));
  return out;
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
  n += decode<strategy::Snapshot>(b).has_value();
  n += decode<Snapshots>(b).has_value();
  n += decode<std::optional<packs::strategy::Hindsight>>(b).has_value();
  n += decode<strategy::StintCov>(b).has_value();
  n += decode<std::vector<strategy::Stop>>(b).has_value();
  n += decode<strategy::ByDriver<strategy::Pressure>>(b).has_value();
  n += decode<strategy::ByDriver<strategy::CatchOut>>(b).has_value();
  n += decode<strategy::ByDriver<strategy::UndercutOut>>(b).has_value();
  n += decode<std::vector<strategy::RegretOut>>(b).has_value();
  n += decode<pitcycle::Churn>(b).has_value();
  n += decode<StraightTime>(b).has_value();
  n += decode<packs::traffic::DirtyAirDriver>(b).has_value();
  n += decode<std::optional<corners::Segment>>(b).has_value();
  n += decode<Minisectors>(b).has_value();
  n += decode<std::optional<corners::Signature>>(b).has_value();
  return n;
}

TEST(CodecFuzz, SeedCorpusIsCurrent) {
  const auto dir = kvt::testing::source_dir() / "fuzz" / "corpus";
  if (const char* out = std::getenv("KVT_FUZZ_SEED_OUT"))
    for (const auto& [name, bytes] : seeds()) kvt::testing::write_file(std::filesystem::path(out) / name, bytes);
  const auto now = seeds();
  ASSERT_EQ(now.size(), 26u) << "a seed went missing (the race's fit failed?)";
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, now.size());
  // A changed encoding leaves the fuzzer starting from stale bytes: regenerate the corpus.
  for (const auto& [name, bytes] : now)
    EXPECT_TRUE(kvt::testing::read_file(dir / name) == bytes) << name << " differs: run with KVT_FUZZ_SEED_OUT=fuzz/corpus";
}

TEST(CodecFuzz, DamagedEncodingsDecodeOrFailCleanly) {
  std::vector<std::string> seeds;
  for (auto& [name, bytes] : codec::seeds()) seeds.push_back(std::move(bytes));

  const char* env = std::getenv("KVT_FUZZ_ITERATIONS");
  long iterations = env ? std::atol(env) : 20000;
  std::mt19937_64 rng(20251025);
  kvt::testing::reset_largest_allocation();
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
  EXPECT_TRUE(decode<std::optional<model::Fit>>(seeds[1]));
#if !defined(__SANITIZE_ADDRESS__)
  // No allocation beyond a fixed multiple of the longest input: an optional text is 40 bytes in
  // memory for its one tag byte, the largest ratio of any element.
  EXPECT_LT(kvt::testing::largest_allocation(), 64 * longest + 4096) << "longest input " << longest;
#endif
}

}  // namespace
}  // namespace kvt::grid::codec
