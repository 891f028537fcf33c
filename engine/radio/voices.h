// Who speaks: the stored voice prints of each clip ("<clip>.voice.json" beside its MP3), the
// user's speaker tags, the per-driver voice models, and the speaker guess of every transcript
// piece. A Voices belongs to one Transcriber and is used only under its voices mutex; nothing
// here downloads, decodes audio or runs the speaker network, and fitting a model is handed back
// to the caller so that it can run without the mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"
#include "radio/tags.h"
#include "radio/transcribe.h"
#include "radio/turns.h"
#include "radio/voice_model.h"

namespace kvt::radio {

// The network that made the prints; a file naming another is read as holding none.
inline constexpr std::string_view NET_NAME = "wespeaker-voxceleb-resnet34-LM";
// Tags of each side a driver needs before a model is fitted.
inline constexpr size_t MIN_TAGS = 3;
// The probability from which a voice guess is made: p ≥ SURE for the driver, p ≤ 1 − SURE
// (0.19999999999999996 in doubles) for the engineer.
inline constexpr double SURE = 0.8;

// The voice guess of a model's probability: the driver with confidence p from SURE on, the
// engineer with confidence 1 − p up to 1 − SURE, none between.
Guess voice_guess(double p);

// A span in hundredths of a second: (round(from·100), round(to·100)), halves away from zero,
// saturated to the int64 range (NaN gives 0). Spans that round alike share one print.
using SpanKey = std::pair<int64_t, int64_t>;
SpanKey span_key(double from, double to);
// "{from}-{to}" of the key, for example "125-348".
std::string span_name(const SpanKey& key);
// The key of an entry name: split at the first "-", a non-empty start and an end that are both
// signed 64-bit decimal integers; none otherwise (-5-10, abc-10 and 5- are none).
std::optional<SpanKey> span_of(std::string_view name);

// A clip's prints by span key; an empty print records that none could be made.
using Prints = std::map<SpanKey, std::vector<double>>;
// The prints of a voice-print file's value; none for another network, entries with a bad name
// or a value that is not a list skipped, a list's non-numbers skipped.
Prints prints_of(const json::Value& file);
// The file's bytes: compact {"net": NET_NAME, "spans": {...}}, entries in key order, elements as
// they are held (rounded to five decimals when they were made).
std::string prints_text(const Prints& prints);
// A print element as it is stored: round(x·100 000) / 100 000, halves away from zero.
double stored(double x);
// The voice-print file of a clip: its MP3 with the extension "voice.json"; the path errors of
// clip_file.
[[nodiscard]] Result<std::filesystem::path> prints_file(const std::optional<std::filesystem::path>& root,
                                                        std::string_view session, std::string_view clip);

// A driver's training data, gathered under the mutex and fitted without it. `epoch` is the
// driver's tag count when it was gathered: a fit of older tags is not kept.
struct Training {
  std::string driver;
  uint64_t epoch = 0;
  std::vector<std::vector<double>> prints;
  std::vector<bool> labels;
};

class Voices {
 public:
  // `root`: the data root (none: cache::data_root()). Nothing is read until it is needed.
  explicit Voices(std::optional<std::filesystem::path> root);

  // The tags, read from radio-roles.json on the first call only.
  const std::vector<Tag>& tags();
  // Replaces the tags of the clip that overlap from–to by one of `who` (none: by nothing) and
  // writes the whole list (the data root created when missing). An unreadable file found on
  // loading is first set aside, with one line on stderr. Fails with the error of setting it
  // aside, of creating the root or of the write; the list keeps the change all the same.
  // `session` is already trimmed and checked, from < to both finite.
  [[nodiscard]] Result<void> tag(std::string_view session, std::string_view clip, double from, double to,
                                 std::optional<bool> who);
  // The (from, to) of the clip's tags in list order.
  std::vector<std::pair<double, double>> spans(std::string_view session, std::string_view clip);

  // The clip's prints: read from its file on first use (any failure reads as none), then held.
  const Prints& prints(std::string_view session, std::string_view clip);
  // After a prints job wrote `prints`: they become the clip's, and a driver's "lacks data"
  // entry is dropped so that the next request tries again (a fitted model stays).
  void printed(const ClipKey& clip, Prints prints);

  // One guess per piece of the clip, in order, adding to `missing` (once each) the clips whose
  // prints are lacking. When the clip's driver needs a model fitted first, sets `fit` to its
  // training data and answers with the tag guesses alone: the caller fits, hands the result to
  // `learned` and asks again.
  std::vector<Guess> who(std::string_view session, std::string_view clip, const std::vector<Piece>& pieces,
                         std::vector<ClipKey>& missing, std::optional<Training>& fit);
  // Keeps a fitted model (or none) of the training's driver, unless its tags changed since.
  void learned(const Training& training, std::optional<voice::Model> model);

  // The driver's entry in the models map: absent, none (lacks data) or a model. For tests.
  std::optional<std::shared_ptr<const voice::Model>> model_entry(const std::string& driver) const;

 private:
  // The training data of the driver's tags, or none with the models entry set (too few tags)
  // or unset (prints missing, added to `missing`).
  std::optional<Training> model(const std::string& driver, std::vector<ClipKey>& missing);
  std::filesystem::path data_root() const;

  const std::optional<std::filesystem::path> root_;
  std::optional<std::vector<Tag>> tags_;
  bool unreadable_ = false;  // the roles file could not be read and is still in place
  std::map<ClipKey, Prints> prints_;
  // A null pointer records that the driver lacks tagged data.
  std::map<std::string, std::shared_ptr<const voice::Model>> models_;
  std::map<std::string, uint64_t> epochs_;  // tags seen per driver
};

}  // namespace kvt::radio
