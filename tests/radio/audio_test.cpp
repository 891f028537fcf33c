// The voice front end on clips made at test time and on synthetic samples: what decoding keeps
// and refuses, the resampler's counts, gain and interpolation, the filterbank's frame counts and
// invariances, and the mel bank's edges.
#include "radio/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "radio/voice_clips.h"
#include "testing/testing.h"

namespace kvt::voice {
namespace {

namespace clips = kvt::testing::voice;

class Decode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new kvt::testing::TempDir(); }
  static void TearDownTestSuite() { delete dir_; }
  static std::string clip(const std::string& name, int rate, int channels, const std::string& lame = "",
                          double silence = 0) {
    return clips::clip(dir_->path(), name, rate, channels, lame, silence);
  }
  static kvt::testing::TempDir* dir_;
};
kvt::testing::TempDir* Decode::dir_ = nullptr;

TEST_F(Decode, RatesAndChannelsGiveSixteenKilohertzMono) {
  // The sentence lasts about 4.5 s at every rate. The counts agree to within the encoder's delay
  // and padding, which lame records (and the decoder trims) only at some rates.
  struct Case {
    const char* name;
    int rate, channels;
  } cases[] = {{"m16", 16000, 1}, {"s44", 44100, 2}, {"s48", 48000, 2}, {"m8", 8000, 1}};
  std::vector<size_t> counts;
  for (const auto& c : cases) {
    auto samples = decode(clip(c.name, c.rate, c.channels));
    ASSERT_TRUE(samples) << c.name << ": " << samples.error().message();
    counts.push_back(samples->size());
    float peak = 0;
    for (float s : *samples) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.05f) << c.name;
    EXPECT_LE(peak, 1.5f) << c.name;
  }
  for (size_t c : counts) EXPECT_NEAR(static_cast<double>(c), static_cast<double>(counts[0]), 2500.0);
  EXPECT_GT(counts[0], 16000u * 3);
}

TEST_F(Decode, DamagedAndForeignInput) {
  const std::string good = clip("m16", 16000, 1);
  auto whole = decode(good);
  ASSERT_TRUE(whole);

  // Cut in half: the first half of the audio, no error.
  auto half = decode(std::string_view(good).substr(0, good.size() / 2));
  ASSERT_TRUE(half) << half.error().message();
  EXPECT_GT(half->size(), whole->size() / 3);
  EXPECT_LT(half->size(), whole->size());

  // A middle stretch overwritten with noise: the frames around it still decode.
  std::string corrupt = good;
  std::mt19937 rng(7);
  for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 300; ++i) corrupt[i] = static_cast<char>(rng());
  auto damaged = decode(corrupt);
  ASSERT_TRUE(damaged) << damaged.error().message();
  EXPECT_GT(damaged->size(), whole->size() * 8 / 10);

  // An ID3v2 tag before the audio and an ID3v1 tag after it change no sample.
  std::string id3v2 = std::string("ID3\x03\x00\x00", 6) + std::string("\x00\x00\x01\x00", 4);  // 128 bytes
  std::string frames = std::string("TIT2\x00\x00\x00\x0c\x00\x00\x00", 11) + "Radio check";
  id3v2 += frames + std::string(128 - frames.size(), '\0');
  std::string id3v1 = "TAG" + std::string(125, ' ');
  auto tagged = decode(id3v2 + good + id3v1);
  ASSERT_TRUE(tagged) << tagged.error().message();
  EXPECT_EQ(*tagged, *whole);

  // Nothing that holds an MPEG frame.
  for (std::string bytes : {std::string(), std::string("ID3"), std::string(5000, '\0'), std::string("not an mp3 at all")}) {
    auto none = decode(bytes);
    ASSERT_FALSE(none) << bytes.size();
    EXPECT_EQ(none.error().message(), "no audio in the clip");
  }
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  auto from_noise = decode(noise);  // may find stray sync words; must end either way
  if (from_noise) {
    EXPECT_LT(from_noise->size(), 20000u * 16);
  }
}

TEST_F(Decode, SilenceDecodesToZeros) {
  auto silent = decode(clip("silence", 16000, 1, "", 1.0));
  ASSERT_TRUE(silent) << silent.error().message();
  EXPECT_NEAR(static_cast<double>(silent->size()), 16000.0, 2500.0);
  for (float s : *silent) ASSERT_LT(std::abs(s), 1e-4f);  // -80 dB: the codec's own residue
}

TEST(Resample, KernelGainAndTaps) {
  struct Case {
    double rate;
    size_t taps;
    double gain;
  } cases[] = {{44100, 89, 1.0000039}, {48000, 97, 1.0000034}};
  for (const auto& c : cases) {
    const auto h = resample_kernel(c.rate);
    EXPECT_EQ(h.size(), c.taps);
    EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), c.gain, 5e-8) << c.rate;
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i], h[h.size() - 1 - i]);
  }
  EXPECT_NEAR(bessel_i0(0.0), 1.0, 0);
  EXPECT_NEAR(bessel_i0(9.0), 1093.5883545113745, 1e-9);
}

TEST(Resample, CountsConstantsAndInterpolation) {
  // A constant stays constant away from the ends, for every length residue of the ratio.
  for (size_t n : {44100u, 44101u, 44102u, 44103u, 1000u}) {
    std::vector<float> x(n, 0.25f);
    const auto y = resample(x, 44100);
    ASSERT_EQ(y.size(), static_cast<size_t>(std::ceil(n / 2.75625))) << n;
    for (size_t k = 0; k < y.size(); ++k) {
      const double p = k * 2.75625;
      if (p < 44 || p > n - 1 - 44.0 - 1) {
        continue;
      }
      ASSERT_NEAR(y[k], 0.25, 0.25 * 1e-5) << n << " " << k;
    }
    EXPECT_LT(y[0], 0.25f * 0.9f);  // the taps before the clip count as silence
  }
  std::vector<float> x48(4800, -0.5f);
  EXPECT_EQ(resample(x48, 48000).size(), 1600u);

  // 8 kHz: twice the samples, halfway values between neighbours, the last input repeated.
  const std::vector<float> x = {0.0f, 1.0f, -1.0f, 0.5f};
  EXPECT_EQ(resample(x, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, -1.0f, -0.25f, 0.5f, 0.5f}));
  EXPECT_TRUE(resample({}, 44100).empty());
}

TEST(Fbank, FrameCounts) {
  struct Case {
    size_t n, frames;
  } cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {4800, 28}, {4960, 29}, {16000, 98}};
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (const auto& c : cases) {
    std::vector<float> x(c.n);
    for (float& v : x) v = noise(rng);
    size_t frames = 99;
    const auto f = fbank(x, &frames);
    EXPECT_EQ(frames, c.frames) << c.n;
    EXPECT_EQ(f.size(), c.frames * BINS) << c.n;
  }
}

TEST(Fbank, SilenceFloorScaleAndOffset) {
  std::vector<float> silent(1600, 0.0f);
  size_t frames = 0;
  for (float f : fbank_raw(silent, &frames)) ASSERT_FLOAT_EQ(f, -15.942385f);
  for (float f : fbank(silent)) ASSERT_NEAR(f, 0.0f, 1e-5f);

  // A sweep on the 16-bit grid (so that the scaled and shifted copies are exact): a louder copy,
  // and a copy on a constant offset, give the same features.
  std::vector<float> x(8000);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = std::round(32768.0f * (0.3f * std::sin(0.0004f * i * i) + 0.05f * std::sin(0.7f * i))) / 32768.0f;
  const auto base = fbank(x);
  struct Case {
    float scale, offset;
  } cases[] = {{2.0f, 0.0f}, {0.125f, 0.0f}, {1.0f, 0.25f}, {1.0f, -0.5f}};
  for (const auto& c : cases) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * c.scale + c.offset;
    const auto other = fbank(y);
    ASSERT_EQ(other.size(), base.size());
    for (size_t i = 0; i < base.size(); ++i) ASSERT_NEAR(other[i], base[i], 1e-4) << c.scale << " " << c.offset << " " << i;
  }
}

TEST(MelBank, EdgesAndTriangles) {
  EXPECT_DOUBLE_EQ(mel(20.0), 31.748578341466644);
  EXPECT_DOUBLE_EQ((mel(8000.0) - mel(20.0)) / 81.0, 34.67023621477668);
  const MelBank& bank = mel_bank();
  for (size_t m = 0; m < BINS; ++m) {
    double peak = 0;
    for (size_t k = 0; k < FFT_BINS; ++k) {
      ASSERT_GE(bank[m][k], 0.0);
      ASSERT_LE(bank[m][k], 1.0);
      peak = std::max(peak, bank[m][k]);
    }
    // The low filters are narrower than a bin, so their peaks fall between bins.
    if (m >= 10) {
      EXPECT_GT(peak, 0.5) << m;
    }
  }
  EXPECT_EQ(bank[0][0], 0.0);  // 0 Hz lies below 20 Hz
  EXPECT_EQ(&bank, &mel_bank());
}

TEST(Fft, MatchesADirectTransform) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (size_t n : {2u, 8u, 512u}) {
    std::vector<double> re(n), im(n);
    for (size_t i = 0; i < n; ++i) re[i] = u(rng), im[i] = u(rng);
    std::vector<double> r = re, i_ = im;
    fft(r, i_);
    for (size_t k = 0; k < n; ++k) {
      long double sr = 0, si = 0;
      for (size_t t = 0; t < n; ++t) {
        const long double a = -2.0L * 3.14159265358979323846264338327950288L * (k * t % n) / n;
        sr += re[t] * std::cos(a) - im[t] * std::sin(a);
        si += re[t] * std::sin(a) + im[t] * std::cos(a);
      }
      ASSERT_NEAR(r[k], static_cast<double>(sr), 1e-11 * n) << n << " " << k;
      ASSERT_NEAR(i_[k], static_cast<double>(si), 1e-11 * n) << n << " " << k;
    }
  }
}

}  // namespace
}  // namespace kvt::voice
