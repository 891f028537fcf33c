// Dispatch of one request: call_as decides by connection kind (the desktop's "displays." and
// "anywhere." names first), call_one finds the row by exact name, checks the parameters,
// reads each argument in its row's order and calls the owner. Argument failures are answered
// one at a time, before anything changes.
#include "service/methods.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "feed/cache.h"
#include "feed/recorder.h"
#include "graph/catalog.h"
#include "numerics/base64.h"
#include "numerics/py.h"
#include "radio/keystore.h"
#include "radio/radio.h"
#include "radio/transcriber.h"
#include "season/weather.h"
#include "service/catalog.h"
#include "service/live_run.h"
#include "service/metrics.h"
#include "service/service.h"
#include "views/traces.h"
#include "views/trackmap.h"
#include "views/viewer.h"

namespace kvt::service {
namespace {

using Names = std::initializer_list<std::string_view>;

struct Ctx {
  Service& svc;
  uint64_t client;
  std::string_view method;
  const json::Object& params;
  Events& events;
};

json::Value names_json(const std::set<std::string, std::less<>>& names) {
  json::Array a;
  for (const auto& n : names) a.emplace_back(n);
  json::Object o;
  o.push_back("events", json::Value(std::move(a)));
  return json::Value(std::move(o));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// subscribe and unsubscribe: only "events" is read, nothing else is checked.
Reply change_subscriptions(Ctx& c, bool add) {
  std::vector<std::string> names;
  const json::Value* ev = c.params.find("events");
  if (!ev || ev->is_null()) {
    for (auto e : EVENTS) names.emplace_back(e);
  } else if (ev->is_arr()) {
    for (const auto& x : ev->as_arr()) names.push_back(py::str_of(x));
  } else {
    names.push_back(py::str_of(*ev));
  }
  std::vector<std::string> unknown;
  for (const auto& n : names)
    if (std::find(EVENTS.begin(), EVENTS.end(), n) == EVENTS.end()) unknown.push_back(n);
  if (!unknown.empty()) {
    std::vector<std::string> all(EVENTS.begin(), EVENTS.end());
    return refuse(BAD_PARAMS, "no event " + joined(unknown) + ": events are " + joined(all));
  }
  std::lock_guard lock(c.events.mu);
  for (auto& n : names) {
    if (add) c.events.names.insert(std::move(n));
    else c.events.names.erase(n);
  }
  return names_json(c.events.names);
}

Reply hello(Ctx& c) {
  auto p = params_of(c.params, {}, {});
  if (!p) return std::unexpected(p.error());
  json::Array events(EVENTS.begin(), EVENTS.end());
  json::Array methods(METHODS.begin(), METHODS.end());
  json::Object o;
  o.push_back("service", "kvt");
  o.push_back("protocol", 1);
  o.push_back("schema_version", "2.5");
  o.push_back("events", json::Value(std::move(events)));
  o.push_back("methods", json::Value(std::move(methods)));
  return json::Value(std::move(o));
}

// Argument readers: a callable giving success or the refusal.

// radio.tag's speaker: "driver", "engineer" or null.
auto speaker() {
  return [](const Params& p) -> std::expected<void, RpcError> {
    const json::Value* w = p.find("who");
    bool ok = w && (w->is_null() || (w->is_str() && (w->as_str() == "driver" || w->as_str() == "engineer")));
    if (!ok) return refuse(BAD_PARAMS, R"(who is "driver", "engineer" or null)");
    return {};
  };
}

// A "path" that must be text first ("path is a string"), then a session path.
auto session_text(std::string_view name) {
  return [name](const Params& p) -> std::expected<void, RpcError> {
    if (auto v = text_arg(p, name); !v) return std::unexpected(v.error());
    if (auto v = session_path(p.find(name)); !v) return std::unexpected(v.error());
    return {};
  };
}
// A clip: text, then a path inside the session folder.
auto clip_text(std::string_view name) {
  return [name](const Params& p) -> std::expected<void, RpcError> {
    auto v = text_arg(p, name);
    if (!v) return std::unexpected(v.error());
    if (auto c = clip_path(*v); !c) return std::unexpected(c.error());
    return {};
  };
}

// The team-radio rows. The path checks of this module run first; the radio module's own rules
// come after them ("not a team radio clip: ...", -32000).
Reply radio_clip(Ctx& c) {
  auto p = params_of(c.params, {"path", "clip"}, {"path", "clip"});
  if (!p) return std::unexpected(p.error());
  if (auto e = session_text("path")(*p); !e) return std::unexpected(e.error());
  if (auto e = clip_text("clip")(*p); !e) return std::unexpected(e.error());
  // The path goes on as given: a leading "/" was refused above, a trailing one is the radio's.
  auto bytes = radio::clip_bytes(p->find("path")->as_str(), p->find("clip")->as_str(), c.svc.root);
  if (!bytes) return std::unexpected(failed(bytes.error()));
  json::Object o;
  o.push_back("type", "audio/mpeg");
  o.push_back("data", base64::encode(*bytes));
  return json::Value(std::move(o));
}

// "clear" in the loose sense: null and false are false, a number is true unless 0, a text, a
// list or an object unless empty.
bool loosely_true(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return false;
    case json::Type::Bool: return v.as_bool();
    case json::Type::U64:
    case json::Type::I64:
    case json::Type::F64: return v.number() != 0;
    case json::Type::Str: return !v.as_str().empty();
    case json::Type::Arr: return !v.as_arr().empty();
    case json::Type::Obj: return !v.as_obj().empty();
  }
  return false;
}

Reply radio_key(Ctx& c) {
  auto p = params_of(c.params, {"set", "clear"}, {});
  if (!p) return std::unexpected(p.error());
  if (const json::Value* set = p->find("set")) {
    if (!set->is_str()) return refuse(BAD_PARAMS, "set is a string");
    if (auto stored = radio::set_key(set->as_str()); !stored) return refuse(BAD_PARAMS, stored.error().message());
  } else if (const json::Value* clear = p->find("clear"); clear && loosely_true(*clear)) {
    (void)radio::keystore::remove();
  }
  json::Object o;
  o.push_back("key", radio::key().has_value());
  o.push_back("model", radio::MODEL);
  return json::Value(std::move(o));
}

// The "path" of radio.transcript and radio.tag: text ("path is a string"), then, with "/"
// stripped at either end (unlike radio.clip), a session path.
std::expected<std::string, RpcError> stripped_session(const Params& p) {
  auto text = text_arg(p, "path");
  if (!text) return std::unexpected(text.error());
  const json::Value given{std::string(radio::trim_slashes(*text))};
  return session_path(&given);
}

Reply radio_transcript(Ctx& c) {
  auto p = params_of(c.params, {"path", "clip"}, {"path", "clip"});
  if (!p) return std::unexpected(p.error());
  auto path = stripped_session(*p);
  if (!path) return std::unexpected(path.error());
  if (auto e = clip_text("clip")(*p); !e) return std::unexpected(e.error());
  auto answer = c.svc.transcriber->get(*path, p->find("clip")->as_str());
  if (!answer) return std::unexpected(failed(answer.error()));
  return std::move(*answer);
}

// radio.tag: the values are checked in the order who, path, clip, from, to; the path, like
// radio.transcript's, is taken with "/" at either end.
Reply radio_tag(Ctx& c) {
  auto p = params_of(c.params, {"path", "clip", "from", "to", "who"}, {"path", "clip", "from", "to", "who"});
  if (!p) return std::unexpected(p.error());
  if (auto e = speaker()(*p); !e) return std::unexpected(e.error());
  auto path = stripped_session(*p);
  if (!path) return std::unexpected(path.error());
  if (auto e = clip_text("clip")(*p); !e) return std::unexpected(e.error());
  auto from = number_arg(*p, "from");
  if (!from) return std::unexpected(from.error());
  auto to = number_arg(*p, "to");
  if (!to) return std::unexpected(to.error());
  const json::Value& who = *p->find("who");
  const std::optional<bool> driver = who.is_null() ? std::nullopt : std::optional<bool>(who.as_str() == "driver");
  auto answer = c.svc.transcriber->tag(*path, p->find("clip")->as_str(), driver, *from, *to);
  if (!answer) return std::unexpected(failed(answer.error()));
  return std::move(*answer);
}

// The rows that build their answer from this module's neighbours.
Reply sessions_row(Ctx& c) {
  auto p = params_of(c.params, {"year"}, {});
  if (!p) return std::unexpected(p.error());
  auto list = sessions(c.svc.root ? *c.svc.root : cache::data_root(), p->find("year"));
  if (!list) return std::unexpected(failed(list.error()));
  return *list;
}

Reply recordings_row(Ctx& c) {
  auto p = params_of(c.params, {}, {});
  if (!p) return std::unexpected(p.error());
  auto list = recordings(c.svc.app->recordings);
  if (!list) return std::unexpected(failed(list.error()));
  return *list;
}

Reply metrics_row(Ctx& c) {
  auto p = params_of(c.params, {"path", "level", "columns", "drivers", "laps"}, {"path"});
  if (!p) return std::unexpected(p.error());
  return metrics(c.svc.root, *p);
}

// The column catalogue and the evidence ledger come from the analysis graph's tables; this is
// the one place that reads them.
// The column catalogue with the evidence ledger's marks: the graph's text parsed back, so the
// answer carries the catalogue's own key order.
Reply catalog_answer() {
  auto ledger = grid::tables::ledger();
  if (!ledger) return std::unexpected(failed(ledger.error()));
  const json::Value* validated = ledger->find("validated");
  auto columns = json::parse(grid::tables::catalog_json(validated ? *validated : json::null()));
  if (!columns) return std::unexpected(failed(columns.error()));
  const json::Value* metrics = ledger->find("metrics");
  json::Object o;
  o.push_back("schema_version", "2.5");
  o.push_back("columns", std::move(*columns));
  o.push_back("metrics", metrics ? *metrics : json::null());
  return json::Value(std::move(o));
}

Reply catalog_row(Ctx& c) {
  auto p = params_of(c.params, {}, {});
  if (!p) return std::unexpected(p.error());
  return catalog_answer();
}

Reply multiviewer_row(Ctx& c) {
  auto p = params_of(c.params, {}, {});
  if (!p) return std::unexpected(p.error());
  return views::multiviewer(live_list(c.svc.app->recordings, recorded(), recorder::last_session));
}

// The session views: the parameter checks here, the answer theirs.
views::Where where_of(const Service& svc) {
  return views::Where{svc.root, svc.app->recordings, [](const Path& dir) { return recordings(dir); }};
}
Reply viewed(views::Answer a) {
  if (!a) return refuse(a.error().code, std::move(a.error().message));
  return std::move(*a);
}
Reply telemetry_row(Ctx& c) {
  auto p = params_of(c.params, {"path", "drivers", "laps"}, {"path", "drivers"});
  if (!p) return std::unexpected(p.error());
  auto path = session_path(p->find("path"));
  if (!path) return std::unexpected(path.error());
  auto laps = views::asked(p->find("drivers"), p->find("laps"));
  if (!laps) return refuse(laps.error().code, laps.error().message);
  return viewed(views::telemetry(where_of(c.svc), *path, *laps));
}
Reply track_row(Ctx& c) {
  auto p = params_of(c.params, {"path", "circuit"}, {"path"});
  if (!p) return std::unexpected(p.error());
  auto path = session_path(p->find("path"));
  if (!path) return std::unexpected(path.error());
  return viewed(views::track(where_of(c.svc), views::Puller::of(c.svc.app), *path, integer_of(p->find("circuit"))));
}

// The application service's rows: arguments in row order, then the owner's answer; its error
// becomes `code` with its text.
Reply owned(Result<json::Value> r, int64_t code) {
  if (!r) return refuse(code, r.error().message());
  return *r;
}
// A year argument of the cache rows: an integer that fits 32 bits (null is refused too).
std::expected<int32_t, RpcError> year_arg(const Params& p) {
  auto y = integer_arg(p, "year", "year is a number");
  if (!y) return std::unexpected(y.error());
  if (*y < INT32_MIN || *y > INT32_MAX) return refuse(BAD_PARAMS, "year is a number");
  return static_cast<int32_t>(*y);
}
template <class Op>
Reply cache_year(Ctx& c, int64_t code, Op op) {
  auto p = params_of(c.params, {"year"}, {"year"});
  if (!p) return std::unexpected(p.error());
  auto y = year_arg(*p);
  if (!y) return std::unexpected(y.error());
  return owned(op(*c.svc.app, *y), code);
}
template <class Op>
Reply cache_plain(Ctx& c, Op op) {
  auto p = params_of(c.params, {}, {});
  if (!p) return std::unexpected(p.error());
  return op(*c.svc.app);
}
Reply cache_pull(Ctx& c) {
  auto p = params_of(c.params, {"path"}, {"path"});
  if (!p) return std::unexpected(p.error());
  auto path = text_arg(*p, "path");
  if (!path) return std::unexpected(path.error());
  return owned(c.svc.app->cache_pull(*path), INTERNAL);
}
// The saved or just-built recap; a queued session answers its recap state.
Reply recap_row(Ctx& c) {
  auto p = params_of(c.params, {"path"}, {"path"});
  if (!p) return std::unexpected(p.error());
  if (auto ok = session_text("path")(*p); !ok) return std::unexpected(ok.error());
  const std::string& path = p->find("path")->as_str();
  auto r = c.svc.app->recap(path);
  if (!r) return refuse(INTERNAL, r.error().message());
  if (*r) return std::move(**r);
  return c.svc.app->recap_state(path);
}
Reply cache_pause(Ctx& c) {
  auto p = params_of(c.params, {"paused"}, {"paused"});
  if (!p) return std::unexpected(p.error());
  auto paused = flag_arg(*p, "paused", "paused is true or false");
  if (!paused) return std::unexpected(paused.error());
  return c.svc.app->cache_pause(*paused);
}
Reply season(Ctx& c) {
  auto p = params_of(c.params, {"year"}, {});
  if (!p) return std::unexpected(p.error());
  auto year = season_year(p->find("year"));
  if (!year) return std::unexpected(year.error());
  auto doc = c.svc.app->season(*year);
  // only a read under way is "not there yet"; a read that failed says why
  if (!doc && !doc.error().message().ends_with(appsvc::SEASON_BEING_READ)) return owned(std::move(doc), INTERNAL);
  return owned(std::move(doc), NOT_THERE);
}

// The forecast for a place and days, under the service's data root.
Reply weather_row(Ctx& c) {
  auto p = params_of(c.params, {"lat", "lon", "from", "to"}, {"lat", "lon", "from", "to"});
  if (!p) return std::unexpected(p.error());
  auto lat = number_arg(*p, "lat");
  if (!lat) return std::unexpected(lat.error());
  auto lon = number_arg(*p, "lon");
  if (!lon) return std::unexpected(lon.error());
  auto from = day_arg(*p, "from");
  if (!from) return std::unexpected(from.error());
  auto to = day_arg(*p, "to");
  if (!to) return std::unexpected(to.error());
  auto doc = weather::forecast(c.svc.root, *lat, *lon, *from, *to);
  if (!doc) return std::unexpected(failed(doc.error()));
  return *doc;
}

// A live row: the parameter check, then the run's method.
Reply live_row(Ctx& c, Names allowed, Reply (*method)(Ctx&, const Params&), Names required = {}) {
  auto p = params_of(c.params, allowed, required);
  if (!p) return std::unexpected(p.error());
  return method(c, *p);
}
// The account rows: a refused browser sign-in is a conflict with the one already open.
Reply auth_chrome(Ctx& c) {
  auto p = params_of(c.params, {}, {});
  if (!p) return std::unexpected(p.error());
  return owned(appsvc::App::auth_chrome(c.svc.app), BUSY);
}
Reply auth_signin(Ctx& c) {
  auto p = params_of(c.params, {"cookie"}, {"cookie"});
  if (!p) return std::unexpected(p.error());
  auto cookie = text_arg(*p, "cookie");
  if (!cookie) return std::unexpected(cookie.error());
  return owned(c.svc.app->auth_signin(*cookie), INTERNAL);
}

using Handler = Reply (*)(Ctx&);

struct Row {
  std::string_view name;
  Handler handler;
};

// Sorted by name; the live rows' parameter lists are those of the live methods.
constexpr Row ROWS[] = {
    {"auth.cancel", [](Ctx& c) { return cache_plain(c, [](appsvc::App& a) { return a.auth_cancel(); }); }},
    {"auth.chrome", auth_chrome},
    {"auth.signin", auth_signin},
    {"auth.signout", [](Ctx& c) { return cache_plain(c, [](appsvc::App& a) { return a.auth_signout(); }); }},
    {"auth.status", [](Ctx& c) { return cache_plain(c, [](appsvc::App& a) { return a.auth_status(); }); }},
    {"cache.calendar", [](Ctx& c) { return cache_year(c, INTERNAL, [](appsvc::App& a, int32_t y) { return a.cache_calendar(y); }); }},
    {"cache.clear",
     [](Ctx& c) {
       Reply r = cache_year(c, BUSY, [](appsvc::App& a, int32_t y) { return a.cache_clear(y); });
       if (!r && r.error().message == appsvc::CACHE_CHANGING) r.error().code = INTERNAL;
       return r;
     }},
    {"cache.pause", cache_pause},
    {"cache.pull", cache_pull},
    {"cache.season", [](Ctx& c) { return cache_year(c, INTERNAL, [](appsvc::App& a, int32_t y) { return a.cache_season(y); }); }},
    {"cache.status", [](Ctx& c) { return cache_plain(c, [](appsvc::App& a) { return a.cache_status(); }); }},
    {"cache.usage", [](Ctx& c) { return cache_plain(c, [](appsvc::App& a) { return a.cache_usage(); }); }},
    {"catalog", catalog_row},
    {"hello", hello},
    {"live.control", [](Ctx& c) { return live_row(c, {}, [](Ctx& c, const Params&) { return live_control(c.svc, c.client); }); }},
    {"live.drivers", [](Ctx& c) { return live_row(c, {}, [](Ctx& c, const Params&) { return live_drivers(c.svc, c.client); }); }},
    {"live.laps", [](Ctx& c) { return live_row(c, {}, [](Ctx& c, const Params&) { return live_laps(c.svc, c.client); }); }},
    {"live.metrics",
     [](Ctx& c) {
       return live_row(c, {"level", "columns", "drivers", "laps"},
                       [](Ctx& c, const Params& p) { return live_metrics(c.svc, c.client, p); });
     }},
    {"live.pause",
     [](Ctx& c) { return live_row(c, {"paused"}, [](Ctx& c, const Params& p) { return live_pause(c.svc, c.client, p); }, {"paused"}); }},
    {"live.speed",
     [](Ctx& c) { return live_row(c, {"speed"}, [](Ctx& c, const Params& p) { return live_speed(c.svc, c.client, p); }, {"speed"}); }},
    {"live.start",
     [](Ctx& c) {
       return live_row(c, {"source", "speed", "follow", "path", "skip_to"},
                       [](Ctx& c, const Params& p) { return live_start(c.svc, c.client, p); }, {"source"});
     }},
    {"live.status",
     [](Ctx& c) { return live_row(c, {}, [](Ctx& c, const Params&) -> Reply { return live_status(c.svc, c.client); }); }},
    {"live.stop", [](Ctx& c) { return live_row(c, {}, [](Ctx& c, const Params&) { return live_stop(c.svc, c.client); }); }},
    {"live.timing", [](Ctx& c) { return live_row(c, {}, [](Ctx& c, const Params&) { return live_timing(c.svc, c.client); }); }},
    {"metrics", metrics_row},
    {"multiviewer", multiviewer_row},
    {"radio.clip", radio_clip},
    {"radio.key", radio_key},
    {"radio.tag", radio_tag},
    {"radio.transcript", radio_transcript},
    {"recap", recap_row},
    {"recorder.status",
     [](Ctx& c) -> Reply {
       if (auto p = params_of(c.params, {}, {}); !p) return std::unexpected(p.error());
       return c.svc.app->recorder_status();
     }},
    {"recordings", recordings_row},
    {"season", season},
    {"sessions", sessions_row},
    {"subscribe", [](Ctx& c) { return change_subscriptions(c, true); }},
    {"telemetry", telemetry_row},
    {"track", track_row},
    {"unsubscribe", [](Ctx& c) { return change_subscriptions(c, false); }},
    {"weather", weather_row},
};
static_assert(std::size(ROWS) == 40);

constexpr bool rows_sorted() {
  for (size_t i = 1; i < std::size(ROWS); ++i)
    if (!(ROWS[i - 1].name < ROWS[i].name)) return false;
  return true;
}
static_assert(rows_sorted(), "the method table is kept in byte order for the binary search");

constexpr std::array<std::string_view, 40> row_names() {
  std::array<std::string_view, 40> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = ROWS[i].name;
  return out;
}

}  // namespace

const std::array<std::string_view, 40> METHODS = row_names();

Reply Service::call_one(uint64_t client, std::string_view method, const json::Object& params, Events& events) {
  auto it = std::lower_bound(std::begin(ROWS), std::end(ROWS), method,
                             [](const Row& r, std::string_view m) { return r.name < m; });
  if (it == std::end(ROWS) || it->name != method)
    return refuse(NO_METHOD, "no method " + std::string(method) + ": see hello");
  Ctx c{*this, client, method, params, events};
  return it->handler(c);
}

Reply Service::call_as(uint64_t client, const std::optional<std::string>& device, std::string_view method,
                       const json::Object& params, Events& events) {
  if (device) return display_call(client, *device, method, params, events);
  if (method.starts_with("displays.")) return display_control(client, method, params);
  if (method.starts_with("anywhere.")) return anywhere_control(method, params);
  Reply r = call_one(client, method, params, events);
  // The displays follow the owner's run: whatever became of the call, they hear its state.
  if (method == "live.start" || method == "live.speed" || method == "live.pause" || method == "live.stop") {
    bool owner;
    {
      std::lock_guard lock(playhead_mu);
      owner = playhead == client;
    }
    if (owner) playhead_push();
  }
  return r;
}

}  // namespace kvt::service
