// A driver's voice model: logistic regression on standardised voice prints, the two classes
// weighted alike whatever their sizes, an L2 penalty on the weights, fitted by 3 000 full-batch
// gradient steps. Every sum runs in one fixed order (see `dot`), so a fit gives the same bits on
// every run and machine. A model is immutable once fitted and may be shared by any threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kvt::voice {

inline constexpr int FIT_STEPS = 3000;
inline constexpr double LEARNING_RATE = 0.05;
inline constexpr double MIN_STD = 1e-6;

struct Model {
  std::vector<double> mean;  // per dimension, of the training prints
  std::vector<double> std;   // population standard deviation per dimension, at least MIN_STD
  std::vector<double> w;     // logistic weight per standardised dimension
  double b = 0;              // logistic bias

  // The model of `prints` (one row each) with `labels` (true: the driver), or none when either
  // class has fewer than `minimum` rows. Rows and labels must be as many, and the rows of one
  // length (d ≥ 1); anything else gives none rather than a model made up of part of the data.
  // The order of every operation is fixed (tests/oracles/voice_fit.py repeats it): the mean
  // and variance of each dimension sum the rows in order from 0; a row's t = b + dot(w, z_i);
  // its gradient g = r·n / (2·class size); each step then sets w_j − 0.05·(gw_j / n + w_j / n)
  // and after that b − 0.05·gb / n, both from that step's sums.
  static std::optional<Model> fit(const std::vector<std::vector<double>>& prints, const std::vector<bool>& labels,
                                  size_t minimum);

  // The probability in (0, 1) that `print` is the driver's: 1 / (1 + e^(−t)) with
  // t = b + dot((x − mean) / std, w) over the print's first min(its length, d) elements.
  double p(std::span<const double> print) const;

  size_t size() const { return w.size(); }
};

// Σ a_j·b_j over the shorter of the two, in the order every fit and score uses: eight partial
// sums, term j going to sum j mod 8 (each summed from 0 in ascending j), combined as
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
double dot(std::span<const double> a, std::span<const double> b);

}  // namespace kvt::voice
