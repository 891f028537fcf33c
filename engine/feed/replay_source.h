// Replay sources: a recording read line by line, or a cached session whose topics are merged
// into one stream in a fixed order of session time and topic rank. Each is one iterator of
// deltas or errors; an error item never ends an iterator.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "feed/replay_state.h"
#include "numerics/error.h"

namespace kvt::replay {

using Path = std::filesystem::path;

// One item of a source: a delta, or an error that the caller may skip.
using Item = Result<Delta>;

// A delta iterator. One consumer at a time; it may be moved to another thread.
class Source {
 public:
  virtual ~Source() = default;
  // The next item, or none at the end.
  virtual std::optional<Item> next() = 0;
};
using Deltas = std::unique_ptr<Source>;

// Fails with "not a session path: " and the quoted path when a session path from outside could
// leave the data root; every reader of a session's files checks it first.
[[nodiscard]] Result<void> check_session_path(std::string_view session_path);

// A recording when `target` has the extension "jsonl" and exists, else a cached session path.
// `topics` (with or without ".z") keeps only those topics; error items always pass.
[[nodiscard]] Result<Deltas> source(std::string_view target, const std::optional<Path>& root = std::nullopt,
                                    const std::optional<std::vector<std::string>>& topics = std::nullopt);
// The lines of a recording in file order; fails with the system's message when it cannot be opened.
[[nodiscard]] Result<Deltas> recording(const Path& path);

// A delta whose data is held as text: its compact JSON with characters outside ASCII as they
// are (pyjson::COMPACT_UTF8), as a session cache's topic table stores it.
struct TextDelta {
  std::string topic;  // without ".z"
  std::string text;   // empty for a topic the reader was not asked to keep
  int64_t t = 0;
  uint64_t seq = 0;
  bool snapshot = false;
};
using TextItem = Result<TextDelta>;

// A TextDelta iterator, as Source is one of deltas.
class TextSource {
 public:
  virtual ~TextSource() = default;
  virtual std::optional<TextItem> next() = 0;
};
using Texts = std::unique_ptr<TextSource>;

// recording() with each delta's data as text: the same deltas and error items, in the same
// order. Only the topics in `keep` (without ".z") get their text; the lines of the others are
// checked all the same. Lines in the recorder's own form hand on their data's text without a
// value being built.
[[nodiscard]] Result<Texts> recording_texts(const Path& path, std::vector<std::string> keep);
// The merged topics of a cached session; fails before any delta when a topic cannot be read.
[[nodiscard]] Result<Deltas> archive(std::string_view session_path, const std::optional<Path>& root = std::nullopt,
                                     const std::optional<std::vector<std::string>>& topics = std::nullopt);

// One row of a cached topic: stream offset in ms and the message's compact JSON text.
struct Row {
  int64_t t;
  std::string data;
};
// One topic of a cached session, from its table or else its raw stream file.
struct Stream {
  std::string name;  // without ".z"
  std::vector<Row> rows;
  uint64_t count = 0;  // rows taken so far
  std::string file;    // the table the rows came from (empty: a raw stream), for a row's error
};
// Reads one cached topic; fails when neither a table nor a raw stream file is there.
[[nodiscard]] Result<Stream> topic_stream(std::string_view session_path, std::string_view topic,
                                          const std::optional<Path>& root = std::nullopt);
// The replayable topics of a session as the cache or archive names them ("CarData.z"), sorted
// by name without ".z"; fails when the manifest cannot be read.
[[nodiscard]] Result<std::vector<std::string>> cached_topics(std::string_view session_path,
                                                             const std::optional<Path>& root = std::nullopt);
// <root>/streams/<session path without outer "/">/<topic>.jsonStream; does not look at the disk.
Path stream_file(std::string_view session_path, std::string_view topic, const std::optional<Path>& root = std::nullopt);

// The time and count state of a recording's lines, shared by the whole-file reader and the
// follower so that both give the same deltas for the same lines.
class LineState {
 public:
  // `name`: the file as the errors name it.
  explicit LineState(std::string name) : name_(std::move(name)) {}
  // The delta or error item of the file's next line (its "\n" and "\r" may still be on it);
  // none for a blank line. A line that cannot be read is an error of kind BadLine that starts
  // with "{file}:{line number}: ", and leaves the state unchanged.
  std::optional<Item> convert(std::string_view line);
  // convert with the data as text, given only for a topic in `keep`.
  std::optional<TextItem> convert_text(std::string_view line, const std::vector<std::string>& keep);

 private:
  // convert_text of a line in the recorder's own form; none, with nothing counted, for any other
  // line, which convert then reads.
  std::optional<TextItem> quick_text(std::string_view line, const std::vector<std::string>& keep);
  // The stream time and the topic's count of a line read whole, from its time text; the reader's
  // message, with nothing counted, when the time does not read.
  std::expected<std::pair<int64_t, uint64_t>, std::string> count(const std::string& topic, std::string_view when);

  std::string name_;
  uint64_t line_ = 0;            // lines converted so far, blank ones included
  std::optional<int64_t> base_;  // epoch ms of the first timed line
  int64_t last_ = 0;             // largest line time - base so far
  std::unordered_map<std::string, uint64_t> seen_;
};

// Reads a file through an 8,192-byte buffer, line by line, and keeps reading past the end as
// the file grows. Move-only; owns its descriptor.
class FileLines {
 public:
  // Opens for reading; fails with "{path}: {system message}".
  [[nodiscard]] static Result<FileLines> open(const Path& path);
  FileLines(FileLines&& other) noexcept;
  FileLines& operator=(FileLines&& other) noexcept;
  ~FileLines();

  // Appends to `pending` everything up to and including the next "\n", or up to the current
  // end of the file; returns the bytes appended (0 at the end for now). A failed read keeps
  // what was appended before it and fails with the system's message.
  [[nodiscard]] Result<size_t> read_line(std::string& pending);

  // From now on every read from the file also reads back the last bytes read before it, and
  // fails with "{path} was truncated or replaced" (and sets changed()) when they are no longer
  // there: the file was truncated below the read position, or truncated and written again past
  // it. A follower's place would otherwise land in the middle of another recording.
  void watch() { watch_ = true; }
  bool changed() const { return changed_; }
  // Another file is at the path now (a missing path is not a change).
  bool replaced() const;
  // The path as given to open().
  const std::string& name() const { return name_; }

 private:
  // What a watched read reads back: enough that the ends of two recording lines (their times
  // and data) hardly ever agree.
  static constexpr size_t TAIL_BYTES = 64;

  explicit FileLines(int fd, std::string name);
  int fd_ = -1;
  std::string name_;
  std::unique_ptr<char[]> buf_;  // [0, pos_) read back or handed out, [pos_, end_) still to hand out
  size_t pos_ = 0, end_ = 0;
  uint64_t offset_ = 0;                    // bytes read from the file
  std::array<char, TAIL_BYTES> last_{};    // the file's last_size_ bytes before offset_
  size_t last_size_ = 0;
  uint64_t dev_ = 0, ino_ = 0;             // the file opened
  bool watch_ = false, changed_ = false;
};

}  // namespace kvt::replay
