// The small-sample factor of the robust spread.
#include "track/minisectors.h"

#include <array>

namespace kvt::minisectors {

double mad_factor(size_t n) {
  // Croux and Rousseeuw's table for the smallest samples, where the asymptotic form is too far off.
  static constexpr std::array<double, 10> SMALL{1.0, 1.0, 1.196, 1.495, 1.363, 1.206, 1.200, 1.140, 1.129, 1.107};
  if (n < SMALL.size()) return SMALL[n];
  const double x = static_cast<double>(n);
  return x / (x - 0.8);
}

}  // namespace kvt::minisectors
