// The voice model against CPython and NumPy at test time: the plain-Python transcription
// recomputes the committed table exactly, and NumPy's own summation order over the same 3 000
// steps agrees within 1e-7 on a case of the size a season of tags reaches (1 000 prints of 256).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "radio/voice_model.h"
#include "testing/testing.h"

namespace kvt::voice {
namespace {

// Runs the Python script in two modes, once to print the table and once to fit random prints that
// the second test also gives to Model::fit. The table check compares text exactly, and
// voice_model_test.cpp measures the C++ fit against that same table. The large case travels as raw
// doubles through files in a temporary folder, so both sides start from identical bits.
const std::string SCRIPT = "tests/oracles/voice_fit.py";

TEST(VoiceModelOracle, TheCommittedTableIsWhatPythonComputes) {
  int rc = 0;
  const std::string got = testing::run(testing::python() + " '" + (testing::source_dir() / SCRIPT).string() + "' --print", {}, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got, testing::read_file(testing::source_dir() / "tests/oracles/voice_fit.tsv"));
}

TEST(VoiceModelOracle, NumpyAgreesOnALargeFit) {
  const uint32_t n = 1000, d = 256;
  std::mt19937_64 rng(62);
  std::normal_distribution<double> noise(0.0, 1.0);
  // Index 0 is the driver's centre, index 1 the other speakers'.
  std::vector<std::vector<double>> centres(2, std::vector<double>(d));
  for (auto& c : centres)
    for (double& v : c) v = noise(rng);
  std::vector<std::vector<double>> x(n, std::vector<double>(d));
  std::vector<bool> y(n);
  for (uint32_t i = 0; i < n; ++i) {
    y[i] = i % 3 == 0;  // unbalanced: a third are the driver's
    double norm = 0;
    for (uint32_t j = 0; j < d; ++j) norm += (x[i][j] = centres[y[i] ? 0 : 1][j] + 2.0 * noise(rng)) * x[i][j];
    // Five decimals, as prints are rounded for their files.
    for (double& v : x[i]) v = std::round(v / std::sqrt(norm) * 1e5) / 1e5;
  }
  testing::TempDir dir;
  // Layout: n and d as 4 bytes each, n rows of d doubles, then one label byte per row; here 8 +
  // 2048000 + 1000 bytes.
  std::string in(8 + 8 * n * d + n, '\0');
  std::memcpy(in.data(), &n, 4);
  std::memcpy(in.data() + 4, &d, 4);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(in.data() + 8 + 8 * i * d, x[i].data(), 8 * d);
    in[8 + 8 * n * d + i] = y[i] ? 1 : 0;
  }
  testing::write_file(dir / "in.bin", in);
  int rc = 0;
  testing::run(testing::python() + " '" + (testing::source_dir() / SCRIPT).string() + "' --numpy '" +
                   (dir / "in.bin").string() + "' '" + (dir / "out.bin").string() + "'",
               {}, &rc);
  ASSERT_EQ(rc, 0);
  const std::string out = testing::read_file(dir / "out.bin");
  // d weights, the bias, n scores and the seconds taken: 1258 doubles. The size must match before
  // the memcpy below, which copies out.size() bytes into theirs.
  ASSERT_EQ(out.size(), 8 * (d + 1 + n + 1));
  std::vector<double> theirs((d + 1 + n + 1));
  std::memcpy(theirs.data(), out.data(), out.size());

  const auto start = std::chrono::steady_clock::now();
  auto m = Model::fit(x, y, 3);
  const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(m);
  std::printf("fit of %u prints of %u: %.3f s here, %.3f s for NumPy's 3000 steps\n", n, d, ours_s, theirs[d + 1 + n]);

  double scale = 0, worst = 0;
  for (uint32_t j = 0; j < d; ++j) scale = std::max(scale, std::fabs(theirs[j]));
  // Measured against the largest weight, so a weight near zero need not match to seven digits of
  // its own.
  for (uint32_t j = 0; j < d; ++j) worst = std::max(worst, std::fabs(m->w[j] - theirs[j]) / scale);
  EXPECT_LE(worst, 1e-7) << "weights";
  EXPECT_LE(std::fabs(m->b - theirs[d]) / std::max(std::fabs(theirs[d]), scale), 1e-7) << "bias";
  for (uint32_t i = 0; i < n; ++i) {
    const double p = m->p(x[i]), q = theirs[d + 1 + i];
    // Relative to each score; the floor keeps the tolerance above zero when q is 0.
    EXPECT_LE(std::fabs(p - q), 1e-7 * std::max(std::fabs(q), 1e-300)) << i;
  }
}

}  // namespace
}  // namespace kvt::voice
