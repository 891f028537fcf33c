// Season calendars (the archive index of a year, kept 600 s), the calendar view, whole-season
// downloads, the circuit downloads the track view asks for, and the season document answered
// from memory and refreshed on a background thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "app/appsvc.h"
#include "feed/cache.h"
#include "recap/recap.h"

namespace kvt::appsvc {
namespace {

namespace fs = std::filesystem;

constexpr double CALENDAR_FOR_S = 600;
// Past this age season() still answers with the document it holds, but starts a new read.
constexpr double SEASON_FOR_S = 900;
constexpr uint64_t INDEX_TIMEOUT_S = 30;
// An earlier session of the weekend is worth fetching only once the archive has had this long.
constexpr double SETTLED_S = 12 * 3600;

// The sessions pull_earlier_circuit may choose from. Their order here has no effect; its rank
// function sets the preference.
const std::vector<std::string> CIRCUIT_NAMES{"Race", "Sprint", "Qualifying", "Sprint Shootout", "Sprint Qualifying"};

// An age equal to the limit is no longer fresh: at a limit of 600, 599.9 s passes and 600 s
// doesn't. A stamp later than now counts as fresh.
bool fresh(double stamp, double now, double limit) { return std::floor(now - stamp) < limit; }

// The text after its first 11 characters (a meeting folder's "YYYY-MM-DD_"); empty when shorter.
std::string after_date(std::string_view piece) {
  // Characters are counted, not bytes, by skipping UTF-8 continuation bytes.
  // "2024-05-26_Monaco_Grand_Prix" gives "Monaco_Grand_Prix"; a text of exactly 11 characters
  // gives an empty one.
  size_t count = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    if ((static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80) {
      if (count == 11) return std::string(piece.substr(i));
      ++count;
    }
  }
  return "";
}

// The second "/"-separated piece; empty when there is none.
std::string_view second_piece(std::string_view path) {
  // "2024/2024-05-26_Monaco/2024-05-26_Race" gives "2024-05-26_Monaco", and so does the same path
  // without its last piece. The result points into the argument's text and must not outlive it.
  size_t a = path.find('/');
  if (a == std::string_view::npos) return {};
  size_t b = path.find('/', a + 1);
  return path.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
}

// A circuit key in an index: a JSON integer, or a text holding a decimal integer.
std::optional<int64_t> key_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::Type::I64) return v->as_i64();
  if (v->type() == json::Type::U64) {
    // A larger value would turn negative in the cast, so it counts as no key.
    if (v->as_u64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->as_u64());
  }
  if (v->is_str()) return whole_number(v->as_str());
  return std::nullopt;
}

// Null when v isn't an object, lacks the member or holds something other than text there. The
// pointer is into v and lasts only as long as v does.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_obj() ? v.find(key) : nullptr;
  return m && m->is_str() ? &m->as_str() : nullptr;
}

// Index paths come from outside: only those of the session-path form may be joined onto the
// data root.
std::vector<Entry> session_paths_only(std::vector<Entry> entries) {
  std::erase_if(entries, [](const Entry& e) { return !session_path_form(e.second.path); });
  return entries;
}

}  // namespace

std::optional<double> start_s(std::string_view text) {
  // Whatever follows the 19th character, such as a fraction or a zone, is ignored.
  if (text.size() < 19) return std::nullopt;
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
  // A second of 60 is let through for leap seconds and runs into the next minute, so 23:59:60
  // equals 00:00:00 of the next day.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // Refuses days the month doesn't have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  // Dividing by seconds(1) turns the day count into a number of seconds: 1970-01-02T01:00:00 gives
  // 86400 + 3600 = 90000.
  return static_cast<double>(sys_days(ymd).time_since_epoch() / seconds(1)) + *h * 3600 + *mi * 60 + *s;
}


// The mutex is held only to look up and to store, not during the archive read, so two callers may
// both read the same year and the later one's result stays. An error isn't kept, so the next call
// tries again. A missing token doesn't stop the read.
Result<std::vector<Entry>> App::calendar(int32_t year) {
  {
    std::lock_guard lock(calendars_mu_);
    auto it = calendars_.find(year);
    if (it != calendars_.end() && fresh(it->second.first, now_s(), CALENDAR_FOR_S)) return it->second.second;
  }
  auto tok = token();
  archive::Archive client(tok ? std::optional<std::string>(*tok) : std::nullopt, INDEX_TIMEOUT_S);
  auto entries = backfill_->index(client, {year}, CALENDAR_NAMES);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Entry> cal = session_paths_only(std::move(*entries));
  std::lock_guard lock(calendars_mu_);
  calendars_[year] = {now_s(), cal};
  return cal;
}

Result<json::Value> App::cache_calendar(int32_t year) {
  // Fetched before the downloads mutex is taken, so that a slow archive read doesn't hold up the
  // download queue.
  auto cal = calendar(year);
  if (!cal) return std::unexpected(cal.error());
  fs::path base = data_root();
  json::Array sessions;
  {
    std::lock_guard lock(downloads_mu_);
    const Downloads& d = downloads_;
    for (const auto& [start, todo] : *cal) {
      const std::string& p = todo.path;
      json::Value status;
      // The first match wins, so a session that failed before and is queued again shows "queued".
      // With no match the status stays null.
      if (d.active && d.active->todo.path == p) status = "downloading";
      else if (std::any_of(d.queue.begin(), d.queue.end(), [&](const Todo& t) { return t.path == p; })) status = "queued";
      else if (std::any_of(d.failed.begin(), d.failed.end(), [&](const auto& f) { return f.first == p; })) status = "failed";
      else if (std::any_of(d.waiting.begin(), d.waiting.end(), [&](const Todo& t) { return t.path == p; })) status = "waiting";
      std::error_code ec;
      json::Object o;
      o.push_back("path", trim_slashes(p));
      o.push_back("meeting", todo.meeting);
      o.push_back("session", todo.session);
      o.push_back("start", start);
      o.push_back("cached", processed(p));
      o.push_back("status", status);
      auto recap = recap::file(p, base);
      // symlink_status looks at the link itself, so a link counts even if its target is gone, and
      // with ec a file system error doesn't throw.
      o.push_back("recap", recap && fs::exists(fs::symlink_status(*recap, ec)));
      sessions.emplace_back(std::move(o));
    }
  }
  json::Object out;
  out.push_back("year", year);
  out.push_back("sessions", json::Value(std::move(sessions)));
  return json::Value(std::move(out));
}

// Replaces the whole download queue with the sessions of one year that aren't processed yet. It
// needs a token, unlike calendar(), and reads the index anew instead of using the kept calendar.
// All reading is done before the lock, so an error leaves the queue as it was.
Result<json::Value> App::cache_season(int32_t year) {
  auto tok = token();
  if (!tok) return std::unexpected(tok.error());
  archive::Archive client(*tok, INDEX_TIMEOUT_S);
  if (auto ok = backfill_->check_years({year}); !ok) return std::unexpected(ok.error());
  auto entries = backfill_->index(client, {year}, CALENDAR_NAMES);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Todo> list;
  for (auto& e : session_paths_only(std::move(*entries))) list.push_back(std::move(e.second));
  std::reverse(list.begin(), list.end());
  auto race = std::find_if(list.begin(), list.end(), [](const Todo& t) { return t.session == "Race"; });
  // Moves the first Race of the reversed list to the front and shifts those before it back by one,
  // keeping their order: Qualifying, Race, Sprint becomes Race, Qualifying, Sprint.
  if (race != list.end()) std::rotate(list.begin(), race, race + 1);

  std::lock_guard lock(downloads_mu_);
  Downloads& d = downloads_;
  std::optional<std::string> active = d.active ? std::optional(d.active->todo.path) : std::nullopt;
  d.year = year;
  // Taken before the loop below moves entries out of the list.
  d.first = list.empty() ? std::nullopt : std::optional(list.front().path);
  // The total includes sessions already processed, which is why done starts at their number: of 10
  // sessions with 4 processed and another one active, total is 10, done 4 and the queue holds 5.
  d.total = list.size();
  d.failed.clear();
  d.waiting.clear();
  d.error.reset();
  std::deque<Todo> rest;
  uint64_t processed_count = 0;
  for (auto& t : list) {
    if (processed(t.path)) ++processed_count;
    else if (!active || t.path != *active) rest.push_back(std::move(t));
  }
  d.done = processed_count;
  d.queue = std::move(rest);
  downloads_cv_.notify_all();
  publish_downloads();
  return d.json();
}

// Queues an earlier session of the same meeting for its circuit. An empty optional means that none
// qualifies yet; a path that is malformed or not in the calendar is an error.
Result<std::optional<std::string>> App::pull_circuit(std::string_view given) {
  std::string path = trim_slashes(given);
  auto year = year_of(path);
  size_t last = path.rfind('/');
  if (!year || last == std::string::npos) return fail(std::string(given) + " isn't a session path");
  std::string meeting = path.substr(0, last);
  auto cal = calendar(*year);
  if (!cal) return std::unexpected(cal.error());
  // Both sides are compared without a trailing "/", as the calendar may hold paths that end in
  // one.
  auto found = std::find_if(cal->begin(), cal->end(), [&](const Entry& e) { return trim_slashes(e.second.path) == path; });
  if (found == cal->end()) return fail(std::string(given) + " isn't in the " + std::to_string(*year) + " archive");
  double now = now_s();
  std::vector<const Entry*> candidates;
  for (const Entry& e : *cal) {
    // The added "/" keeps a meeting whose name merely begins with this one from matching. Starts
    // are compared as text, which follows time as long as they share one format.
    if (!e.second.path.starts_with(meeting + "/") || !(e.first < found->first)) continue;
    auto at = start_s(e.first);
    // A session that started at 14:00 on Saturday becomes a candidate after 02:00 on Sunday. One
    // with an unreadable start is passed over.
    if (at && *at + SETTLED_S < now) candidates.push_back(&e);
  }
  auto qualifying = [](const Entry* e) {
    return e->second.session.find("Qualifying") != std::string::npos || e->second.session == "Sprint Shootout";
  };
  // Qualifying sessions come first, even before a later Sprint or practice; within each group the
  // latest start leads.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Entry* a, const Entry* b) {
    if (qualifying(a) != qualifying(b)) return qualifying(a);
    return a->first > b->first;
  });
  if (candidates.empty()) return std::optional<std::string>();
  const Entry& pick = *candidates.front();
  if (auto queued = cache_pull(pick.second.path); !queued) return std::unexpected(queued.error());
  return std::optional<std::string>(pick.second.path);
}

// Looks through the three seasons before the given one, nearest first, and queues the best match
// of the first season that has one. For a 2024 path these are 2023, 2022 and 2021.
Result<std::optional<std::string>> App::pull_earlier_circuit(std::string_view given,
                                                             std::optional<int64_t> circuit_key) {
  std::string path = trim_slashes(given);
  auto year = year_of(path);
  size_t last = path.rfind('/');
  if (!year || last == std::string::npos) return fail(std::string(given) + " isn't a session path");
  // after_date returns its own copy, so nothing points into the temporary from substr once this
  // statement ends.
  std::string meeting_name = after_date(second_piece(path.substr(0, last)));
  auto tok = token();
  archive::Archive client(tok ? std::optional<std::string>(*tok) : std::nullopt, INDEX_TIMEOUT_S);
  for (int32_t season = *year - 1; season >= *year - 3; --season) {
    auto idx = client.json(std::to_string(season) + "/Index.json");
    if (!idx) {
      // Only the nearest season's index has to be readable; a failure further back just skips that
      // season.
      if (season == *year - 1) return std::unexpected(idx.error());
      continue;
    }
    std::vector<Entry> found;
    const json::Value* meetings = idx->is_obj() ? idx->find("Meetings") : nullptr;
    if (meetings && meetings->is_arr()) {
      for (const json::Value& m : meetings->as_arr()) {
        const json::Value* sessions = m.is_obj() ? m.find("Sessions") : nullptr;
        if (!sessions || !sessions->is_arr()) continue;
        // m is known to be an object here, since sessions would be null otherwise.
        const json::Value* circuit = m.find("Circuit");
        std::optional<int64_t> key = key_of(circuit && circuit->is_obj() ? circuit->find("Key") : nullptr);
        const std::string* mname = text_member(m, "Name");
        for (const json::Value& s : sessions->as_arr()) {
          const std::string* name = text_member(s, "Name");
          const std::string* spath = text_member(s, "Path");
          if (!name || !spath || spath->empty() || !session_path_form(*spath)) continue;
          // Either match is enough. The name match compares meeting folders without their dates,
          // which works when no circuit key was given or the index has none.
          bool by_key = circuit_key && key && *key == *circuit_key;
          bool by_name = !meeting_name.empty() && after_date(second_piece(*spath)) == meeting_name;
          if (!by_key && !by_name) continue;
          if (std::find(CIRCUIT_NAMES.begin(), CIRCUIT_NAMES.end(), *name) == CIRCUIT_NAMES.end()) continue;
          const std::string* start = text_member(s, "StartDate");
          // A missing start becomes an empty text, which sorts last within its rank.
          found.push_back({start ? *start : "", Todo{*spath, mname ? *mname : "", *name}});
        }
      }
    }
    auto rank = [](const Todo& t) { return t.session == "Qualifying" ? 0 : t.session == "Race" ? 1 : 2; };
    std::sort(found.begin(), found.end(), [&](const Entry& a, const Entry& b) {
      if (rank(a.second) != rank(b.second)) return rank(a.second) < rank(b.second);
      if (a.first != b.first) return a.first > b.first;
      // The final tie-break makes the choice independent of the order in the index, since
      // std::sort doesn't keep equal entries in place.
      return std::tie(a.second.path, a.second.meeting, a.second.session) <
             std::tie(b.second.path, b.second.meeting, b.second.session);
    });
    if (!found.empty()) {
      queue_first(found.front().second, season);
      return std::optional<std::string>(trim_slashes(found.front().second.path));
    }
  }
  return std::optional<std::string>();
}

// Starts a background read unless one for this year is already running; reading_ holds the years
// under way. The outcome reaches clients as a "season" event, carrying either the document or the
// error.
void App::read_season(int32_t year) {
  {
    std::lock_guard lock(reading_mu_);
    if (!reading_.insert(year).second) return;
  }
  // The thread holds a share of the App, so the App can't be destroyed while the read runs. This
  // requires the App to be owned by a shared_ptr.
  std::shared_ptr<App> self = shared_from_this();
  spawn([self, year] {
    auto doc = self->backfill_->season(self->root, year, false);
    {
      std::lock_guard lock(self->reading_mu_);
      self->reading_.erase(year);
      if (doc) self->season_failed_.erase(year);
      else self->season_failed_[year] = doc.error().message();
    }
    if (!doc) {
      std::cerr << "season " << year << ": " << doc.error().message() << "\n";
      // Whoever waits for the document hears that it isn't coming: {year, error}.
      json::Object failed;
      failed.push_back("year", year);
      failed.push_back("error", doc.error().message());
      self->publish("season", json::Value(std::move(failed)));
      // A document already in memory stays there, so season() goes on answering with it after a
      // failed refresh.
      return;
    }
    {
      std::lock_guard lock(self->seasons_mu_);
      self->seasons_[year] = {self->now_s(), *doc};
    }
    // Published after it is stored, so a client that asks again on this event finds the new
    // document in memory.
    self->publish("season", *doc);
  });
}

// Doesn't wait for the background read: it answers with what memory or disk holds, even if old,
// and otherwise with an error saying that the season is being read or why the last read failed.
Result<json::Value> App::season(int32_t year) {
  std::optional<std::pair<std::optional<double>, json::Value>> entry;
  {
    std::lock_guard lock(seasons_mu_);
    if (auto it = seasons_.find(year); it != seasons_.end()) entry = it->second;
  }
  if (entry) {
    // An entry without a stamp came from line-by-line storage below rather than from a finished
    // read, so its age is unknown and a new read is asked for.
    if (!entry->first || !fresh(*entry->first, now_s(), SEASON_FOR_S)) read_season(year);
    return entry->second;
  }
  auto doc = backfill_->season(root, year, true);
  std::optional<std::string> failed;
  {
    std::lock_guard lock(reading_mu_);
    // Copied before read_season starts a new attempt, whose result may replace it.
    if (auto it = season_failed_.find(year); it != season_failed_.end()) failed = it->second;
  }
  read_season(year);
  // Nothing on disk and the last read failed: its error, not a wait that would last for ever.
  if (!doc && failed) return fail(*failed);
  if (!doc) return fail("the " + std::to_string(year) + std::string(SEASON_BEING_READ));
  std::lock_guard lock(seasons_mu_);
  seasons_[year] = {std::nullopt, *doc};
  return *doc;
}

}  // namespace kvt::appsvc
