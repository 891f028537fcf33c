// The application service: the one object of a running engine that holds the download queue,
// the season calendars and documents, and the background threads that work on them. It is
// shared by reference counting; every thread it starts holds its own reference, and every
// change is reported through the one change callback. Any thread may call any operation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/appsvc_backfill.h"
#include "app/appsvc_downloads.h"
#include "app/appsvc_recaps.h"
#include "feed/archive.h"
#include "feed/cache.h"
#include "feed/recorder.h"
#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::appsvc {

class App;

// Takes a topic ("download", "season"...) and its value; may be called from several threads at
// once and with the downloads mutex held, so it must never call back into the App.
using OnChange = std::function<void(const std::string& topic, const json::Value& value)>;

// Where the App's outside world comes in. Each empty member takes the default named beside it.
struct Options {
  std::optional<Path> root;       // --root; absent: cache::data_root, asked at each use
  Path recordings = "recordings";  // the live recordings' folder
  // Seconds since the Unix epoch. Default: the system clock.
  std::function<double()> now_s;
  // Blocks the calling thread for whole seconds. Default: a real sleep.
  std::function<void(uint64_t seconds)> sleep;
  // The subscriber token. Default: the token store's, renewed within a day of its end.
  std::function<Result<std::string>()> token;
  // The season and backfill work. Default: standard_backfill().
  std::shared_ptr<const Backfill> backfill;
  // One pass of the token renewer, run at start and every 1800 s. Default: no renewer thread;
  // the server passes App::renew_once.
  std::function<void(App&)> renew;
  // How long cache.clear waits for `.download.lock` before it gives up. Default: 10 s.
  std::chrono::milliseconds clear_lock_wait{10000};
  // Whether a browser is installed. Default: auth::chrome() finds one.
  std::function<bool()> has_chrome;
  // The browser sign-in, given its cancel check. Default: auth::sign_in on the F1 page with a
  // visible window and a 900 s time-out.
  std::function<Result<std::string>(std::function<bool()> cancelled)> browser_sign_in;
  // The stored token, only looked at for being there. Default: tokenstore::load_token.
  std::function<Result<std::string>()> stored_token;
  // One recording of the live feed. Default: recorder::record.
  std::function<Result<void>(const recorder::RecordOptions&)> record;
  // What the recap worker builds from; each empty member takes the real one (RecapWork).
  RecapWork recap_work;
};

// cache_clear's failure when `.download.lock` stays held by another (-32000, where its other
// refusals are -32009).
inline constexpr std::string_view CACHE_CHANGING = "the cache is being changed by another process";

// The end of season's answer while a season's first background read runs (-32004, where a read
// that failed is answered with its own error, -32000).
inline constexpr std::string_view SEASON_BEING_READ = " season is being read";

// The download queue processes every practice in full.
inline const Telemetry QUEUE_TELEMETRY = Telemetry::of("123");

// The session names a calendar keeps.
inline const std::vector<std::string> CALENDAR_NAMES{"Race",       "Sprint",     "Qualifying", "Sprint Qualifying",
                                                     "Sprint Shootout", "Practice 1", "Practice 2", "Practice 3"};

// Session paths from outside are checked by the feed layer's rule.
using cache::session_path_form;

// Starts a detached thread; one that cannot be created ends the process with "failed to spawn
// thread" on stderr.
void spawn(std::function<void()> body);

class App : public std::enable_shared_from_this<App> {
 public:
  // A new App: empty queue, maps and change slot; starts no thread and touches no file.
  static std::shared_ptr<App> create(Options options);
  explicit App(Options options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stores the change callback (the first one given wins) and starts the background threads:
  // the renewer (when given), the download worker, the requeue, the live recorder (with
  // `record`), the recap worker, then queues the stale recaps and starts the recap watcher.
  // Called once per App.
  static void start(const std::shared_ptr<App>& app, OnChange on_change, bool record);

  const std::optional<Path> root;
  const Path recordings;

  // `root`, else cache::data_root() now.
  Path data_root() const;
  // Hands the change to the callback; dropped while none is set.
  void publish(const std::string& topic, const json::Value& value) const;

  // Account (auth.* methods).
  // The sign-in status object: "signed_in", the token's times and claims, "chrome", "signing_in".
  json::Value auth_status();
  // Publishes "auth" with the state, then un-pauses a download queue paused by an error.
  void signed_in(const std::string& state);
  // A pasted token or session-cookie value: verified, saved, published; the status.
  [[nodiscard]] Result<json::Value> auth_signin(std::string_view text);
  // Removes the stored token and publishes "signed_out"; the status.
  json::Value auth_signout();
  // Starts the browser sign-in on its own thread and publishes "waiting"; the status.
  [[nodiscard]] static Result<json::Value> auth_chrome(const std::shared_ptr<App>& app);
  // Asks an open browser sign-in to stop; the status.
  json::Value auth_cancel();
  // One pass of the token renewer: publishes "renewed" or "expired" when that happens.
  void renew_once();

  // Download queue (cache.* methods).
  // Puts one session at the front unless it is active, queued or processed; the status JSON.
  json::Value queue_first(const Todo& todo, int32_t year);
  // Queues a session of its season's calendar by its session path.
  [[nodiscard]] Result<json::Value> cache_pull(std::string_view path);
  json::Value cache_status();
  json::Value cache_pause(bool paused);
  // {"root", "years": [{"year", "bytes", "sessions"}]} of the data root.
  json::Value cache_usage() const;
  // Deletes a season's sessions and recaps; refused while that season downloads, and when
  // another holder keeps `.download.lock` longer than clear_lock_wait. A season with nothing on
  // disk only leaves the queue, at once.
  [[nodiscard]] Result<json::Value> cache_clear(int32_t year);
  // Whether the session is active or queued.
  bool pulling(std::string_view path);
  // Queues the cached but unprocessed sessions of 2026 and later, newest first (at start).
  void requeue_stale();
  // Moves the sessions that waited for their archive to the back of the queue.
  void requeue_waiting();
  // The download thread's body; never returns.
  [[noreturn]] void worker();

  // Seasons.
  // The year's calendar from the archive index, kept for 600 s.
  [[nodiscard]] Result<std::vector<Entry>> calendar(int32_t year);
  // {"year", "sessions"} with each session's processed, queue and recap state.
  [[nodiscard]] Result<json::Value> cache_calendar(int32_t year);
  // Makes the season's unprocessed sessions the queue, the latest race first.
  [[nodiscard]] Result<json::Value> cache_season(int32_t year);
  // Queues an earlier session of the same weekend (qualifying first) started 12 h ago or more.
  [[nodiscard]] Result<std::optional<std::string>> pull_circuit(std::string_view path);
  // Queues a session of the same circuit from one of the three previous seasons.
  [[nodiscard]] Result<std::optional<std::string>> pull_earlier_circuit(std::string_view path,
                                                                       std::optional<int64_t> circuit_key);
  // The season document from memory (refreshed in the background after 900 s), else the disk.
  [[nodiscard]] Result<json::Value> season(int32_t year);
  // Starts the background read of a season document unless one runs; returns at once.
  void read_season(int32_t year);

  // Live recorder.
  // {"recording": bool, "file": path or null}.
  json::Value recorder_status();
  // The recorder thread's body: while a token is stored and the feed says "Available", records
  // the session, then queues its recap when the recording shows it over; passes 60 s apart.
  [[noreturn]] void recorder();
  // One pass of it.
  void record_once(const archive::Archive& status);

  // Recaps.
  // Queues a session key for the recap worker unless it is being built or already queued (it
  // then keeps its place). `front` puts it first and forgets an earlier failure or wait. A key
  // that is not a session path is logged and refused.
  void queue_recap(std::string_view key, bool front);
  // The recorder's queue_recap (front) after a recording of the session ended. While the key is
  // being built it is queued again once that attempt ends, since an attempt begun before the
  // recording ended could not build from it.
  void queue_recorded(std::string_view key);
  // The saved recap; else, with the session's topics complete in the data root, the recap built
  // and saved now; else none, and the session is queued at the front.
  [[nodiscard]] Result<std::optional<json::Value>> recap(std::string_view path);
  // {"path", "state": "building" | "failed" | "waiting" | "queued", "error"}.
  json::Value recap_state(std::string_view path);
  // The recap thread's body; never returns.
  [[noreturn]] void recap_worker();
  // One pass of the recap watcher over the current season's calendar.
  void watch_recaps();
  // Set by the station before start: the worker then never looks for a published recap.
  std::atomic<bool> is_station{false};

 private:
  double now_s() const;
  void sleep(uint64_t seconds) const;
  Result<std::string> token() const;
  bool processed(std::string_view path) const;
  void publish_downloads() const;  // downloads_mu_ held
  void on_topic(uint64_t expected, const cache::TopicResult& result);
  // Processes one popped session; false when the token failed and the queue paused itself.
  bool process(Todo todo);

  // Constant after construction.
  const Options options_;
  const std::shared_ptr<const Backfill> backfill_;

  void browser_thread(std::shared_ptr<std::atomic<bool>> flag);

  mutable std::mutex change_mu_;
  std::shared_ptr<const OnChange> on_change_;  // guarded by change_mu_, set once

  std::mutex signin_mu_;
  std::shared_ptr<std::atomic<bool>> signin_;  // guarded by signin_mu_; present while a sign-in is open

  std::mutex downloads_mu_;
  Downloads downloads_;  // guarded by downloads_mu_
  std::condition_variable downloads_cv_;

  std::mutex calendars_mu_;
  std::unordered_map<int32_t, std::pair<double, std::vector<Entry>>> calendars_;  // guarded by calendars_mu_
  std::mutex seasons_mu_;
  std::unordered_map<int32_t, std::pair<std::optional<double>, json::Value>> seasons_;  // guarded by seasons_mu_
  std::mutex reading_mu_;
  std::unordered_set<int32_t> reading_;  // guarded by reading_mu_
  // The error of each year's last background read that failed; cleared by one that succeeds.
  std::unordered_map<int32_t, std::string> season_failed_;  // guarded by reading_mu_

  // One attempt of the recap worker at a popped key: "ready", "waiting" or the error.
  RecapOutcome make_recap(const std::string& key);
  // The path reduced to its key; none, logged, when it is not a session path.
  static std::optional<std::string> recap_key(std::string_view path);
  // queue_recap's queueing, recaps_mu_ held; with `again`, a key being built is queued at the
  // front when its attempt ends.
  void enqueue_recap(std::string key, bool front, bool again);
  // The recorder's clock: the App's injected one when given.
  recorder::Timer timer() const;

  std::mutex recording_mu_;
  std::optional<std::string> recording_;  // guarded by recording_mu_; the file being written

  std::mutex recaps_mu_;
  Recaps recaps_;  // guarded by recaps_mu_
  std::condition_variable recaps_cv_;
};

}  // namespace kvt::appsvc
