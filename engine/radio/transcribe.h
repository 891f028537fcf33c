// The speech-to-text client and the transcript file: one clip's MP3 sent to the service, the
// parts of its answer that are speech cut into short timed pieces, and those written beside the
// clip as "<clip>.json" (format "v" 2), once. Pure functions except `transcribe`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/json.h"

namespace kvt::radio {

// One timed piece of speech, seconds from the clip's start; `text` is never empty.
struct Piece {
  std::string text;
  double from = 0;
  double to = 0;
  bool operator==(const Piece&) const = default;
};

// What one transcription job tells the worker.
struct Outcome {
  enum class Kind { Done, Busy, Failed };
  Kind kind = Kind::Done;
  int64_t wait_s = 0;   // Busy: try again after this many seconds
  std::string message;  // Busy and Failed
  bool operator==(const Outcome&) const = default;
};

// The pieces of a `verbose_json` answer: the speech segments, then their words (or the segments
// themselves without words) joined into pieces; none for a short clip that only says a filler
// phrase. Any value is accepted; what is not of the expected shape is left out.
std::vector<Piece> pieces(const json::Value& answer);
// The pieces stored in a transcript value; entries without numbers "from" and "to" and a text
// "text" are skipped.
std::vector<Piece> kept_pieces(const json::Value& transcript);

// "kvt" and the wall-clock time in nanoseconds since the epoch in lower-case hexadecimal ("kvt0"
// before the epoch).
std::string boundary(int64_t wall_ns);
// The multipart body of the request: the six text fields, then the file part of `mp3` named
// `file_name` as audio/mpeg.
std::string multipart(std::string_view boundary, std::string_view file_name, std::string_view mp3);
// The transcript file's bytes (compact UTF-8): v, model, at, duration, text, pieces.
std::string transcript_text(const json::Value& answer, std::string_view at);
// The wait of a 429 from its "retry-after": the number rounded up (negative: 0), else 10 s.
int64_t retry_wait_s(const std::optional<std::string>& retry_after);

// A transcript of a clip is some KiB of JSON; a larger answer is refused as it arrives.
inline constexpr size_t ANSWER_MAX_BYTES = size_t{1} << 20;

struct TranscribeOptions {
  std::chrono::milliseconds timeout{60000};        // the whole request, answer included
  std::chrono::milliseconds clip_timeout{15000};   // fetching the clip when it is not cached
  std::function<int64_t()> wall_ns;                // the boundary's clock; empty: the system clock
};

// One job for a clip (session path already without outer "/"): Done when a current transcript
// exists or was written now; Busy while the service rate-limits; Failed with "no key", the
// clip's error, "can't reach Groq", "Groq doesn't know the key", "Groq answered {}", "Groq's
// answer: {}" or the write error. At most one request to the service.
Outcome transcribe(const std::optional<std::filesystem::path>& root, std::string_view session, std::string_view clip,
                   const TranscribeOptions& options = {});

}  // namespace kvt::radio
