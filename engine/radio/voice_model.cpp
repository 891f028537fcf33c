// The fit and the score. The standardised prints are kept as one row-major block so that each
// of the 3 000 passes streams through memory once; the partial sums of `dot` are independent,
// which lets the compiler keep them in vector registers without changing a single bit.
#include "radio/voice_model.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kvt::voice {

namespace {

// y_j += g·x_j for every j, in blocks of eight like `dot` so that it runs in vector registers;
// each element is its own sum, so the blocks change no bit.
void add_scaled(std::span<double> y, double g, std::span<const double> x) {
  const size_t n = y.size();
  size_t j = 0;
  for (; j + 8 <= n; j += 8)
    for (size_t k = 0; k < 8; ++k) y[j + k] += g * x[j + k];
  for (; j < n; ++j) y[j] += g * x[j];
}

}  // namespace

double dot(std::span<const double> a, std::span<const double> b) {
  const size_t n = std::min(a.size(), b.size());
  std::array<double, 8> s{};
  size_t j = 0;
  for (; j + 8 <= n; j += 8)
    for (size_t k = 0; k < 8; ++k) s[k] += a[j + k] * b[j + k];
  for (size_t k = 0; j < n; ++j, ++k) s[k] += a[j] * b[j];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

std::optional<Model> Model::fit(const std::vector<std::vector<double>>& prints, const std::vector<bool>& labels,
                                size_t minimum) {
  const size_t rows = prints.size();
  const size_t c = static_cast<size_t>(std::count(labels.begin(), labels.end(), true));
  if (c < minimum || labels.size() - c < minimum) return std::nullopt;
  if (rows == 0 || labels.size() != rows) return std::nullopt;
  const size_t d = prints[0].size();
  if (d == 0) return std::nullopt;
  for (const auto& row : prints)
    if (row.size() != d) return std::nullopt;

  const double n = static_cast<double>(rows);
  Model m;
  m.mean.assign(d, 0.0);
  m.std.assign(d, 0.0);
  for (size_t j = 0; j < d; ++j) {
    double s = 0;
    for (size_t i = 0; i < rows; ++i) s += prints[i][j];
    m.mean[j] = s / n;
    double q = 0;
    for (size_t i = 0; i < rows; ++i) {
      const double e = prints[i][j] - m.mean[j];
      q += e * e;
    }
    m.std[j] = std::max(std::sqrt(q / n), MIN_STD);
  }
  std::vector<double> z(rows * d);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < d; ++j) z[i * d + j] = (prints[i][j] - m.mean[j]) / m.std[j];

  // Each row's class size, as the gradient's balancing factor n / (2 · size) uses it.
  const double drivers = static_cast<double>(c), engineers = n - drivers;
  m.w.assign(d, 0.0);
  std::vector<double> gw(d);
  double b = 0;
  for (int step = 0; step < FIT_STEPS; ++step) {
    std::fill(gw.begin(), gw.end(), 0.0);
    double gb = 0;
    for (size_t i = 0; i < rows; ++i) {
      const std::span<const double> zi(z.data() + i * d, d);
      const double t = b + dot(m.w, zi);
      const double s = 1.0 / (1.0 + std::exp(-t));
      const double r = labels[i] ? s - 1.0 : s;
      const double g = r * n / (2.0 * (labels[i] ? drivers : engineers));
      gb += g;
      add_scaled(gw, g, zi);
    }
    for (size_t j = 0; j < d; ++j) m.w[j] = m.w[j] - LEARNING_RATE * (gw[j] / n + m.w[j] / n);
    b = b - LEARNING_RATE * gb / n;
  }
  m.b = b;
  return m;
}

double Model::p(std::span<const double> print) const {
  const size_t k = std::min(print.size(), w.size());
  std::vector<double> x(k);
  for (size_t j = 0; j < k; ++j) x[j] = (print[j] - mean[j]) / std[j];
  const double t = b + dot(x, w);
  return 1.0 / (1.0 + std::exp(-t));
}

}  // namespace kvt::voice
