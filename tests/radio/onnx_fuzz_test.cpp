// A bounded fuzz of the ONNX loader: byte flips and truncations of the generated test models
// (KVT_TEST_MODELS). Every case loads or fails with a message, a model that loads runs or fails
// with a message, nothing crashes, and no single allocation exceeds a bound tied to the file's
// size. Built twice: in Release with the allocation probe, and under AddressSanitizer and UBSan.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "radio/onnx.h"
#include "testing/alloc_probe.h"
#include "testing/testing.h"

namespace kvt::onnx {
namespace {

std::filesystem::path models() {
  const char* dir = std::getenv("KVT_TEST_MODELS");
  return dir ? dir : "voice_models";
}

void fuzz(const std::string& name, int cases, unsigned seed) {
  const std::string good = kvt::testing::read_file(models() / name);
  ASSERT_GT(good.size(), 1000u);
  std::mt19937 rng(seed);
  int loaded = 0, ran = 0;
  const auto began = std::chrono::steady_clock::now();
  for (int c = 0; c < cases; ++c) {
    std::string bytes = good;
    if (c % 4 == 3) {
      bytes.resize(std::uniform_int_distribution<size_t>(0, good.size() - 1)(rng));
    } else {
      const int flips = 1 + c % 8;
      for (int f = 0; f < flips; ++f) {
        // Half the flips land in the first 4 KiB, where the graph's nodes and shapes are written.
        const size_t limit = f % 2 ? std::min<size_t>(4096, bytes.size()) : bytes.size();
        bytes[std::uniform_int_distribution<size_t>(0, limit - 1)(rng)] ^= static_cast<char>(1 + rng() % 255);
      }
    }
    kvt::testing::reset_largest_allocation();
    auto plan = Plan::parse(bytes);
    if (plan) {
      ++loaded;
      Tensor in;
      in.shape = {1, 40, 80};
      in.f.assign(40 * 80, 0.25f);
      std::vector<Tensor> inputs;
      inputs.push_back(std::move(in));
      auto out = (*plan)->run(std::move(inputs));
      ran += out.has_value();
      if (!out) {
        EXPECT_FALSE(out.error().message().empty());
      }
    } else {
      EXPECT_FALSE(plan.error().message().empty());
    }
    // 0 under AddressSanitizer, which keeps its own allocator.
    EXPECT_LE(kvt::testing::largest_allocation(), 256 * good.size()) << name << " case " << c;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%s: %d cases, %d loaded, %d ran, %.1f s\n", name.c_str(), cases, loaded, ran, seconds);
  EXPECT_GT(loaded, 0);
}

TEST(OnnxFuzz, FlipsAndTruncations) {
#if defined(__SANITIZE_ADDRESS__)
  const int cases = 400;
#else
  const int cases = 2000;
#endif
  fuzz("resnet_folded.onnx", cases, 1);
  fuzz("resnet_bn.onnx", cases / 2, 2);
}

}  // namespace
}  // namespace kvt::onnx
