// One transcription job and the transcript format. "Letters and digits" and lower-casing are
// Unicode's (ICU), as the service's texts are any language's; times are rounded to hundredths
// half away from zero before they are compared, so what is written is what was judged.
#include "radio/transcribe.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/icu.h"
#include "feed/cache.h"
#include "net/http.h"
#include "numerics/pyjson.h"
#include "numerics/utf8.h"
#include "radio/keystore.h"
#include "radio/radio.h"

namespace kvt::radio {

namespace {

// Sends one clip's MP3 to the speech-to-text service and turns the answer into the transcript
// JSON. transcribe runs the steps in order: it stops at an existing transcript, gets the key and
// the clip's bytes, posts the body built by multipart, maps the HTTP status to an Outcome and
// writes the result of transcript_text. That text comes from pieces, which filters segments with
// kept_segments, rejects short filler and groups the words lying inside the kept segments.
// kept_pieces reads the pieces of a stored transcript back. The functions share no mutable state;
// the file on disk is what lasts between calls.
double round2(double x) { return std::round(x * 100) / 100; }

// A number member, or none when absent or of another kind.
std::optional<double> number_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->number();
}

// U_MASK turns the character's general category into one bit, so a single test covers all letter
// and number categories, including number signs such as ½.
bool alnum(UChar32 c) { return (U_MASK(icu::lib().char_type(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

bool has_alnum(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT moves past an ill-formed sequence and sets c negative, so the sign is tested before
    // the category lookup.
    if (c >= 0 && alnum(c)) return true;
  }
  return false;
}

// Full lower-case mapping in the root locale; invalid UTF-8 comes back unchanged.
std::string lower(std::string_view s) {
  const icu::Icu& uc = icu::lib();
  UErrorCode status = U_ZERO_ERROR;
  int32_t n16 = 0;
  // A measuring call: with no buffer, ICU reports the needed length in n16 and an overflow status.
  // That overflow is expected; empty text gives no overflow at all.
  uc.str_from_utf8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(s);
  std::u16string wide(static_cast<size_t>(n16), u'\0');
  // ICU functions return at once when status already holds a failure, so the overflow from the
  // measuring call has to be cleared first.
  status = U_ZERO_ERROR;
  uc.str_from_utf8(reinterpret_cast<UChar*>(wide.data()), n16, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return std::string(s);
  // Lower-casing can lengthen a text (İ becomes i and a combining dot).
  std::u16string low(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t n_low = uc.str_to_lower(reinterpret_cast<UChar*>(low.data()), static_cast<int32_t>(low.size()),
                                   reinterpret_cast<const UChar*>(wide.data()), n16, "", &status);
  if (U_FAILURE(status)) return std::string(s);
  // One UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair takes four for its two
  // units), so this buffer is large enough without a measuring call.
  std::string out(static_cast<size_t>(n_low) * 3 + 1, '\0');
  int32_t n_out = 0;
  status = U_ZERO_ERROR;
  uc.str_to_utf8(out.data(), static_cast<int32_t>(out.size()), &n_out, reinterpret_cast<const UChar*>(low.data()), n_low,
                 &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<size_t>(n_out));
  return out;
}

// Only letters, digits and spaces, with white space trimmed.
std::string letters_and_spaces(std::string_view s) {
  std::string out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // Copies the character's original bytes. Only U+0020 counts as a space here: "Thank you."
    // becomes "Thank you", but a line break between the two words would vanish and join them.
    if (c == ' ' || (c >= 0 && alnum(c))) out.append(s.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
  }
  return std::string(utf8::strip(out));
}

// Stripping is done only on valid UTF-8; other text keeps its outer white space.
std::string_view trimmed(std::string_view s) { return utf8::valid(s) ? utf8::strip(s) : s; }

// A bracketed sound note such as "[Music]" or "(laughs)": one bracket stripped from each end.
bool sound_note(std::string_view text) {
  if (text.empty() || (text[0] != '[' && text[0] != '(')) return false;
  auto bracket = [](char c) { return c == '(' || c == ')' || c == '[' || c == ']'; };
  size_t a = 0, b = text.size();
  while (a < b && bracket(text[a])) ++a;
  while (b > a && bracket(text[b - 1])) --b;
  // The loops strip every bracket at both ends, and exactly two must have gone. "[Music]" loses
  // two and is a note; "[Music] go" loses one and "[[Music]]" four, so both count as speech.
  return text.size() - (b - a) == 2;
}

struct Segment {
  double start, end;
  std::string text;
};

std::vector<Segment> kept_segments(const json::Value& answer) {
  std::vector<Segment> out;
  const json::Value* segments = answer.find("segments");
  if (!segments || !segments->is_arr()) return out;
  for (const json::Value& s : segments->as_arr()) {
    // A missing probability counts as 0, which is speech, and a missing avg_logprob counts as
    // confident. At 0.45, a logprob of -0.8 keeps the segment and -1.2 drops it; at 0.2 the
    // logprob doesn't matter.
    double no_speech = number_at(s, "no_speech_prob").value_or(0);
    auto logprob = number_at(s, "avg_logprob");
    // Above 0.6 it is silence; between 0.3 and 0.6 only a confident decode is speech.
    if (!(no_speech <= 0.6 && (no_speech <= 0.3 || !logprob || *logprob >= -1))) continue;
    const json::Value* text = s.find("text");
    if (!text || !text->is_str()) continue;
    std::string_view t = trimmed(text->as_str());
    // Text with no letter or digit, such as "..." or a lone music sign, is dropped along with the
    // sound notes.
    if (!has_alnum(t) || sound_note(t)) continue;
    out.push_back(Segment{number_at(s, "start").value_or(0), number_at(s, "end").value_or(0), std::string(t)});
  }
  return out;
}

// Whisper's stock guesses for a clip too short to hold words.
bool filler(const std::vector<Segment>& kept) {
  // Entries must be lower-case, without punctuation and with single spaces, because they are
  // compared with text already reduced that way.
  static constexpr std::array<std::string_view, 7> PHRASES{
      "you", "bye", "okay", "thanks", "thank you", "thanks for watching", "thank you for watching"};
  std::string joined;
  // The segments are judged as one text, so a phrase split over two of them still matches. "Thank
  // you." matches; "Thanks! Bye." becomes "thanks bye" and does not.
  for (size_t i = 0; i < kept.size(); ++i) joined += (i ? " " : "") + kept[i].text;
  std::string plain = letters_and_spaces(lower(joined));
  for (std::string_view p : PHRASES)
    if (plain == p) return true;
  return false;
}

const std::string& str_of(const json::Value& v) { return v.as_str(); }

}  // namespace

std::vector<Piece> pieces(const json::Value& answer) {
  std::vector<Segment> kept = kept_segments(answer);
  auto duration = number_at(answer, "duration");
  // Without a numeric duration the filler test is skipped, and in a clip of 1.5 s or longer a lone
  // "thank you" stays.
  if (duration && *duration < 1.5 && filler(kept)) return {};

  struct Word {
    double start, end;
    std::string text;
  };
  std::vector<Word> words;
  if (const json::Value* list = answer.find("words"); list && list->is_arr()) {
    for (const json::Value& w : list->as_arr()) {
      auto start = number_at(w, "start");
      auto end = number_at(w, "end");
      const json::Value* text = w.find("word");
      if (!start || !end || !text || !text->is_str()) continue;
      std::string_view t = trimmed(str_of(*text));
      if (t.empty()) continue;
      // A word belongs to a segment by its midpoint, with 0.05 s of slack. For a segment of 1.0 to
      // 2.0, a word at 1.98 to 2.10 has its middle at 2.04 and is kept; one at 2.00 to 2.20 has it
      // at 2.10 and is dropped with the rejected speech.
      double mid = (*start + *end) / 2;
      bool inside = false;
      for (const Segment& s : kept)
        if (mid >= s.start - 0.05 && mid <= s.end + 0.05) inside = true;
      if (inside) words.push_back(Word{*start, *end, std::string(t)});
    }
  }

  std::vector<Piece> out;
  // Reached without usable words, or when none falls inside a kept segment. Each segment then
  // becomes one piece; if no segment was kept either, the result is empty.
  if (words.empty()) {
    for (Segment& s : kept) out.push_back(Piece{std::move(s.text), round2(s.start), round2(s.end)});
    return out;
  }
  for (Word& w : words) {
    // The gap runs from the rounded end stored in the last piece to the word's start as received.
    // After an end of 1.204, stored as 1.2, a start of 1.49 joins the piece and a start of 1.51
    // opens a new one.
    if (!out.empty() && w.start - out.back().to < 0.3) {
      out.back().text += " " + w.text;
      out.back().to = round2(w.end);
    } else {
      out.push_back(Piece{std::move(w.text), round2(w.start), round2(w.end)});
    }
  }
  return out;
}

std::vector<Piece> kept_pieces(const json::Value& transcript) {
  std::vector<Piece> out;
  const json::Value* list = transcript.find("pieces");
  if (!list || !list->is_arr()) return out;
  for (const json::Value& p : list->as_arr()) {
    auto from = number_at(p, "from");
    auto to = number_at(p, "to");
    const json::Value* text = p.find("text");
    if (!from || !to || !text || !text->is_str()) continue;
    // Times are taken as stored, without rounding again, so they equal the numbers in the file.
    out.push_back(Piece{text->as_str(), *from, *to});
  }
  return out;
}

std::string boundary(int64_t wall_ns) { return wall_ns > 0 ? fmt::format("kvt{:x}", wall_ns) : "kvt0"; }

std::string multipart(std::string_view boundary, std::string_view file_name, std::string_view mp3) {
  // A list of pairs and not a map, because one field name occurs twice. Both granularities are
  // requested since pieces reads "segments" to choose the speech and "words" to time it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> FIELDS{{
      {"model", MODEL},
      {"language", "en"},
      {"temperature", "0"},
      {"response_format", "verbose_json"},
      {"timestamp_granularities[]", "word"},
      {"timestamp_granularities[]", "segment"},
  }};
  std::string body;
  // One allocation for an ordinary clip: the parts around the audio stay well under 1 KiB.
  body.reserve(mp3.size() + 1024);
  for (const auto& [name, value] : FIELDS)
    fmt::format_to(std::back_inserter(body), "--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                   boundary, name, value);
  fmt::format_to(std::back_inserter(body),
                 "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: "
                 "audio/mpeg\r\n\r\n",
                 boundary, file_name);
  body.append(mp3);
  // The leading CRLF belongs to the delimiter, not to the audio, and the two dashes after the
  // boundary end the whole body.
  fmt::format_to(std::back_inserter(body), "\r\n--{}--\r\n", boundary);
  return body;
}

std::string transcript_text(const json::Value& answer, std::string_view at) {
  std::vector<Piece> list = pieces(answer);
  std::string text;
  json::Array items;
  items.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    text += (i ? " " : "") + list[i].text;
    json::Object p;
    p.push_back("from", list[i].from);
    p.push_back("to", list[i].to);
    p.push_back("text", list[i].text);
    items.emplace_back(std::move(p));
  }
  const json::Value* duration = answer.find("duration");
  json::Object o;
  o.push_back("v", 2);
  o.push_back("model", MODEL);
  o.push_back("at", at);
  // The duration is passed on unrounded, and is null when the answer has no number there.
  o.push_back("duration", duration && duration->is_number() ? *duration : json::Value());
  o.push_back("text", std::move(text));
  o.push_back("pieces", std::move(items));
  return pyjson::dumps(json::Value(std::move(o)), pyjson::COMPACT_UTF8);
}

int64_t retry_wait_s(const std::optional<std::string>& retry_after) {
  constexpr int64_t FALLBACK = 10;
  if (!retry_after) return FALLBACK;
  std::string s(trimmed(*retry_after));
  if (s.empty()) return FALLBACK;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must be a finite number. "7.2" gives 8, "-3" gives 0 and "1e9" is capped at
  // 86400, while an HTTP date or "nan" gives the fallback of 10.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return FALLBACK;
  if (v <= 0) return 0;
  // The worker never waits more than two minutes; a day keeps the cast in range.
  return static_cast<int64_t>(std::ceil(std::min(v, 86400.0)));
}

Outcome transcribe(const std::optional<std::filesystem::path>& root, std::string_view session, std::string_view clip,
                   const TranscribeOptions& options) {
  auto failed = [](std::string message) { return Outcome{Outcome::Kind::Failed, 0, std::move(message)}; };
  // Comes before the key and the network, so a clip that is already transcribed is Done even with
  // no key.
  if (cached(root, session, clip)) return Outcome{};
  auto key = radio::key();
  if (!key) return failed("no key");
  auto mp3 = clip_bytes(session, clip, root, options.clip_timeout);
  if (!mp3) return failed(mp3.error().message());

  size_t slash = clip.rfind('/');
  std::string_view file_name = slash == std::string_view::npos ? clip : clip.substr(slash + 1);
  int64_t now_ns = options.wall_ns ? options.wall_ns()
                                   : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
  // The same mark goes into the body and the Content-Type header; if they differed, the service
  // could not split the parts.
  const std::string mark = boundary(now_ns);
  const std::string body = multipart(mark, file_name, *mp3);

  auto url = stt_url("/openai/v1/audio/transcriptions");
  if (!url) return failed(url.error().context("can't reach Groq").message());
  auto got = http::exchange(http::Request{.url = *url,
                              .headers = {"Authorization: Bearer " + *key, "Content-Type: multipart/form-data; boundary=" + mark},
                              .post = body,
                              .timeout = options.timeout,
                              .max_bytes = ANSWER_MAX_BYTES});
  // An oversized answer is told from other transport errors only by its message, so this
  // comparison must come before the general "can't reach" case.
  if (!got && got.error().message() == http::too_large(ANSWER_MAX_BYTES))
    return failed("Groq's answer: " + got.error().message());
  if (!got) return failed("can't reach Groq");
  if (got->status == 401) return failed("Groq doesn't know the key");
  if (got->status == 429)
    return Outcome{Outcome::Kind::Busy, retry_wait_s(got->retry_after), "Groq's free tier is busy: trying again shortly"};
  // Only a 2xx carries a transcript; a redirect of the upload is not followed.
  if (got->status < 200 || got->status > 299) return failed("Groq answered " + std::to_string(got->status));
  auto answer = json::parse(got->body);
  if (!answer) return failed("Groq's answer: " + answer.error().message());

  auto file = clip_file(root, session, clip);
  if (!file) return failed(file.error().message());
  std::filesystem::path target = *file;
  target.replace_extension("json");
  // An answer that parses but holds no speech is still written, with empty text and pieces, and
  // counts as Done.
  if (auto written = cache::write_atomic(target, transcript_text(*answer, cache::utc_stamp())); !written)
    return failed(written.error().message());
  return Outcome{};
}

}  // namespace kvt::radio
