// The recap file and the lookups of a recap's source: the path rule with its refusal of keys that
// could leave the recaps folder, the version test, the atomic save, the stale walk, the source
// root and the recording search.
#include "recap/recap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

#include "feed/cache.h"
#include "numerics/pyjson.h"
#include "numerics/quote.h"
#include "numerics/utf8.h"
#include "numerics/utf8_lossy.h"

namespace kvt::recap {

namespace fs = std::filesystem;

namespace {

// The recap's "v" is current only as the integer 7 (a float 7.0 or a text is not).
std::optional<int64_t> version_of(const json::Value& recap) {
  const json::Value* v = recap.find("v");
  if (!v) return std::nullopt;
  if (v->type() == json::Type::U64) {
    if (v->as_u64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->as_u64());
  }
  if (v->type() == json::Type::I64) return v->as_i64();
  return std::nullopt;
}

std::optional<json::Value> parse_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8::valid(bytes)) return std::nullopt;
  auto v = json::parse(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The first place of `needle` in `hay` from `from` on, by the C library's memmem (a two-way search
// with vector compares: the quote that begins the needle is too common for a first-byte scan).
size_t find(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

// A line of a recording names the session when it holds "topic":"SessionInfo" and
// "Path":"<key> followed by "/" or a closing quote.
bool names_session(std::string_view line, std::string_view path_probe) {
  static constexpr std::string_view TOPIC = R"("topic":"SessionInfo")";
  if (find(line, TOPIC) == std::string_view::npos) return false;
  for (size_t at = find(line, path_probe); at != std::string_view::npos; at = find(line, path_probe, at + 1)) {
    size_t next = at + path_probe.size();
    if (next < line.size() && (line[next] == '/' || line[next] == '"')) return true;
  }
  return false;
}

// The two texts of names_session in one line that arrives in pieces, keeping only a short tail
// of it: a recording line is never held whole, however long it is.
class LineScan {
 public:
  explicit LineScan(std::string_view path_probe) : probe_(path_probe) {}
  void feed(std::string_view piece) {
    if (matched()) return;
    std::string window = tail_;
    window.append(piece);
    if (!topic_) topic_ = find(window, TOPIC) != std::string_view::npos;
    for (size_t at = find(window, probe_); !path_ && at != std::string_view::npos; at = find(window, probe_, at + 1)) {
      size_t next = at + probe_.size();
      if (next < window.size() && (window[next] == '/' || window[next] == '"')) path_ = true;
    }
    // Enough to find either text across the next boundary, and a Path ending just here.
    size_t keep = std::max(TOPIC.size() - 1, probe_.size());
    tail_ = window.size() > keep ? window.substr(window.size() - keep) : window;
  }
  bool matched() const { return topic_ && path_; }
  void reset() {
    topic_ = path_ = false;
    tail_.clear();
  }

 private:
  static constexpr std::string_view TOPIC = R"("topic":"SessionInfo")";
  const std::string_view probe_;
  std::string tail_;
  bool topic_ = false, path_ = false;
};

// Scans one recording line by line through a fixed buffer; true at the first line naming the
// session. Only lines holding the SessionInfo topic text are looked at closely, so the scan runs
// at the speed of a substring search over the file.
bool recording_names(const Path& file, std::string_view path_probe) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static constexpr std::string_view TOPIC = R"("topic":"SessionInfo")";
  // 64 KiB reads: with 8 KiB the system calls alone took the search to twice grep's time.
  static constexpr size_t BUFFER = 65536;
  std::unique_ptr<char[]> owned(new char[BUFFER]);
  char* buf = owned.get();
  LineScan partial(path_probe);  // the line that began in an earlier buffer
  bool open_line = false;
  bool found = false;
  for (;;) {
    ssize_t got = ::read(fd, buf, BUFFER);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end, or a line that cannot be read: this file is done
    std::string_view chunk(buf, static_cast<size_t>(got));
    size_t first_nl = chunk.find('\n');
    if (first_nl == std::string_view::npos) {
      partial.feed(chunk);
      open_line = true;
      continue;
    }
    if (open_line) {
      partial.feed(chunk.substr(0, first_nl));
      found = partial.matched();
      partial.reset();
      open_line = false;
    } else {
      found = names_session(chunk.substr(0, first_nl), path_probe);
    }
    if (found) break;
    size_t last_nl = chunk.rfind('\n');
    // Whole lines after the first: only those holding the topic text.
    std::string_view whole = chunk.substr(first_nl + 1, last_nl - first_nl);
    for (size_t at = find(whole, TOPIC); at != std::string_view::npos;) {
      size_t begin = whole.rfind('\n', at);
      begin = begin == std::string_view::npos ? 0 : begin + 1;
      size_t end = whole.find('\n', at);
      if (names_session(whole.substr(begin, end - begin), path_probe)) {
        found = true;
        break;
      }
      at = find(whole, TOPIC, end);
    }
    if (found) break;
    if (last_nl + 1 < chunk.size()) {
      partial.feed(chunk.substr(last_nl + 1));
      open_line = true;
    }
  }
  if (!found && open_line) found = partial.matched();
  ::close(fd);
  return found;
}

}  // namespace

std::string_view trim(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  return key;
}

Result<Path> file(std::string_view key, const Path& root) {
  std::string_view k = trim(key);
  if (k.empty() || cache::escapes_root(key)) return fail("not a session path: " + quote::quoted(key));
  return root / "recaps" / std::string(k) / "recap.json";
}

std::optional<json::Value> read(std::string_view key, const Path& root) {
  auto path = file(key, root);
  if (!path) return std::nullopt;
  auto v = parse_file(*path);
  if (!v || version_of(*v) != VERSION) return std::nullopt;
  return v;
}

std::string text(const json::Value& recap) {
  pyjson::Options opts = pyjson::COMPACT_UTF8;
  opts.finite_only = true;  // NaN is no JSON: a reader would refuse the whole recap
  return pyjson::dumps(recap, opts);
}

Result<void> save(std::string_view key, const Path& root, const json::Value& recap) {
  auto path = file(key, root);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("creating " + path->parent_path().string() + ": " + ec.message());
  return cache::write_atomic(*path, text(recap));
}

std::vector<std::string> stale(const Path& root) {
  const Path base = root / "recaps";
  std::vector<std::string> keys;
  std::set<std::pair<dev_t, ino_t>> seen;  // folders walked, by identity: links may loop
  std::vector<Path> stack{base};
  while (!stack.empty()) {
    Path dir = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2)) {
        stack.push_back(it->path());
        continue;
      }
      if (it->path().filename() != "recap.json") continue;
      auto v = parse_file(it->path());
      if (!v) continue;
      auto version = version_of(*v);
      if (!version || *version >= VERSION) continue;
      std::string k = utf8::lossy(it->path().parent_path().lexically_relative(base).string());
      std::replace(k.begin(), k.end(), '\\', '/');
      keys.push_back(std::move(k));
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<Path> source(std::string_view key, const Path& root) {
  std::string_view k = trim(key);
  if (k.empty() || cache::escapes_root(key)) return std::nullopt;
  std::error_code ec;
  if (fs::exists(cache::topic_file(k, "TimingData", root), ec) && !cache::incomplete(k, root)) return root;
  Path recaps = root / "recaps";
  if (fs::exists(cache::topic_file(k, "TimingData", recaps), ec)) return recaps;
  return std::nullopt;
}

std::optional<Path> recording_of(const Path& folder, std::string_view key) {
  std::string probe = R"("Path":")" + std::string(trim(key));
  std::vector<std::pair<fs::file_time_type, Path>> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->path().extension() != ".jsonl" || !it->is_regular_file(e2)) continue;
    auto when = it->last_write_time(e2);
    if (e2) continue;
    candidates.emplace_back(when, it->path());
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [when, path] : candidates)
    if (recording_names(path, probe)) return path;
  return std::nullopt;
}

}  // namespace kvt::recap
