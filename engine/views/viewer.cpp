#include "views/viewer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/tokenstore.h"
#include "feed/archive.h"
#include "feed/cache.h"
#include "feed/replay.h"
#include "net/http.h"
#include "numerics/clock.h"
#include "numerics/py.h"

namespace kvt::views {
namespace {

using std::chrono::system_clock;

constexpr std::string_view FIRST_QUERY =
    "{ version f1LiveTimingClock { paused systemTime trackTime liveTimingStartTime } liveTimingClock { paused "
    "systemTime trackTime liveTimingStartTime } players { id type state { paused live interpolatedCurrentTime } "
    "streamData { contentId channelId meetingKey sessionKey title } } }";
constexpr std::string_view FALLBACK_QUERY =
    "{ version liveTimingClock { paused systemTime trackTime liveTimingStartTime } players { id type state { paused "
    "live interpolatedCurrentTime } streamData { meetingKey sessionKey title } } }";

constexpr uint64_t ARCHIVE_TIMEOUT_S = 5;
constexpr auto MEETINGS_TIMEOUT = std::chrono::seconds(5);
// One session's entry of the meetings API is a few KiB.
constexpr size_t MEETINGS_MAX_BYTES = size_t{1} << 20;
constexpr double TOKEN_MARGIN_S = 86'400;
constexpr int64_t START_FLOOR_MS = 10'800'000;  // a "Started" this long before the schedule is a test start
constexpr int64_t RUNS_ON_S = 7'200;            // a session counts as running this long after its end
// Epoch milliseconds whose year is asked for: the range of a JavaScript date.
constexpr double YEAR_RANGE_MS = 8.64e15;

// ---- JSON reading ---------------------------------------------------------------------------

const json::Value* at(const json::Value* v, std::string_view key) { return v ? v->find(key) : nullptr; }
const json::Value* at(const json::Value* v, std::string_view key, std::string_view inner) {
  return at(at(v, key), inner);
}
json::Value or_null(const json::Value* v) { return v ? *v : json::Value(); }

// A number as a float, or a text that reads as one ("NaN" and "1e999" included).
std::optional<double> number_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->number();
  if (v->is_str()) return py::float_str(v->as_str());
  return std::nullopt;
}
// What the client is sent for a float: null when absent or not finite.
json::Value float_json(std::optional<double> x) { return x && std::isfinite(*x) ? json::Value(*x) : json::Value(); }
bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }
bool is_text(const json::Value* v, std::string_view s) { return v && v->is_str() && v->as_str() == s; }

int64_t epoch_ms(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The proleptic Gregorian year of a day count from 1970-01-01.
int64_t year_of_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}
// The UTC year of an instant in epoch ms, whole seconds taken toward -inf.
int32_t year_of_ms(int64_t ms) {
  int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  return static_cast<int32_t>(year_of_days(days));
}

system_clock::time_point default_now() {
  if (const char* v = std::getenv("KVT_VIEWER_NOW"); v && *v) {
    if (auto ms = py::int_str(v)) return system_clock::time_point(std::chrono::milliseconds(*ms));
  }
  return system_clock::now();
}

// ---- the viewer's endpoint ------------------------------------------------------------------

// The answer's "data" when the post of `query` counts: an HTTP status below 400, a JSON object
// body of at most MAX_ANSWER_BYTES without a non-empty "errors" list, holding "data".
std::optional<json::Value> ask(const ViewerOptions& o, std::string_view query) {
  // The query texts hold no quote or backslash, so they go into the body as they are.
  const std::string post = "{\"query\":\"" + std::string(query) + "\"}";
  auto got = http::exchange(http::Request{.url = o.endpoint,
                                          .headers = {"Content-Type: application/json"},
                                          .post = post,
                                          .timeout = o.timeout,
                                          .redirects = http::Redirects::None,
                                          .max_bytes = MAX_ANSWER_BYTES,
                                          .local = true});
  if (!got || got->status >= 400) return std::nullopt;
  auto body = json::parse(got->body);
  if (!body || !body->is_obj()) return std::nullopt;
  const json::Value* errors = body->find("errors");
  if (errors && errors->is_arr() && !errors->as_arr().empty()) return std::nullopt;
  const json::Value* data = body->find("data");
  if (!data) return std::nullopt;
  return *data;
}

// ---- the process-wide caches ----------------------------------------------------------------

struct Seasons {
  std::mutex mu;
  std::map<int32_t, std::shared_ptr<const json::Value>> by_year;  // guarded by mu
};
Seasons& seasons() {
  static Seasons s;
  return s;
}

struct Starts {
  std::mutex mu;
  std::map<int64_t, std::optional<VideoStart>> by_key;  // guarded by mu
};
Starts& starts() {
  static Starts s;
  return s;
}

Result<std::string> token() {
  return tokenstore::get_valid_token([](std::string_view) {}, TOKEN_MARGIN_S);
}

// The first session of the index with this key and a text "Path".
std::optional<json::Value> search(const json::Value& index, int64_t key) {
  const json::Value* meetings = index.find("Meetings");
  if (!meetings || !meetings->is_arr()) return std::nullopt;
  for (const json::Value& m : meetings->as_arr()) {
    const json::Value* sessions = m.find("Sessions");
    if (!sessions || !sessions->is_arr()) continue;
    for (const json::Value& s : sessions->as_arr()) {
      const json::Value* path = s.find("Path");
      if (path && path->is_str() && key_of(s.find("Key")) == key) return s;
    }
  }
  return std::nullopt;
}

std::optional<std::string> path_of(const json::Value& session) {
  const json::Value* p = session.find("Path");
  if (!p || !p->is_str()) return std::nullopt;
  std::string s = p->as_str();
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// ---- dates ----------------------------------------------------------------------------------

// Digits at s[from, from + n) as a number, or -1.
int64_t digits(std::string_view s, size_t from, size_t n) {
  int64_t v = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Seconds from the epoch of the first 19 characters of a local "2026-10-11T20:00:00", as if UTC.
std::optional<int64_t> local_seconds(const json::Value* v) {
  if (!v || !v->is_str() || v->as_str().size() < 19) return std::nullopt;
  std::string_view s = std::string_view(v->as_str()).substr(0, 19);
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  int64_t y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int64_t h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59)
    return std::nullopt;
  static constexpr int MDAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > MDAYS[mo - 1] + (mo == 2 && leap)) return std::nullopt;
  return clock::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

// A whole part of an offset: ASCII digits only, at most nine of them.
std::optional<int64_t> offset_part(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "GmtOffset" in seconds: signs skipped (a first "-" makes it west), then hours[:minutes[:seconds]].
std::optional<int64_t> gmt_offset_s(const json::Value* v) {
  if (!v || !v->is_str()) return std::nullopt;
  std::string_view s = v->as_str();
  bool west = !s.empty() && s[0] == '-';
  while (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t colon = s.find(':');
    parts[i] = s.substr(0, colon);
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(colon + 1);
  }
  auto hours = offset_part(parts[0]);
  if (!hours) return std::nullopt;
  int64_t total = *hours * 3600 + offset_part(parts[1]).value_or(0) * 60 + offset_part(parts[2]).value_or(0);
  return west ? -total : total;
}

// The StatusSeries entries in their order: an object's entries by their index keys, a list as
// it is; none for anything else.
std::optional<std::vector<const json::Value*>> status_entries(const json::Value* series) {
  std::vector<const json::Value*> out;
  if (series && series->is_arr()) {
    for (const json::Value& e : series->as_arr()) out.push_back(&e);
    return out;
  }
  if (!series || !series->is_obj()) return std::nullopt;
  // Index keys of any length: digits only, compared by value (leading zeros dropped).
  std::vector<std::pair<std::string_view, const json::Value*>> keyed;
  for (const auto& [k, e] : series->as_obj()) {
    if (k.empty() || !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string_view digits = k;
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    keyed.emplace_back(digits, &e);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  for (const auto& [i, e] : keyed) out.push_back(e);
  return out;
}

// Epoch ms of an RFC 3339 date-time, or of one without its zone, read as UTC; the
// sub-millisecond part is dropped.
std::optional<int64_t> utc_ms(std::string_view text) {
  // RFC 3339 allows lower-case "t" and "z"; the year is four digits, unsigned.
  std::string s(text);
  for (char& c : s)
    if (c == 't' || c == 'z') c = static_cast<char>(c - 'a' + 'A');
  if (s.size() < 19 || digits(s, 0, 4) < 0 || s[4] != '-') return std::nullopt;
  // The reader takes a time without zone as UTC, which is what appending "Z" would give.
  auto ms = replay::iso_ms(s);
  if (!ms) return std::nullopt;
  return *ms;
}

std::optional<VideoStart> compute_start(int64_t meeting, int64_t session, const Years& years) {
  auto base = http::base_url("KVT_MEETINGS_URL", "", "/api/v1/meetings");
  if (!base) return std::nullopt;
  http::Agent agent(MEETINGS_TIMEOUT, MEETINGS_MAX_BYTES);
  auto body = agent.get(*base + "/" + std::to_string(meeting) + "/sessions/" + std::to_string(session));
  if (!body) return std::nullopt;
  auto answer = json::parse(*body);
  if (!answer) return std::nullopt;
  auto s = number_of(answer->find("session_start"));
  if (!s) return std::nullopt;

  auto path = keyed_path(session, years);
  if (!path) return std::nullopt;
  auto t = token();
  if (!t) return std::nullopt;
  archive::Archive archive(*t, ARCHIVE_TIMEOUT_S);
  auto data = archive.json(*path + "/SessionData.json");
  if (!data) return std::nullopt;
  std::optional<int64_t> floor_ms;
  if (auto info = archive.json(*path + "/SessionInfo.json")) {
    if (auto start = cache::start_ms(*info)) floor_ms = *start - START_FLOOR_MS;
  }
  auto entries = status_entries(data->find("StatusSeries"));
  if (!entries) return std::nullopt;
  for (const json::Value* e : *entries) {
    const json::Value* utc = e->find("Utc");
    if (!is_text(e->find("SessionStatus"), "Started") || !utc || !utc->is_str()) continue;
    auto a = utc_ms(utc->as_str());
    if (a && (!floor_ms || *a >= *floor_ms)) return VideoStart{*s, *a};
  }
  return std::nullopt;
}

// ---- the answer -----------------------------------------------------------------------------

json::Value timing_clock(const json::Value& c) {
  const json::Value* paused = c.find("paused");
  json::Object o;
  o.push_back("paused", paused && paused->is_bool() ? paused->as_bool() : false);
  o.push_back("system_time", float_json(number_of(c.find("systemTime"))));
  o.push_back("track_time", float_json(number_of(c.find("trackTime"))));
  o.push_back("start_time", float_json(number_of(c.find("liveTimingStartTime"))));
  return json::Value(std::move(o));
}

struct Player {
  const json::Value* data;
  bool live = false;
};

// The clock derived from the first replay player that is not an on-board camera (else the
// first replay player), or null.
json::Value player_clock(const std::vector<Player>& players, const Years& years, int64_t now_ms) {
  const json::Value* chosen = nullptr;
  for (const Player& p : players) {
    if (p.live) continue;
    if (!chosen) chosen = p.data;
    if (!is_text(p.data->find("type"), "OBC")) {
      chosen = p.data;
      break;
    }
  }
  if (!chosen) return json::Value();
  auto u = number_of(at(chosen, "state", "interpolatedCurrentTime"));
  auto meeting = key_of(at(chosen, "streamData", "meetingKey"));
  auto session = key_of(at(chosen, "streamData", "sessionKey"));
  if (!u || !meeting || !session) return json::Value();
  auto start = video_start(*meeting, *session, years);
  if (!start) return json::Value();
  const auto [s, a] = *start;
  const json::Value* paused = at(chosen, "state", "paused");
  json::Object o;
  o.push_back("paused", paused && paused->is_bool() ? paused->as_bool() : false);
  o.push_back("system_time", float_json(static_cast<double>(now_ms)));
  o.push_back("track_time", float_json(static_cast<double>(a) + (*u - s) * 1000.0));
  o.push_back("start_time", float_json(static_cast<double>(a)));
  o.push_back("from", "player");
  return json::Value(std::move(o));
}

}  // namespace

std::optional<int64_t> key_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->type() == json::Type::I64) return v->as_i64();
  if (v->type() == json::Type::U64) {
    if (v->as_u64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->as_u64());
  }
  if (!v->is_str()) return std::nullopt;
  std::string_view s = v->as_str();
  // from_chars takes a "-" but no "+"; digits must follow the one sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (s[0] == '-' && v->as_str()[0] == '+')) return std::nullopt;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<json::Value> keyed_session(int64_t key, const Years& years) {
  Seasons& cache = seasons();
  std::unique_ptr<archive::Archive> archive;
  for (int32_t year : years) {
    std::shared_ptr<const json::Value> index;
    {
      std::lock_guard lock(cache.mu);
      auto it = cache.by_year.find(year);
      if (it != cache.by_year.end()) index = it->second;
    }
    if (index) {
      if (auto found = search(*index, key)) return found;
    }
    // Not cached, or cached without the key (the archive may have added it since).
    if (!archive) {
      auto t = token();
      if (!t) return std::nullopt;
      archive = std::make_unique<archive::Archive>(*t, ARCHIVE_TIMEOUT_S);
    }
    auto fetched = archive->season(year);
    if (!fetched) continue;
    index = std::make_shared<const json::Value>(std::move(*fetched));
    {
      std::lock_guard lock(cache.mu);
      cache.by_year.insert_or_assign(year, index);
    }
    if (auto found = search(*index, key)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> keyed_path(int64_t key, const Years& years) {
  auto session = keyed_session(key, years);
  if (!session) return std::nullopt;
  return path_of(*session);
}

bool running_at(const json::Value& session, system_clock::time_point now) {
  auto offset = gmt_offset_s(session.find("GmtOffset"));
  auto start = local_seconds(session.find("StartDate"));
  auto end = local_seconds(session.find("EndDate"));
  if (!offset || !start || !end) return false;
  const int64_t now_ms = epoch_ms(now);
  return (*start - *offset) * 1000 <= now_ms && now_ms <= (*end - *offset + RUNS_ON_S) * 1000;
}

std::optional<VideoStart> video_start(int64_t meeting, int64_t session, const Years& years) {
  Starts& cache = starts();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.by_key.find(session);
    if (it != cache.by_key.end()) return it->second;
  }
  // Without the setting nothing is asked, so nothing is learnt to keep either.
  const char* base = std::getenv("KVT_MEETINGS_URL");
  if (!base || !*base) return std::nullopt;
  std::optional<VideoStart> outcome = compute_start(meeting, session, years);
  std::lock_guard lock(cache.mu);
  cache.by_key.insert_or_assign(session, outcome);
  return outcome;
}

json::Value multiviewer(const std::vector<LiveSession>& live, const ViewerOptions& options) {
  auto now = options.now ? options.now : default_now;
  std::optional<json::Value> data = ask(options, FIRST_QUERY);
  if (!data) data = ask(options, FALLBACK_QUERY);
  if (!data) {
    json::Object o;
    o.push_back("running", false);
    return json::Value(std::move(o));
  }

  const json::Value* source = at(&*data, "f1LiveTimingClock");
  if (!source || source->is_null()) source = at(&*data, "liveTimingClock");
  if (source && source->is_null()) source = nullptr;
  json::Value clock = source ? timing_clock(*source) : json::Value();

  const system_clock::time_point at_now = now();
  const int64_t now_ms = epoch_ms(at_now);
  std::optional<double> track = source ? number_of(source->find("trackTime")) : std::nullopt;
  const int32_t year = track && std::isfinite(*track) && std::fabs(*track) <= YEAR_RANGE_MS
                           ? year_of_ms(static_cast<int64_t>(std::floor(*track)))
                           : year_of_ms(now_ms);
  const Years years{year, year - 1};

  std::vector<Player> players;
  json::Array out;
  const json::Value* list = at(&*data, "players");
  if (list && list->is_arr()) {
    for (const json::Value& p : list->as_arr()) {
      const std::optional<int64_t> key = key_of(at(&p, "streamData", "sessionKey"));
      const LiveSession* recorded = nullptr;
      if (key) {
        for (const LiveSession& l : live)
          if (l.first == *key) {
            recorded = &l;
            break;
          }
      }
      // One archive lookup serves both the path and the live decision.
      std::optional<std::optional<json::Value>> archived;
      auto archive_session = [&]() -> const std::optional<json::Value>& {
        if (!archived) archived = keyed_session(*key, years);
        return *archived;
      };
      json::Value path;
      if (recorded && recorded->second) {
        path = *recorded->second;
      } else if (key) {
        const auto& s = archive_session();
        if (auto found = s ? path_of(*s) : std::nullopt) path = *found;
      }
      bool is_live = is_true(at(&p, "state", "live")) || recorded;
      if (!is_live && key) {
        if (const auto& s = archive_session()) is_live = running_at(*s, at_now);
      }
      const json::Value* paused = at(&p, "state", "paused");
      json::Object o;
      o.push_back("id", or_null(at(&p, "id")));
      o.push_back("type", or_null(at(&p, "type")));
      o.push_back("path", std::move(path));
      o.push_back("paused", paused && paused->is_bool() ? json::Value(paused->as_bool()) : json::Value());
      o.push_back("live", is_live);
      o.push_back("at", float_json(number_of(at(&p, "state", "interpolatedCurrentTime"))));
      o.push_back("content_id", or_null(at(&p, "streamData", "contentId")));
      o.push_back("channel_id", or_null(at(&p, "streamData", "channelId")));
      o.push_back("meeting_key", or_null(at(&p, "streamData", "meetingKey")));
      o.push_back("session_key", or_null(at(&p, "streamData", "sessionKey")));
      o.push_back("title", or_null(at(&p, "streamData", "title")));
      out.push_back(json::Value(std::move(o)));
      players.push_back(Player{&p, is_live});
    }
  }
  if (!source) clock = player_clock(players, years, now_ms);
  const int64_t read_ms = epoch_ms(now());

  json::Object o;
  o.push_back("running", true);
  o.push_back("version", or_null(at(&*data, "version")));
  o.push_back("clock", std::move(clock));
  o.push_back("players", json::Value(std::move(out)));
  o.push_back("read", static_cast<double>(read_ms));
  return json::Value(std::move(o));
}

}  // namespace kvt::views
