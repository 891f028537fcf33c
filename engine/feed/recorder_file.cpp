// Recordings: the line format, the hub's record framing and classification, the appending
// file with its advisory lock, and the helpers that find a recording to carry on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "feed/recorder.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "numerics/utf8.h"

namespace kvt::recorder {

namespace fs = std::filesystem;

std::vector<std::string> live_topics() { return {LIVE_TOPICS.begin(), LIVE_TOPICS.end()}; }

// Used for failures the hub side reports, such as a refused negotiate, a failed subscription or a
// closed connection. Socket and file failures are built without it, so the Live kind tells the two
// groups apart.
Error live_error(std::string text) { return Error(std::move(text), Error::Kind::Live); }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a+b=" gives
// "a%2Bb%3D" and "é" gives "%C3%A9". The c < 0x80 test keeps isalnum from letting high bytes
// through under some locales.
std::string urlencode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

// Splits on the 0x1e separator and skips empty pieces, so a trailing separator adds no record and
// empty text gives an empty vector. A last piece without a separator is parsed as well. One piece
// that fails to parse fails the whole call, and the records before it are dropped.
Result<std::vector<json::Value>> frames(std::string_view text) {
  std::vector<json::Value> out;
  size_t start = 0;
  // The bound is <= because start may equal the size: for "{}" plus separator the size is 3, the
  // second round starts at 3 and sees an empty piece, then start becomes 4 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\x1e', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      auto v = json::parse(piece);
      if (!v) return std::unexpected(v.error().context("hub record"));
      out.push_back(std::move(*v));
    }
    start = end + 1;
  }
  return out;
}

std::string frame(const json::Value& record) {
  std::string s = pyjson::dumps(record, pyjson::SPACED_ASCII);
  s.push_back('\x1e');
  return s;
}

json::Value handshake_record() { return json::Object{{"protocol", "json"}, {"version", 1}}; }

// The topics travel as one argument that is itself a list: topics A and B give arguments
// [["A","B"]]. The invocationId must stay equal to the one classify accepts in a type 3 record, or
// the snapshot would be ignored.
json::Value subscribe_record(const std::vector<std::string>& topics) {
  json::Array names;
  for (const auto& t : topics) names.emplace_back(t);
  return json::Object{{"type", 1}, {"invocationId", "1"}, {"target", "Subscribe"},
                      {"arguments", json::Array{json::Value(std::move(names))}}};
}

// Has three outcomes: an event, an empty optional for records that can be ignored, and an error
// when the subscription failed or the server closed. A record without an unsigned integer type,
// such as an empty object, is ignored.
Result<std::optional<Event>> classify(const json::Value& record) {
  const json::Value* type = record.is_obj() ? record.find("type") : nullptr;
  if (!type || type->type() != json::Type::U64) return std::optional<Event>{};
  const auto member = [&](std::string_view k) { return record.find(k); };
  switch (type->as_u64()) {
    case 1: {
      const json::Value* target = member("target");
      if (!target || !target->is_str() || target->as_str() != "feed") return std::optional<Event>{};
      const json::Value* a = member("arguments");
      // Gives args an empty array to refer to when arguments is missing or not an array; the size
      // checks below then leave the Feed members at their defaults.
      static const json::Array none;
      const json::Array& args = a && a->is_arr() ? a->as_arr() : none;
      Feed f;
      if (!args.empty()) f.topic = py::str_of(args[0]);
      if (args.size() > 1) f.data = args[1];
      if (args.size() > 2) f.ts = args[2];
      return std::optional<Event>{std::move(f)};
    }
    case 3: {
      const json::Value* id = member("invocationId");
      // Only the answer to subscribe_record's invocation counts. Its error is looked at before its
      // result, and a result that is not an object yields neither a snapshot nor an error.
      if (!id || !id->is_str() || id->as_str() != "1") return std::optional<Event>{};
      if (const json::Value* e = member("error"); e && py::truthy(*e))
        return std::unexpected(live_error("Subscribe failed: " + py::str_of(*e)));
      const json::Value* r = member("result");
      if (!r || !r->is_obj()) return std::optional<Event>{};
      return std::optional<Event>{Snapshot{r->as_obj()}};
    }
    case 6:
      return std::optional<Event>{Ping{}};
    case 7: {
      const json::Value* e = member("error");
      return std::unexpected(
          live_error("Server closed connection: " + (e && py::truthy(*e) ? py::str_of(*e) : std::string("no reason"))));
    }
    default:
      return std::optional<Event>{};
  }
}

Result<void> send(Connection& connection, const json::Value& record) { return connection.send(record); }

// Rounds down to microseconds and leaves out a zero fraction: 1.5 s after the epoch gives
// 1970-01-01T00:00:01.500000+00:00, exactly 1 s gives 1970-01-01T00:00:01+00:00.
std::string iso_of(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  // floor instead of truncation keeps frac within 0 to 999999 even before the epoch: -0.25 s gives
  // secs -1 and frac 750000.
  const auto secs = floor<seconds>(us);
  const auto frac = (us - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) s += fmt::format(".{:06}", frac);
  return s + "+00:00";
}

std::string now_iso() { return iso_of(std::chrono::system_clock::now()); }

// Trailing slashes are cut, so "a/b//" and "a/b" name the same session in resumable. A Path made
// only of slashes counts as none.
std::optional<std::string> session_path(const json::Value& info) {
  const json::Value* p = info.is_obj() ? info.find("Path") : nullptr;
  if (!p || !p->is_str()) return std::nullopt;
  std::string s = p->as_str();
  while (s.ends_with('/')) s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

// Either status is enough to end a session. Missing or non-string statuses, and info that is not
// an object, count as not over.
bool session_over(const json::Value& info) {
  if (!info.is_obj()) return false;
  if (const json::Value* s = info.find("SessionStatus"); s && s->is_str())
    if (s->as_str() == "Ends" || s->as_str() == "Finalised") return true;
  if (const json::Value* a = info.find("ArchiveStatus"); a && a->is_obj())
    if (const json::Value* s = a->find("Status"); s && s->is_str() && s->as_str() == "Complete") return true;
  return false;
}

// The layout is a contract with last_session_forward, which looks for the raw text
// "topic":"SessionInfo". A space after the colon would hide session lines from that scan.
std::string line(std::string_view recv, std::string_view kind, std::string_view topic, const json::Value& data,
                 const json::Value& ts) {
  json::Object o;
  o.reserve(5);
  o.push_back("recv", json::Value(recv));
  o.push_back("kind", json::Value(kind));
  o.push_back("topic", json::Value(topic));
  o.push_back("data", data);
  o.push_back("ts", ts);
  std::string s = pyjson::dumps(json::Value(std::move(o)), pyjson::COMPACT_ASCII);
  s.push_back('\n');
  return s;
}

namespace {

// Takes the error number as an argument because a call between the failure and the message, such
// as close, may overwrite errno.
std::string sys_error(int err, const Path& path, std::string_view what) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// The last byte of an open file, or none when it is empty.
std::optional<char> last_byte(int fd) {
  struct stat st{};
  // A failed fstat gives the same answer as an empty file, and so does a failed pread below.
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return std::nullopt;
  char c;
  if (::pread(fd, &c, 1, st.st_size - 1) != 1) return std::nullopt;
  return c;
}

}  // namespace

Output::~Output() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

// A write may take fewer bytes than asked, so the rest is offered again until nothing is left. A
// failure part way leaves the bytes already written in the file.
Result<void> Output::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno, path_, "writing"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> Output::write_line(std::string_view kind, std::string_view topic, const json::Value& data,
                                const json::Value& ts) {
  return write(line(now_iso(), kind, topic, data, ts));
}

// Tries resume first and falls back to out without an error when that file cannot be opened, is
// locked or does not end in a newline. on_file hears the path really used. The returned Output
// holds the descriptor and with it the lock.
Result<std::unique_ptr<Output>> open_output(const Path& out, const std::optional<Path>& resume, const Log& log,
                                            const OnFile& on_file) {
  if (resume) {
    // No O_CREAT here: a recording that has vanished since it was chosen must not come back as an
    // empty file.
    int fd = ::open(resume->c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      // The lock comes before the look at the last byte, since until then another recorder could
      // be halfway through a line. An empty file has no last byte, so it is not carried on.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && last_byte(fd) == '\n') {
        log("Carrying on this session's recording: " + resume->string());
        on_file(*resume);
        return std::make_unique<Output>(fd, *resume, true);
      }
      ::close(fd);
    }
  }
  if (out.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail("creating " + out.parent_path().string() + ": " + ec.message());
  }
  // No O_TRUNC, so lines already in the file stay and O_APPEND puts new ones after them.
  int fd = ::open(out.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(sys_error(errno, out, "opening"));
  // Two recorders appending to one file would interleave their lines: refuse the second.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(out.string() + " is being written by another recorder");
    return fail(sys_error(err, out, "locking"));
  }
  // Output takes the descriptor before the repair below, so a failed repair closes it and drops
  // the lock on return.
  auto output = std::make_unique<Output>(fd, out, true);
  // A recorder killed mid-line leaves a partial last line: end it so the next line stands alone.
  if (auto last = last_byte(fd); last && *last != '\n')
    if (auto w = output->write("\n"); !w) return std::unexpected(w.error());
  on_file(out);
  return output;
}

// Reads the whole file from the start and lets each later match replace the earlier one. A file
// without a session record gives a default json::Value, not an error, so callers must check what
// they get.
Result<json::Value> last_session_forward(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sys_error(errno, path, "opening"));
  char buffer[8192];
  in.rdbuf()->pubsetbuf(buffer, sizeof buffer);
  json::Value result;
  std::string text;
  while (std::getline(in, text)) {
    // The first line that is not valid UTF-8 ends the scan with what was found so far, whereas a
    // line that merely fails to parse is skipped.
    if (!utf8::valid(text)) break;
    // A cheap text test spares parsing the many lines of other topics.
    if (text.find("\"topic\":\"SessionInfo\"") == std::string::npos) continue;
    auto v = json::parse(text);
    if (!v) continue;
    const json::Value* data = v->is_obj() ? v->find("data") : nullptr;
    if (!data) continue;
    if (data->is_obj() && data->find("Path")) result = *data;
  }
  return result;
}

// Picks the newest .jsonl file that is recent, ends in a newline and whose last session matches
// and is not over. The session argument must come without a trailing slash, because session_path
// strips them from the file's side only.
std::optional<Path> resumable(const Path& dir, std::string_view session) {
  struct Entry {
    Path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const Path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    std::error_code mec;
    const auto mtime = fs::last_write_time(p, mec);
    // The window is four hours, end excluded: a file written 14399 s ago stays, one written 14400
    // s ago goes. Times in the future are dropped too.
    if (mec || mtime > now || now - mtime >= std::chrono::seconds(14400)) continue;
    entries.push_back({p, mtime});
  }
  // Newest first; equal times by name, so the choice does not hang on the listing order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path.filename() < b.path.filename();
  });
  for (const Entry& e : entries) {
    std::ifstream in(e.path, std::ios::binary | std::ios::ate);
    if (!in) continue;
    const auto size = static_cast<std::streamoff>(in.tellg());
    // Covers an empty file and a failed tellg, which returns -1; the seek below needs at least one
    // byte.
    if (size <= 0) continue;
    in.seekg(size - 1);
    char c = 0;
    if (!in.get(c) || c != '\n') continue;
    auto info = last_session(e.path);
    if (!info) continue;
    if (session_path(*info) != session || session_over(*info)) continue;
    return e.path;
  }
  return std::nullopt;
}

// An early probe whose answer holds only for the moment; open_output takes the lock that counts.
// Call it before this process opens the same path itself, since flock treats a second open as a
// rival even within one process.
Result<void> check_unheld(const Path& out) {
  int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};  // missing or unreadable: opening it for writing tells
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the probe's own lock
  if (held) return fail(out.string() + " is being written by another recorder");
  return {};
}

}  // namespace kvt::recorder
