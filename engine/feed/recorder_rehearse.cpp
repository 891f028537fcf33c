// The rehearsal: a cached session written as a growing recording, paced in session time,
// optionally after a finished session's final state and a pause.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>

#include "feed/cache.h"
#include "feed/recorder.h"
#include "feed/replay_source.h"
#include "numerics/py.h"
#include "numerics/utf8.h"

namespace kvt::recorder {

namespace {

namespace fs = std::filesystem;

// The out file with an 8,192-byte buffer; the rest is written when it closes.
class Buffered {
 public:
  Buffered(int fd, Path path) : fd_(fd), path_(std::move(path)) { buf_.reserve(CAP); }
  ~Buffered() {
    (void)flush();
    ::close(fd_);
  }
  Result<void> add(const std::string& text) {
    if (buf_.size() + text.size() > CAP)
      if (auto f = flush(); !f) return f;
    buf_ += text;
    return {};
  }
  Result<void> flush() {
    std::string_view rest = buf_;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        buf_.clear();
        return fail("writing " + path_.string() + ": " + std::strerror(errno));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buf_.clear();
    return {};
  }

 private:
  static constexpr size_t CAP = 8192;
  int fd_;
  Path path_;
  std::string buf_;
};

// UTC start plus `t` ms as 2024-05-01T12:00:01.234Z.
std::string ts_of(int64_t start_ms, int64_t t) {
  const int64_t ms = start_ms + t;
  int64_t secs = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string strip_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

struct Keyframe {
  std::string topic;
  json::Value data;
};

Result<std::vector<Keyframe>> stale_keyframes(const Path& root, std::string_view stale) {
  const Path dir = root / strip_slashes(stale) / "keyframes";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("listing " + dir.string() + ": " + ec.message());
  std::vector<Path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    files.push_back(it->path());
  }
  // The listing's order is the file system's: by file name instead, so a rehearsal is repeatable.
  std::sort(files.begin(), files.end(),
            [](const Path& a, const Path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<Keyframe> out;
  for (const Path& file : files) {
    std::string name = file.filename().string();
    if (!utf8::valid(name)) name = *utf8::check(name);
    while (name.ends_with(".json")) name.resize(name.size() - 5);
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return fail("reading " + file.string());
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error().context("reading " + file.string()));
    out.push_back({std::move(name), std::move(*v)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Keyframe& a, const Keyframe& b) {
    return a.topic == "SessionInfo" && b.topic != "SessionInfo";
  });
  return out;
}

int64_t burst_ms_of(double minutes) {
  const double ms = minutes * 60000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

}  // namespace

Result<void> rehearse(const RehearseOptions& o) {
  // Refused before the output is touched: a wait from such values would be unbounded or negative.
  if (!(o.speed > 0)) return fail("speed must be greater than 0, not " + py::repr_f64(o.speed));
  if (!(o.gap_s >= 0)) return fail("gap must be 0 or more, not " + py::repr_f64(o.gap_s));
  if (!(o.gap_s <= LONGEST_WAIT_S))
    return fail("gap must be at most " + py::repr_f64(LONGEST_WAIT_S) + " s, not " + py::repr_f64(o.gap_s));
  if (!(o.burst_min >= 0)) return fail("burst must be 0 or more minutes, not " + py::repr_f64(o.burst_min));
  const Path root = o.root ? *o.root : cache::data_root();
  // Before the session is read (which takes a while): the lock itself is taken below.
  if (auto free = check_unheld(o.out); !free) return free;

  // The session and the stale keyframes are read first, so a session that is not cached
  // leaves no file behind.
  std::vector<Keyframe> stale;
  if (o.stale) {
    auto kf = stale_keyframes(root, *o.stale);
    if (!kf) return std::unexpected(kf.error());
    stale = std::move(*kf);
  }
  auto source = replay::archive(o.session, root);
  if (!source) return std::unexpected(source.error());

  if (o.out.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(o.out.parent_path(), ec);
    if (ec) return fail("creating " + o.out.parent_path().string() + ": " + ec.message());
  }
  // Opened without truncating, so a recording another recorder is writing is refused whole;
  // the lock is kept to the end, so no recorder carries this file on while it is rewritten.
  int fd = ::open(o.out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail("opening " + o.out.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(o.out.string() + " is being written by another recorder");
    return fail("locking " + o.out.string() + ": " + std::strerror(err));
  }
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("truncating " + o.out.string() + ": " + std::strerror(err));
  }
  Buffered out(fd, o.out);

  if (o.stale) {
    for (const Keyframe& k : stale)
      if (auto w = out.add(line(now_iso(), "snapshot", k.topic, k.data, json::null())); !w) return w;
    if (auto f = out.flush(); !f) return f;
    o.log(fmt::format("Stale snapshot of {}: {} topics. Waiting {}s.", *o.stale, stale.size(), py::round_int(o.gap_s)));
    o.timer.sleep(o.gap_s);
  }

  const double start = o.timer.now();
  double progress = start;
  const int64_t start_ms =
      std::chrono::floor<std::chrono::milliseconds>(o.utc_now()).time_since_epoch().count();
  const int64_t burst_ms = burst_ms_of(o.burst_min);

  // The opening block: the deltas sharing the first time, SessionInfo first.
  std::vector<replay::Item> block;
  std::optional<replay::Item> pending;
  while (auto item = (*source)->next()) {
    if (item->has_value() && (block.empty() || (*item)->t == block.front()->t)) {
      block.push_back(std::move(*item));
      continue;
    }
    pending = std::move(*item);
    break;
  }
  std::stable_sort(block.begin(), block.end(), [](const replay::Item& a, const replay::Item& b) {
    return a->topic == "SessionInfo" && b->topic != "SessionInfo";
  });

  auto handle = [&](const replay::Item& item) -> Result<void> {
    if (!item) return std::unexpected(item.error());
    const replay::Delta& d = *item;
    // Saturating: a burst beyond the range of milliseconds has made burst_ms the largest value.
    int64_t after_burst;
    if (__builtin_sub_overflow(d.t, burst_ms, &after_burst)) after_burst = std::numeric_limits<int64_t>::min();
    const double due = static_cast<double>(std::max<int64_t>(0, after_burst)) / 1000.0 / o.speed;
    const double elapsed = o.timer.now() - start;
    if (elapsed < due) {
      if (auto f = out.flush(); !f) return f;
      o.timer.sleep(due - elapsed);
    }
    if (auto w = out.add(line(now_iso(), "feed", d.topic, d.data, json::Value(ts_of(start_ms, d.t)))); !w) return w;
    const double now = o.timer.now();
    if (now - progress > 30.0) {
      progress = now;
      o.log(fmt::format("Session clock {}:{:02}", d.t / 60000, (d.t / 1000) % 60));
    }
    return {};
  };
  for (const auto& item : block)
    if (auto h = handle(item); !h) return h;
  if (pending) {
    if (auto h = handle(*pending); !h) return h;
    while (auto item = (*source)->next())
      if (auto h = handle(*item); !h) return h;
  }
  if (auto f = out.flush(); !f) return f;
  o.log("Session written.");
  return {};
}

}  // namespace kvt::recorder
