// The speaker-embedding network: the published model file under the data root (downloaded once,
// checked by its SHA-256, stored atomically), loaded once per process, and the voice print of one
// span of a clip. The loaded network is immutable and shared; embeddings may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/error.h"

namespace kvt::onnx {
class Plan;
}

namespace kvt::voice {

inline constexpr std::string_view MODEL_FILE = "voxceleb_resnet34_LM.onnx";
// Where the file is published, on the model hub (KVT_MODEL_HUB_URL, else the public hub).
inline constexpr std::string_view MODEL_PATH = "/Wespeaker/wespeaker-voxceleb-resnet34-LM/resolve/main/voxceleb_resnet34_LM.onnx";
inline constexpr std::string_view MODEL_HUB = "https://huggingface.co";
// The SHA-256 of the published file, 64 lower-case hex digits; KVT_MODEL_SHA256 overrides it.
// Empty (as built): no model is configured, and a missing model file is never downloaded.
// Empty until the owner has checked the published file: then every download is refused.
inline constexpr std::string_view MODEL_SHA256 = "";
// The error of voice::net when no digest is configured and no model file is present.
inline constexpr std::string_view NO_MODEL = "no speaker model configured";
// The published file is about 27 MB.
inline constexpr size_t MODEL_MAX_BYTES = size_t{64} << 20;
// The shortest span that is embedded: 0.3 s.
inline constexpr int64_t MIN_SPAN = 4800;

class Net {
 public:
  // Reads, checks and plans the model at `path`. Fails with the inference's message and its
  // causes joined by ": ".
  [[nodiscard]] static Result<std::shared_ptr<const Net>> load(const std::filesystem::path& path);

  // The unit-length print of samples [⌊max(from, 0)·16000⌋, min(n, ⌊to·16000⌋)) of 16 kHz audio
  // (a NaN or negative product counts as 0), or none for a span under 0.3 s, a failing run, an
  // output that is not float32 or is all zero.
  std::optional<std::vector<double>> embed(std::span<const float> samples, double from, double to) const;
  // The first output as the network gives it (float32), for the checks against other runtimes.
  [[nodiscard]] Result<std::vector<float>> raw(const std::vector<float>& features, size_t frames) const;

  const onnx::Plan& plan() const { return *plan_; }

  explicit Net(std::shared_ptr<const onnx::Plan> plan);

 private:
  std::shared_ptr<const onnx::Plan> plan_;
};

// The process's network: the first successful call downloads the model when its file is missing
// (root, else the data root, / "models" / MODEL_FILE) and loads it; later calls return the same
// network whatever root they pass. One call at a time, download included. On failure nothing is
// kept, so the next call starts again. Fails with "can't fetch the voiceprint net: {}", "Hugging
// Face answered {} for the voiceprint net", "the voiceprint net isn't the one expected (SHA-256
// {})", the error of storing the file, or the load error.
[[nodiscard]] Result<std::shared_ptr<const Net>> net(const std::optional<std::filesystem::path>& root);

// The model's address: KVT_MODEL_HUB_URL (else MODEL_HUB) + MODEL_PATH.
std::string model_url();

// The saturating ⌊x · 16000⌋ of a time in seconds: NaN and negative products give 0.
int64_t sample_at(double seconds);

}  // namespace kvt::voice
