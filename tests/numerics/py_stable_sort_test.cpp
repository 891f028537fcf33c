// The stable sort for orders that NaN breaks: equal to the library's stable sort on a strict
// weak order (ties in input order), and a permutation that stays in bounds with NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "numerics/py_seq.h"

namespace kvt::py {
namespace {

TEST(StableSort, MatchesTheLibraryOnAStrictOrder) {
  std::mt19937_64 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 65u, 1000u, 4097u}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<int, size_t>> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = {static_cast<int>(rng() % 10), i};  // many ties
    auto want = v;
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(want.begin(), want.end(), by_key);
    stable_sort(v, by_key);
    EXPECT_EQ(v, want);
  }
}

TEST(StableSort, NaNStaysInBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(11);
  for (size_t n : {2u, 5u, 33u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = rng() % 3 == 0 ? nan : static_cast<double>(rng() % 50);
    auto sorted = v;
    stable_sort(sorted, [](double a, double b) { return a < b; });
    auto again = v;
    stable_sort(again, [](double a, double b) { return a < b; });
    // The same values, NaN counted, and the same order on every run.
    auto count_nan = [](const std::vector<double>& xs) { return std::count_if(xs.begin(), xs.end(), [](double x) { return std::isnan(x); }); };
    EXPECT_EQ(count_nan(sorted), count_nan(v));
    std::vector<double> a, b;
    for (double x : v) if (!std::isnan(x)) a.push_back(x);
    for (double x : sorted) if (!std::isnan(x)) b.push_back(x);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    ASSERT_EQ(sorted.size(), again.size());
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(sorted[i] == again[i] || (std::isnan(sorted[i]) && std::isnan(again[i])));
  }
}

}  // namespace
}  // namespace kvt::py
