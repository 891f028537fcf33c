// The qualifying evolution fit against a NumPy transcription over the same reference
// BLAS/LAPACK (tests/oracles/corners_fit.py): levels, errors, the accepted terms and their
// coefficients bit for bit, on seeded designs and on every design the signature builds for the
// real 2025 Mexico City Qualifying. A term enters exactly when numpy.linalg.matrix_rank says it
// adds rank. The designs stay far from the rank threshold: a term near it is where another
// BLAS would flip the decision and so change every level of that corner.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <sstream>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "track/mexico_layout.h"
#include "numerics/py.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "testing/testing.h"
#include "track/corners_segment.h"
#include "track/corners_signature.h"

namespace kvt::corners {
namespace {

struct Case {
  FitIn laps;
  int64_t min_laps = 2;
  std::vector<std::string> terms;
};

std::string opt_text(const std::optional<double>& v) { return v ? py::repr_f64(*v) : "-"; }

std::string input_of(const std::vector<Case>& cases) {
  std::string input;
  for (const Case& c : cases) {
    input += "case " + std::to_string(c.min_laps);
    for (const auto& t : c.terms) input += " " + t;
    input += "\n";
    for (const auto& [car, ls] : c.laps)
      for (const FitLap& f : ls) input += car + " " + opt_text(f.value) + " " + opt_text(f.hours) + " " + opt_text(f.used) + "\n";
    input += "end\n";
  }
  return input;
}

std::string bits(double v) { return std::to_string(std::bit_cast<uint64_t>(v)); }

// The fit in the script's words, without the script's rank margin.
std::string text_of(const EvoFit& f) {
  std::string names;
  for (const auto& t : f.terms) names += (names.empty() ? "" : ",") + t;
  std::ostringstream got;
  got << (names.empty() ? "-" : names) << " " << bits(f.sig);
  for (const auto& [car, e] : f.est) got << " " << car << " " << bits(std::get<0>(e)) << " " << bits(std::get<1>(e));
  for (size_t i = f.idx.size(); i < f.b.size(); ++i) got << " " << bits(f.b[i]);
  return got.str();
}

struct Outcome {
  std::string line;    // "absent", or the fit without the margin
  double margin = 0;   // how far the closest rank decision lay from the threshold
};

std::vector<Outcome> numpy_fits(const std::vector<Case>& cases) {
  int code = 0;
  std::string out = testing::run(testing::python() + " " + (testing::source_dir() / "tests/oracles/corners_fit.py").string(),
                                 input_of(cases), &code);
  EXPECT_EQ(code, 0) << out;
  std::vector<Outcome> res;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "absent") {
      res.push_back({line, INFINITY});
      continue;
    }
    std::istringstream w(line);
    std::string names, margin;
    w >> names >> margin;
    std::string rest;
    std::getline(w, rest);
    res.push_back({names + rest, margin == "inf" ? INFINITY : std::stod(margin)});
  }
  EXPECT_EQ(res.size(), cases.size());
  return res;
}

struct Tally {
  int fitted = 0, with_terms = 0;
  double closest = INFINITY;
};

Tally compare(const std::vector<Case>& cases) {
  std::vector<Outcome> want = numpy_fits(cases);
  Tally t;
  for (size_t k = 0; k < cases.size() && k < want.size(); ++k) {
    auto f = fit(cases[k].laps, cases[k].min_laps, cases[k].terms);
    if (want[k].line == "absent") {
      EXPECT_FALSE(f) << "case " << k;
      continue;
    }
    if (!f) {
      ADD_FAILURE() << "case " << k << ": numpy fits " << want[k].line;
      continue;
    }
    ++t.fitted;
    t.with_terms += !f->terms.empty();
    t.closest = std::min(t.closest, want[k].margin);
    EXPECT_EQ(text_of(*f), want[k].line) << "case " << k;
  }
  return t;
}

TEST(CornersFitOracle, SeededDesignsSameBitsAsNumpy) {
  std::mt19937_64 rng(20251025);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.4);
  std::vector<Case> cases;
  for (int k = 0; k < 1500; ++k) {
    Case cs;
    int cars = 1 + static_cast<int>(rng() % 9);
    cs.min_laps = 1 + static_cast<int64_t>(rng() % 3);
    int mode = static_cast<int>(rng() % 6);  // 0: all terms; 1: no hours; 2: no tyres; 3: same hours; 4: one tyre state; 5: a missing hour
    int tm = static_cast<int>(rng() % 4);
    if (tm != 1) cs.terms.push_back("line");
    if (tm != 2) cs.terms.push_back("hinge");
    for (int c = 0; c < cars; ++c) {
      std::string car = std::to_string(1 + rng() % 90);
      bool dup = false;
      for (auto& [n, _] : cs.laps) dup = dup || n == car;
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
      cs.laps.emplace_back(car, std::move(ls));
    }
    cases.push_back(std::move(cs));
  }
  Tally t = compare(cases);
  EXPECT_GT(t.fitted, 500);
  EXPECT_GT(t.with_terms, t.fitted / 3);
  // A column that is exactly a sum of car indicators (a car's laps all on one tyre state, say)
  // leaves a singular value of rounding size: still a clear order of magnitude under the threshold.
  EXPECT_GT(t.closest, 10.0);
}

// Hours nearly constant within each car: the line term lies within 1e-5 to 1e-7 of the car
// columns' span, too close for the fit's quick full-rank check, so the SVD decides, and at a
// relative 1e-7 it still lies some 1e7 above matrix_rank's threshold: the term enters.
TEST(CornersFitOracle, NearlyCollinearHoursGoToTheSvd) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.4);
  std::vector<Case> cases;
  for (int k = 0; k < 120; ++k) {
    Case cs;
    cs.terms = {"line"};
    const double wiggle = std::pow(10.0, -5.0 - 2.0 * u01(rng));
    for (int c = 0; c < 4 + k % 5; ++c) {
      const double h0 = 0.9 * u01(rng);
      std::vector<FitLap> ls;
      for (int l = 0; l < 3; ++l) {
        FitLap f;
        f.hours = h0 + wiggle * u01(rng);
        f.value = 280.0 + c + noise(rng);
        ls.push_back(f);
      }
      cs.laps.emplace_back(std::to_string(c + 1), std::move(ls));
    }
    cases.push_back(std::move(cs));
  }
  Tally t = compare(cases);
  EXPECT_EQ(t.fitted, 120);
  EXPECT_EQ(t.with_terms, 120);
  EXPECT_GT(t.closest, 1e5);
}

// Every fit of entry, minimum and exit speeds at every corner of the real session, as the
// signature builds them from its corner-laps and lap information.
TEST(CornersFitOracle, MexicoQualifyingDesignsSameBitsAsNumpy) {
  auto& pulled = testing::PulledSession::get();
  auto layout = testing::mexico_layout();
  ASSERT_TRUE(layout) << layout.error().message();
  const laps::Laps* lf = &layout->laps;
  const corners::Segment* seg = &layout->seg;
  auto parts = session_parts(testing::MEXICO_Q, pulled.root.path());
  ASSERT_TRUE(parts);
  std::vector<CMeas> cl = corner_laps(seg->cmeas, *lf, true, seg->smeas);
  Info info = lap_info(*lf, parts_of(*lf, *parts));
  std::vector<CornerDesign> designs = quali_designs(cl, info);
  ASSERT_GE(designs.size(), 3u * 10u);

  std::vector<Case> cases;
  for (const CornerDesign& d : designs) cases.push_back({d.laps, MIN_LAPS_Q, EVO_TERMS});
  Tally t = compare(cases);
  EXPECT_GT(t.fitted, static_cast<int>(designs.size()) / 2);
  EXPECT_GT(t.with_terms, t.fitted / 2) << "the session's hours and tyres enter most fits";
  // Every rank decision on the real designs is clear by orders of magnitude.
  EXPECT_GT(t.closest, 1e3);

  // The signature takes exactly these fits' levels.
  Signature s = signature(seg->cmeas, *lf, seg->smeas, true, seg->smeas, *parts, EVO_TERMS);
  size_t checked = 0;
  for (const CornerDesign& d : designs) {
    if (d.which != 1) continue;
    Est e = evolved(d.laps, MIN_LAPS_Q, EVO_TERMS);
    for (const PerCorner& r : s.corners) {
      if (r.corner != d.corner) continue;
      auto it = e.find(r.driver);
      ASSERT_EQ(r.min_kmh.has_value(), it != e.end()) << r.driver << " corner " << r.corner;
      if (it == e.end()) continue;
      EXPECT_EQ(*r.min_kmh, std::get<0>(it->second));
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
}

}  // namespace
}  // namespace kvt::corners
