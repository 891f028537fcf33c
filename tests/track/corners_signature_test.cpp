// The corner signature's estimators on hand-worked cases: pooled means, the median's error,
// the speed classes and the evolution fit's choice of terms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "track/corners_signature.h"
#include "track/minisectors.h"

namespace kvt::corners {
namespace {

TEST(CornerClass, BoundsIncludedBelowExcludedAbove) {
  struct Row {
    double kmh;
    std::optional<std::string_view> cls;
  };
  const Row rows[] = {{119.99, "low"},
                      {120.0, "medium"},
                      {199.99, "medium"},
                      {200.0, "high"},
                      {0.0, "low"},
                      {1e9 - 1.0, "high"},
                      // Outside every class; measured speeds never give these.
                      {-0.01, std::nullopt},
                      {1e9, std::nullopt},
                      {std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
  for (const Row& r : rows) EXPECT_EQ(corner_class(r.kmh), r.cls) << r.kmh;
}

TEST(Pooled, HandWorkedAndTooFewDegreesOfFreedom) {
  // dof = 1 + 2 = 3; ss = 2 + 8 = 10.
  auto p = pooled({{"b", {1.0, 3.0}}, {"a", {2.0, 4.0, 6.0}}, {"c", {9.0}}}, 2);
  ASSERT_EQ(p.size(), 2u);
  double sig = std::sqrt(10.0 / 3.0);
  EXPECT_EQ(p[0].first, "b");  // input order is kept
  EXPECT_EQ(p[0].second, std::make_tuple(2.0, sig / std::sqrt(2.0), int64_t{2}));
  EXPECT_EQ(p[1].second, std::make_tuple(4.0, sig / std::sqrt(3.0), int64_t{3}));
  EXPECT_TRUE(pooled({{"b", {1.0, 3.0}}, {"a", {2.0, 4.0}}}, 2).empty());  // dof 2
}

TEST(MedSe, MedianAndTheMediansError) {
  std::vector<double> v{5.0, 1.0, 4.0, 2.0, 3.0};
  auto [m, se] = med_se(v);
  EXPECT_EQ(m, 3.0);
  EXPECT_EQ(se, minisectors::k_se(v));
}

FitIn design(bool hours_vary, bool tyres_vary, int laps_per_car) {
  FitIn in;
  const char* cars[] = {"2", "10", "44"};
  for (int c = 0; c < 3; ++c) {
    std::vector<FitLap> ls;
    for (int l = 0; l < laps_per_car; ++l) {
      FitLap f;
      f.hours = hours_vary ? 0.1 * (l + 1) + 0.03 * c : 0.5;
      f.used = tyres_vary ? static_cast<double>((l + c) % 2) : 0.0;
      f.value = 100.0 + c + 2.0 * *f.hours - 0.5 * *f.used + 0.01 * ((l * 7 + c * 3) % 5);
      ls.push_back(f);
    }
    in.emplace_back(cars[c], std::move(ls));
  }
  return in;
}

TEST(EvoFit, TermsEnterOnlyWithSpreadAndRank) {
  struct Row {
    const char* name;
    bool hours_vary, tyres_vary;
    int laps;
    std::optional<size_t> terms;  // accepted terms; none when the fit is absent
  };
  const Row rows[] = {
      {"all terms", true, true, 4, 3},
      {"one tyre state", true, false, 4, 2},
      {"identical hours", false, true, 4, 1},
      {"neither", false, false, 2, 0},
      {"under 3 residual dof", true, true, 2, std::nullopt},  // 6 rows, 6 columns
  };
  for (const Row& r : rows) {
    auto f = fit(design(r.hours_vary, r.tyres_vary, r.laps), 2, EVO_TERMS);
    ASSERT_EQ(f.has_value(), r.terms.has_value()) << r.name;
    if (!f) continue;
    EXPECT_EQ(f->b.size() - f->idx.size(), *r.terms) << r.name;
    // Cars take columns in ascending text order: "10" before "2".
    EXPECT_EQ(f->idx.begin()->first, "10") << r.name;
    auto g = f->gap("2", "44");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->first, std::get<0>(f->est.at("2")) - std::get<0>(f->est.at("44")));
    EXPECT_FALSE(f->gap("2", "7"));
  }
  EXPECT_TRUE(evolved({}, 2, EVO_TERMS).empty());
}

TEST(EvoFit, RecoversEvolutionAndTyrePenaltyWithinThreeSe) {
  // Exact model plus a small deterministic wiggle of about 0.02; levels 100, 101, 102 at
  // hours 0, so at the mean hours (0.35 + 0.03) they sit 2 × 0.38 = 0.76 higher.
  auto f = fit(design(true, true, 6), 2, EVO_TERMS);
  ASSERT_TRUE(f);
  const std::pair<const char*, double> truth[] = {{"2", 100.0}, {"10", 101.0}, {"44", 102.0}};
  for (const auto& [car, level] : truth) {
    auto [b, se, n] = f->est.at(car);
    EXPECT_EQ(n, 6);
    EXPECT_LT(std::abs(b - (level + 0.76 + 0.02)), 3.0 * se + 0.05) << car;
  }
  // The used-tyre penalty of 0.5 km/h and the slope of 2 km/h per hour.
  size_t k = f->b.size() - 1;
  EXPECT_LT(std::abs(f->b[k] + 0.5), 3.0 * f->sig * std::sqrt(f->a.at(k, k)) + 0.02);
  EXPECT_LT(std::abs(f->b[3] - 2.0), 3.0 * f->sig * std::sqrt(f->a.at(3, 3)) + 0.05);
}

}  // namespace
}  // namespace kvt::corners
