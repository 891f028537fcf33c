// The catch forecast and the undercut simulation against their Python transcriptions on
// CPython's own random.Random, bit for bit: 10^4 seeded cases (5000 forecasts, 5000 undercut
// pairs) biased to the band edges, zero variances and degenerate covariances, then every pair of
// the two real sprints. Also the ZB script's output against the committed table.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cstdio>
#include <random>

#include "archive/archive_server.h"  // the sprints are pulled from the local archive
#include "models/strategy.h"
#include "models/strategy_cases.h"
#include "models/strategy_sprints.h"
#include "testing/synthetic_race.h"
#include "testing/testing.h"

namespace kvt::strategy {
namespace {

constexpr const char* DRIVERS[] = {"1", "4", "10", "11", "16", "44", "55", "63", "81", "2"};

// The one source of randomness for the cases. Every call advances the same stream, so adding,
// removing or reordering a draw changes all cases after it. The standard leaves the distributions'
// algorithms open, so another standard library may give other cases from the same seed; the
// comparison still holds, because Python is sent the drawn values themselves.
class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  double u(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  double n(double sd) { return std::normal_distribution<double>(0.0, sd)(rng_); }
  bool chance(double p) { return u(0.0, 1.0) < p; }
  // k must be at least 1, since k - 1 wraps around at 0.
  size_t below(size_t k) { return std::uniform_int_distribution<size_t>(0, k - 1)(rng_); }
  template <class T, size_t N>
  T pick(const T (&xs)[N]) {
    return xs[below(N)];
  }
  // Milliseconds as seconds, the way gaps are formed from integer line times.
  double ms(double lo, double hi) { return static_cast<double>(static_cast<int64_t>(u(lo, hi) * 1000.0)) / 1000.0; }

 private:
  std::mt19937_64 rng_;
};

PairPace pair_pace(Draw& r) {
  PairPace p;
  // About one pair in seven has only its first value set and the rest exactly 0.
  if (r.chance(0.15)) return {r.n(0.8), 0.0, 0.0, 0.0, 0.0};
  p.d = r.n(0.6);
  p.v = r.chance(0.1) ? 0.0 : r.u(0.0, 0.2);
  p.s = r.n(0.04);
  p.vs = r.chance(0.1) ? 0.0 : r.u(0.0, 0.003);
  // c is 0 when v or vs is 0. The normal factor isn't clipped, so c² can exceed v * vs: with v =
  // 0.04, vs = 0.0025 and a factor of 1.2, c is 0.012 and c² is 1.44e-4 against 1e-4. Such pairs
  // are no valid covariance, and both sides must still agree on them.
  p.c = r.chance(0.2) ? 0.0 : r.n(0.5) * std::sqrt(p.v * p.vs);
  return p;
}

testing::CatchCase catch_case(Draw& r) {
  // Round values, and some a thousandth to either side, so that a < written for a <= shows up as a
  // difference.
  static constexpr double EDGES[] = {1.5, 2.0, 3.0, 5.0, 8.0, 1.001, 1.499, 2.001, 4.999, 5.001};
  testing::CatchCase k;
  k.in.c = r.pick(DRIVERS);
  k.in.a = r.pick(DRIVERS);
  k.lap = 2 + static_cast<int64_t>(r.below(70));
  k.in.g = r.chance(0.3) ? r.pick(EDGES) : r.ms(1.0, 8.0);
  k.in.pp = pair_pace(r);
  static constexpr double TAXES[] = {0.0, 0.4, 0.15, 0.52};
  k.in.tax_a = r.pick(TAXES);
  // Left at its default in the other 40 % of cases, so both states are compared.
  if (r.chance(0.6)) k.in.r = r.n(0.4);
  k.in.noise = r.chance(0.1) ? 0.0 : r.u(0.2, 1.5);
  k.tax1 = r.chance(0.2) ? 0.0 : r.u(0.0, 0.8);
  k.tax2 = r.chance(0.2) ? 0.0 : r.u(0.0, 0.4);
  return k;
}

UndercutPair undercut_case(Draw& r) {
  UndercutPair p;
  p.c = r.pick(DRIVERS);
  p.a = r.pick(DRIVERS);
  p.lap = 2 + static_cast<int64_t>(r.below(70));
  // Repeats act as weights: 1 comes up three times in five, 2 and 3 once each.
  static constexpr int64_t KS[] = {1, 1, 1, 2, 3};
  p.k = r.pick(KS);
  static constexpr double EDGES[] = {6.0, 0.001, 1.0, 2.0};
  p.g = r.chance(0.2) ? r.pick(EDGES) : r.ms(0.001, 6.0);
  p.pp = pair_pace(r);
  p.b = r.u(-0.05, 0.15);
  p.b_se = r.chance(0.1) ? 0.0 : r.u(0.0, 0.05);
  p.xc = 1 + static_cast<int64_t>(r.below(30));
  p.xa = 1 + static_cast<int64_t>(r.below(30));
  p.xc_comp = static_cast<int>(r.below(3));
  p.xa_comp = static_cast<int>(r.below(3));
  p.yc = static_cast<int>(r.below(3));
  // Equal to yc in about 60 % of cases: the forced 40 % and a third of the rest.
  p.ya = r.chance(0.4) ? p.yc : static_cast<int>(r.below(3));
  p.eff.e = {r.n(0.5), r.n(0.5)};
  if (r.chance(0.1)) {
    p.eff.cov = {{{0.0, 0.0}, {0.0, r.u(0.0, 0.5)}}};  // l11 = 0
  } else {
    const double a = r.u(0.01, 1.5), d = r.u(0.01, 1.0), o = r.n(0.3) * std::sqrt(a * d);
    // In one case of ten the last entry is half of o² / a, which makes the second Cholesky pivot
    // negative. With a = 1 and o = 0.2 it is 0.02 - 0.04 = -0.02.
    p.eff.cov = {{{a, o}, {o, r.chance(0.1) ? o * o / a * 0.5 : d}}};  // sometimes l22 floors at 0
  }
  for (auto& [m, v] : p.deg) {
    m = r.u(0.0, 0.12);
    v = r.chance(0.1) ? 0.0 : r.u(0.0001, 0.004);
  }
  p.loss = r.chance(0.5) ? PRIOR_LOSS : r.u(18.0, 26.0);
  p.nc = r.chance(0.1) ? 0.0 : r.u(0.2, 1.2);
  p.na = r.chance(0.1) ? 0.0 : r.u(0.2, 1.2);
  p.tax1 = r.u(0.0, 0.8);
  p.tax2 = r.u(0.0, 0.4);
  const size_t cars = r.below(6);
  for (size_t i = 0; i < cars; ++i) {
    std::vector<double> t{r.ms(-8.0, 10.0)};
    // Each car gets k + 3 values, a start and k + 2 random steps from it; k = 1 gives four.
    for (int64_t j = 1; j <= p.k + 2; ++j) t.push_back(t.back() + r.n(0.6));
    p.others.push_back(std::move(t));
  }
  return p;
}

// Runs the transcriptions over the lines; one answer line each.
std::vector<std::string> ask(const std::vector<std::string>& lines) {
  std::string in;
  for (const auto& l : lines) in += l + "\n";
  // Starts at a failing value, so a run that never sets it can't pass as a success.
  int code = -1;
  const std::string out = testing::run(
      testing::python() + " '" + (testing::source_dir() / "tests/oracles/strategy_sim.py").string() + "'", in, &code);
  EXPECT_EQ(code, 0) << out.substr(0, 2000);
  auto answers = testing::split(out, '\n');
  // The output's final newline leaves an empty last piece, which would put the count one above the
  // number of lines.
  if (!answers.empty() && answers.back().empty()) answers.pop_back();
  // EXPECT rather than ASSERT, because gtest's ASSERT can't be used in a function that returns a
  // value.
  EXPECT_EQ(answers.size(), lines.size());
  return answers;
}

// Three parallel lists: entry i of each belongs to the same case, so they must be filled together.
struct Batch {
  std::vector<std::string> names, lines, mine;
};

void check(const Batch& b, const std::vector<std::string>& want) {
  size_t bad = 0;
  // Stops at the shorter list; ask has already reported a wrong number of answers. All mismatches
  // are counted, but only the first ten are printed.
  for (size_t i = 0; i < want.size() && i < b.mine.size(); ++i)
    if (want[i] != b.mine[i] && ++bad <= 10)
      ADD_FAILURE() << b.names[i] << "\n  case   " << b.lines[i] << "\n  python " << want[i] << "\n  engine " << b.mine[i];
  EXPECT_EQ(bad, 0u);
}

// The batches' answers from one Python process each, run side by side.
void check(const std::vector<Batch>& batches) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::vector<std::string>>> answers;
  // launch::async forces a thread for each batch; a deferred call would wait for get and run them
  // one after another. The lambda refers to the caller's batch, which outlives the futures.
  for (const auto& b : batches) answers.push_back(std::async(std::launch::async, [&b] { return ask(b.lines); }));
  std::vector<std::vector<std::string>> want;
  // Collected in batch order, so want[i] answers batches[i] whichever process ends first.
  for (auto& a : answers) want.push_back(a.get());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t n = 0;
  for (const auto& b : batches) n += b.lines.size();
  std::printf("%zu cases, Python %.1f s\n", n, s);
  for (size_t i = 0; i < batches.size(); ++i) check(batches[i], want[i]);
}

TEST(StrategyOracle, SeededForecastsAndPairs) {
  // Both loops share this stream, so changing the number of forecasts also changes every undercut
  // case.
  Draw r(20261215);
  Batch f, b;
  for (int i = 0; i < 5000; ++i) {
    const auto k = catch_case(r);
    f.names.push_back("forecast " + std::to_string(i));
    f.lines.push_back(testing::line(k));
    f.mine.push_back(testing::answer(forecast(k.in, k.tax1, k.tax2, k.lap)));
  }
  for (int i = 0; i < 5000; ++i) {
    const auto p = undercut_case(r);
    b.names.push_back("undercut " + std::to_string(i));
    b.lines.push_back(testing::line(p));
    b.mine.push_back(testing::answer(simulate(p)));
  }
  check({f, b});
}

TEST(StrategyOracle, EveryPairOfTheRealSprintsAndASyntheticRace) {
  Batch b;
  std::vector<testing::Sprint> races = testing::sprints();
  const auto synthetic = testing::simulate({.seed = 9, .sigma_s = 0.15});
  races.push_back({"synthetic 20x57", testing::lap_facts(synthetic), testing::pit_events(synthetic)});
  for (const auto& sp : races) {
    auto snaps = snapshots(sp.laps, std::nullopt);
    ASSERT_TRUE(snaps) << snaps.error().message();
    const auto st = stops(sp.laps, sp.events);
    for (const auto& [n, s] : *snaps) {
      // The inputs for lap n are built from x, not from the whole race.
      const laps::Laps x = upto(sp.laps, n);
      auto ins = catch_inputs(x, s, n);
      ASSERT_TRUE(ins) << ins.error().message();
      for (const auto& in : *ins) {
        if (in.g <= CATCH_AT) continue;
        const testing::CatchCase k{in, n, s.tax1, s.tax2};
        b.names.push_back(sp.path + " lap " + std::to_string(n) + " catch " + in.c);
        b.lines.push_back(testing::line(k));
        b.mine.push_back(testing::answer(forecast(k.in, k.tax1, k.tax2, k.lap)));
      }
      auto u = UndercutInputs::at(x, s, n, st);
      ASSERT_TRUE(u);
      // An error has failed the test above; an empty result only means there is nothing to
      // simulate at this lap.
      if (!*u) continue;
      const auto next = next_compounds(x);
      for (const auto& [c, a] : ahead((*u)->st)) {
        // Stays empty if the driver has no row or slick gives nothing for the compound; the pair
        // is then skipped, as both values index next below.
        std::optional<int> ic, ia;
        for (const auto& [d, row] : (*u)->st) {
          if (d == c) ic = slick(row.compound);
          if (d == a) ia = slick(row.compound);
        }
        if (!ic || !ia) continue;
        auto p = undercut_pair(**u, c, a, 1, next[static_cast<size_t>(*ic)], next[static_cast<size_t>(*ia)]);
        ASSERT_TRUE(p);
        if (!*p) continue;
        b.names.push_back(sp.path + " lap " + std::to_string(n) + " undercut " + c);
        b.lines.push_back(testing::line(**p));
        b.mine.push_back(testing::answer(simulate(**p)));
      }
    }
  }
  // The loops skip many pairs, so this keeps the test from passing on few or no cases.
  EXPECT_GT(b.lines.size(), 1000u);
  check(std::vector<Batch>{b});
}

TEST(StrategyOracle, ZbScriptGivesTheCommittedTable) {
  int code = -1;
  const std::string out =
      testing::run(testing::python() + " '" + (testing::source_dir() / "tests/oracles/zb.py").string() + "'", {}, &code);
  ASSERT_EQ(code, 0) << out;
  // Compared as whole text, so a change in format, row order or the final newline fails too.
  EXPECT_EQ(out, testing::read_file(testing::source_dir() / "tests/oracles/zb.tsv"));
}

}  // namespace
}  // namespace kvt::strategy
