#include "season/backfill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>
#include <tuple>

#include "feed/cache.h"
#include "feed/pq.h"
#include "graph/catalog.h"
#include "graph/run.h"
#include "graph/tables.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "numerics/quote.h"
#include "numerics/utf8_lossy.h"
#include "tables/laps.h"

namespace kvt::backfill {

namespace fs = std::filesystem;

const std::vector<std::string> WEEKEND_KINDS{"Race", "Sprint", "Qualifying", "Sprint Qualifying", "Sprint Shootout"};
const std::vector<std::string> PRACTICE_KINDS{"Practice 1", "Practice 2", "Practice 3"};

namespace {

// The feeds a practice session without telemetry does not download (".z" forms match too).
const std::vector<std::string> PRACTICE_SKIP{"CarData", "Position", "AudioStreams", "ContentStreams"};

// The pointer refers into v, so it is good only while v lives and is unchanged. A non-object, a
// missing key and a value that is not text all come back as null, which lets callers walk odd JSON
// without checks of their own.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_obj() ? v.find(key) : nullptr;
  return m && m->is_str() ? &m->as_str() : nullptr;
}

std::string text_or_empty(const json::Value& v, std::string_view key) {
  const std::string* t = text_member(v, key);
  return t ? *t : std::string();
}

bool is_kind(const std::vector<std::string>& kinds, std::string_view name) {
  return std::find(kinds.begin(), kinds.end(), name) != kinds.end();
}

bool is_practice(std::string_view path) { return path.find("_Practice_") != std::string_view::npos; }

// Index order: start text, path, meeting and session, byte by byte.
void sort_entries(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.first, a.second.path, a.second.meeting, a.second.session) <
           std::tie(b.first, b.second.path, b.second.meeting, b.second.session);
  });
}

// Reads the first row alone. A bool counts as 1 or 0; an empty column or another cell type gives
// no value, which the log line shows as null.
std::optional<int64_t> count_cell(const pq::Table& table, std::string_view column) {
  auto col = table.col(column);
  if (!col || (*col)->size() == 0) return std::nullopt;
  pq::Cell cell = (*col)->get(0);
  if (const auto* i = std::get_if<int64_t>(&cell.value())) return *i;
  if (const auto* b = std::get_if<bool>(&cell.value())) return *b ? 1 : 0;
  return std::nullopt;
}

void sleep_for(const Options& options, double seconds) {
  const std::chrono::duration<double> d(seconds);
  if (options.sleep) options.sleep(d);
  else std::this_thread::sleep_for(d);
}

}  // namespace

Telemetry Telemetry::from_option(const std::optional<std::string>& value) {
  if (!value) return off();
  // A lone "1" means First and not the number 1, so it goes through the looser match in
  // wants_telemetry; "12" or "3" become Numbers and are tried character by character against the
  // end of the path.
  if (*value == "1") return first();
  return of(*value);
}

json::Value Outcome::json() const {
  auto opt = [](const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Object o;
  o.push_back("path", path);
  o.push_back("meeting", meeting);
  o.push_back("session", session);
  o.push_back("status", status);
  o.push_back("stage", stage);
  // JSON has no form for infinity or NaN, so such a duration is logged as null.
  o.push_back("seconds", std::isfinite(seconds) ? json::Value(seconds) : json::Value());
  o.push_back("topics_fetched", topics_fetched);
  o.push_back("topics_missing", topics_missing);
  o.push_back("topics_failed", topics_failed);
  o.push_back("drivers", opt(drivers));
  o.push_back("laps", opt(laps));
  o.push_back("model_laps", opt(model_laps));
  o.push_back("telemetry", telemetry ? json::Value(*telemetry) : json::Value());
  o.push_back("error", error ? json::Value(*error) : json::Value());
  o.push_back("at", at);
  return json::Value(std::move(o));
}

std::string Outcome::line() const { return pyjson::dumps(json(), pyjson::SPACED_ASCII) + "\n"; }

void Outcome::failed(const Error& e) {
  // The kind survives every context added on the way up, so a wrapped not-complete error
  // still reads as one.
  status = e.kind() == Error::Kind::ArchiveNotReady ? "waiting" : "error";
  error = first_chars(e.message(), ERROR_CHARS);
}

Result<void> check_years(const std::vector<int32_t>& years) {
  std::string early;
  // Collects all the refused years before failing, so one message names them together: 2024, 2026,
  // 2025 gives "2024, 2025: metrics are built for ...".
  for (int32_t y : years)
    if (y < FIRST_REGULATED_YEAR) early += (early.empty() ? "" : ", ") + std::to_string(y);
  if (!early.empty())
    return fail(early + ": metrics are built for the " + std::to_string(FIRST_REGULATED_YEAR) + " regulations only");
  return {};
}

Result<std::vector<Entry>> index(const archive::Archive& archive, const std::vector<int32_t>& years,
                                 const std::vector<std::string>& kinds) {
  std::vector<Entry> out;
  for (int32_t year : years) {
    auto idx = archive.json(std::to_string(year) + "/Index.json");
    // One year that cannot be fetched fails the whole call, whereas an index that arrives without
    // a usable Meetings list merely adds no sessions.
    if (!idx) return std::unexpected(idx.error());
    const json::Value* meetings = idx->is_obj() ? idx->find("Meetings") : nullptr;
    if (!meetings || !meetings->is_arr()) continue;
    for (const json::Value& m : meetings->as_arr()) {
      const json::Value* list = m.is_obj() ? m.find("Sessions") : nullptr;
      if (!list || !list->is_arr()) continue;
      for (const json::Value& s : list->as_arr()) {
        const std::string* name = text_member(s, "Name");
        if (!name || !is_kind(kinds, *name)) continue;
        const std::string* path = text_member(s, "Path");
        if (!path || path->empty()) continue;
        // The path becomes folders under the data root: only the archive's own form is taken.
        if (!cache::session_path_form(*path)) {
          std::cerr << "[backfill] " << year << " index: left out a session whose path is not a session path: "
                    << quote::quoted(*path) << "\n";
          continue;
        }
        out.push_back({text_or_empty(s, "StartDate"), Todo{*path, text_or_empty(m, "Name"), *name}});
      }
    }
  }
  // Sorting waits until all years are in, so the result is in start order whatever order the years
  // were given in.
  sort_entries(out);
  return out;
}

Result<std::vector<Todo>> sessions(const archive::Archive& archive, const std::vector<int32_t>& years,
                                   const std::vector<std::string>& kinds) {
  if (auto ok = check_years(years); !ok) return std::unexpected(ok.error());
  auto entries = index(archive, years, kinds);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Todo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.second));
  return out;
}

// A folder that cannot be opened ends the loop before it starts and gives an empty list; an error
// part way keeps what was found so far. The type check has its own error code, so one unreadable
// entry is passed over without stopping the walk.
std::vector<Path> sorted_dirs(const Path& folder) {
  std::vector<Path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (fs::is_directory(it->path(), kind)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Walks year, meeting and session folders, and takes the name and start from the cached
// SessionInfo keyframe instead of the season index. Sorting with sort_entries keeps the order the
// same as index gives for the same data.
Result<std::vector<Todo>> cached(const std::vector<int32_t>& years, const std::vector<std::string>& kinds,
                                 const std::optional<Path>& root) {
  if (auto ok = check_years(years); !ok) return std::unexpected(ok.error());
  const Path base = root ? *root : cache::data_root();
  std::vector<Entry> found;
  for (int32_t year : years) {
    for (const Path& meeting : sorted_dirs(base / std::to_string(year))) {
      for (const Path& folder : sorted_dirs(meeting)) {
        std::error_code ec;
        // fs::relative resolves links first, and sorted_dirs follows them, so a linked folder may
        // really lie elsewhere. A result that begins with ".." is outside the root and fails the
        // call, since no session path could be formed from it.
        const Path rel = fs::relative(folder, base, ec);
        if (ec || rel.empty() || *rel.begin() == "..")
          return fail(quote::quoted(folder.string()) + " is not under the data root " + quote::quoted(base.string()));
        // Session paths end in "/", so the slash is put back to give the same form as the index.
        const std::string path = utf8::lossy(rel.string()) + "/";
        auto info = cache::read_keyframe(path, "SessionInfo", root);
        if (!info) return std::unexpected(info.error());
        // A folder without the keyframe is skipped; just a failed read is an error.
        if (!*info) continue;
        const std::string name = text_or_empty(**info, "Name");
        if (!is_kind(kinds, name)) continue;
        const json::Value* m = (*info)->find("Meeting");
        found.push_back({text_or_empty(**info, "StartDate"), Todo{path, m ? text_or_empty(*m, "Name") : "", name}});
      }
    }
  }
  sort_entries(found);
  std::vector<Todo> out;
  out.reserve(found.size());
  for (auto& e : found) out.push_back(std::move(e.second));
  return out;
}

// Trailing slashes go first because the Numbers case compares the end of the path. With the choice
// "23", a path ending in "_Practice_3/" is cut to "_Practice_3", fails for '2' and matches for
// '3'.
bool wants_telemetry(std::string_view path, const Telemetry& choice) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  switch (choice.kind) {
    case Telemetry::Kind::Off:
      return false;
    case Telemetry::Kind::First:
      return path.find("_Practice_1") != std::string_view::npos;
    case Telemetry::Kind::Numbers:
      for (char c : choice.numbers)
        if (path.ends_with(std::string("_Practice_") + c)) return true;
      return false;
  }
  return false;
}

// Checks from cheap to costly and answers false at the first doubt, since a wrong false costs a
// repeat while a wrong true would leave a session unprocessed. The choice of telemetry matters: a
// practice that has its lap table becomes not done once its telemetry is wanted.
bool done(std::string_view path, const std::optional<Path>& root, const Telemetry& choice) {
  if (cache::incomplete(path, root)) return false;
  const Path out = cache::out_dir(path, root);
  std::error_code ec;
  if (is_practice(path) && !wants_telemetry(path, choice)) return fs::exists(out / "laps.parquet", ec);
  const Path metrics = out / "metrics" / "session.parquet";
  if (!fs::exists(metrics, ec)) return false;
  auto meta = pq::metadata(metrics.string());
  if (!meta) return false;
  // Tables written under another schema version count as not done, so raising SCHEMA_VERSION makes
  // the next run rebuild them.
  auto it = meta->find("kvt.schema_version");
  if (it == meta->end() || it->second != SCHEMA_VERSION) return false;
  // A save cut short after the tables leaves no metrics file, or an older one: not done.
  const auto written = fs::last_write_time(out / "metrics" / "metrics.json", ec);
  if (ec) return false;
  // Each level's table must exist and be no newer than metrics.json. Equal times pass, as files
  // saved in quick succession may share a timestamp.
  for (const auto& level : grid::catalog::levels()) {
    const auto table = fs::last_write_time(out / "metrics" / std::string(level.file), ec);
    if (ec || table > written) return false;
  }
  return true;
}

// Sets the stage before each step starts, so an early return leaves the failing step's name in the
// outcome. Status and error are left to the caller, which passes the returned error to
// Outcome::failed.
Result<void> session(Outcome& outcome, const Options& options, const OnTopic& on_topic) {
  const std::string& path = outcome.path;
  const bool full = !is_practice(path) || wants_telemetry(path, options.practice_telemetry);

  // Without an archive the pull is left out and the work below uses what is cached; the topic
  // counts then stay 0.
  if (options.archive) {
    outcome.stage = "pull";
    cache::PullOptions pull;
    pull.root = options.root;
    pull.force = options.force;
    if (!full) pull.exclude = PRACTICE_SKIP;
    auto results = cache::pull(*options.archive, path, pull, on_topic ? on_topic : [](const cache::TopicResult&) {});
    if (!results) return std::unexpected(results.error());
    // A missing topic is counted and tolerated, but one failed topic stops the session before any
    // table is built, so tables are not made from a partial download. The failures are joined as
    // "topic: detail; topic: detail" and cut to ERROR_CHARS.
    std::string failures;
    for (const auto& r : *results) {
      if (r.status == "ok") {
        ++outcome.topics_fetched;
      } else if (r.status == "missing") {
        ++outcome.topics_missing;
      } else if (r.status == "error") {
        ++outcome.topics_failed;
        if (!failures.empty()) failures += "; ";
        failures += r.topic + ": " + r.detail.value_or("");
      }
    }
    if (outcome.topics_failed > 0) return fail(first_chars(failures, ERROR_CHARS));
  }

  if (full) {
    outcome.stage = "metrics";
    // Tells the listener that downloading is over and the graph is starting; this result stands
    // for no topic.
    if (on_topic) on_topic(cache::TopicResult{.topic = "", .detail = std::nullopt, .status = "metrics"});
    grid::engine::RunOptions ro;
    ro.root = options.root;
    ro.write = true;
    ro.cache = true;
    ro.registry = options.registry;
    auto run = grid::engine::run(path, ro);
    if (!run) return std::unexpected(run.error());
    // A failed row node would save empty or partial rows over what is there.
    if (auto why = grid::tables::unsaveable(run->errors)) return fail("tables not saved: " + *why);
    auto tables = run->get<grid::tables::Tables>("tables");
    // The graph keeps a node's failure in its errors map, so the reason is looked up there when
    // the value is absent.
    if (!tables) {
      auto e = run->errors.find("tables");
      return fail("tables failed: " + (e == run->errors.end() ? std::string() : e->second));
    }
    // The counts come from the session table; a value without it (or its columns, or its row)
    // is the graph's fault and fails here rather than later.
    const pq::Table* table = tables->get("session");
    if (!table) return fail("tables failed: no session table");
    for (const char* column : {"drivers", "laps", "model_laps"})
      if (!table->col(column)) return fail(std::string("tables failed: no ") + column + " column in the session table");
    if (table->height() == 0) return fail("tables failed: the session table has no row");
    // The counts are filled in after the save, so a failed save logs them as null and not as if
    // the tables were there.
    if (auto saved = grid::tables::save(path, options.root, *tables); !saved) return std::unexpected(saved.error());
    outcome.drivers = count_cell(*table, "drivers");
    outcome.laps = count_cell(*table, "laps");
    outcome.model_laps = count_cell(*table, "model_laps");
    std::error_code ec;
    // Says whether the file exists now, which may be from an earlier run.
    outcome.telemetry = fs::exists(cache::out_dir(path, options.root) / "telemetry.parquet", ec);
  } else {
    auto laps = laps::write(path, options.root);
    if (!laps) return std::unexpected(laps.error());
    // Drivers are counted once however many laps they have, and laps is the highest lap number,
    // not the number of rows. Rows A/1, A/2 and B/1 give 2 drivers and 2 laps; no rows give 0 and
    // 0. The fields model_laps and telemetry stay empty here.
    std::set<std::string> drivers;
    int64_t highest = 0;
    for (const auto& lap : *laps) {
      drivers.insert(lap.driver);
      highest = std::max(highest, lap.lap);
    }
    outcome.drivers = static_cast<int64_t>(drivers.size());
    outcome.laps = highest;
  }
  outcome.stage = "done";
  return {};
}

// A failed session is recorded and the loop goes on to the next. When the log cannot be written
// the call returns just that error, and the outcomes gathered so far are dropped, though their
// lines remain in the file.
Result<std::vector<Outcome>> run(const std::vector<Todo>& todos, const Options& options, const OnOutcome& on_outcome) {
  const Path log = log_path(options.root);
  std::error_code ec;
  // Made before the first session, so a folder that cannot be created stops the run before
  // anything is downloaded.
  fs::create_directories(log.parent_path(), ec);
  if (ec) return fail("can't make the log's folder " + quote::quoted(log.parent_path().string()) + ": " + ec.message());
  std::vector<Outcome> outcomes;
  outcomes.reserve(todos.size());
  for (size_t i = 0; i < todos.size(); ++i) {
    const Todo& todo = todos[i];
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome;
    outcome.path = todo.path;
    outcome.meeting = todo.meeting;
    outcome.session = todo.session;
    outcome.at = cache::utc_stamp();
    if (!options.force && done(todo.path, options.root, options.practice_telemetry)) {
      outcome.status = "skipped";
      outcome.stage = "done";
    } else {
      if (auto ok = session(outcome, options, {}); !ok) outcome.failed(ok.error());
      // The pause spaces out downloads, so it is left out after the last session and when no topic
      // was fetched. A session that failed after fetching some topics still gets it.
      if (i + 1 < todos.size() && outcome.topics_fetched > 0) sleep_for(options, options.pause);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    outcome.seconds = py::round(took.count(), 1);
    // The line is written before the callback, so a listener hears of a session once it is in the
    // log.
    if (auto written = append_line(log, outcome.line()); !written) return std::unexpected(written.error());
    if (on_outcome) on_outcome(outcome);
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

Path log_path(const std::optional<Path>& root) { return cache::out_root(root) / "backfill.jsonl"; }

Result<void> append_line(const Path& file, std::string_view line) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("can't make " + quote::quoted(file.parent_path().string()) + ": " + ec.message());
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail("can't open " + quote::quoted(file.string()) + ": " + std::strerror(errno));
  // One write: O_APPEND places it at the end as a whole, so another writer's line cannot land
  // inside this one. Only a short write (a full disk) takes a second.
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    // A signal that interrupts the call before any byte is written is no failure; the same write
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, so the cause is kept first. A write that returns 0 sets no
      // errno and is reported as a full disk.
      const int err = errno;
      ::close(fd);
      return fail("can't write " + quote::quoted(file.string()) + ": " + std::strerror(n < 0 ? err : ENOSPC));
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error at close, so its result counts too.
  if (::close(fd) != 0) return fail("can't write " + quote::quoted(file.string()) + ": " + std::strerror(errno));
  return {};
}

std::string first_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx; the other bytes start a character. The cut
    // falls where character n + 1 starts, so no character is split: "héllo" with n = 2 stops at
    // byte 3 and gives "hé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

}  // namespace kvt::backfill
