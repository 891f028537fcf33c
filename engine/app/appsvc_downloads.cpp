// The download queue: its operations, the worker that processes one session at a time under
// the data root's `.download.lock`, the requeue passes, and the disk-usage report.
#include "app/appsvc_downloads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "app/appsvc.h"
#include "feed/cache.h"
#include "numerics/py.h"
#include "numerics/utf8_lossy.h"

namespace kvt::appsvc {
namespace {

namespace fs = std::filesystem;

// Seconds the worker rests after a session, with the download lock released, so another holder can
// get it between two sessions.
constexpr uint64_t AFTER_SESSION_S = 2;
constexpr uint64_t ARCHIVE_TIMEOUT_S = 120;

// The exclusive advisory lock on the data root's ".download.lock", held while alive. Best
// effort: a root that cannot be made or a file that cannot be opened or locked holds nothing.
// flock, not fcntl, so that two holders in one process exclude each other too.
class DownloadLock {
 public:
  // Waits as long as another holder keeps it.
  explicit DownloadLock(const fs::path& root) : DownloadLock(root, std::nullopt) {}
  // Waits at most `wait`; busy() tells when another holder kept it that long.
  DownloadLock(const fs::path& root, std::optional<std::chrono::milliseconds> wait) {
    // An error here is not looked at: without the folder the open below fails, and the object then
    // holds nothing.
    std::error_code ec;
    fs::create_directories(root, ec);
    // O_CLOEXEC keeps the descriptor out of programs started by exec, which would otherwise hold
    // the lock on after this object is gone.
    fd_ = ::open((root / ".download.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    // Without `wait` the call blocks inside flock. With it, LOCK_NB returns at once and the loop
    // does the waiting.
    while (::flock(fd_, wait ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
      // A signal broke into the call, which says nothing about the lock, so it is tried again.
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < until) {
        // Polling: flock has no timed form, and the lock is taken for whole sessions anyway.
        ::usleep(20'000);
        continue;
      }
      // Any other error leaves busy() false, so the caller carries on without the lock.
      busy_ = errno == EWOULDBLOCK;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~DownloadLock() {
    // Closing the descriptor drops the lock; the file itself stays in the root.
    if (fd_ >= 0) ::close(fd_);
  }
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// The folders of the data root whose names read as whole numbers, sorted.
std::vector<std::pair<int64_t, fs::path>> year_folders(const fs::path& root) {
  std::vector<std::pair<int64_t, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  // The error_code forms don't throw: a folder that cannot be read ends the loop with what was
  // found so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = utf8::lossy(it->path().filename().string());
    // "2026" is taken, while "recaps" is passed over.
    auto n = whole_number(name);
    std::error_code ec2;
    if (n && fs::is_directory(it->path(), ec2)) out.emplace_back(*n, it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t entries_in(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

// Accepts one optional sign and 1 to 18 digits, with no spaces: "-12" gives -12, while "+" and
// "12a" give nothing.
std::optional<int64_t> whole_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Eighteen nines still fit in an int64_t, so stoll below cannot throw for range.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = std::stoll(std::string(digits));
  return text[0] == '-' ? -v : v;
}

// Reads the first four characters only, so "2026/x" gives 2026 and the value fits the narrower
// type.
std::optional<int32_t> year_of(std::string_view path) {
  if (path.size() < 4) return std::nullopt;
  auto y = whole_number(path.substr(0, 4));
  if (!y) return std::nullopt;
  return static_cast<int32_t>(*y);
}

std::string trim_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "a/b//" becomes "a/b", so paths compare equal with or without their closing slashes.
  return std::string(path);
}

// Takes no lock itself: the caller must hold downloads_mu_ while the shared state is read.
json::Value Downloads::json() const {
  json::Array q, w, f;
  for (const auto& t : queue) q.emplace_back(trim_slashes(t.path));
  for (const auto& t : waiting) w.emplace_back(trim_slashes(t.path));
  for (const auto& [path, error] : failed) {
    json::Object o;
    o.push_back("path", trim_slashes(path));
    o.push_back("error", error);
    f.emplace_back(std::move(o));
  }
  json::Object o;
  o.push_back("year", year ? json::Value(*year) : json::Value());
  o.push_back("total", total);
  o.push_back("done", done);
  o.push_back("queued", static_cast<uint64_t>(queue.size()));
  o.push_back("paused", paused);
  o.push_back("queue", json::Value(std::move(q)));
  o.push_back("first", first ? json::Value(trim_slashes(*first)) : json::Value());
  o.push_back("error", error ? json::Value(*error) : json::Value());
  o.push_back("failed", json::Value(std::move(f)));
  o.push_back("waiting", json::Value(std::move(w)));
  if (active) {
    json::Object a;
    a.push_back("path", trim_slashes(active->todo.path));
    a.push_back("meeting", active->todo.meeting);
    a.push_back("session", active->todo.session);
    a.push_back("stage", active->stage);
    a.push_back("topics", active->topics);
    a.push_back("of", active->of);
    a.push_back("bytes", active->bytes);
    o.push_back("active", json::Value(std::move(a)));
  } else {
    o.push_back("active", json::Value());
  }
  return json::Value(std::move(o));
}

uint64_t du(const fs::path& path) {
  // lstat does not follow links, so a link counts with its own size and one that points back up
  // cannot cause endless recursion.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The file's length in bytes, not the blocks it takes up on disk.
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) sum += du(it->path());
  return sum;
}

json::Value iso(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return json::Value();
  // Fractions are dropped, so 1.9 becomes second 1.
  double t = std::trunc(*seconds);
  // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  if (t < -62135596800.0 || t > 253402300799.0) return json::Value();
  using namespace std::chrono;
  sys_seconds at{std::chrono::seconds(static_cast<int64_t>(t))};
  // floor goes down even before 1970, which keeps the time of day non-negative: -1 falls on day -1
  // with 86399 seconds left, giving 1969-12-31T23:59:59Z.
  auto day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss hms{at - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return json::Value(std::string(buf));
}

void App::publish_downloads() const { publish("download", downloads_.json()); }

// Puts a session at the head of the queue, to run next after the active one. One that is active,
// queued or already processed changes nothing, and the reply is the current state.
json::Value App::queue_first(const Todo& todo, int32_t year) {
  std::lock_guard lock(downloads_mu_);
  Downloads& d = downloads_;
  bool known = (d.active && d.active->todo.path == todo.path) ||
               std::any_of(d.queue.begin(), d.queue.end(), [&](const Todo& t) { return t.path == todo.path; }) ||
               processed(todo.path);
  if (!known) {
    // An idle queue starts a new count: after 5 of 5 done, one more pull shows 0 of 1.
    if (d.queue.empty() && !d.active) d.total = d.done = 0;
    d.year = year;
    d.first = todo.path;
    d.total += 1;
    // A session that failed or waited before is taken off those lists, so it is not shown there
    // and in the queue at once.
    std::erase_if(d.failed, [&](const auto& f) { return f.first == todo.path; });
    std::erase_if(d.waiting, [&](const Todo& t) { return t.path == todo.path; });
    d.error.reset();
    // An explicit pull lifts any pause, also one set by the user.
    d.paused = false;
    d.queue.push_front(todo);
    downloads_cv_.notify_all();
    publish_downloads();
  }
  return d.json();
}

Result<json::Value> App::cache_pull(std::string_view path) {
  auto year = year_of(path);
  if (!year) return fail(std::string(path) + " isn't a session path");
  std::string wanted = trim_slashes(path);
  auto cal = calendar(*year);
  if (!cal) return std::unexpected(cal.error());
  // The calendar's own entry is queued, not the text given, so the path has the archive's form.
  for (const auto& [start, todo] : *cal)
    if (trim_slashes(todo.path) == wanted) return queue_first(todo, *year);
  return fail(std::string(path) + " isn't in the " + std::to_string(*year) + " archive");
}

json::Value App::cache_status() {
  std::lock_guard lock(downloads_mu_);
  return downloads_.json();
}

json::Value App::cache_pause(bool paused) {
  std::lock_guard lock(downloads_mu_);
  // The worker looks at this only before it takes a session, so the active one runs to its end.
  downloads_.paused = paused;
  downloads_cv_.notify_all();
  publish_downloads();
  return downloads_.json();
}

json::Value App::cache_usage() const {
  fs::path base = data_root();
  std::error_code ec;
  // Resolves links for display; when that fails the path is shown as configured.
  fs::path shown = fs::canonical(base, ec);
  if (ec) shown = base;
  json::Array years;
  for (const auto& [year, folder] : year_folders(base)) {
    uint64_t sessions = 0;
    std::error_code ec2;
    fs::directory_iterator it(folder, ec2), end;
    for (; !ec2 && it != end; it.increment(ec2)) {
      std::error_code ec3;
      // Sessions are the entries two levels below the year: folders with 5 and 3 entries count as
      // 8.
      if (fs::is_directory(it->path(), ec3)) sessions += entries_in(it->path());
    }
    json::Object y;
    y.push_back("year", year);
    y.push_back("bytes", du(folder));
    y.push_back("sessions", sessions);
    years.emplace_back(std::move(y));
  }
  json::Object o;
  o.push_back("root", utf8::lossy(shown.string()));
  o.push_back("years", json::Value(std::move(years)));
  return json::Value(std::move(o));
}

// Refuses while that season is being downloaded, takes the download lock, drops the season's
// entries from the queue, and then deletes its folders.
Result<json::Value> App::cache_clear(int32_t year) {
  // The closing slash makes the match cover the whole first part of a path.
  std::string prefix = std::to_string(year) + "/";
  const std::vector<fs::path> folders{data_root() / std::to_string(year), data_root() / "recaps" / std::to_string(year)};
  {
    // A first check that answers at once, before any wait for the lock.
    std::lock_guard lock(downloads_mu_);
    if (downloads_.active && downloads_.active->todo.path.starts_with(prefix))
      return fail(std::to_string(year) + " is downloading: pause it first");
  }
  bool on_disk = false;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    on_disk = on_disk || fs::is_directory(folder, ec);
  }
  // A worker of any process writes only while it holds this lock; none starts meanwhile. The
  // wait is bounded, since the connection that asked waits with it.
  std::optional<DownloadLock> held;
  if (on_disk) {
    // Taken without downloads_mu_, as in worker(). Both take the file lock first and the mutex
    // second; the opposite order in one of them could deadlock.
    held.emplace(data_root(), options_.clear_lock_wait);
    if (held->busy()) return fail(std::string(CACHE_CHANGING));
  }
  {
    std::lock_guard lock(downloads_mu_);
    Downloads& d = downloads_;
    // The worker may have started on that season meanwhile.
    if (d.active && d.active->todo.path.starts_with(prefix))
      return fail(std::to_string(year) + " is downloading: pause it first");
    bool changed = false;
    // When the state shown is for this season it is reset whole, counters and lists included, and
    // only the pause survives.
    if (d.year == year) {
      bool paused = d.paused;
      d = Downloads{};
      d.paused = paused;
      changed = true;
    }
    // Sessions of this season queued while another season was being worked on would be
    // fetched into the folder being deleted: they go too.
    auto of_year = [&](const Todo& t) { return t.path.starts_with(prefix); };
    // Comparing the sizes before and after tells whether anything was erased, so an untouched
    // queue publishes nothing.
    size_t before = d.queue.size() + d.waiting.size();
    std::erase_if(d.queue, of_year);
    std::erase_if(d.waiting, of_year);
    if (d.queue.size() + d.waiting.size() != before) changed = true;
    if (changed) publish_downloads();
  }
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    fs::remove_all(folder, ec);
    // The first failure ends the clearing, and folders not reached yet stay. Leaving the function
    // releases the lock.
    if (ec) return fail(ec.message());
  }
  // Released before the disk is measured, so a waiting worker need not sit through the count.
  held.reset();
  return cache_usage();
}

// Sessions in `waiting` don't count as pulling until requeue_waiting moves them into the queue.
bool App::pulling(std::string_view path) {
  std::string wanted = trim_slashes(path);
  std::lock_guard lock(downloads_mu_);
  if (downloads_.active && trim_slashes(downloads_.active->todo.path) == wanted) return true;
  return std::any_of(downloads_.queue.begin(), downloads_.queue.end(),
                     [&](const Todo& t) { return trim_slashes(t.path) == wanted; });
}

// Queues the cached sessions that are not processed yet, behind whatever is queued already. If the
// cached list cannot be read, nothing happens.
void App::requeue_stale() {
  std::vector<int32_t> years;
  // Earlier seasons are left out because metrics exist for the 2026 regulations only; the upper
  // bound keeps the cast in range.
  for (const auto& [year, folder] : year_folders(data_root()))
    if (year > 2025 && year <= INT32_MAX) years.push_back(static_cast<int32_t>(year));
  auto cached = backfill_->cached(years, CALENDAR_NAMES, root);
  if (!cached) return;
  std::vector<Todo> todo;
  for (auto& t : *cached)
    if (!processed(t.path)) todo.push_back(std::move(t));
  // The cached list comes oldest first, so this puts the newest session at the front.
  std::reverse(todo.begin(), todo.end());
  if (todo.empty()) return;
  std::lock_guard lock(downloads_mu_);
  Downloads& d = downloads_;
  if (d.queue.empty() && !d.active) d.total = d.done = 0;
  d.year = year_of(todo.front().path);
  d.total += todo.size();
  for (auto& t : todo) d.queue.push_back(std::move(t));
  downloads_cv_.notify_all();
  publish_downloads();
}

void App::requeue_waiting() {
  std::lock_guard lock(downloads_mu_);
  Downloads& d = downloads_;
  if (d.waiting.empty()) return;
  if (d.queue.empty() && !d.active) d.total = d.done = 0;
  // process() took each waiting session out of the total, so it is added back here: with 3 queued
  // and one waiting the total fell to 2 and now returns to 3.
  d.total += d.waiting.size();
  for (auto& t : d.waiting) d.queue.push_back(std::move(t));
  d.waiting.clear();
  downloads_cv_.notify_all();
  publish_downloads();
}

void App::on_topic(uint64_t expected, const cache::TopicResult& result) {
  std::lock_guard lock(downloads_mu_);
  // With no active session there is nothing to update, so the result is dropped.
  if (!downloads_.active) return;
  Active& a = *downloads_.active;
  // This result only marks the start of the analyses and is not counted as a topic.
  if (result.status == "metrics") {
    a.stage = "metrics";
  } else {
    a.topics += 1;
    // Never below the topics seen: if the feed list failed, `expected` is 0 and the third topic
    // shows 3 of 3.
    a.of = std::max(expected, a.topics);
    a.bytes += static_cast<int64_t>(result.bytes);
  }
  publish_downloads();
}

void App::worker() {
  for (;;) {
    {
      std::unique_lock lock(downloads_mu_);
      // Waits for work without taking any, so no file lock is held while the queue is empty or
      // paused.
      downloads_cv_.wait(lock, [&] { return !downloads_.paused && !downloads_.queue.empty(); });
    }
    bool pause_after = false;
    {
      // This can block for as long as another process works. The mutex is free meanwhile, so
      // status calls still get their answers.
      DownloadLock held(data_root());
      Todo todo;
      {
        std::lock_guard lock(downloads_mu_);
        // Checked again because the queue may have been paused or emptied during that wait;
        // `continue` also releases the file lock.
        if (downloads_.paused || downloads_.queue.empty()) continue;
        todo = std::move(downloads_.queue.front());
        downloads_.queue.pop_front();
        // Copies the session before it is moved into process(), under the same lock as the pop, so
        // it is never missing from both the queue and `active`.
        downloads_.active = Active{todo};
        publish_downloads();
      }
      pause_after = process(std::move(todo));
    }
    if (pause_after) sleep(AFTER_SESSION_S);
  }
}

// Handles the session worker() has made active and clears `active` on both ways out. True means it
// was attempted, whatever the result; false means there was no token.
bool App::process(Todo todo) {
  auto token = this->token();
  if (!token) {
    std::lock_guard lock(downloads_mu_);
    downloads_.active.reset();
    // Back to the front with the total unchanged, so after a sign-in the same session comes next.
    downloads_.queue.push_front(std::move(todo));
    downloads_.paused = true;
    downloads_.error = token.error().message();
    publish_downloads();
    return false;
  }
  archive::Archive client(*token, ARCHIVE_TIMEOUT_S);
  auto feeds = client.session_feeds(todo.path);
  // A failed feed list costs only the expected count; the session is still tried.
  uint64_t expected = feeds ? feeds->size() : 0;

  Outcome outcome;
  outcome.path = todo.path;
  outcome.meeting = todo.meeting;
  outcome.session = todo.session;
  double started = now_s();
  // A clock value that iso() cannot write leaves `at` as it was.
  if (json::Value at = iso(started); at.is_str()) outcome.at = at.as_str();
  SessionOptions opts;
  opts.practice_telemetry = QUEUE_TELEMETRY;
  opts.root = root;
  opts.archive = &client;
  auto done = backfill_->session(outcome, opts, [&](const cache::TopicResult& r) { on_topic(expected, r); });
  if (!done) outcome.failed(done.error());
  outcome.seconds = py::round(now_s() - started, 1);
  // The queue's line is best effort: a log it cannot write does not stop the downloads.
  (void)backfill::append_line(backfill::log_path(root), outcome.line());

  // `active` and the counters change under one lock, so a status call cannot see the session
  // finished but not yet counted.
  std::lock_guard lock(downloads_mu_);
  Downloads& d = downloads_;
  d.active.reset();
  if (!outcome.error) {
    d.done += 1;
  } else if (outcome.status == "waiting") {
    // A waiting session leaves the total until it is queued again: 2 of 5 becomes 2 of 4. The test
    // keeps the total from dropping below 0.
    d.total = d.total > 0 ? d.total - 1 : 0;
    d.waiting.push_back(std::move(todo));
  } else {
    // A failed session stays in the total but not in `done`, so a run with failures ends with
    // `done` below `total`.
    d.failed.emplace_back(todo.path, *outcome.error);
  }
  publish_downloads();
  return true;
}

}  // namespace kvt::appsvc
