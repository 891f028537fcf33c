#include "track/minisectors.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace kvt {
namespace {

TEST(MadFactor, TableThenAsymptoticForm) {
  struct Row {
    size_t n;
    double want;
  };
  // The published small-sample table, and the form n / (n - 0.8) from 10 values on.
  const Row rows[] = {{0, 1.0},   {1, 1.0},   {2, 1.196}, {3, 1.495},         {4, 1.363},
                      {5, 1.206}, {6, 1.200}, {7, 1.140}, {8, 1.129},         {9, 1.107},
                      {10, 10 / 9.2}, {11, 11 / 10.2}, {100, 100 / 99.2}};
  for (const Row& r : rows) EXPECT_EQ(minisectors::mad_factor(r.n), r.want) << "n = " << r.n;
}

}  // namespace
}  // namespace kvt
