// The qualifying evolution fit against a NumPy transcription over the same reference
// BLAS/LAPACK: levels, errors and the accepted terms bit for bit on seeded designs.
// Designs stay far from the rank threshold: a term near it is where another BLAS would
// change every level of a corner.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <sstream>

#include "numerics/py.h"
#include "testing/testing.h"
#include "track/corners_signature.h"

namespace kvt::corners {
namespace {

std::string opt_text(const std::optional<double>& v) { return v ? py::repr_f64(*v) : "-"; }

TEST(CornersFitOracle, SameBitsAsNumpy) {
  std::mt19937_64 rng(20251025);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.4);
  const int cases = 1500;
  std::vector<FitIn> ins;
  std::vector<std::vector<std::string>> terms_of;
  std::vector<int64_t> mins;
  std::string input;
  for (int k = 0; k < cases; ++k) {
    int cars = 1 + static_cast<int>(rng() % 9);
    int64_t min_laps = 1 + static_cast<int64_t>(rng() % 3);
    int mode = static_cast<int>(rng() % 6);  // 0: all terms; 1: no hours; 2: no tyres; 3: same hours; 4: one tyre state; 5: a missing hour
    std::vector<std::string> terms;
    int tm = static_cast<int>(rng() % 4);
    if (tm != 1) terms.push_back("line");
    if (tm != 2) terms.push_back("hinge");
    FitIn in;
    for (int c = 0; c < cars; ++c) {
      std::string car = std::to_string(1 + rng() % 90);
      bool dup = false;
      for (auto& [n, _] : in) dup = dup || n == car;
      if (dup) continue;
      int laps = static_cast<int>(rng() % 6);
      double level = 280.0 + 10.0 * u01(rng);
      std::vector<FitLap> ls;
      for (int l = 0; l < laps; ++l) {
        FitLap f;
        double h = mode == 3 ? 0.25 : 0.9 * u01(rng);
        double used = mode == 4 ? 1.0 : static_cast<double>(rng() % 2);
        if (mode != 1 && !(mode == 5 && c == 0 && l == 0)) f.hours = h;
        if (mode != 2) f.used = used;
        if (rng() % 10 != 0) f.value = level + 3.0 * h - 0.8 * used + noise(rng);
        ls.push_back(f);
      }
      in.emplace_back(car, std::move(ls));
    }
    input += "case " + std::to_string(min_laps);
    for (auto& t : terms) input += " " + t;
    input += "\n";
    for (const auto& [car, ls] : in)
      for (const FitLap& f : ls) input += car + " " + opt_text(f.value) + " " + opt_text(f.hours) + " " + opt_text(f.used) + "\n";
    input += "end\n";
    ins.push_back(std::move(in));
    terms_of.push_back(terms);
    mins.push_back(min_laps);
  }
  int code = 0;
  std::string out = testing::run(testing::python() + " " + (testing::source_dir() / "tests/oracles/corners_fit.py").string(),
                                 input, &code);
  ASSERT_EQ(code, 0) << out;
  std::istringstream lines(out);
  std::string line;
  int fitted = 0, with_terms = 0;
  for (int k = 0; k < cases; ++k) {
    ASSERT_TRUE(std::getline(lines, line)) << "case " << k;
    auto f = fit(ins[k], mins[k], terms_of[k]);
    if (line == "absent") {
      EXPECT_FALSE(f) << "case " << k;
      continue;
    }
    ASSERT_TRUE(f) << "case " << k << ": " << line;
    ++fitted;
    std::ostringstream got;
    size_t accepted = f->b.size() - f->idx.size();
    with_terms += accepted > 0;
    got << accepted << " " << std::bit_cast<uint64_t>(f->sig);
    for (const auto& [car, e] : f->est)
      got << " " << car << " " << std::bit_cast<uint64_t>(std::get<0>(e)) << " " << std::bit_cast<uint64_t>(std::get<1>(e));
    EXPECT_EQ(got.str(), line) << "case " << k;
  }
  EXPECT_GT(fitted, cases / 3);
  EXPECT_GT(with_terms, fitted / 3);
}

}  // namespace
}  // namespace kvt::corners
