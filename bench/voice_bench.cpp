// The voice prints' cost. Embedding on one thread with the full-size random network (32
// channels, embedding 256, written by tests/radio/make_models.py --full at start) for spans of
// 0.3, 1, 3 and 10 s, with the AVX2 and the baseline kernels, beside ONNX Runtime
// (onnxruntime-node, one intra-op thread) on the same file and features in the same run:
// seconds per second of audio and peak resident memory. And the front end per minute of audio
// (decode, resample, fbank of a 44.1 kHz stereo MP3) beside ffmpeg's decode plus the NumPy
// transcription's fbank.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "numerics/json.h"
#include "radio/audio.h"
#include "radio/net.h"
#include "radio/onnx.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string SRC = KVT_SOURCE_DIR;

std::string dir() {
  static const std::string d = [] {
    std::string t = std::filesystem::temp_directory_path() / "kvt-voice-bench";
    std::filesystem::create_directories(t);
    if (!std::filesystem::exists(t + "/resnet_full.onnx"))
      std::system(("/usr/bin/python3 " + SRC + "/tests/radio/make_models.py --full --out " + t).c_str());
    return t;
  }();
  return d;
}

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

double max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

constexpr double SPANS[] = {0.3, 1.0, 3.0, 10.0};

size_t frames_of(double span_s) { return (static_cast<size_t>(span_s * 16000) - 400) / 160 + 1; }

std::vector<float> features(size_t frames) {
  std::mt19937 rng(frames);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> f(frames * 80);
  for (float& v : f) v = n(rng);
  return f;
}

void embed(benchmark::State& state, bool avx2) {
  const double span = SPANS[state.range(0)];
  const size_t frames = frames_of(span);
  std::ifstream in(dir() + "/resnet_full.onnx", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto plan = kvt::onnx::Plan::parse(bytes.str(), avx2);
  if (!plan) {
    state.SkipWithError(plan.error().message().c_str());
    return;
  }
  const kvt::voice::Net net(*plan);
  const auto f = features(frames);
  for (auto _ : state) {
    auto out = net.raw(f, frames);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["s_per_audio_s"] = benchmark::Counter(span, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_MB"] = max_rss_mb();
  state.SetLabel(std::string((*plan)->kernels()));
}

void BM_Embed_Avx2(benchmark::State& s) { embed(s, true); }
void BM_Embed_Baseline(benchmark::State& s) { embed(s, false); }
BENCHMARK(BM_Embed_Avx2)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Embed_Baseline)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ONNX Runtime on the same model and features: the script times its own runs (best of 10).
void BM_Embed_OnnxRuntime(benchmark::State& state) {
  const double span = SPANS[state.range(0)];
  const size_t frames = frames_of(span);
  const auto f = features(frames);
  const std::string file = dir() + "/features_" + std::to_string(frames) + ".f32";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<long>(f.size() * 4));
  double peak = 0;
  for (auto _ : state) {
    const std::string out = shell("node " + SRC + "/tests/radio/ort_run.mjs " + dir() + "/resnet_full.onnx " + file + " " +
                                  std::to_string(frames) + " 10");
    auto v = kvt::json::parse(out);
    if (!v || !v->find("runs")) {
      state.SkipWithError("onnxruntime-node did not answer");
      return;
    }
    state.SetIterationTime(v->find("runs")->as_arr()[0].find("seconds")->number());
    peak = v->find("max_rss_kb")->number() / 1024.0;
  }
  state.counters["s_per_audio_s"] = benchmark::Counter(span, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_MB"] = peak;
  state.SetLabel(shell("grep -qw avx512f /proc/cpuinfo && echo 'AVX-512 available to it' || echo 'no AVX-512 on this CPU'"));
}
BENCHMARK(BM_Embed_OnnxRuntime)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// A minute of speech: the espeak-ng sentence repeated, at 44.1 kHz stereo.
std::string minute_mp3() {
  const std::string mp3 = dir() + "/minute.mp3";
  if (!std::filesystem::exists(mp3)) {
    const std::string d = dir();
    shell("espeak-ng -w " + d + "/s.wav 'Box, box. Box this lap for the hard tyres, we are going to plan B, copy?' && "
          "sox " + d + "/s.wav -r 44100 -b 16 " + d + "/s2.wav remix 1v1 1v0.5 repeat 13 trim 0 60 && lame --quiet " + d +
          "/s2.wav " + mp3);
  }
  return mp3;
}

void BM_FrontEnd_Minute(benchmark::State& state) {
  std::ifstream in(minute_mp3(), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string mp3 = bytes.str();
  for (auto _ : state) {
    auto samples = kvt::voice::decode(mp3);
    if (!samples) {
      state.SkipWithError(samples.error().message().c_str());
      return;
    }
    auto f = kvt::voice::fbank(*samples);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_FrontEnd_Minute)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ffmpeg's decode (to 16 kHz mono floats) plus the NumPy fbank of the same minute.
void BM_FrontEnd_Minute_FfmpegNumpy(benchmark::State& state) {
  const std::string mp3 = minute_mp3(), raw = dir() + "/minute16.f32";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    shell("ffmpeg -v error -y -threads 1 -i " + mp3 + " -ac 1 -ar 16000 -f f32le " + raw);
    const double decode_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double fbank_s = std::atof(shell("/usr/bin/python3 " + SRC + "/tests/oracles/voice_features.py time " + raw).c_str());
    state.SetIterationTime(decode_s + fbank_s);
  }
}
BENCHMARK(BM_FrontEnd_Minute_FfmpegNumpy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
