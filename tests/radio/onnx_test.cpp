// The engine's ONNX inference on the generated test models (KVT_TEST_MODELS): both models run for
// every length the network meets, the folded and unfolded batch norms and the two kernel sets
// agree, runs are repeatable and may overlap, and damaged files fail with a clear load error.
#include "radio/onnx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "radio/onnx_graph.h"
#include "testing/testing.h"

namespace kvt::onnx {
namespace {

// The fallback is relative, so without the variable the tests depend on the working directory.
std::filesystem::path models() {
  const char* dir = std::getenv("KVT_TEST_MODELS");
  return dir ? dir : "voice_models";
}

// The same seed gives the same values on every call, which lets separate runs be compared. Each
// frame takes 80 values.
std::vector<float> features(size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> f(frames * 80);
  for (float& v : f) v = n(rng);
  return f;
}

// Runs one batch of the given length and returns its 32 values. A failed run comes back as the
// error, so the caller decides whether that ends the test.
Result<std::vector<float>> embed(const Plan& plan, size_t frames, unsigned seed) {
  Tensor in;
  in.shape = {1, static_cast<int64_t>(frames), 80};
  in.f = features(frames, seed);
  std::vector<Tensor> inputs;
  inputs.push_back(std::move(in));
  auto out = plan.run(std::move(inputs));
  if (!out) return std::unexpected(out.error());
  EXPECT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].shape, (std::vector<int64_t>{1, 32}));
  return (*out)[0].f;
}

// Sums in double to keep rounding out of the comparison. The loop follows a, so b must be at least
// as long. A vector of zeros gives NaN, which fails every bound it is checked against.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) ab += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
  return ab / std::sqrt(aa * bb);
}

// Passing false for avx2 forces the baseline kernels. A failed load is recorded here and returned
// as null, so callers assert the pointer before they use it.
std::shared_ptr<const Plan> load(const std::string& name, bool avx2 = true) {
  auto plan = Plan::parse(kvt::testing::read_file(models() / name), avx2);
  EXPECT_TRUE(plan) << name << ": " << (plan ? "" : plan.error().message());
  return plan ? *plan : nullptr;
}

TEST(Onnx, ModelsRunAndAgree) {
  auto bn = load("resnet_bn.onnx"), folded = load("resnet_folded.onnx"), baseline = load("resnet_folded.onnx", false);
  ASSERT_TRUE(bn && folded && baseline);
  EXPECT_EQ(baseline->kernels(), "baseline");
  // Lengths 28 to 31 leave each remainder of a division by 4, so uneven sizes are run as well as
  // even ones.
  for (size_t frames : {28u, 29u, 30u, 31u, 100u, 500u}) {
    auto a = embed(*bn, frames, 1), b = embed(*folded, frames, 1), c = embed(*baseline, frames, 1);
    ASSERT_TRUE(a && b && c) << frames << ": " << (a ? b ? c ? "" : c.error().message() : b.error().message() : a.error().message());
    for (float v : *a) ASSERT_TRUE(std::isfinite(v));
    // Folding the norms changes the arithmetic, so agreement is asked to 0.9999; the kernel sets
    // run the same graph and are held to the tighter 0.99999.
    EXPECT_GE(cosine(*a, *b), 0.9999) << frames;
    EXPECT_GE(cosine(*b, *c), 0.99999) << frames;
    auto again = embed(*folded, frames, 1);
    // Exact equality, not a cosine: repeating a run on the same plan must give the same bits.
    EXPECT_EQ(*again, *b) << frames;
    auto other = embed(*folded, frames, 2);
    EXPECT_LT(cosine(*other, *b), 0.9999) << frames;  // the input matters
  }
}

TEST(Onnx, RunsOverlap) {
  auto plan = load("resnet_folded.onnx");
  ASSERT_TRUE(plan);
  // The reference is made before any thread starts, so it cannot suffer from overlapping runs.
  auto alone = embed(*plan, 120, 9);
  ASSERT_TRUE(alone);
  // Sized up front so that each thread writes a slot of its own and no lock is needed. A failed
  // run leaves its slot empty, which then differs from the reference.
  std::vector<std::vector<float>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      auto e = embed(*plan, 120, 9);
      if (e) got[t] = *e;
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, *alone);
}

TEST(Onnx, BadInputsToARun) {
  auto plan = load("resnet_folded.onnx");
  ASSERT_TRUE(plan);
  // The shape and the number of values vary separately. The first row is consistent but has no
  // frames; the second declares 50 · 80 = 4000 values and holds 3920; the third is consistent but
  // 81 wide instead of 80.
  struct Case {
    std::vector<int64_t> shape;
    size_t values;
    const char* error;
  } cases[] = {
      {{1, 0, 80}, 0, "smaller than its kernel"},
      {{1, 50, 80}, 49 * 80, "does not hold float32 data of its shape"},
      {{1, 50, 81}, 50 * 81, ""},
  };
  for (const auto& c : cases) {
    Tensor in;
    in.shape = c.shape;
    in.f.assign(c.values, 0.5f);
    std::vector<Tensor> inputs;
    inputs.push_back(std::move(in));
    auto out = plan->run(std::move(inputs));
    ASSERT_FALSE(out) << c.error;
    EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
  }
  // A run without inputs must come back as an error too.
  EXPECT_FALSE(plan->run({}));
}

TEST(Onnx, DamagedFilesFailToLoad) {
  struct Case {
    const char* file;
    // A part of the message, which also has to name the file. In bad_size.onnx, for example, the
    // shape asks for 8 elements and the data holds 6.
    const char* error;
  } cases[] = {
      {"bad_op.onnx", "operator Erf is not supported"},
      {"bad_size.onnx", "initializer w: 6 elements of data for a shape of 8"},
      {"bad_dim.onnx", "initializer w: dimension 1099511627776 out of range"},
      {"external.onnx", "initializer w: external data is not supported"},
      {"int_output.onnx", "output y is not float32"},
      {"bad_opset.onnx", "opset 7 is not supported"},
      {"huge_constant.onnx", "too large"},
  };
  for (const auto& c : cases) {
    auto plan = Plan::load(models() / c.file);
    ASSERT_FALSE(plan) << c.file;
    EXPECT_NE(plan.error().message().find(c.error), std::string::npos) << c.file << ": " << plan.error().message();
    EXPECT_NE(plan.error().message().find(c.file), std::string::npos) << plan.error().message();
  }
  const std::string good = kvt::testing::read_file(models() / "resnet_bn.onnx");
  // Cuts in the middle, one byte short of the end and after 3 bytes must all be noticed. Parsing
  // from memory knows no file name, so here the whole message is compared.
  for (size_t cut : {good.size() / 2, good.size() - 1, size_t{3}}) {
    auto plan = Plan::parse(std::string_view(good).substr(0, cut));
    ASSERT_FALSE(plan) << cut;
    EXPECT_EQ(plan.error().message(), "not an ONNX model (the protobuf does not parse)");
  }
  auto missing = Plan::load(models() / "nothing.onnx");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nothing.onnx"), std::string::npos);
}

// The reader library is loaded by its full path; what is not there or not it fails in one line
// that names the file.
TEST(Onnx, ReaderLibraryThatIsMissingOrForeign) {
  kvt::testing::TempDir dir;
  kvt::testing::write_file(dir / "garbage.so", "not a library");
  // A genuine library that lacks the entry point, which gets past loading and fails at the symbol
  // lookup. The path is that of Debian-style x86-64 systems.
  const std::string zlib = "/lib/x86_64-linux-gnu/libz.so.1";
  struct Case {
    std::filesystem::path path;
    std::string error_starts;
  } cases[] = {
      {dir / "kvt-onnx-reader.so", "the model reader " + (dir / "kvt-onnx-reader.so").string() + " is missing"},
      {dir / "garbage.so", "the model reader: cannot load " + (dir / "garbage.so").string() + ": "},
      {zlib, "the model reader " + zlib + " has no kvt_onnx_read"},
  };
  // Three stages fail in turn: finding the file, loading it and looking up its function. Only the
  // start is compared, since the loader's own text may follow.
  for (const Case& c : cases) {
    auto entry = load_reader(c.path);
    ASSERT_FALSE(entry) << c.path;
    EXPECT_TRUE(entry.error().message().starts_with(c.error_starts)) << entry.error().message();
    EXPECT_EQ(entry.error().message().find('\n'), std::string::npos) << entry.error().message();
  }
}

TEST(Onnx, SummaryOfAModel) {
  auto s = Plan::summary(kvt::testing::read_file(models() / "resnet_bn.onnx"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->opset, 14);
  EXPECT_EQ(s->ir_version, 7);
  EXPECT_EQ(s->operators.at("Conv"), 36);  // 1 + 2·16 blocks + 3 shortcuts
  // As many norms as convolutions: this model keeps them unfolded. A missing operator makes at()
  // throw, which also fails the test.
  EXPECT_EQ(s->operators.at("BatchNormalization"), 36);
  EXPECT_EQ(s->operators.at("Identity"), 2);
  EXPECT_EQ(s->inputs, std::vector<std::string>{"feats"});
  EXPECT_EQ(s->outputs, std::vector<std::string>{"embs"});
}

}  // namespace
}  // namespace kvt::onnx
