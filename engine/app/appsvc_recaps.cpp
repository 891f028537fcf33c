// The recap queue, its worker and the watcher of recent sessions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/appsvc.h"
#include "app/publish.h"
#include "feed/archive.h"
#include "feed/cache_pull.h"
#include "feed/recorder.h"
#include "numerics/quote.h"
#include "recap/recap.h"

namespace kvt::appsvc {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t PULL_TIMEOUT_S = 60;
constexpr size_t FAILED_TEXT = 300;
// A session whose last attempt ended in "waiting" is left alone by watch_recaps until this much
// time has passed.
constexpr double RETRY_WAITING_S = 300;
// A session's recap is watched from 10 h before its start to 4 days and 8 h after it.
constexpr int64_t OPENS_BEFORE_S = 39600 - 3600;
constexpr int64_t CLOSES_AFTER_S = 28800 + 345600;

json::Value change(const std::string& key, std::string_view state) {
  json::Object o;
  o.push_back("path", key);
  o.push_back("state", std::string(state));
  return o;
}

// The first `n` bytes, cut back to a UTF-8 boundary so the text stays valid.
std::string first_bytes(const std::string& s, size_t n) {
  // Past this test s[n] exists and is the first byte to be dropped. While it is a continuation
  // byte the cut would split a character, so n moves back: "aé" takes 3 bytes, and with n = 2 the
  // cut steps back to 1 and leaves "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void line(const std::string& text) {
  // The newline is joined on first so that one fwrite carries the whole line and another thread's
  // output can't land between the two.
  std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

}  // namespace

// The two feeds named here count only with their ".z"; the names in TOPICS match with or without
// it. So "TimingData.z" and "TimingData" are both taken, while a plain "CarData" is not.
bool recap_topic(std::string_view feed) {
  if (feed == "CarData.z" || feed == "Position.z") return true;
  if (feed.size() <= 1) return false;
  std::string_view name = feed;
  if (name.ends_with(".z")) name.remove_suffix(2);
  static constexpr std::string_view TOPICS[] = {
      "ArchiveStatus", "DriverList",    "Heartbeat",     "LapCount",     "LapSeries",
      "OvertakeSeries", "PitStopSeries", "RaceControlMessages", "SessionData", "SessionInfo",
      "SessionStatus",  "TimingAppData", "TimingData",    "TimingStats",  "TrackStatus"};
  for (auto t : TOPICS)
    if (name == t) return true;
  return false;
}

// Errors are handed on unchanged, because make_recap reads their kind to tell a session the
// archive lacks or hasn't ready from a real failure.
Result<void> pull_recap_topics(std::string_view key, const fs::path& root, const std::optional<std::string>& token) {
  archive::Archive client(token, PULL_TIMEOUT_S);
  auto feeds = client.session_feeds(key);
  if (!feeds) return std::unexpected(feeds.error());
  cache::PullOptions opts;
  opts.root = root / "recaps";
  for (const auto& [name, _] : *feeds)
    if (recap_topic(name)) opts.topics.push_back(name);
  auto pulled = cache::pull(client, key, opts, [](const cache::TopicResult&) {});
  if (!pulled) return std::unexpected(pulled.error());
  return {};
}

// A recap without the member counts as final, which ends make_recap early and makes watch_recaps
// pass the session over.
bool provisional(const json::Value& recap) {
  const json::Value* p = recap.is_obj() ? recap.find("provisional") : nullptr;
  return p && !p->is_null();
}

std::optional<std::string> App::recap_key(std::string_view path) {
  std::string key(recap::trim(path));
  // Keys reach folders and public object names: only the archive's session-path form is taken.
  if (!session_path_form(key)) {
    line("recap " + quote::quoted(path) + ": not a session path, not queued");
    return std::nullopt;
  }
  return key;
}

// The caller holds recaps_mu_. A key is queued at most once and not while it is being built; one
// already queued keeps its place even when the front is asked for. Queueing at the front also
// drops the last failed or waiting result, so recap_state reports "queued" again, while queueing
// at the back leaves that result showing until the worker takes the key.
void App::enqueue_recap(std::string key, bool front, bool again) {
  Recaps& r = recaps_;
  if (r.current == key) {
    if (again) r.again.insert(std::move(key));
    return;
  }
  if (std::find(r.queue.begin(), r.queue.end(), key) != r.queue.end()) return;
  if (front) {
    r.failed.erase(key);
    r.waiting.erase(key);
    r.queue.push_front(std::move(key));
  } else {
    r.queue.push_back(std::move(key));
  }
  recaps_cv_.notify_all();
}

// A request for the key being built is dropped, since the attempt under way will answer it.
void App::queue_recap(std::string_view path, bool front) {
  auto key = recap_key(path);
  if (!key) return;
  std::lock_guard lock(recaps_mu_);
  enqueue_recap(std::move(*key), front, false);
}

// Unlike queue_recap, this asks for another attempt when the key is being built: that attempt may
// have passed over the recording because it was still being written.
void App::queue_recorded(std::string_view path) {
  auto key = recap_key(path);
  if (!key) return;
  std::lock_guard lock(recaps_mu_);
  enqueue_recap(std::move(*key), true, true);
}

// Three outcomes: a value when a recap is saved or can be built at once, an empty optional when
// the worker has been given the session, and an error. A saved recap is returned even if it is
// provisional.
Result<std::optional<json::Value>> App::recap(std::string_view path) {
  std::string key(recap::trim(path));
  if (!session_path_form(key)) return fail("not a session path: " + quote::quoted(path));
  fs::path root = data_root();
  if (auto saved = recap::read(key, root)) return saved;
  auto src = recap::source(key, root);
  // Only topics lying in the data root itself are built from here, on the caller's thread. Without
  // them a pull may be needed, which is left to the worker.
  if (!src || src->lexically_normal() != root.lexically_normal()) {
    queue_recap(key, true);
    return std::optional<json::Value>();
  }
  const RecapWork& w = options_.recap_work;
  auto built = w.build ? w.build(key, root) : recap::build(key, root);
  if (!built) return std::unexpected(built.error());
  if (auto s = recap::save(key, root, *built); !s) return std::unexpected(s.error());
  return std::optional<json::Value>(std::move(*built));
}

json::Value App::recap_state(std::string_view path) {
  std::string key(recap::trim(path));
  json::Object o;
  o.push_back("path", key);
  std::lock_guard lock(recaps_mu_);
  const Recaps& r = recaps_;
  json::Value error;
  // "queued" is what remains when none of the tests below matches; the queue itself isn't
  // searched.
  std::string state = "queued";
  if (r.current == key) {
    state = "building";
  } else if (auto f = r.failed.find(key); f != r.failed.end()) {
    state = "failed";
    error = f->second;
  } else if (r.waiting.contains(key)) {
    state = "waiting";
  }
  o.push_back("state", state);
  o.push_back("error", error);
  return o;
}

// Runs without recaps_mu_, as it may take long. Sources are tried from best to worst: a final
// recap on disk, a final published one, a build from the timing topics, then the provisional
// choices. A saved provisional recap also counts as ready.
RecapOutcome App::make_recap(const std::string& key) {
  const RecapWork& w = options_.recap_work;
  fs::path root = data_root();
  auto build = [&](const fs::path& folder) { return w.build ? w.build(key, folder) : recap::build(key, folder); };
  auto saved = [&](const json::Value& v) -> RecapOutcome {
    if (auto s = recap::save(key, root, v); !s) return s.error();
    return std::monostate{};
  };

  std::optional<json::Value> existing = recap::read(key, root);
  if (existing && !provisional(*existing)) return std::monostate{};
  std::optional<json::Value> fetched;
  if (!is_station.load(std::memory_order_acquire)) fetched = w.fetch ? w.fetch(key) : publish::fetch(key);
  if (fetched && !provisional(*fetched)) return saved(*fetched);

  std::optional<Error> error;
  auto src = recap::source(key, root);
  if (!src || src->lexically_normal() != root.lexically_normal()) {
    auto tok = token();
    std::optional<std::string> t = tok ? std::optional<std::string>(*tok) : std::nullopt;
    auto pulled = w.pull ? w.pull(key, root, t) : pull_recap_topics(key, root, t);
    if (!pulled) error = pulled.error();
  }
  if (!error) {
    // Looked up again because the pull may just have created the folder.
    auto from = recap::source(key, root);
    if (!from) {
      error = Error(key + ": no timing to make a recap from");
    } else {
      auto built = build(*from);
      if (!built) error = built.error();
      else return saved(*built);
    }
  }

  // Nothing final could be made: keep, or make, the best provisional recap there is.
  bool missing = error->kind() == Error::Kind::ArchiveMissing || error->kind() == Error::Kind::ArchiveNotReady;
  // From here error is set, since a successful build has returned above. An error of another kind
  // ends the attempt only if there is no provisional recap to fall back on.
  if (!missing && !existing && !fetched) return *error;
  if (existing) return RecapWaiting{};
  // A recording still being written (by this App's recorder or another) holds only part of the
  // session, and a provisional recap made from it would stay: a later attempt keeps a
  // provisional recap rather than make another. The recorder queues the session once the
  // recording is done.
  if (auto rec = recap::recording_of(recordings, key); rec && recorder::check_unheld(*rec)) {
    auto made = w.from_recording ? w.from_recording(*rec, key, root) : recap::build_from_recording(*rec, key, root);
    if (made) return saved(*made);
    line("recap " + key + ": not from the recording: " + made.error().message());
  }
  if (fetched) return saved(*fetched);
  return *error;
}

void App::recap_worker() {
  for (;;) {
    std::string key;
    {
      std::unique_lock lock(recaps_mu_);
      // The predicate also covers keys queued before the worker began to wait, whose notification
      // it missed.
      recaps_cv_.wait(lock, [&] { return !recaps_.queue.empty(); });
      key = std::move(recaps_.queue.front());
      recaps_.queue.pop_front();
      recaps_.current = key;
    }
    publish("recap", change(key, "building"));
    RecapOutcome outcome = make_recap(key);
    json::Value value;
    {
      std::lock_guard lock(recaps_mu_);
      // This has to precede the enqueue_recap call below, which would otherwise take the key for
      // the one being built and drop it.
      recaps_.current.reset();
      const Error* err = std::get_if<Error>(&outcome);
      bool missing = err && (err->kind() == Error::Kind::ArchiveMissing || err->kind() == Error::Kind::ArchiveNotReady);
      if (std::holds_alternative<std::monostate>(outcome)) {
        recaps_.waiting.erase(key);
        value = change(key, "ready");
      } else if (!err || missing) {
        // The stamp starts the pause that watch_recaps keeps before it queues the session again.
        recaps_.waiting[key] = now_s();
        value = change(key, "waiting");
      } else {
        std::string text = first_bytes(err->message(), FAILED_TEXT);
        line("recap " + key + ": " + text);
        recaps_.failed[key] = text;
        value = change(key, "failed");
        value.obj_mut().push_back("error", text);
      }
      // The recording ended during this attempt: one more, now that it can be built from.
      if (recaps_.again.erase(key)) enqueue_recap(key, true, false);
    }
    publish("recap", value);
  }
}

// One pass over the calendar of the current UTC year. It queues sessions inside their window that
// have no final recap, so a provisional one is tried again.
void App::watch_recaps() {
  double now = now_s();
  int32_t year = 2026;
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  if (gmtime_r(&t, &tm)) year = tm.tm_year + 1900;
  auto cal = calendar(year);
  if (!cal) return;
  fs::path root = data_root();
  for (const auto& [start, todo] : *cal) {
    auto at = start_s(start);
    if (!at) continue;
    // For a start at 14:00 the window runs from 04:00 that day to 22:00 four days later.
    if (now < *at - OPENS_BEFORE_S || now > *at + CLOSES_AFTER_S) continue;
    std::string key(recap::trim(todo.path));
    if (auto saved = recap::read(key, root); saved && !provisional(*saved)) continue;
    {
      std::lock_guard lock(recaps_mu_);
      // A failed session isn't retried from here; queueing it at the front clears the failure.
      if (recaps_.failed.contains(key)) continue;
      if (auto w = recaps_.waiting.find(key); w != recaps_.waiting.end() && now - w->second < RETRY_WAITING_S) continue;
    }
    // Queued at the back, behind what clients asked for. The lock above is released by now, as
    // queue_recap takes the same mutex.
    queue_recap(key, false);
  }
}

}  // namespace kvt::appsvc
