// The voice print's demonstration, once per test model (the network is fixed per process, so
// each model has a test program of its own): an espeak-ng MP3 decoded, resampled and turned
// into features, the model fetched from a fake hub through a 302 and checked by digest, and the
// prints for T = 28, 29, 100 and 500 frames against ONNX Runtime on the same features.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "numerics/json.h"
#include "radio/audio.h"
#include "radio/net.h"
#include "radio/voice_clips.h"
#include "radio/voice_hub.h"
#include "testing/testing.h"

namespace kvt::testing::voice {

inline std::filesystem::path models() {
  const char* dir = std::getenv("KVT_TEST_MODELS");
  return dir ? dir : "voice_models";
}

inline void demonstrate(const std::string& model) {
  TempDir dir, root;
  Hub hub(read_file(models() / model));
  auto got = kvt::voice::net(root.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(hub.downloads(), 1u);
  EXPECT_EQ(read_file(root.path() / "models" / std::string(kvt::voice::MODEL_FILE)), hub.model);
  const kvt::voice::Net& net = **got;

  auto samples = kvt::voice::decode(clip(dir.path(), "s44", 44100, 2));
  ASSERT_TRUE(samples) << samples.error().message();

  const int64_t start = 8000;  // 0.5 s in
  std::string frames_list;
  std::vector<float> all;
  std::vector<std::vector<double>> ours;
  for (int64_t frames : {28, 29, 100, 500}) {
    const int64_t end = start + 400 + 160 * (frames - 1) + 80;  // 28 frames: 4 800 samples, the shortest span
    ASSERT_LE(end, static_cast<int64_t>(samples->size()));
    // Half a sample past the end, so that the product with 16 000 floors to `end` exactly.
    auto print = net.embed(*samples, start / 16000.0, (static_cast<double>(end) + 0.5) / 16000.0);
    ASSERT_TRUE(print) << frames;
    ours.push_back(*print);
    size_t f = 0;
    auto features = kvt::voice::fbank(std::span<const float>(*samples).subspan(start, end - start), &f);
    ASSERT_EQ(f, static_cast<size_t>(frames));
    all.insert(all.end(), features.begin(), features.end());
    frames_list += (frames_list.empty() ? "" : ",") + std::to_string(frames);
  }
  write_file(dir / "features.f32", std::string_view(reinterpret_cast<const char*>(all.data()), all.size() * 4));
  const std::string out = run("NODE_PATH='" + node_modules().string() + "' node '" +
                              (source_dir() / "tests/radio/ort_run.mjs").string() + "' '" + (models() / model).string() +
                              "' '" + (dir / "features.f32").string() + "' " + frames_list);
  auto parsed = kvt::json::parse(out);
  ASSERT_TRUE(parsed) << out.substr(0, 400);
  ASSERT_TRUE(parsed->find("runs"));
  const auto& runs = parsed->find("runs")->as_arr();
  ASSERT_EQ(runs.size(), ours.size());
  for (size_t k = 0; k < ours.size(); ++k) {
    const kvt::json::Value* data = runs[k].find("data");
    ASSERT_TRUE(data);
    const auto& theirs = data->as_arr();
    ASSERT_EQ(theirs.size(), ours[k].size());
    double ab = 0, aa = 0, bb = 0, norm = 0;
    for (size_t i = 0; i < ours[k].size(); ++i) {
      const double a = ours[k][i], b = theirs[i].number();
      ab += a * b, aa += a * a, bb += b * b;
      norm += a * a;
    }
    std::printf("%s T=%g cosine to ONNX Runtime %.9f\n", model.c_str(), runs[k].find("frames")->number(), ab / std::sqrt(aa * bb));
    EXPECT_GE(ab / std::sqrt(aa * bb), 0.9999) << model << " T=" << runs[k].find("frames")->number();
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-12);
  }
}

}  // namespace kvt::testing::voice
