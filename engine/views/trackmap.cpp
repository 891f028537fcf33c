#include "views/trackmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "app/appsvc.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "numerics/py.h"
#include "numerics/utf8_lossy.h"
#include "track/corners_laps.h"
#include "views/outline.h"
#include "views/outlines.h"

namespace kvt::views {
namespace {

constexpr int64_t CLOCK_LEAD_MS = 60000;

// The sessions whose download was started to draw a session's circuit (none while the thread
// still chooses), and the sessions a download thread was started for. ASKED is taken before
// FROM when both are held; the download thread takes them one at a time.
std::mutex from_mu;
std::map<std::string, std::optional<std::string>, std::less<>>& from() {
  static std::map<std::string, std::optional<std::string>, std::less<>> m;  // guarded by from_mu
  return m;
}
std::mutex asked_mu;
std::set<std::string, std::less<>>& asked_set() {
  static std::set<std::string, std::less<>> s;  // guarded by asked_mu
  return s;
}

std::string name_of(const std::filesystem::directory_entry& e) { return utf8::lossy(e.path().filename().native()); }

bool is_dir(const std::filesystem::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// Directory entries in listing order; an unlistable directory or entry gives nothing.
std::vector<std::filesystem::directory_entry> entries(const Path& dir) {
  std::vector<std::filesystem::directory_entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

// The circuit key of a cached session's SessionInfo keyframe; none without one, or when it
// does not read.
std::optional<int64_t> circuit_of(const Where& where, std::string_view path) {
  auto info = cache::read_keyframe(path, "SessionInfo", where.root);
  return info && *info ? circuit_key(**info) : std::nullopt;
}

// Qualifying sessions (sprint qualifying too) first, each group by text.
void qualifying_first(std::vector<std::string>& sessions) {
  std::sort(sessions.begin(), sessions.end(), [](const std::string& a, const std::string& b) {
    bool qa = a.ends_with("_Qualifying"), qb = b.ends_with("_Qualifying");
    return qa != qb ? qa : a < b;
  });
}

// The sub-folders of a meeting folder as session paths "{meeting}/{name}".
std::vector<std::string> sessions_of(const Path& dir, const std::string& meeting) {
  std::vector<std::string> out;
  for (const auto& e : entries(dir))
    if (is_dir(e)) out.push_back(meeting + "/" + name_of(e));
  qualifying_first(out);
  return out;
}

struct Hit {
  std::string source;
  Path dir;
  Outline outline;
};

bool both_tables(const Path& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / "laps.parquet", ec) && std::filesystem::exists(dir / "telemetry.parquet", ec);
}

// The first candidate whose tables give an outline; an unreadable table ends the search.
std::expected<std::optional<Hit>, Refusal> first_outline(const Where& where, const std::vector<std::string>& candidates) {
  for (const std::string& s : candidates) {
    Path d = cache::out_dir(s, where.root);
    if (!both_tables(d)) continue;
    auto laps = pq::Table::read((d / "laps.parquet").string());
    if (!laps) return failed(laps.error());
    auto tel = pq::Table::read((d / "telemetry.parquet").string());
    if (!tel) return failed(tel.error());
    if (auto o = outline(*laps, *tel)) return Hit{s, d, std::move(*o)};
  }
  return std::nullopt;
}

json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

Answer answer(const Where& where, std::string_view path, const Hit& hit) {
  auto marks = session_marks(where, path);
  if (!marks) return std::unexpected(marks.error());
  auto corners = corners_of(hit.dir);
  if (!corners) return std::unexpected(corners.error());
  json::Object o;
  o.push_back("path", std::string(path));
  o.push_back("source", hit.source);
  o.push_back("driver", opt(hit.outline.driver));
  o.push_back("tla", opt(hit.outline.tla));
  o.push_back("lap", hit.outline.lap ? json::Value(*hit.outline.lap) : json::Value());
  o.push_back("lap_time", hit.outline.lap_time ? json::Value(*hit.outline.lap_time) : json::Value());
  o.push_back("points", json::Value(hit.outline.points));
  o.push_back("corners", std::move(*corners));
  o.push_back("laps", std::move(marks->first));
  o.push_back("parts", std::move(marks->second));
  return json::Value(std::move(o));
}

// The download thread: the weekend's earlier session, else an earlier season's.
void download(Puller puller, std::string path, std::optional<int64_t> circuit) {
  std::optional<std::string> chosen;
  if (auto r = puller.circuit(path); r && *r) chosen = **r;
  if (!chosen) {
    auto r = puller.earlier(path, circuit);
    if (!r) {
      std::fputs(("[track] " + path + ": no session to draw its circuit from (" + r.error().message() + ")\n").c_str(),
                 stderr);
      // Both go together (ASKED held, as a caller holds it while it enters P in FROM), so no
      // caller can start a new thread whose FROM entry this one then removes.
      std::lock_guard asked(asked_mu);
      std::lock_guard lock(from_mu);
      from().erase(path);
      asked_set().erase(path);
      return;
    }
    if (!*r) {
      // Nothing to download: P stays asked, so no further thread is started for it.
      std::lock_guard lock(from_mu);
      from().erase(path);
      return;
    }
    chosen = **r;
  }
  {
    std::lock_guard lock(from_mu);
    from()[path] = *chosen;
  }
  std::fputs(("[track] " + path + ": downloading " + *chosen + " for its circuit\n").c_str(), stderr);
}

// Remaining "H:MM:SS" as seconds; none unless exactly three integer fields.
std::optional<int64_t> remaining_s(const json::Value& msg) {
  const json::Value* r = msg.find("Remaining");
  if (!r || !r->is_str()) return std::nullopt;
  std::string_view s = r->as_str();
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    size_t colon = s.find(':', at);
    fields.push_back(s.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (fields.size() != 3) return std::nullopt;
  int64_t seconds = 0;
  for (int64_t scale : {3600, 60, 1}) {
    auto v = py::int_str(fields[static_cast<size_t>(scale == 3600 ? 0 : scale == 60 ? 1 : 2)]);
    // A field beyond any clock would overflow the sum; it is no clock text.
    if (!v || *v > 1000000000 || *v < -1000000000) return std::nullopt;
    seconds += *v * scale;
  }
  return seconds;
}

}  // namespace

Puller Puller::of(std::shared_ptr<appsvc::App> app) {
  return Puller{[app](std::string_view p) { return app->pull_circuit(p); },
                [app](std::string_view p, std::optional<int64_t> key) { return app->pull_earlier_circuit(p, key); },
                [app](std::string_view p) { return app->pulling(p); }};
}

json::Value clock_starts(const std::vector<PartChange>& parts, const std::vector<std::pair<int64_t, json::Value>>& clock) {
  json::Array out;
  for (size_t j = 0; j < parts.size(); ++j) {
    const auto [tj, part] = parts[j];
    const bool bounded = j + 1 < parts.size();
    const int64_t end = bounded ? parts[j + 1].first : 0;
    int64_t e = tj;
    bool seen = false;
    int64_t before = 0;
    for (const auto& [t, msg] : clock) {
      if (t < tj - CLOCK_LEAD_MS || (bounded && t >= end)) continue;
      const json::Value* x = msg.find("Extrapolating");
      auto rem = remaining_s(msg);
      if (x && x->is_bool() && x->as_bool() && t >= tj) {
        e = seen && rem ? t - 1000 * std::max<int64_t>(0, before - *rem) : t;
        break;
      }
      if (rem) seen = true, before = *rem;
    }
    out.push_back(json::Array{json::Value(part), json::Value(e)});
  }
  return json::Value(std::move(out));
}

std::expected<std::pair<json::Value, json::Value>, Refusal> session_marks(const Where& where, std::string_view path) {
  // Lap starts of the best-placed car on each lap.
  json::Array laps;
  const Path file = cache::out_dir(path, where.root) / "laps.parquet";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto t = pq::Table::read(file.string());
    if (!t) return failed(t.error());
    auto lap = t->i64s("lap");
    if (!lap) return failed(lap.error().context(file.string()));
    auto pos = t->i64s("position");
    if (!pos) return failed(pos.error().context(file.string()));
    auto start = t->i64s("t_start");
    if (!start) return failed(start.error().context(file.string()));
    std::map<int64_t, std::pair<int64_t, int64_t>> best;  // lap -> (position, start)
    for (size_t i = 0; i < lap->size(); ++i) {
      if (!(*lap)[i] || !(*pos)[i] || !(*start)[i]) continue;
      auto [it, fresh] = best.try_emplace(*(*lap)[i], *(*pos)[i], *(*start)[i]);
      if (!fresh && *(*pos)[i] < it->second.first) it->second = {*(*pos)[i], *(*start)[i]};
    }
    for (const auto& [l, ps] : best) laps.push_back(json::Array{json::Value(l), json::Value(ps.second)});
  }
  // Part starts: when the session clock started running in each part.
  std::vector<PartChange> parts;
  if (auto p = corners::session_parts(path, where.root)) parts = *p;
  std::vector<std::pair<int64_t, json::Value>> clock;
  if (auto m = cache::read_messages(path, "ExtrapolatedClock", where.root)) clock = std::move(*m);
  return std::pair{json::Value(std::move(laps)), clock_starts(parts, clock)};
}

std::expected<json::Value, Refusal> corners_of(const Path& dir) {
  const Path file = dir / "metrics" / "corners.parquet";
  json::Array out;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return json::Value(std::move(out));
  auto t = pq::Table::read(file.string());
  if (!t) return failed(t.error());
  std::vector<std::optional<std::string>> label, kind, turns, name, speed_class;
  std::vector<std::optional<double>> apex, min_kmh;
  for (auto [col, into] : {std::pair{"label", &label}, {"kind", &kind}, {"turns", &turns}, {"name", &name},
                           {"speed_class", &speed_class}}) {
    auto c = t->strs(col);
    if (!c) return failed(c.error().context(file.string()));
    *into = std::move(*c);
  }
  for (auto [col, into] : {std::pair{"apex_frac", &apex}, {"min_kmh", &min_kmh}}) {
    auto c = t->f64s(col);
    if (!c) return failed(c.error().context(file.string()));
    *into = std::move(*c);
  }
  auto number = [](const std::optional<double>& v, int n) {
    return v && std::isfinite(*v) ? json::Value(py::round(*v, n)) : json::Value();
  };
  for (size_t i = 0; i < t->height(); ++i) {
    json::Object o;
    o.push_back("label", opt(label[i]));
    o.push_back("kind", opt(kind[i]));
    o.push_back("turns", opt(turns[i]));
    o.push_back("name", opt(name[i]));
    o.push_back("apex_frac", number(apex[i], 4));
    o.push_back("min_kmh", number(min_kmh[i], 1));
    o.push_back("speed_class", opt(speed_class[i]));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

std::vector<std::string> earlier_seasons(const Where& where, std::string_view path) {
  std::vector<std::string> out;
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return out;
  std::string_view meeting = path.substr(0, last);
  size_t first = meeting.find('/');
  if (first == std::string_view::npos) return out;
  std::string_view year = meeting.substr(0, first);
  std::string_view rest = meeting.substr(first + 1);
  std::string_view name = rest.size() > 11 ? rest.substr(11) : std::string_view();
  const Path root = where.root ? *where.root : cache::data_root();
  std::vector<std::string> years;
  for (const auto& e : entries(root)) {
    std::string y = name_of(e);
    if (y.size() == 4 && std::all_of(y.begin(), y.end(), [](char c) { return c >= '0' && c <= '9'; }) && y < year)
      years.push_back(y);
  }
  std::sort(years.rbegin(), years.rend());
  for (const std::string& y : years)
    for (const auto& m : entries(root / y)) {
      std::string folder = name_of(m);
      std::string_view tail = folder.size() > 11 ? std::string_view(folder).substr(11) : std::string_view();
      if (tail != name) continue;
      for (std::string& s : sessions_of(m.path(), y + "/" + folder)) out.push_back(std::move(s));
    }
  return out;
}

Answer track(const Where& where, const Puller& puller, std::string_view path, std::optional<int64_t> circuit) {
  const std::string p(path);
  // 2. The session, then the other sessions of its weekend, qualifying first.
  std::vector<std::string> weekend{p};
  std::vector<std::string> earlier;
  if (size_t last = p.rfind('/'); last != std::string::npos) {
    std::string meeting = p.substr(0, last);
    for (std::string& s : sessions_of(cache::session_dir(meeting, where.root), meeting))
      if (s != p) weekend.push_back(std::move(s));
    // 3. The same meeting in earlier seasons.
    earlier = earlier_seasons(where, p);
  }
  // 4. The session whose download was started for this one.
  {
    std::lock_guard lock(from_mu);
    if (auto it = from().find(p); it != from().end() && it->second) earlier.push_back(*it->second);
  }
  // 5.
  auto hit = first_outline(where, weekend);
  if (!hit) return std::unexpected(hit.error());
  if (*hit) return answer(where, p, **hit);
  // 6. The live traces, read leniently.
  auto live = live_traces(where, p, false);
  if (!live) return std::unexpected(live.error());
  if (*live) {
    auto laps = pq::Table::read((**live / "laps.parquet").string());
    auto tel = laps ? pq::Table::read((**live / "telemetry.parquet").string()) : Result<pq::Table>(fail(""));
    if (laps && tel)
      if (auto o = outline(*laps, *tel)) return answer(where, p, Hit{p, **live, std::move(*o)});
  }
  // 7. The built-in catalogue, then the official layout's outline: by the caller's circuit key,
  // else by the one the session's own SessionInfo names (a session without car positions has no
  // outline of its own, and its caller need not know its circuit's key).
  if (!circuit) circuit = circuit_of(where, p);
  if (circuit) {
    const std::string key = std::to_string(*circuit);
    const json::Value* entry = outlines().find(key);
    if (!entry || !entry->is_obj()) entry = layouts().find(key);
    if (entry && entry->is_obj()) {
      auto marks = session_marks(where, p);
      if (!marks) return std::unexpected(marks.error());
      json::Object o = entry->as_obj();
      o.set("path", p);
      o.set("laps", std::move(marks->first));
      o.set("parts", std::move(marks->second));
      return json::Value(std::move(o));
    }
  }
  // 8.
  hit = first_outline(where, earlier);
  if (!hit) return std::unexpected(hit.error());
  if (*hit) return answer(where, p, **hit);
  // 9. Ask for a download. P enters FROM before ASKED shows it, so a second client never sees
  // P asked but not yet being chosen.
  bool start = false;
  {
    std::lock_guard asked(asked_mu);
    if (!asked_set().contains(p)) {
      {
        std::lock_guard lock(from_mu);
        from()[p] = std::nullopt;
      }
      asked_set().insert(p);
      start = true;
    }
  }
  if (start) appsvc::spawn([puller, p, circuit] { download(puller, p, circuit); });
  std::lock_guard lock(from_mu);
  auto it = from().find(p);
  if (it != from().end() && (!it->second || puller.pulling(*it->second)))
    return refuse(DOWNLOADING, p + "'s circuit is being downloaded: ask again shortly");
  return refuse(NOT_THERE, "no lap with position data for " + p +
                               " or its weekend yet: it comes from the session's recording after a lap, or the "
                               "weekend's qualifying once it's downloaded");
}

}  // namespace kvt::views
