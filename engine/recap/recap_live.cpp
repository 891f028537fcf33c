// The instant recap: one session's part of a live recording turned into a session cache of its
// own under <root>/recaps/.live, then recapped there. Each build goes into a fresh folder that
// replaces the last one by rename, under a per-key lock, so runs never mix.
#include "recap/recap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "feed/cache.h"
#include "feed/pq.h"
#include "feed/recorder.h"
#include "feed/replay_source.h"
#include "numerics/js.h"
#include "numerics/pyjson.h"
#include "numerics/py.h"

namespace kvt::recap {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 17> TOPICS = {
    "SessionInfo",  "ArchiveStatus",  "Heartbeat",   "DriverList",          "TimingData",    "TimingAppData",
    "TimingStats",  "TrackStatus",    "SessionStatus", "SessionData",       "LapSeries",     "RaceControlMessages",
    "PitStopSeries", "OvertakeSeries", "LapCount",    "CarData",             "Position"};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The key as one file name: its "/" as "_".
std::string flat(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// The session's rows by topic, each timed from the first stored message.
struct Walk {
  std::map<std::string, std::vector<pq::TopicRow>, std::less<>> topics;
  bool ended = false;
};

Result<Walk> walk(const Path& recording, const std::string& key) {
  auto deltas = replay::recording(recording);
  if (!deltas) return std::unexpected(deltas.error());
  const size_t slash = key.rfind('/');
  std::string name = key.substr(slash == std::string::npos ? 0 : slash + 1);
  std::replace(name.begin(), name.end(), '_', ' ');
  const int parts = parts_of(name);
  Walk w;
  bool in_session = false;
  int finished = 0;
  std::optional<int64_t> zero;
  while (auto item = (*deltas)->next()) {
    if (!*item) return std::unexpected(item->error());
    const replay::Delta& d = **item;
    if (d.topic == "SessionInfo") {
      if (auto path = recorder::session_path(d.data)) {
        in_session = *path == key;
        if (!in_session) continue;
      }
      if (in_session && recorder::session_over(d.data)) w.ended = true;
    }
    if (!in_session) continue;
    if (d.topic == "SessionStatus") {
      const json::Value& status = js::get(d.data, "Status");
      if (status.is_str()) {
        const std::string& s = status.as_str();
        if (s == "Ends" || s == "Finalised") w.ended = true;
        if (s == "Finished" && ++finished >= parts) w.ended = true;
      }
    }
    if (std::find(TOPICS.begin(), TOPICS.end(), d.topic) == TOPICS.end()) continue;
    if (!zero) zero = d.t;
    auto& rows = w.topics[d.topic];
    rows.push_back({d.t - *zero, static_cast<int32_t>(rows.size()), pyjson::dumps(d.data, pyjson::COMPACT_ASCII)});
  }
  return w;
}

// Writes the session cache folder under `build` (a root of its own): topic tables, then the
// keyframes merged from them.
Result<void> write_session(const Path& build, const std::string& key, Walk& w) {
  const Path dir = cache::session_dir(key, build);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("creating " + dir.string() + ": " + ec.message());
  for (auto& [topic, rows] : w.topics) {
    const Path file = cache::topic_file(key, topic, build);
    if (auto ok = pq::write_topic(file.string(), rows); !ok) return std::unexpected(ok.error().context("writing " + file.string()));
    std::vector<pq::TopicRow>().swap(rows);  // the tables hold them now
  }
  const Path keyframes = dir / "keyframes";
  fs::create_directories(keyframes, ec);
  if (ec) return fail("creating " + keyframes.string() + ": " + ec.message());
  for (std::string_view topic : {"SessionInfo", "DriverList"}) {
    auto state = laps::final_state(key, topic, build);
    if (!state) return std::unexpected(state.error());
    if (!py::truthy(*state)) continue;
    const Path file = keyframes / (std::string(topic) + ".json");
    if (auto ok = cache::write_atomic(file, pyjson::dumps(*state, pyjson::SPACED_ASCII)); !ok)
      return std::unexpected(ok.error());
  }
  return {};
}

// Moves the new folder over the old one's place; the old one goes only after the new one is in.
Result<void> swap_in(const Path& fresh, const Path& target, const Path& aside) {
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (fs::exists(target, ec)) {
    fs::rename(target, aside, ec);
    if (ec) return fail("moving " + target.string() + " aside: " + ec.message());
  }
  fs::rename(fresh, target, ec);
  if (ec) return fail("moving the new recording tables to " + target.string() + ": " + ec.message());
  fs::remove_all(aside, ec);
  // The files inside were synced as they were written; the move itself lives in the parent.
  return cache::sync_folder(target.parent_path());
}

// Removes the build and set-aside folders of this key that a run killed midway left behind
// (".build-{pid}-{key}", ".old-{pid}-{key}"); called with the key's lock held, so none is live.
void remove_leftovers(const Path& live, const std::string& flat_key) {
  std::error_code ec;
  std::vector<Path> gone;
  for (fs::directory_iterator it(live, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view rest = name;
    if (rest.starts_with(".build-")) rest.remove_prefix(7);
    else if (rest.starts_with(".old-")) rest.remove_prefix(5);
    else continue;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && rest.substr(digits) == "-" + flat_key) gone.push_back(it->path());
  }
  for (const Path& p : gone) fs::remove_all(p, ec);
}

}  // namespace

int parts_of(std::string_view name) {
  const bool quali = name.find("Qualifying") != std::string_view::npos || name.find("Shootout") != std::string_view::npos;
  return quali && name.find("Practice") == std::string_view::npos ? 3 : 1;
}

Result<json::Value> build_from_recording(const Path& recording, std::string_view key_given, const Path& root) {
  const std::string key(trim(key_given));
  // The key names folders below the data root: refuse one that could leave it.
  if (auto checked = file(key, root); !checked) return std::unexpected(checked.error());
  auto w = walk(recording, key);
  if (!w) return std::unexpected(w.error());
  if (!w->topics.contains("TimingData")) return fail(key + ": not in the recording " + recording.string());
  if (!w->ended) return fail(key + ": the recording hasn't seen the session end");

  const Path live = root / "recaps" / ".live";
  std::error_code ec;
  fs::create_directories(live, ec);
  if (ec) return fail("creating " + live.string() + ": " + ec.message());
  // The lock file is private: another local user could otherwise hold it.
  const Path lock = live / ("." + flat(key) + ".lock");
  Fd fd{::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return fail("opening " + lock.string() + ": " + std::strerror(errno));
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("another recap of " + key + " is running");
    return fail("locking " + lock.string() + ": " + std::strerror(errno));
  }
  // Named by process as well as key: a crashed run's leftovers are never taken for this one's.
  const std::string tag = std::to_string(::getpid()) + "-" + flat(key);
  const Path build_root = live / (".build-" + tag), aside = live / (".old-" + tag);
  remove_leftovers(live, flat(key));
  auto written = write_session(build_root, key, *w);
  if (written) {
    const Path target = cache::session_dir(key, live);
    fs::create_directories(target.parent_path(), ec);
    if (ec) written = fail("creating " + target.parent_path().string() + ": " + ec.message());
    else written = swap_in(cache::session_dir(key, build_root), target, aside);
  }
  fs::remove_all(build_root, ec);
  if (!written) return std::unexpected(written.error());

  Result<json::Value> recap = [&] {
    // The derived tables go beside the topics whatever KVT_OUT says: a user's own tables of the
    // session are neither read nor replaced.
    cache::ScopedOutRoot scoped(live);
    return build(key_given, live);
  }();
  if (!recap) return std::unexpected(recap.error());
  recap->obj_mut().push_back("provisional", "recording");
  return recap;
}

}  // namespace kvt::recap
