// The audio front end of the voice prints: an MP3 clip in memory to mono samples at 16 kHz, and a
// span of samples to the 80 log mel filterbank energies per 10 ms frame that the speaker network
// was trained on (Kaldi's conventions: povey window, DC removal, pre-emphasis, 25 ms frames with
// a 10 ms shift, the last partial frame dropped). Pure computation; every function is reentrant,
// and the filter bank is held per thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "numerics/error.h"

namespace kvt::voice {

inline constexpr int RATE = 16000;
inline constexpr int FRAME = 400;  // 25 ms
inline constexpr int SHIFT = 160;  // 10 ms
inline constexpr int BINS = 80;
inline constexpr int FFT_SIZE = 512;
inline constexpr int FFT_BINS = FFT_SIZE / 2;  // bins 0 … 255; the Nyquist bin is not used

// The whole MP3 file to mono samples at 16 kHz (the mean of each frame's channels), gaplessly
// trimmed of the encoder's delay and padding. Frames that fail to decode are skipped; a stream
// that decodes to nothing gives an empty list. Fails with "no audio in the clip" when no MPEG
// frame is found, "no sample rate" when the stream names none, else with the decoder's own text.
[[nodiscard]] Result<std::vector<float>> decode(std::string_view bytes);

// `x` at `rate` Hz to 16 kHz: a Kaiser-windowed sinc low-pass (β 9, cutoff 0.485 of the output's
// Nyquist) when the source is faster, then linear interpolation between filtered values.
std::vector<float> resample(std::span<const float> x, double rate);

// The resampler's kernel for a source rate: taps h(-I) … h(I).
std::vector<double> resample_kernel(double rate);

// The row-major frames × 80 feature matrix of one span, mean-normalised per bin. `frames` is set
// to floor((n - 400) / 160) + 1, or 0 (and an empty matrix) for a span under 400 samples.
std::vector<float> fbank(std::span<const float> samples, size_t* frames = nullptr);
// The same features before the per-bin mean is taken off.
std::vector<float> fbank_raw(std::span<const float> samples, size_t* frames = nullptr);

using MelBank = std::array<std::array<double, FFT_BINS>, BINS>;
// The 80 triangular filters over FFT bins 0 … 255, straight in the mel domain from 20 Hz to
// 8 kHz. Built once per thread.
const MelBank& mel_bank();
// The mel scale: 1127·ln(1 + f / 700).
double mel(double hz);

// In-place forward radix-2 FFT without scaling; both arrays of the same power-of-two length.
void fft(std::span<double> re, std::span<double> im);

// The modified Bessel function of order 0, summed as its power series.
double bessel_i0(double a);

}  // namespace kvt::voice
