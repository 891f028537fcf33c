// The stint covariance and the lap autocorrelation on one synthetic race against a NumPy
// transcription (tests/models/stint_cov_transcribe.py) over the same reference BLAS: the
// layout, X·A·Xᵀ, the lag products, the trace sums, the moment solve and the sandwich agree
// to the bit.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "models/dirty_air.h"
#include "models/model.h"
#include "models/stint_se.h"
#include "models/strategy_cov.h"
#include "testing/synthetic_race.h"
#include "testing/testing.h"

namespace kvt {
namespace {

// The %a form writes a double exactly in hexadecimal, so a value sent to the script and read back
// keeps every bit; a rounded decimal could spoil the equality checks below.
std::string hex(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "%a", x);
  return b;
}

// float.hex texts back to doubles.
std::vector<double> parse(const std::string& line) {
  std::istringstream in(line);
  // The first word of a line is its label and is dropped; strtod reads the hex form of the rest. A
  // line with a label alone, or an empty one, gives an empty vector.
  std::string word;
  in >> word;
  std::vector<double> out;
  while (in >> word) out.push_back(std::strtod(word.c_str(), nullptr));
  return out;
}

TEST(StintCovNumpy, SameBitsAsTheTranscription) {
  const testing::RaceSpec setup{.seed = 17, .drivers = 14, .laps = 45, .sigma_s = 0.2, .ar1 = 0.4};
  const auto laps = testing::lap_facts(testing::simulate(setup));
  const auto rows = dirty_air::with_gap_start(laps);
  auto fitted = model::fit(rows, setup.fuel_s_per_lap, dirty_air::field());
  ASSERT_TRUE(fitted && *fitted);
  const model::Fit& fit = **fitted;
  const auto cov = strategy::stint_cov(rows, fit, true);
  ASSERT_TRUE(cov);

  // lap_acf's input: each own stint's used laps with residuals in sigma units.
  std::map<std::pair<std::string, int64_t>, const laps::Lap*> fact;
  // The map holds pointers into laps, so laps must not be resized or destroyed while fact is in
  // use.
  for (const auto& l : laps) fact[{l.driver, l.lap}] = &l;
  std::map<std::pair<std::string, int64_t>, bool> pooled;
  for (const auto& s : fit.stints) pooled[{s.driver, s.stint}] = s.pooled;
  std::map<std::pair<std::string, int64_t>, stint_se::AcfStint> by_stint;
  for (const auto& p : fit.laps) {
    const laps::Lap* l = fact.at({p.driver, p.lap});
    // The order of the tests matters: the stint number is dereferenced only once it is known to
    // exist. Laps of pooled stints are left out.
    if (!p.used || !l->stint || pooled.at({p.driver, *l->stint})) continue;
    auto& s = by_stint[{p.driver, *l->stint}];
    s.laps.push_back(p.lap);
    s.ages.push_back(static_cast<double>(*l->tyre_age));
    // Dividing by the fit's sigma makes the residual unitless; a used lap must carry a residual,
    // as it is dereferenced unchecked.
    s.u.push_back(*p.residual_s / fit.sigma);
  }
  std::vector<stint_se::AcfStint> acf_in;
  // Map order, driver text and then stint number, fixes the order of stints, and both lap_acf and
  // the dump take it from acf_in.
  for (auto& [k, s] : by_stint) acf_in.push_back(s);
  const auto acf = stint_se::lap_acf(acf_in);

  // Each dump line is tab-separated and starts with its kind; "-" stands for a missing value.
  std::string dump = "sigma\t" + hex(fit.sigma) + "\nbanded\t1\n";
  for (const auto& r : rows)
    dump += "row\t" + r.driver + "\t" + std::to_string(r.lap) + "\t" + (r.stint ? std::to_string(*r.stint) : "-") + "\t" +
            r.compound.value_or("-") + "\t" + (r.tyre_age ? std::to_string(*r.tyre_age) : "-") + "\t" +
            (r.gap_start ? hex(*r.gap_start) : "-") + "\n";
  for (const auto& p : fit.laps)
    dump += "pred\t" + p.driver + "\t" + std::to_string(p.lap) + "\t" + (p.used ? "1" : "0") + "\t" +
            (p.residual_s ? hex(*p.residual_s) : "-") + "\n";
  for (const auto& s : fit.stints)
    dump += "stint\t" + s.driver + "\t" + std::to_string(s.stint) + "\t" + hex(s.deg_se) + "\t" + (s.pooled ? "1" : "0") + "\n";
  for (const auto& s : acf_in) {
    std::string l, a, u;
    for (size_t i = 0; i < s.laps.size(); ++i) {
      // The comma goes before every element but the first, so laps 3, 4 and 5 become "3,4,5"; the
      // three lists stay parallel.
      l += (i ? "," : "") + std::to_string(s.laps[i]);
      a += (i ? "," : "") + hex(s.ages[i]);
      u += (i ? "," : "") + hex(s.u[i]);
    }
    dump += "acf\t" + l + "\t" + a + "\t" + u + "\n";
  }
  testing::TempDir dir;
  testing::write_file(dir / "in.tsv", dump);
  int code = -1;
  // Results come back through out.txt, while 2>&1 puts the script's error text in log for the
  // failure message.
  const std::string log = testing::run(testing::python() + " '" +
                                           (testing::source_dir() / "tests/models/stint_cov_transcribe.py").string() +
                                           "' '" + (dir / "in.tsv").string() + "' '" + (dir / "out.txt").string() + "' 2>&1",
                                       {}, &code);
  ASSERT_EQ(code, 0) << log;
  std::istringstream out(testing::read_file(dir / "out.txt"));
  std::string v_line, rho_line, s2_line, acf_line;
  // The four lines are read by position, so their order must match the script's output.
  std::getline(out, v_line);
  std::getline(out, rho_line);
  std::getline(out, s2_line);
  std::getline(out, acf_line);
  const auto v = parse(v_line);
  // Equal sizes must be asserted first, since the loop below indexes both arrays with v's length.
  ASSERT_EQ(v.size(), cov->v.size());
  size_t differ = 0;
  // Each unequal pair adds 1, giving one total instead of a failure per entry; a NaN on either
  // side counts as different.
  for (size_t i = 0; i < v.size(); ++i) differ += v[i] != cov->v[i];
  EXPECT_EQ(differ, 0u) << "of " << v.size() << " covariance entries";
  EXPECT_EQ(parse(rho_line), cov->rho);
  EXPECT_EQ(parse(s2_line), std::vector<double>{cov->s2});
  EXPECT_EQ(parse(acf_line), acf);
  std::printf("n = %llu used laps, %zu stints, rho %g %g %g, lap_acf rho1 %g\n",
              static_cast<unsigned long long>(fit.n), cov->keys.size(), cov->rho[0], cov->rho[1], cov->rho[2], acf[0]);
}

}  // namespace
}  // namespace kvt
