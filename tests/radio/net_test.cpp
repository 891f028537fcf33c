// The speaker network's file and handle: the download's failures (status, transport, digest,
// insecure address) keep nothing and are tried again on the next call; a foreign file fails every
// load until removed; two first callers share one download; and the span rules of Net::embed.
// One process, one network: the steps run in order in one test.
#include "radio/net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "archive/archive_server.h"
#include "radio/voice_hub.h"
#include "testing/testing.h"

namespace kvt::voice {
namespace {

namespace fake = kvt::testing::voice;

std::filesystem::path models() {
  const char* dir = std::getenv("KVT_TEST_MODELS");
  return dir ? dir : "voice_models";
}

TEST(Net, SampleAtSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    int64_t sample;
  } cases[] = {{0.0, 0}, {-0.5, 0}, {nan, 0}, {-inf, 0}, {inf, INT64_MAX}, {1e300, INT64_MAX}, {0.3, 4800}, {0.299, 4784}, {1.0 / 16000, 1}};
  for (const auto& c : cases) EXPECT_EQ(sample_at(c.seconds), c.sample) << c.seconds;
}

TEST(Net, DownloadLoadAndEmbed) {
  kvt::testing::TempDir root;
  const auto file = root.path() / "models" / std::string(MODEL_FILE);
  fake::Hub hub(kvt::testing::read_file(models() / "resnet_folded.onnx"));

  // Failures of the download: each keeps nothing, and the next call asks again.
  struct Failure {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } failures[] = {
      {"404", [&] { hub.server.set_rule("hub" + std::string(MODEL_PATH), kvt::testing::Rule{.status = 404}); },
       "Hugging Face answered 404 for the voiceprint net"},
      {"503", [&] { hub.server.set_rule("hub" + std::string(MODEL_PATH), kvt::testing::Rule{.status = 503}); },
       "Hugging Face answered 503 for the voiceprint net"},
      {"redirect to plain http elsewhere",
       [&] {
         hub.server.set_rule("hop" + std::string(MODEL_PATH),
                             kvt::testing::Rule{.status = 302, .headers = {{"Location", "http://192.0.2.1/model.onnx"}}});
       },
       "Hugging Face answered 302 for the voiceprint net"},
      {"other digest", [&] { ::setenv("KVT_MODEL_SHA256", std::string(64, '0').c_str(), 1); },
       "the voiceprint net isn't the one expected (SHA-256 " + kvt::sha256::hex(hub.model) + ")"},
      {"no digest configured: nothing is asked for", [&] { ::unsetenv("KVT_MODEL_SHA256"); },
       "no speaker model configured"},
      {"plain http to another host", [&] { ::setenv("KVT_MODEL_HUB_URL", "http://192.0.2.1", 1); },
       "can't fetch the voiceprint net: http://192.0.2.1" + std::string(MODEL_PATH) + " is neither https nor loopback"},
  };
  for (auto& f : failures) {
    const std::string hub_url = std::getenv("KVT_MODEL_HUB_URL"), digest = kvt::sha256::hex(hub.model);
    f.arrange();
    const size_t before = hub.server.requests().size();
    auto got = net(root.path());
    ASSERT_FALSE(got) << f.what;
    EXPECT_EQ(got.error().message(), f.error) << f.what;
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / (file.filename().string() + ".tmp"))) << f.what;
    EXPECT_FALSE(std::filesystem::exists(file)) << f.what;
    const bool asks = std::string(f.what) != "plain http to another host" && !std::string(f.what).starts_with("no digest");
    if (asks) {
      EXPECT_GT(hub.server.requests().size(), before) << f.what;
    } else {
      EXPECT_EQ(hub.server.requests().size(), before) << f.what;
    }
    // A body that failed its check is not fetched again in this process.
    if (std::string(f.what) == "other digest") {
      const size_t asked = hub.server.requests().size();
      auto again = net(root.path());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), f.error);
      EXPECT_EQ(hub.server.requests().size(), asked);
    }
    // Back to the working hub.
    hub.server.clear_rules();
    const std::string path(MODEL_PATH);
    hub.server.set_rule("hub" + path, kvt::testing::Rule{.status = 200, .body = hub.model});
    hub.server.set_rule("hop" + path, kvt::testing::Rule{.status = 302, .headers = {{"Location", hub.server.base_url() + "/static/hub" + path}}});
    ::setenv("KVT_MODEL_HUB_URL", hub_url.c_str(), 1);
    ::setenv("KVT_MODEL_SHA256", digest.c_str(), 1);
  }
  {
    ::setenv("KVT_MODEL_HUB_URL", "http://127.0.0.1:1", 1);
    auto got = net(root.path());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("can't fetch the voiceprint net: ")) << got.error().message();
    ::setenv("KVT_MODEL_HUB_URL", (hub.server.base_url() + "/static/hop").c_str(), 1);
  }

  // A foreign file at the model's path: never replaced, every load fails, no request.
  std::filesystem::create_directories(file.parent_path());
  kvt::testing::write_file(file, "not the model");
  hub.server.clear_requests();
  for (int i = 0; i < 2; ++i) {
    auto got = net(root.path());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("not an ONNX model"), std::string::npos) << got.error().message();
    EXPECT_NE(got.error().message().find(file.string()), std::string::npos) << got.error().message();
  }
  EXPECT_TRUE(hub.server.requests().empty());
  std::filesystem::remove(file);

  // Two first callers at once: one download, one network.
  std::shared_ptr<const Net> a, b;
  std::thread first([&] { a = net(root.path()).value_or(nullptr); });
  std::thread second([&] { b = net(root.path()).value_or(nullptr); });
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hub.downloads(), 1u);
  EXPECT_EQ(kvt::testing::read_file(file), hub.model);
  // Later calls: the same network whatever root, no request.
  kvt::testing::TempDir other;
  auto again = net(other.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, a);
  EXPECT_EQ(hub.downloads(), 1u);

  // The span rules.
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(32000);  // 2 s
  for (float& s : samples) s = noise(rng);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Span {
    double from, to;
    bool some;
    double same_from, same_to;  // the span it must equal, when given
  } spans[] = {
      {0.0, 0.299, false, 0, 0},    {0.0, 0.3, true, 0, 0},       {1.0, 1.3, true, 1.0, 1.3},
      {-0.5, 0.5, true, 0.0, 0.5},  {nan, 0.5, true, 0.0, 0.5},   {1.5, 9.0, true, 1.5, 2.0},
      {1.8, 9.0, false, 0, 0},      {0.5, 0.4, false, 0, 0},      {0.5, nan, false, 0, 0},
      {0.5, -1.0, false, 0, 0},     {-2.0, -1.0, false, 0, 0},
  };
  for (const auto& s : spans) {
    auto print = a->embed(samples, s.from, s.to);
    ASSERT_EQ(print.has_value(), s.some) << s.from << " " << s.to;
    if (!print) continue;
    double norm = 0;
    for (double v : *print) norm += v * v;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-12);
    EXPECT_EQ(print->size(), 32u);
    EXPECT_EQ(*print, *a->embed(samples, s.from, s.to));
    if (s.same_to > 0) { EXPECT_EQ(*print, *a->embed(samples, s.same_from, s.same_to)) << s.from << " " << s.to; }
  }
  EXPECT_FALSE(a->embed({}, 0.0, 1.0));
}

}  // namespace
}  // namespace kvt::voice
