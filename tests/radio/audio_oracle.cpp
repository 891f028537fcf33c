// The voice front end against outside references: ffmpeg's MP3 decoder for the sample counts
// and the channel mean, and the NumPy transcription (tests/oracles/voice_features.py) for the
// resampler, the filterbank before mean normalisation and the FFT.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "radio/audio.h"
#include "radio/voice_clips.h"
#include "testing/testing.h"

namespace kvt::voice {
namespace {

namespace clips = kvt::testing::voice;
using kvt::testing::run;

// Reads a headerless dump of T in the host's byte order. The integer division drops a trailing
// partial element, so 10 bytes read as float give 2 values. Copying with memcpy avoids any
// alignment demand on the string's buffer.
template <class T>
std::vector<T> read_as(const std::filesystem::path& p) {
  const std::string bytes = kvt::testing::read_file(p);
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}
template <class T>
void write_as(const std::filesystem::path& p, const std::vector<T>& v) {
  kvt::testing::write_file(p, std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
}

// ffmpeg's decode of an MP3 at its own rate, as interleaved floats of `channels` channels.
std::vector<float> ffmpeg(const std::filesystem::path& mp3, int channels) {
  // The name depends on the clip alone, so a second call for the same MP3 overwrites the first
  // output, whatever its channel count.
  const auto out = mp3.string() + ".ffmpeg.f32";
  int rc = 0;
  run("ffmpeg -v error -y -i '" + mp3.string() + "' -f f32le -ac " + std::to_string(channels) + " '" + out + "'", {}, &rc);
  EXPECT_EQ(rc, 0);
  return read_as<float>(out);
}

std::string oracle() { return kvt::testing::python() + " " + (kvt::testing::source_dir() / "tests/oracles/voice_features.py").string(); }

struct Clip {
  const char* name;
  int rate, channels;
};
// The 16000 Hz clips bypass the resampler. The others cover a fractional ratio (44100 / 16000 =
// 2.75625), a whole one (3) and upsampling (0.5).
const Clip CLIPS[] = {{"m16", 16000, 1}, {"s16", 16000, 2}, {"s44", 44100, 2}, {"s48", 48000, 2}, {"m8", 8000, 1}};

TEST(AudioOracle, CountsAndChannelMeanAsFfmpeg) {
  kvt::testing::TempDir dir;
  for (const auto& c : CLIPS) {
    // The call returns the MP3's bytes for our decoder and also leaves name.mp3 in the directory,
    // which ffmpeg reads below.
    const std::string mp3 = clips::clip(dir.path(), c.name, c.rate, c.channels);
    auto ours = decode(mp3);
    ASSERT_TRUE(ours) << c.name;
    const auto theirs = ffmpeg(dir / (std::string(c.name) + ".mp3"), c.channels);
    const size_t n = theirs.size() / static_cast<size_t>(c.channels);
    // The resampled count rounds up: 4801 samples at 48000 Hz give ceil(4801 / 3) = 1601, and n
    // samples at 8000 Hz give 2n.
    const size_t expected = c.rate == 16000 ? n : static_cast<size_t>(std::ceil(n / (c.rate / 16000.0)));
    EXPECT_EQ(ours->size(), expected) << c.name;
    // Only unresampled output lines up with ffmpeg's sample by sample. The size check keeps the
    // indexing in range, since a failed EXPECT_EQ does not stop the test.
    if (c.rate == 16000 && ours->size() == n) {
      double worst = 0;
      for (size_t i = 0; i < n; ++i) {
        float sum = 0;
        for (int ch = 0; ch < c.channels; ++ch) sum += theirs[i * c.channels + ch];
        worst = std::max(worst, std::abs(static_cast<double>((*ours)[i]) - sum / c.channels));
      }
      EXPECT_LT(worst, 1e-4) << c.name;
    }
  }
}

TEST(AudioOracle, ResampleAndFeaturesAsTheTranscription) {
  kvt::testing::TempDir dir;
  for (const auto& c : CLIPS) {
    clips::clip(dir.path(), c.name, c.rate, c.channels);
    // ffmpeg does the downmix here, so both resamplers start from identical samples and our
    // decoder plays no part in the result.
    const auto mono = ffmpeg(dir / (std::string(c.name) + ".mp3"), 1);
    const auto in = dir / (std::string(c.name) + ".in.f32"), out = dir / (std::string(c.name) + ".out.f32");
    std::vector<float> at16 = mono;
    if (c.rate != 16000) {
      write_as(in, mono);
      run(oracle() + " resample " + std::to_string(c.rate) + " '" + in.string() + "' '" + out.string() + "'");
      const auto theirs = read_as<float>(out);
      // Our resampled signal goes on to both filterbanks, so a small resampling difference cannot
      // show up as a feature difference.
      at16 = resample(mono, c.rate);
      ASSERT_EQ(at16.size(), theirs.size()) << c.name;
      double worst = 0;
      for (size_t i = 0; i < theirs.size(); ++i) worst = std::max(worst, std::abs(static_cast<double>(at16[i]) - theirs[i]));
      EXPECT_LT(worst, 1e-4) << c.name;
    }
    write_as(in, at16);
    run(oracle() + " fbank '" + in.string() + "' '" + out.string() + "'");
    const auto theirs = read_as<float>(out);
    size_t frames = 0;
    const auto ours = fbank_raw(at16, &frames);
    ASSERT_EQ(ours.size(), theirs.size()) << c.name;
    // Frames of the speech: every bin well above the floor, where a log is well conditioned.
    size_t compared = 0;
    double worst = 0;
    for (size_t f = 0; f < frames; ++f) {
      // One bin at or below -5 drops the whole frame. The choice looks only at the reference, so
      // our own output cannot hide a bad frame.
      bool voiced = true;
      for (size_t m = 0; m < BINS; ++m) voiced = voiced && theirs[f * BINS + m] > -5.0f;
      if (!voiced) continue;
      ++compared;
      for (size_t m = 0; m < BINS; ++m)
        worst = std::max(worst, std::abs(static_cast<double>(ours[f * BINS + m]) - theirs[f * BINS + m]));
    }
    // Guards against a pass with few or no frames compared: with 100 frames, at least 34 must
    // count as voiced.
    EXPECT_GT(compared, frames / 3) << c.name;
    EXPECT_LT(worst, 1e-4) << c.name;
  }
}

TEST(AudioOracle, FftAsNumpy) {
  kvt::testing::TempDir dir;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1e4, 1e4);
  for (size_t n : {2u, 4u, 64u, 512u, 4096u}) {
    // The first n values are the real parts and the last n the imaginary parts; the reference
    // output is read in the same layout.
    std::vector<double> v(2 * n);
    for (double& x : v) x = u(rng);
    write_as(dir / "fft.in", v);
    run(oracle() + " fft '" + (dir / "fft.in").string() + "' '" + (dir / "fft.out").string() + "'");
    const auto theirs = read_as<double>(dir / "fft.out");
    ASSERT_EQ(theirs.size(), 2 * n);
    std::vector<double> re(v.begin(), v.begin() + n), im(v.begin() + n, v.end());
    fft(re, im);
    double scale = 0;
    // The tolerance follows the largest output component, because a small bin is left over from
    // cancelling large terms and carries their rounding error. A peak of 1e6 allows 1e-3 in every
    // bin.
    for (double x : theirs) scale = std::max(scale, std::abs(x));
    for (size_t k = 0; k < n; ++k) {
      ASSERT_NEAR(re[k], theirs[k], 1e-9 * scale) << n << " " << k;
      ASSERT_NEAR(im[k], theirs[n + k], 1e-9 * scale) << n << " " << k;
    }
  }
}

}  // namespace
}  // namespace kvt::voice
