// The driver's voice model against its plain-Python transcription (tests/oracles/voice_fit.py,
// committed table voice_fit.tsv): weights, bias, standardisation and scores bit for bit; and the
// cases the fit must get right on its own.
#include "radio/voice_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "testing/testing.h"

namespace kvt::voice {
namespace {

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

std::vector<double> numbers(const std::vector<std::string>& f, size_t from) {
  std::vector<double> out;
  for (size_t i = from; i < f.size(); ++i) out.push_back(std::strtod(f[i].c_str(), nullptr));
  return out;
}

// Bit-equal, element by element (NaN would not compare equal to itself with ==).
void same_bits(const std::vector<double>& ours, const std::vector<double>& theirs, const std::string& what) {
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  for (size_t j = 0; j < ours.size(); ++j)
    EXPECT_EQ(std::bit_cast<uint64_t>(ours[j]), std::bit_cast<uint64_t>(theirs[j]))
        << what << "[" << j << "]: " << ours[j] << " vs " << theirs[j];
}

TEST(VoiceModel, BitEqualToThePythonTranscription) {
  std::istringstream table(testing::read_file(testing::source_dir() / "tests/oracles/voice_fit.tsv"));
  struct Case {
    std::string name;
    std::vector<std::vector<double>> x;
    std::vector<bool> y;
    std::vector<double> mean, std, w, p;
    double b = 0;
    bool none = false;
  };
  std::vector<Case> cases;
  for (std::string line; std::getline(table, line);) {
    auto f = fields(line);
    if (f[0] == "case") cases.push_back({.name = f[1]});
    else if (f[0] == "none") cases.push_back({.name = f[1], .none = true});
    else if (f[0] == "x") cases.back().x.push_back(numbers(f, 2)), cases.back().y.push_back(f[1] == "1");
    else if (f[0] == "mean") cases.back().mean = numbers(f, 1);
    else if (f[0] == "std") cases.back().std = numbers(f, 1);
    else if (f[0] == "w") cases.back().w = numbers(f, 1);
    else if (f[0] == "b") cases.back().b = numbers(f, 1)[0];
    else if (f[0] == "p") cases.back().p = numbers(f, 1);
  }
  ASSERT_EQ(cases.size(), 7u);
  for (const Case& c : cases) {
    if (c.none) {
      EXPECT_FALSE(Model::fit({{0.0, 0.2}, {0.1, 0.2}, {0.2, 0.2}, {0.3, 0.2}, {0.4, 0.2}}, {true, true, true, false, false}, 3))
          << c.name;
      continue;
    }
    auto m = Model::fit(c.x, c.y, 3);
    ASSERT_TRUE(m) << c.name;
    same_bits(m->mean, c.mean, c.name + " mean");
    same_bits(m->std, c.std, c.name + " std");
    same_bits(m->w, c.w, c.name + " w");
    same_bits({m->b}, {c.b}, c.name + " b");
    std::vector<double> p;
    for (const auto& x : c.x) p.push_back(m->p(x));
    same_bits(p, c.p, c.name + " p");
  }
}

TEST(VoiceModel, EdgeCases) {
  // Three of each class is enough; 3 + 2 is not.
  const std::vector<std::vector<double>> six{{0.6, 0.8}, {0.6, 0.8}, {0.6, 0.8}, {0.6, 0.8}, {0.6, 0.8}, {0.6, 0.8}};
  EXPECT_FALSE(Model::fit({six.begin(), six.end() - 1}, {true, true, true, false, false}, 3));
  EXPECT_FALSE(Model::fit({six.begin(), six.end() - 1}, {true, true, false, false, false}, 3));
  // Six identical prints: every std at its floor, the balanced gradients cancel, everything
  // scores one half.
  auto same = Model::fit(six, {true, false, true, false, true, false}, 3);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->std, (std::vector<double>{MIN_STD, MIN_STD}));
  EXPECT_NEAR(same->b, 0.0, 1e-15);
  for (double w : same->w) EXPECT_NEAR(w, 0.0, 1e-15);
  EXPECT_NEAR(same->p(six[0]), 0.5, 1e-15);
  // The mean print scores the bias alone, and so does an empty one.
  const std::vector<std::vector<double>> spread{{1, 0, 0.5}, {0.9, 0.1, 0.4}, {0.8, 0.2, 0.6}, {0, 1, 0.5}, {0.1, 0.9, 0.7}, {0.2, 0.8, 0.3}};
  auto m = Model::fit(spread, {true, true, true, false, false, false}, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->p(m->mean), 1 / (1 + std::exp(-m->b)));
  EXPECT_EQ(m->p({}), 1 / (1 + std::exp(-m->b)));
  EXPECT_GT(m->p(spread[0]), 0.8);
  EXPECT_LT(m->p(spread[3]), 0.2);
  // Only what the model has dimensions for is scored.
  std::vector<double> longer = m->mean;
  longer.push_back(1e9);
  EXPECT_EQ(m->p(longer), m->p(m->mean));
  // Data that does not line up gives no model rather than one made of part of it.
  auto ragged = spread;
  ragged[4].pop_back();
  EXPECT_FALSE(Model::fit(ragged, {true, true, true, false, false, false}, 3));
  EXPECT_FALSE(Model::fit(spread, {true, true, true, false, false, false, false}, 3));
  EXPECT_FALSE(Model::fit({{}, {}, {}, {}, {}, {}}, {true, true, true, false, false, false}, 3));
}

TEST(VoiceModel, DotKeepsItsOrder) {
  // Eight partial sums: 1e16 and -1e16 land in the same sum and cancel before the small terms
  // of the other sums are added; a left-to-right sum would lose the 1.
  std::vector<double> a(17, 0.0), ones(17, 1.0);
  a[0] = 1e16, a[8] = -1e16, a[1] = 1, a[16] = 0.5;
  EXPECT_EQ(dot(a, ones), 1.5);
  EXPECT_EQ(dot(a, std::vector<double>(3, 1.0)), 1e16 + 1);
  EXPECT_EQ(dot({}, ones), 0.0);
}

}  // namespace
}  // namespace kvt::voice
