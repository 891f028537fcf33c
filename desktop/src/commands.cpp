/*
 * Routes a page's named command to the host window layer, the engine's sidecar, the updater or the
 * pill's shared state, and hands an Answer to the reply callback. dispatch turns away foreign
 * content first, handles the shell's own names, and passes "plugin:" names to builtin, which
 * checks the window's grant before anything else. Quick commands are answered on the calling
 * thread; waiting for the engine, writing an image and updating run on detached threads that work
 * from their own copies. http_status and body_text then turn an Answer into an HTTP status and a
 * JSON body.
 */
#include "commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

#include "config.h"
#include "numerics/pyjson.h"
#include "numerics/utf8_lossy.h"
#include "save_png.h"

namespace trelvane::commands {

namespace {

using kvt::json::Value;

Answer ok(Value v = nullptr) { return {Kind::Ok, std::move(v)}; }
Answer failed(std::string text) { return {Kind::Failed, Value(std::move(text))}; }

Answer not_found(const std::string& name) { return {Kind::NotFound, Value("command " + name + " not found")}; }
Answer refused(const std::string& name, const std::string& window) {
  return {Kind::Refused, Value("command " + name + " not allowed in the window " + window)};
}
Answer invalid(const std::string& name, const std::string& member, const std::string& why) {
  return {Kind::InvalidArgument, Value("invalid argument `" + member + "` for command `" + name + "`: " + why)};
}

// The body as the object of named arguments, or the invalid-argument answer.
std::expected<Value, Answer> arguments(const Request& r) {
  // Unparsable text and valid JSON of another type get the same answer, so callers can use find on
  // the result without checking.
  auto v = kvt::json::parse(r.body);
  if (!v || !v->is_obj())
    return std::unexpected(Answer{Kind::InvalidArgument, Value("invalid arguments for command `" + r.name + "`: the body is not a JSON object")});
  return std::move(*v);
}

// Names are compared exactly, case included, and the first match wins. The view points into the
// request, so it must not outlive it.
std::optional<std::string_view> header(const Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// Expects a settled state: anything but Ready is reported as a failure, Pending included, so
// callers check or wait first.
Answer from_status(const sidecar::Status& s) {
  if (s.state == sidecar::State::Ready) return ok(s.ready);
  return failed(s.failure);
}

void service_ready(const Shared& shared, Reply reply) {
  auto now = shared.sidecar->status();
  if (now.state != sidecar::State::Pending) {
    reply(from_status(now));
    return;
  }
  // The wait must never hold the main thread: a silent engine would freeze every window.
  std::thread([sidecar = shared.sidecar, reply = std::move(reply)] { reply(from_status(sidecar->wait_ready())); }).detach();
}

void save(const Request& r, Host& host, Reply reply) {
  if (r.json) {
    reply(failed("no image to save"));
    return;
  }
  std::string name = save_png::suggested_name(header(r, "x-file-name"));
  // The request may be gone when the dialog answers, so the image is copied once and then shared
  // by the callback and the thread.
  auto bytes = std::make_shared<std::string>(r.body);
  host.save_dialog(name, [bytes, reply = std::move(reply)](std::expected<std::optional<std::filesystem::path>, std::string> chosen) {
    if (!chosen) return reply(failed(chosen.error()));
    // No path and no error: the page gets null, not a failure.
    if (!*chosen) return reply(ok());
    std::filesystem::path path = **chosen;
    // The write may block on a slow disk: never on the main thread.
    std::thread([bytes, path, reply] {
      if (auto error = save_png::write(path, *bytes)) return reply(failed(*error));
      // A path may hold bytes that aren't UTF-8, which the JSON answer can't carry as they are.
      reply(ok(Value(kvt::utf8::lossy(path.string()))));
    }).detach();
  });
}

// All four numbers are read before the lock, so a bad argument leaves the old rectangle whole. The
// mutex keeps a reader that also takes it from seeing a half-written one.
Answer pill_rect(const Request& r, const Shared& shared) {
  auto args = arguments(r);
  if (!args) return args.error();
  double xywh[4];
  const char* names[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const Value* m = args->find(names[i]);
    if (!m || !m->is_number()) return invalid(r.name, names[i], "a number is required");
    xywh[i] = m->number();
  }
  std::lock_guard lock(shared.pill->rect_mu);
  shared.pill->rect = pill::PillRect{xywh[0], xywh[1], xywh[2], xywh[3]};
  return ok();
}

Answer pill_menu(const Request& r, Host& host) {
  auto args = arguments(r);
  if (!args) return args.error();
  std::optional<std::string> texts[2];
  const char* names[2] = {"size", "rest"};
  for (int i = 0; i < 2; ++i) {
    const Value* m = args->find(names[i]);
    // A missing or null text stays empty and is passed on as such; only another type is an error.
    if (!m || m->is_null()) continue;
    if (!m->is_str()) return invalid(r.name, names[i], "a text is required");
    texts[i] = m->as_str();
  }
  return host.pill_menu(texts[0], texts[1]);
}

Answer pill_size(const Request& r, Host& host) {
  auto args = arguments(r);
  if (!args) return args.error();
  double wh[2];
  const char* names[2] = {"w", "h"};
  for (int i = 0; i < 2; ++i) {
    const Value* m = args->find(names[i]);
    if (!m || !m->is_number()) return invalid(r.name, names[i], "a number is required");
    wh[i] = m->number();
    // The reader takes NaN and Infinity; neither is a size, and the clamp must not see NaN.
    if (!std::isfinite(wh[i])) return invalid(r.name, names[i], "a finite number is required");
  }
  return host.pill_size(pill::clamp_size(wh[0], wh[1]));
}

// The built-in window calls a granted page may make on its own window.
constexpr std::array<std::string_view, 5> WINDOW_CHANGES{"set_always_on_top", "set_focus", "set_visible_on_all_workspaces",
                                                         "start_dragging", "toggle_maximize"};
constexpr std::array<std::string_view, 14> WINDOW_QUERIES{
    "is_maximized", "is_minimized", "is_focused",   "is_visible",   "is_fullscreen",  "is_decorated",    "is_resizable",
    "is_always_on_top", "title",    "inner_size",   "outer_size",   "inner_position", "outer_position", "scale_factor"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The updater's four commands: each runs on a thread of its own (network and disk), and answers
// from there. check: null or {version, notes, date}; the others: null, or the version installed.
void updater(const Request& r, const Shared& shared, Reply reply) {
  // builtin has checked the prefix, so the cut is within the name: "plugin:updater|check" leaves
  // "check".
  std::string_view op = std::string_view(r.name).substr(std::string_view("plugin:updater|").size());
  if (op != "check" && op != "download" && op != "install" && op != "download_and_install") return reply(refused(r.name, r.window));
  if (!shared.updater) return reply(failed("no update source is configured"));
  // op is a view into the request's name, so the thread gets a string of its own; the request may
  // end first.
  std::thread([u = shared.updater, op = std::string(op), reply = std::move(reply)] {
    if (op == "check") {
      auto found = u->check();
      if (!found) return reply(failed(found.error()));
      if (!*found) return reply(ok());
      return reply(ok(Value(kvt::json::Object{{"version", (*found)->version}, {"notes", (*found)->notes}, {"date", (*found)->pub_date}})));
    }
    // "install" skips this block, "download" returns inside it, and "download_and_install" passes
    // through and goes on to install.
    if (op != "install") {
      if (auto got = u->download(); !got) return reply(failed(got.error()));
      if (op == "download") return reply(ok());
    }
    auto installed = u->install();
    if (!installed) return reply(failed(installed.error()));
    reply(ok(Value(*installed)));
  }).detach();
}

void builtin(const Request& r, Host& host, const Shared& shared, Reply reply) {
  // Names are "plugin:<area>|<command>"; an unknown one is refused like an ungranted one.
  if (!config::granted(r.window)) return reply(refused(r.name, r.window));
  std::string_view name = r.name;
  if (name == "plugin:app|version") return reply(ok(Value(std::string(config::VERSION))));
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    auto args = arguments(r);
    if (!args) return reply(args.error());
    const Value* event = args->find("event");
    if (!event || !event->is_str() || event->as_str().empty()) return reply(invalid(r.name, "event", "a name is required"));
    // The flag is true to start listening and false to stop.
    host.listen(r.window, event->as_str(), name == "plugin:event|listen");
    return reply(ok());
  }
  if (name.starts_with("plugin:window|")) {
    // 14 is the length of "plugin:window|".
    std::string_view op = name.substr(14);
    // Queries are matched before the body is parsed, so they work with any body and get an empty
    // object.
    if (among(WINDOW_QUERIES, op)) return reply(host.window_call(r.window, op, Value(kvt::json::Object{})));
    if (!among(WINDOW_CHANGES, op)) return reply(refused(r.name, r.window));
    auto args = arguments(r);
    if (!args) return reply(args.error());
    // These two need a boolean; the other changes pass with whatever the object holds.
    if (op == "set_always_on_top" || op == "set_visible_on_all_workspaces") {
      const Value* v = args->find("value");
      if (!v || !v->is_bool()) return reply(invalid(r.name, "value", "true or false is required"));
    }
    return reply(host.window_call(r.window, op, *args));
  }
  if (name.starts_with("plugin:updater|")) return updater(r, shared, std::move(reply));
  // The process area grants the restart alone: a page never quits the application.
  if (name == "plugin:process|restart") return host.restart(std::move(reply));
  if (name == "plugin:opener|open_url" || name == "plugin:opener|reveal_item_in_dir") {
    auto args = arguments(r);
    if (!args) return reply(args.error());
    const char* member = name == "plugin:opener|open_url" ? "url" : "path";
    const Value* v = args->find(member);
    if (!v || !v->is_str()) return reply(invalid(r.name, member, "a text is required"));
    if (name == "plugin:opener|open_url") {
      // The address is checked here, before the host sees it.
      if (!openable(v->as_str())) return reply({Kind::Refused, Value("not allowed to open " + v->as_str())});
      return host.open_url(v->as_str(), std::move(reply));
    }
    return host.reveal(v->as_str(), std::move(reply));
  }
  reply(refused(r.name, r.window));
}

}  // namespace

// Leaving out a default lets the compiler warn when a new kind has no case; the last return covers
// values outside the enum.
int http_status(Kind kind) {
  switch (kind) {
    case Kind::Ok:
      return 200;
    case Kind::Failed:
      return 500;
    case Kind::NotFound:
      return 404;
    case Kind::Refused:
      return 403;
    case Kind::InvalidArgument:
      return 400;
  }
  return 500;
}

// Failures go out as JSON too, as a quoted string.
std::string body_text(const Answer& answer) { return kvt::pyjson::dumps(answer.value, kvt::pyjson::COMPACT_UTF8); }

bool openable(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // tolower is undefined for most negative values, which a plain char can hold, hence the unsigned
  // parameter.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
  return (scheme == "mailto" || scheme == "tel") && !rest.empty();
}

// For quick commands reply is called before the return, for slow ones from another thread or a
// host callback, so it must work from any thread and must not lean on the caller's locals.
void dispatch(const Request& r, Host& host, const Shared& shared, Reply reply) {
  // Any other page (a web site navigated to in a window) must not reach the shell: the ready
  // record's token opens the engine's whole interface.
  if (!r.own_content) return reply(not_found(r.name));
  const std::string& n = r.name;
  if (n == "focus") {
    host.focus_main();
    return reply(ok());
  }
  if (n == "service_ready") return service_ready(shared, std::move(reply));
  if (n == "save_png") return save(r, host, std::move(reply));
  if (n == "pill_next") {
    // The lock is held until reply returns, so reply must not take opening_mu.
    std::lock_guard lock(shared.pill->opening_mu);
    shared.pill->opening = std::chrono::steady_clock::now();
    return reply(ok());
  }
  if (n == "pill_rect") return reply(pill_rect(r, shared));
  if (n == "pill_menu") return reply(pill_menu(r, host));
  if (n == "pill_size") return reply(pill_size(r, host));
  if (n == "pill_close") {
    host.close_pill();
    return reply(ok());
  }
  // An unknown plugin name ends as Refused (403), any other unknown name as NotFound (404).
  if (n.starts_with("plugin:")) return builtin(r, host, shared, std::move(reply));
  reply(not_found(n));
}

}  // namespace trelvane::commands
