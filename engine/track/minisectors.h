// Mini-sector analysis helpers shared by the track, corner and stint analyses. For now the
// small-sample factor of the robust spread; the factor only grows the spread, never shrinks it.
#pragma once

#include <cstddef>

namespace kvt::minisectors {

// The small-sample correction b_n (Croux and Rousseeuw) of 1.4826 × MAD for n values:
// tabled up to 9, n / (n - 0.8) from 10 on, 1.0 for 0 or 1 value.
double mad_factor(size_t n);

}  // namespace kvt::minisectors
