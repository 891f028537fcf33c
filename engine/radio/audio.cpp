// MP3 through libmpg123 over a reader of the caller's bytes (seekable, so the LAME tag's delay
// and padding are found and trimmed); the resampler, filterbank, mel bank and FFT in 64-bit
// arithmetic as their contract fixes it. libmpg123 is loaded on the first clip: only the voice
// prints decode audio, and linked, every command would load it at start.
#include "radio/audio.h"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>

#include "base/late_lib.h"

namespace kvt::voice {

namespace {

// The clip as the decoder's file: reads and seeks within the caller's bytes.
struct Source {
  // A view, so the caller's bytes must outlive the decoding. `at` stays within 0 and bytes.size(),
  // which keeps the subtraction in source_read from wrapping.
  std::string_view bytes;
  size_t at = 0;
};

// Copies what is left, up to the size asked for; at the end it returns 0, which the decoder takes
// as end of file.
mpg123_ssize_t source_read(void* handle, void* buf, size_t size) {
  auto* s = static_cast<Source*>(handle);
  const size_t n = std::min(size, s->bytes.size() - s->at);
  std::memcpy(buf, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<mpg123_ssize_t>(n);
}

off_t source_seek(void* handle, off_t offset, int whence) {
  auto* s = static_cast<Source*>(handle);
  const auto size = static_cast<off_t>(s->bytes.size());
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(s->at) : whence == SEEK_END ? size : -1;
  // The offset is compared with the room on either side before anything is added, so a huge offset
  // can't overflow the sum. With 100 bytes and `at` 40, SEEK_CUR accepts -40 to 60; an unknown
  // whence has base -1 and is refused.
  if (base < 0 || offset < -base || offset > size - base) return -1;
  s->at = static_cast<size_t>(base + offset);
  return base + offset;
}

// The decoder's entry points, by the names the header gives them.
struct Mpg123 {
  // Taking each type from the header's own declaration makes a call through the pointer check like
  // a direct call.
  decltype(&mpg123_init) init = nullptr;
  decltype(&mpg123_new) make = nullptr;
  decltype(&mpg123_close) close = nullptr;
  decltype(&mpg123_delete) destroy = nullptr;
  decltype(&mpg123_strerror) strerror = nullptr;
  decltype(&mpg123_plain_strerror) plain_strerror = nullptr;
  decltype(&mpg123_errcode) errcode = nullptr;
  decltype(&mpg123_param) param = nullptr;
  decltype(&mpg123_format_none) format_none = nullptr;
  decltype(&mpg123_rates) rates = nullptr;
  decltype(&mpg123_format) format = nullptr;
  decltype(&mpg123_replace_reader_handle) replace_reader_handle = nullptr;
  decltype(&mpg123_open_handle) open_handle = nullptr;
  decltype(&mpg123_read) read = nullptr;
  decltype(&mpg123_getformat) getformat = nullptr;
};

constexpr const char* LIBMPG123 = "libmpg123.so.0";

Result<Mpg123> load_mpg123() {
  auto lib = late_lib::open(LIBMPG123, "the MP3 decoder");
  if (!lib) return std::unexpected(lib.error());
  Mpg123 m;
  late_lib::Binder bind(*lib);
  bind(m.init, KVT_LATE_NAME(mpg123_init));
  bind(m.make, KVT_LATE_NAME(mpg123_new));
  bind(m.close, KVT_LATE_NAME(mpg123_close));
  bind(m.destroy, KVT_LATE_NAME(mpg123_delete));
  bind(m.strerror, KVT_LATE_NAME(mpg123_strerror));
  bind(m.plain_strerror, KVT_LATE_NAME(mpg123_plain_strerror));
  bind(m.errcode, KVT_LATE_NAME(mpg123_errcode));
  bind(m.param, KVT_LATE_NAME(mpg123_param));
  bind(m.format_none, KVT_LATE_NAME(mpg123_format_none));
  bind(m.rates, KVT_LATE_NAME(mpg123_rates));
  bind(m.format, KVT_LATE_NAME(mpg123_format));
  bind(m.replace_reader_handle, KVT_LATE_NAME(mpg123_replace_reader_handle));
  bind(m.open_handle, KVT_LATE_NAME(mpg123_open_handle));
  bind(m.read, KVT_LATE_NAME(mpg123_read));
  bind(m.getformat, KVT_LATE_NAME(mpg123_getformat));
  // Checked once after all the binds and before the first call through the table, since an entry
  // not found can't be called.
  if (!bind.missing().empty()) return fail(std::string("the MP3 decoder: ") + LIBMPG123 + " has no " + bind.missing());
  // A no-op since 1.27, and thread-safe to call: older libraries needed it once.
  m.init();
  return m;
}

// The static is set up once for the process, even with several threads arriving together. A failed
// load is kept too, so later clips get the same error without another attempt.
const Result<Mpg123>& mpg123() {
  static const Result<Mpg123> lib = load_mpg123();
  return lib;
}

// The deleter carries the table because the library's functions are known only at run time. The
// table must outlive the handle, as the static in mpg123() does.
struct Closer {
  const Mpg123* m;
  void operator()(mpg123_handle* h) const {
    m->close(h);
    m->destroy(h);
  }
};

// MPG123_ERR is a general code whose detail is kept on the handle; other codes, or a failure to
// make a handle, have only the code to go by.
std::string decoder_error(const Mpg123& m, mpg123_handle* h, int code) {
  return h && code == MPG123_ERR ? m.strerror(h) : m.plain_strerror(code);
}

}  // namespace

Result<std::vector<float>> decode(std::string_view bytes) {
  const Result<Mpg123>& lib = mpg123();
  if (!lib) return std::unexpected(lib.error());
  const Mpg123& m = *lib;
  int code = MPG123_OK;
  std::unique_ptr<mpg123_handle, Closer> h(m.make(nullptr, &code), Closer{&m});
  if (!h) return fail(decoder_error(m, nullptr, code));
  // Gapless trimming, no printouts; corrupt frames are resynchronised past.
  m.param(h.get(), MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
  // Clears the default formats, then allows 32-bit float alone at every rate the library lists.
  // The samples thus arrive at the stream's own rate, and resample does the conversion.
  m.format_none(h.get());
  const long* rates = nullptr;
  size_t nrates = 0;
  m.rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; ++i) m.format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  // The reader has to be replaced before open_handle uses it. There is no cleanup callback, as the
  // Source is a local variable.
  if (m.replace_reader_handle(h.get(), source_read, source_seek, nullptr) != MPG123_OK)
    return fail(m.strerror(h.get()));
  Source source{bytes};
  if (m.open_handle(h.get(), &source) != MPG123_OK) return fail(m.strerror(h.get()));

  std::vector<float> mono;
  long rate = 0;
  int channels = 0;
  bool format = false;
  std::vector<unsigned char> buffer(1 << 16);
  // A damaged stream can answer an error per frame: at most this many in a row before giving up,
  // so a file of noise ends rather than spins.
  int errors = 0;
  for (;;) {
    size_t done = 0;
    code = m.read(h.get(), buffer.data(), buffer.size(), &done);
    // Reported before the samples it describes, and the sample code below needs its channel count
    // to split the buffer.
    if (code == MPG123_NEW_FORMAT) {
      int encoding = 0;
      if (m.getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK || rate <= 0) return fail("no sample rate");
      if (encoding != MPG123_ENC_FLOAT_32 || channels < 1) return fail("the decoder gave no 32-bit float output");
      format = true;
      continue;
    }
    // The samples are taken before the code is judged, because a read that ends with MPG123_DONE
    // or an error can still have delivered some.
    if (done > 0 && format) {
      const size_t values = done / sizeof(float);
      // A full buffer of 65536 bytes holds 16384 floats, or 8192 stereo frames.
      const size_t frames = values / static_cast<size_t>(channels);
      const float* v = reinterpret_cast<const float*>(buffer.data());
      for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += v[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        mono.push_back(sum / static_cast<float>(channels));
      }
    }
    if (code == MPG123_OK) {
      errors = 0;
      continue;
    }
    // The reader already holds the whole clip, so a call for more input means the end as well.
    if (code == MPG123_DONE || code == MPG123_NEED_MORE) break;
    const int err = code == MPG123_ERR ? m.errcode(h.get()) : code;
    // A reader failure, a bad file or lack of memory ends the decoding at once. Other errors are
    // counted, and a good read sets the count back to 0, so the 65th in a row gives up.
    if (err == MPG123_ERR_READER || err == MPG123_BAD_FILE || err == MPG123_OUT_OF_MEM || ++errors > 64)
      return fail(decoder_error(m, h.get(), code));
  }
  // Tells a clip with no MPEG frame from one whose frames gave no samples; the latter returns an
  // empty list as a success.
  if (!format) return fail("no audio in the clip");
  if (mono.empty() || rate == RATE) return mono;
  return resample(mono, static_cast<double>(rate));
}

// Each term is the last one times (a / 2k)²: for a = 2 the sum runs 1, 2, 2.25, 2.278 and so on.
// The negated test also ends the loop when the sum becomes NaN or infinite.
double bessel_i0(double a) {
  double sum = 1.0, term = 1.0;
  const double half = a / 2.0;
  for (int k = 1;; ++k) {
    const double f = half / k;
    term *= f * f;
    sum += term;
    if (!(term > 1e-12 * sum)) break;
  }
  return sum;
}

// The cutoff is in cycles per source sample, and the kernel widens with the ratio. From 48000 Hz,
// h is 3, fc about 0.1617 (7760 Hz) and half 48, giving 97 taps.
std::vector<double> resample_kernel(double rate) {
  const double g = rate / RATE;
  const double h = std::max(g, 1.0);
  const double fc = 0.485 / h;
  const long half = std::lround(16.0 * h);
  const double beta = 9.0;
  const double i0b = bessel_i0(beta);
  std::vector<double> taps(static_cast<size_t>(2 * half + 1));
  for (long t = -half; t <= half; ++t) {
    const double td = static_cast<double>(t);
    // The middle tap is the limit of the sinc, where the formula itself would divide zero by zero.
    const double ideal = t == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * td) / (std::numbers::pi * td);
    const double r = td / static_cast<double>(half);
    // The max keeps rounding from putting a negative number under the root, and dividing by i0b
    // makes the window 1 at the centre.
    const double window = bessel_i0(beta * std::sqrt(std::max(1.0 - r * r, 0.0))) / i0b;
    taps[static_cast<size_t>(t + half)] = ideal * window;
  }
  return taps;
}

// Output k is read at source position k·g. 100 samples at 48000 Hz give ceil(100 / 3) = 34
// outputs, the last at position 99.
std::vector<float> resample(std::span<const float> x, double rate) {
  const size_t n = x.size();
  if (n == 0 || !(rate > 0)) return {};
  const double g = rate / RATE;
  const auto m = static_cast<size_t>(std::ceil(static_cast<double>(n) / g));
  std::vector<float> out(m);
  const auto last = static_cast<long>(n) - 1;
  // A source at or below 16 kHz has nothing above the output's range to remove, so it is
  // interpolated unfiltered. Positions past the last sample repeat it.
  if (g <= 1.0) {
    auto y = [&](long j) { return static_cast<double>(x[static_cast<size_t>(std::clamp(j, 0L, last))]); };
    for (size_t k = 0; k < m; ++k) {
      const double p = static_cast<double>(k) * g;
      const auto j = static_cast<long>(std::floor(p));
      const double f = p - static_cast<double>(j);
      out[k] = static_cast<float>(f < 1e-9 ? y(j) : y(j) * (1.0 - f) + f * y(std::min(j + 1, last)));
    }
    return out;
  }
  const std::vector<double> taps = resample_kernel(rate);
  const long half = static_cast<long>(taps.size() / 2);
  auto y = [&](long j) {
    double s = 0.0;
    // Cuts the kernel to the taps that fall on real samples, so those beyond either end count as
    // zero. At j = 10 with half 48, t starts at -10.
    const long lo = std::max(-half, -j), hi = std::min(half, last - j);
    for (long t = lo; t <= hi; ++t) s += taps[static_cast<size_t>(t + half)] * static_cast<double>(x[static_cast<size_t>(j + t)]);
    return s;
  };
  for (size_t k = 0; k < m; ++k) {
    const double p = static_cast<double>(k) * g;
    const auto j = static_cast<long>(std::floor(p));
    const double f = p - static_cast<double>(j);
    // The filter is evaluated only where an output needs it, and a position on a whole sample
    // skips the second evaluation.
    out[k] = static_cast<float>(f < 1e-9 ? y(j) : y(j) * (1.0 - f) + f * y(std::min(j + 1, last)));
  }
  return out;
}

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

const MelBank& mel_bank() {
  // Built on first use and never changed, one for the process: as a thread_local its 160 KB
  // were static thread storage that every thread, the main one of every command included,
  // cleared at its start.
  static const MelBank BANK = [] {
    MelBank bank{};
    const double low = mel(20.0);
    // 80 overlapping triangles need 80 centres and two outer edges, hence 81 equal steps from 20
    // Hz to 8 kHz.
    const double step = (mel(8000.0) - low) / 81.0;
    for (int m = 0; m < BINS; ++m) {
      const double left = low + step * m, centre = low + step * (m + 1), right = low + step * (m + 2);
      for (int k = 0; k < FFT_BINS; ++k) {
        const double v = mel(k * 16000.0 / FFT_SIZE);
        double w = 0.0;
        // Bins are 31.25 Hz apart, so k = 32 is 1000 Hz. The weight rises from 0 at the left edge
        // to 1 at the centre and falls to 0 at the right, measured in mels.
        if (left < v && v < right) w = v <= centre ? (v - left) / (centre - left) : (right - v) / (right - centre);
        bank[static_cast<size_t>(m)][static_cast<size_t>(k)] = w;
      }
    }
    return bank;
  }();
  return BANK;
}

// Arrays of unequal length, or of a length below 2 or not a power of two, are left untouched with
// no error.
void fft(std::span<double> re, std::span<double> im) {
  const size_t n = re.size();
  if (n < 2 || im.size() != n || (n & (n - 1)) != 0) return;
  // Puts the input in bit-reversed order, with j as the reversal of i. For n = 8 this swaps 1 with
  // 4 and 3 with 6; i < j makes each swap happen once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t h = len / 2;
    for (size_t k = 0; k < h; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(len);
      const double s = std::sin(angle), c = std::cos(angle);
      // One sine and cosine serve all the butterflies that share k. In each, b is written first
      // because it needs the old value of a.
      for (size_t a = k; a < n; a += len) {
        const size_t b = a + h;
        const double tr = re[b] * c - im[b] * s, ti = re[b] * s + im[b] * c;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

std::vector<float> fbank_raw(std::span<const float> samples, size_t* frames) {
  const size_t n = samples.size();
  // The length is tested first because the unsigned subtraction would wrap on a short span. 16000
  // samples give 15600 / 160 = 97 whole shifts, so 98 frames.
  const size_t count = n < FRAME ? 0 : (n - FRAME) / SHIFT + 1;
  if (frames) *frames = count;
  std::vector<float> out(count * BINS);
  if (count == 0) return out;
  std::array<double, FRAME> window;
  for (int i = 0; i < FRAME; ++i)
    window[static_cast<size_t>(i)] = std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (FRAME - 1)), 0.85);
  const MelBank& bank = mel_bank();
  const double floor = std::ldexp(1.0, -23);
  std::array<double, FFT_SIZE> re, im;
  std::array<double, FFT_BINS> power;
  for (size_t c = 0; c < count; ++c) {
    const float* s = samples.data() + c * SHIFT;
    double mean = 0.0;
    for (int i = 0; i < FRAME; ++i) {
      // Brings samples in -1 to 1 up to the 16-bit range, which the energy floor below is measured
      // against.
      re[static_cast<size_t>(i)] = static_cast<double>(s[i]) * 32768.0;
      mean += re[static_cast<size_t>(i)];
    }
    mean /= FRAME;
    for (int i = 0; i < FRAME; ++i) re[static_cast<size_t>(i)] -= mean;
    // Runs from the end so that each sample subtracts its neighbour's original value; going
    // forward it would use one already changed. The first sample has no neighbour and uses itself,
    // keeping 0.03 of its value.
    for (int i = FRAME - 1; i >= 1; --i) re[static_cast<size_t>(i)] -= 0.97 * re[static_cast<size_t>(i - 1)];
    re[0] -= 0.97 * re[0];
    for (int i = 0; i < FRAME; ++i) re[static_cast<size_t>(i)] *= window[static_cast<size_t>(i)];
    // The FFT works in place, so both arrays still hold the last frame's spectrum; the 112 places
    // after the frame and all of `im` must be zeroed each time.
    std::fill(re.begin() + FRAME, re.end(), 0.0);
    im.fill(0.0);
    fft(re, im);
    for (size_t k = 0; k < FFT_BINS; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    float* row = out.data() + c * BINS;
    for (size_t m = 0; m < BINS; ++m) {
      double energy = 0.0;
      for (size_t k = 0; k < FFT_BINS; ++k) energy += bank[m][k] * power[k];
      // The floor keeps a silent frame from giving the log of zero; its bins come out near -15.94.
      row[m] = static_cast<float>(std::log(std::max(energy, floor)));
    }
  }
  return out;
}

// Taking off each bin's mean over the span removes a constant gain, which adds the same amount to
// every frame's log energy where the floor isn't reached. With no frames the loops over `out`
// don't run.
std::vector<float> fbank(std::span<const float> samples, size_t* frames) {
  size_t count = 0;
  std::vector<float> out = fbank_raw(samples, &count);
  if (frames) *frames = count;
  for (size_t m = 0; m < BINS; ++m) {
    float sum = 0.0f;
    for (size_t c = 0; c < count; ++c) sum += out[c * BINS + m];
    const float mean = sum / static_cast<float>(count);
    for (size_t c = 0; c < count; ++c) out[c * BINS + m] -= mean;
  }
  return out;
}

}  // namespace kvt::voice
