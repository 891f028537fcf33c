// Prints, tags and guesses. Prints are found by span key only; an empty print counts as present
// so that a span that cannot be printed is not tried again. A model is fitted only from
// complete data: while any tagged span of the driver lacks its entry, the clip is reported
// missing and nothing is recorded, so the next request tries again once the prints exist.
#include "radio/voices.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <system_error>

#include "feed/cache.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "radio/radio.h"

namespace kvt::radio {

namespace {

int64_t hundredths(double seconds) { return py::round_int(std::round(seconds * 100)); }

void add_once(std::vector<ClipKey>& list, ClipKey key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
}

bool finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// "20261216T193700Z": the set-aside file's stamp, free of characters some file systems refuse.
std::string file_stamp() {
  std::string s = cache::utc_stamp();
  std::erase_if(s, [](char c) { return c == '-' || c == ':'; });
  return s;
}

}  // namespace

Guess voice_guess(double p) {
  // The stored confidence belongs to the chosen side: 0.13 becomes the engineer with 0.87, and 0.5
  // gives no guess.
  if (p >= SURE) return Said{Said::Origin::Voice, true, p};
  if (p <= 1 - SURE) return Said{Said::Origin::Voice, false, 1 - p};
  return std::nullopt;
}

SpanKey span_key(double from, double to) { return {hundredths(from), hundredths(to)}; }

std::string span_name(const SpanKey& key) { return std::to_string(key.first) + "-" + std::to_string(key.second); }

std::optional<SpanKey> span_of(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto from = decimal_int64(name.substr(0, dash));
  auto to = decimal_int64(name.substr(dash + 1));
  if (!from || !to) return std::nullopt;
  return SpanKey{*from, *to};
}

double stored(double x) { return std::round(x * 100000) / 100000; }

Prints prints_of(const json::Value& file) {
  Prints out;
  const json::Value* net = file.find("net");
  if (!net || !net->is_str() || net->as_str() != NET_NAME) return out;
  const json::Value* spans = file.find("spans");
  if (!spans || !spans->is_obj()) return out;
  for (const auto& [name, value] : spans->as_obj()) {
    auto key = span_of(name);
    if (!key || !value.is_arr()) continue;
    std::vector<double> print;
    print.reserve(value.as_arr().size());
    // Skipping an element shortens the print; its length then no longer matches the others, which
    // is how `model` and `who` come to leave it out.
    for (const json::Value& x : value.as_arr())
      if (x.is_number()) print.push_back(x.number());
    out[*key] = std::move(print);
  }
  return out;
}

std::string prints_text(const Prints& prints) {
  json::Object spans;
  spans.reserve(prints.size());
  for (const auto& [key, print] : prints) spans.push_back(span_name(key), json::Value(json::Array(print.begin(), print.end())));
  json::Object file;
  file.push_back("net", NET_NAME);
  file.push_back("spans", json::Value(std::move(spans)));
  return pyjson::dumps(json::Value(std::move(file)), pyjson::COMPACT_UTF8);
}

Result<std::filesystem::path> prints_file(const std::optional<std::filesystem::path>& root, std::string_view session,
                                          std::string_view clip) {
  auto file = clip_file(root, session, clip);
  if (!file) return std::unexpected(file.error());
  file->replace_extension("voice.json");
  return *file;
}

Voices::Voices(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}

std::filesystem::path Voices::data_root() const { return root_.value_or(cache::data_root()); }

const std::vector<Tag>& Voices::tags() {
  if (!tags_) {
    Roles roles = read_roles(data_root());
    tags_ = std::move(roles.tags);
    unreadable_ = roles.unreadable;
  }
  return *tags_;
}

Result<void> Voices::tag(std::string_view session, std::string_view clip, double from, double to, std::optional<bool> who) {
  // Loads the list before tags_ is dereferenced below, and sets unreadable_ if the file could not
  // be read.
  tags();
  // An overlapping tag goes as a whole and is not trimmed: tagging 4–5 over an existing 2–8 leaves
  // 2–4 and 5–8 without a tag.
  std::erase_if(*tags_, [&](const Tag& t) { return on_clip(t, session, clip) && overlaps(t, from, to); });
  if (who) tags_->push_back(Tag{std::string(session), std::string(clip), from, to, *who});
  const std::string driver = driver_of(clip);
  // Raised as soon as the list has changed and before any file work, so that a fit still running
  // on the older tags is refused by `learned` even when the write fails.
  ++epochs_[driver];

  const std::filesystem::path root = data_root(), file = root / std::string(ROLES_FILE);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("can't create " + root.string() + ": " + ec.message());
  // The unreadable file has to be moved away before the write below replaces it. The flag is
  // cleared only once that has worked, so after a failure the next tag tries again.
  if (unreadable_) {
    auto kept = set_aside(file, file_stamp());
    if (!kept) return std::unexpected(kept.error());
    std::cerr << "[radio] " << ROLES_FILE << " unreadable, kept as " << kept->string() << std::endl;
    unreadable_ = false;
  }
  if (auto written = cache::write_atomic(file, roles_text(*tags_)); !written) return written;
  models_.erase(driver);
  return {};
}

std::vector<std::pair<double, double>> Voices::spans(std::string_view session, std::string_view clip) {
  std::vector<std::pair<double, double>> out;
  for (const Tag& t : tags())
    if (on_clip(t, session, clip)) out.emplace_back(t.from, t.to);
  return out;
}

const Prints& Voices::prints(std::string_view session, std::string_view clip) {
  ClipKey key{std::string(session), std::string(clip)};
  if (auto held = prints_.find(key); held != prints_.end()) return held->second;
  Prints read;
  if (auto file = prints_file(root_, session, clip))
    if (auto text = read_file(*file))
      if (auto value = json::parse(*text)) read = prints_of(*value);
  // A failed read is held as an empty map too, so the file is not opened again; `printed` is what
  // replaces the entry. Map insertions leave references to other entries valid, so callers may
  // keep one while asking for another clip.
  return prints_.emplace(std::move(key), std::move(read)).first->second;
}

void Voices::printed(const ClipKey& clip, Prints prints) {
  prints_[clip] = std::move(prints);
  // Only a null entry is dropped. A fitted model was built from complete data, so new prints of
  // some clip give no reason to fit it again.
  if (auto m = models_.find(driver_of(clip.second)); m != models_.end() && !m->second) models_.erase(m);
}

std::optional<Training> Voices::model(const std::string& driver, std::vector<ClipKey>& missing) {
  std::vector<const Tag*> theirs;
  size_t drivers = 0;
  for (const Tag& t : tags()) {
    if (driver_of(t.clip) != driver) continue;
    // A tag whose clip no file can ever hold (a hand-edited path) has no print to wait for.
    if (!clip_file(root_, t.path, t.clip)) continue;
    theirs.push_back(&t);
    drivers += t.driver;
  }
  if (drivers < MIN_TAGS || theirs.size() - drivers < MIN_TAGS) {
    // The null entry spares later requests this scan of the tags; `tag` and `printed` remove it
    // when the answer may have changed.
    models_[driver] = nullptr;
    return std::nullopt;
  }
  Training out{driver, epochs_[driver], {}, {}};
  bool complete = true;
  for (const Tag* t : theirs) {
    const Prints& held = prints(t->path, t->clip);
    auto found = held.find(span_key(t->from, t->to));
    if (found == held.end()) {
      add_once(missing, ClipKey{t->path, t->clip});
      // The loop goes on after a gap, so one pass reports every tagged clip that lacks a print.
      complete = false;
      continue;
    }
    // Empty prints are left out, and so are damaged ones (a non-finite element).
    const std::vector<double>& print = found->second;
    if (print.empty() || !finite(print)) continue;
    out.prints.push_back(print);
    out.labels.push_back(t->driver);
  }
  // No models_ entry is written here, unlike the case of too few tags, so `who` gathers the data
  // again on its next call.
  if (!complete) return std::nullopt;
  // Every print of one network has its length; one of another length (a hand-edited file) is
  // not data either. The length most prints share wins, the earliest on a tie.
  std::map<size_t, size_t> lengths;
  // Empty prints were left out above, so length 0 has count 0 and the first print takes the lead.
  // Lengths 256, 192, 192 move d from 0 to 256 and, at the third print, to 192.
  size_t d = 0;
  for (const auto& p : out.prints)
    if (++lengths[p.size()] > lengths[d]) d = p.size();
  // Going from the back keeps the indices still to be visited unchanged by an erase. Prints and
  // labels lose the same index, because Model::fit pairs them by position.
  for (size_t i = out.prints.size(); i-- > 0;)
    if (out.prints[i].size() != d) {
      out.prints.erase(out.prints.begin() + static_cast<std::ptrdiff_t>(i));
      out.labels.erase(out.labels.begin() + static_cast<std::ptrdiff_t>(i));
    }
  return out;
}

std::vector<Guess> Voices::who(std::string_view session, std::string_view clip, const std::vector<Piece>& pieces,
                               std::vector<ClipKey>& missing, std::optional<Training>& fit) {
  fit.reset();
  std::vector<Guess> guesses(pieces.size());
  size_t labelled = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // A tag counts when it holds the piece's midpoint, ends included: a piece 2–5 has midpoint 3.5
    // and takes a tag 3–6, though the tag misses its start. The first such tag in list order wins.
    const double m = (pieces[i].from + pieces[i].to) / 2;
    for (const Tag& t : tags())
      if (on_clip(t, session, clip) && t.from <= m && m <= t.to) {
        guesses[i] = Said{Said::Origin::Tag, t.driver, 0};
        ++labelled;
        break;
      }
  }
  // With every piece tagged, or no pieces at all, neither model nor prints are needed and nothing
  // is reported missing.
  if (labelled == pieces.size()) return guesses;

  const std::string driver = driver_of(clip);
  std::shared_ptr<const voice::Model> model;
  // An entry, even a null one, settles the question without gathering data. Without one, `model`
  // either returns data to fit, records null for too few tags, or leaves the entry absent while
  // prints are missing.
  if (auto entry = models_.find(driver); entry != models_.end()) {
    model = entry->second;
  } else {
    fit = this->model(driver, missing);
    if (fit) return guesses;
    if (auto recorded = models_.find(driver); recorded != models_.end()) model = recorded->second;
  }
  // The clip's own prints are asked for only once a model can use them, so a driver without one
  // causes no print jobs for untagged clips.
  if (!model) return guesses;

  const Prints& held = prints(session, clip);
  bool lacking = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto found = held.find(span_key(pieces[i].from, pieces[i].to));
    // This comes before the check for an existing guess, so a tagged piece without a print also
    // marks the clip as missing.
    if (found == held.end()) {
      lacking = true;
      continue;
    }
    const std::vector<double>& print = found->second;
    // Tags take precedence over the voice. The length is checked here because Model::p would
    // otherwise score just the shorter part of a print that does not fit the model.
    if (guesses[i] || print.empty() || print.size() != model->size() || !finite(print)) continue;
    guesses[i] = voice_guess(model->p(print));
  }
  if (lacking) add_once(missing, ClipKey{std::string(session), std::string(clip)});
  return guesses;
}

void Voices::learned(const Training& training, std::optional<voice::Model> model) {
  // Refuses a fit whose tags have changed since it was gathered, and keeps an entry that is
  // already there, so of two fits of the same data the first to arrive stays.
  if (epochs_[training.driver] != training.epoch || models_.contains(training.driver)) return;
  // A fit that gave no model is recorded as null, which stops `who` from asking for the same fit
  // on every request.
  models_[training.driver] = model ? std::make_shared<const voice::Model>(std::move(*model)) : nullptr;
}

std::optional<std::shared_ptr<const voice::Model>> Voices::model_entry(const std::string& driver) const {
  auto m = models_.find(driver);
  if (m == models_.end()) return std::nullopt;
  return m->second;
}

}  // namespace kvt::radio
