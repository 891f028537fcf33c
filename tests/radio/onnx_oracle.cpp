// The operators the ResNet does not use (Slice forward, strided and reversed, Squeeze, Pow with
// float and integer exponents, MatMul, Flatten, ConstantOfShape, Gather with a negative index)
// against ONNX Runtime on the same model (other_ops.onnx from KVT_TEST_MODELS) and features.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "numerics/json.h"
#include "radio/onnx.h"
#include "testing/testing.h"

namespace kvt::onnx {
namespace {

TEST(OnnxOracle, OtherOperatorsAsOnnxRuntime) {
  const char* env = std::getenv("KVT_TEST_MODELS");
  // Without the variable the folder is looked up relative to the working directory.
  const std::filesystem::path model = std::filesystem::path(env ? env : "voice_models") / "other_ops.onnx";
  auto plan = Plan::load(model);
  ASSERT_TRUE(plan) << plan.error().message();
  kvt::testing::TempDir dir;
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 1.0f);
  // These lengths must match the list "1,5,17" given to the script below: the feature file is bare
  // floats and carries no lengths of its own.
  const std::vector<int64_t> lengths = {1, 5, 17};
  std::vector<float> all;
  std::vector<std::vector<float>> ours;
  for (int64_t t : lengths) {
    Tensor in;
    in.shape = {1, t, 80};
    for (int64_t i = 0; i < t * 80; ++i) in.f.push_back(n(rng));
    // Copied before the tensor is moved into the run, so both engines get the same values.
    all.insert(all.end(), in.f.begin(), in.f.end());
    std::vector<Tensor> inputs;
    inputs.push_back(std::move(in));
    auto out = (*plan)->run(std::move(inputs));
    ASSERT_TRUE(out) << out.error().message();
    // The width grows with the length: 72 for t = 1, 104 for t = 5 and 200 for t = 17.
    EXPECT_EQ((*out)[0].shape, (std::vector<int64_t>{1, 8 * t + 64}));
    ours.push_back((*out)[0].f);
  }
  // Raw floats in memory order, one length after the other: (1 + 5 + 17) · 80 values, 7360 bytes.
  kvt::testing::write_file(dir / "in.f32", std::string_view(reinterpret_cast<const char*>(all.data()), all.size() * 4));
  const std::string text = kvt::testing::run("node '" + (kvt::testing::source_dir() / "tests/radio/ort_run.mjs").string() + "' '" +
                                             model.string() + "' '" + (dir / "in.f32").string() + "' 1,5,17");
  auto parsed = kvt::json::parse(text);
  ASSERT_TRUE(parsed && parsed->find("runs")) << text.substr(0, 300);
  const auto& runs = parsed->find("runs")->as_arr();
  ASSERT_EQ(runs.size(), lengths.size());
  for (size_t k = 0; k < lengths.size(); ++k) {
    const auto& theirs = runs[k].find("data")->as_arr();
    // The sizes must agree before the loop indexes both sides.
    ASSERT_EQ(theirs.size(), ours[k].size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      const double b = theirs[i].number();
      // The tolerance is relative above 1 and absolute below: 0.005 for a value of 50, 0.0001 for
      // one of 0.01.
      EXPECT_NEAR(ours[k][i], b, 1e-4 * std::max(1.0, std::abs(b))) << "T=" << lengths[k] << " element " << i;
    }
  }
}

}  // namespace
}  // namespace kvt::onnx
