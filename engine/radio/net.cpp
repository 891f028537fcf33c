// The model file's download and check, the process-wide network, and one span's print.
#include "radio/net.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "base/sha256.h"
#include "feed/cache.h"
#include "net/http.h"
#include "radio/audio.h"
#include "radio/onnx.h"
#include "radio/radio.h"

namespace kvt::voice {

namespace {

// NETS: the one network of the process, set by the first successful call and never emptied.
struct Nets {
  std::mutex mutex;
  std::shared_ptr<const Net> net;
  // Downloads whose body failed the check, by address and expected digest: the same answer
  // would come again, so they are not fetched again in this process.
  std::map<std::string, std::string> refused;
};
Nets& nets() {
  static Nets& n = *new Nets();  // never destroyed: the worker thread may outlive exit's destructors
  return n;
}

std::string expected_digest() {
  if (const char* env = std::getenv("KVT_MODEL_SHA256"); env && *env) return env;
  return std::string(MODEL_SHA256);
}

Result<void> download(const std::filesystem::path& path, Nets& n) {
  const std::string url = model_url();
  const std::string expected = expected_digest();
  // Without a digest no body could pass the check: nothing is downloaded.
  if (expected.empty()) return fail(std::string(NO_MODEL));
  const std::string key = url + " " + expected;
  if (auto it = n.refused.find(key); it != n.refused.end()) return fail(it->second);
  if (!http::secure_url(url)) return fail("can't fetch the voiceprint net: " + url + " is neither https nor loopback");
  auto got = http::exchange(http::Request{.url = url,
                                          .headers = {},
                                          .post = std::nullopt,
                                          .timeout = std::chrono::seconds(300),
                                          .redirects = http::Redirects::Secure,
                                          .max_bytes = MODEL_MAX_BYTES});
  if (!got) return fail("can't fetch the voiceprint net: " + got.error().message());
  if (got->status < 200 || got->status > 299)
    return fail("Hugging Face answered " + std::to_string(got->status) + " for the voiceprint net");
  const std::string digest = sha256::hex(got->body);
  if (digest != expected) {
    std::string why = "the voiceprint net isn't the one expected (SHA-256 " + digest + ")";
    n.refused.emplace(key, why);
    return fail(why);
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("can't create " + path.parent_path().string() + ": " + ec.message());
  return cache::write_atomic(path, got->body);
}

}  // namespace

std::string model_url() {
  std::string hub(MODEL_HUB);
  if (const char* env = std::getenv("KVT_MODEL_HUB_URL"); env && *env) hub = env;
  while (hub.ends_with('/')) hub.pop_back();
  return hub + std::string(MODEL_PATH);
}

int64_t sample_at(double seconds) {
  const double x = std::floor(seconds * RATE);
  if (!(x > 0)) return 0;
  if (x >= 9.2233720368547758e18) return INT64_MAX;
  return static_cast<int64_t>(x);
}

Net::Net(std::shared_ptr<const onnx::Plan> plan) : plan_(std::move(plan)) {}

Result<std::shared_ptr<const Net>> Net::load(const std::filesystem::path& path) {
  auto plan = onnx::Plan::load(path);
  if (!plan) return std::unexpected(plan.error());
  return std::make_shared<const Net>(std::move(*plan));
}

Result<std::vector<float>> Net::raw(const std::vector<float>& features, size_t frames) const {
  onnx::Tensor input;
  input.shape = {1, static_cast<int64_t>(frames), BINS};
  input.f = features;
  std::vector<onnx::Tensor> inputs;
  inputs.push_back(std::move(input));
  auto out = plan_->run(std::move(inputs));
  if (!out) return std::unexpected(out.error());
  if (out->empty() || (*out)[0].type != onnx::Type::Float) return fail("the network gave no float32 output");
  return std::move((*out)[0].f);
}

std::optional<std::vector<double>> Net::embed(std::span<const float> samples, double from, double to) const {
  const int64_t start = sample_at(from);
  const int64_t end = std::min(static_cast<int64_t>(samples.size()), sample_at(to));
  if (end <= start || end - start < MIN_SPAN) return std::nullopt;
  size_t frames = 0;
  std::vector<float> features = fbank(samples.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)), &frames);
  auto out = raw(features, frames);
  if (!out) return std::nullopt;
  std::vector<double> e(out->begin(), out->end());
  double s = 0;
  for (double v : e) s += v * v;
  if (!(s > 0) || !std::isfinite(s)) return std::nullopt;
  const double norm = std::sqrt(s);
  for (double& v : e) v /= norm;
  return e;
}

Result<std::shared_ptr<const Net>> net(const std::optional<std::filesystem::path>& root) {
  Nets& n = nets();
  std::lock_guard lock(n.mutex);
  if (n.net) return n.net;
  const std::filesystem::path path = root.value_or(cache::data_root()) / "models" / std::string(MODEL_FILE);
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A file whose metadata can be read is used as it is: its digest was checked when it was
  // written, and a foreign one fails the load until it is removed.
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    if (auto got = download(path, n); !got) return std::unexpected(got.error());
  }
  auto loaded = Net::load(path);
  if (!loaded) return std::unexpected(loaded.error());
  n.net = *loaded;
  return n.net;
}

}  // namespace kvt::voice
