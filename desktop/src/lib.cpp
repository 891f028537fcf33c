/*
 * Runs the desktop shell: a GTK main window whose WebKit view shows the embedded pages, and the
 * pill and map pop-ups it opens. Requests for the application's scheme enter at serve, which
 * returns an embedded file or reads a posted command and hands it to commands::dispatch; App does
 * the toolkit work and the answer goes back on the main thread. Widgets and window maps belong to
 * the main thread; the pill's shared state has mutexes and a generation counter that retires old
 * timers. run builds the context, then the window, and stays in the GTK loop until quit.
 */
#include "lib.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "assets.h"
#include "commands.h"
#include "config.h"
#include "numerics/base64.h"
#include "numerics/pyjson.h"
#include "pill.h"
#include "pill/menu.h"
#include "pill/settings.h"
#include "pill/hover.h"
#include "platform/x11.h"
#include "scripts.h"
#include "sidecar.h"
#include "update/updater.h"

namespace trelvane::lib {

// The window's 32 x 32 icon (desktop/icons/32x32.png).
std::string_view icon_png();

namespace {

namespace fs = std::filesystem;
using kvt::json::Value;

// ORIGIN starts with SCHEME, and own_content and build_main_window spell the same origin out as
// literals, so a change here has to be made there as well. The path after IPC is the command's
// name, percent-encoded.
constexpr const char* SCHEME = "trelvane";
constexpr std::string_view ORIGIN = "trelvane://localhost";
constexpr std::string_view IPC = "/__ipc/";

// Follows the kernel's link to the running program rather than argv[0], so the answer depends
// neither on how the program was started nor on the working folder. Nothing when the link can't be
// read.
std::optional<fs::path> program_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Installed: <prefix>/bin beside <prefix>/share/trelvane; in the build tree the resources sit
// in the build folder, beside the program.
std::optional<fs::path> resource_dir() {
  // The installed layout is tried first: for a program in /usr/bin that is /usr/share/trelvane,
  // and only when that is no folder /usr/bin/share/trelvane. The error code overload makes an
  // unreadable path count as absent instead of throwing.
  auto dir = program_dir();
  if (!dir) return std::nullopt;
  const fs::path rel = fs::path("share") / "trelvane";
  std::error_code ec;
  if (fs::is_directory(dir->parent_path() / rel, ec)) return dir->parent_path() / rel;
  if (fs::is_directory(*dir / rel, ec)) return *dir / rel;
  return std::nullopt;
}

// The identifier keeps the application's data apart in the user's data folder. The folder is only
// named here, not created; a caller gets an error text when GLib knows no base folder.
std::expected<fs::path, std::string> app_data_dir() {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return std::unexpected(std::string("no per-user data folder"));
  return fs::path(base) / std::string(config::IDENTIFIER);
}

// Turns %XX into its byte and copies all else, so "a%3Ab" becomes "a:b". A percent sign without
// two hex digits after it stays as it is: "50%" and "%zz" come out unchanged. A plus sign is not
// turned into a space.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && g_ascii_isxdigit(s[i + 1]) && g_ascii_isxdigit(s[i + 2])) {
      out.push_back(static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 + g_ascii_xdigit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Runs f on the main thread (now, when called there).
template <class F>
void on_main(F f) {
  // The callable moves to the heap because the C callback takes one pointer and may run after this
  // function has returned. GLib calls the destroy notify once the source is done, which frees it
  // both when run at once and when queued.
  auto* heap = new F(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        (*static_cast<F*>(p))();
        // One run per call: the source is removed after it.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<F*>(p); });
}

// The build's update source. Only the demonstration's own program (never installed) may take
// another from the environment: a test's local server and the key pair it made.
update::Settings update_settings() {
  // Starts from the values fixed at build time; the variables below are read only in a build that
  // defines TRELVANE_UPDATE_SOURCE_FROM_ENV.
  update::Settings s = update::built_in();
#ifdef TRELVANE_UPDATE_SOURCE_FROM_ENV
  if (const char* e = std::getenv("KVT_TEST_UPDATE_ENDPOINT")) s.endpoint = e;
  // A key that is not valid base64 is ignored and the built-in one stays.
  if (const char* k = std::getenv("KVT_TEST_UPDATE_KEY"))
    if (auto der = kvt::base64::decode(k)) s.public_key = std::move(*der);
#endif
  return s;
}

// The toolkit side of the commands and the owner of the windows. It is made once in run_app and
// never deleted, so callbacks and the supervisor's hooks may keep a bare pointer to it. Its maps
// and window pointers have no lock and must be touched on the main thread only; work from other
// threads goes through on_main.
class App final : public commands::Host {
 public:
  App(bool automation, std::vector<std::string> args) : automation_(automation), args_(std::move(args)) {}

  int run();

  // commands::Host
  void focus_main() override;
  commands::Answer window_call(const std::string& label, std::string_view op, const Value& args) override;
  void open_url(const std::string& url, commands::Reply reply) override;
  void reveal(const std::string& path, commands::Reply reply) override;
  void listen(const std::string& label, const std::string& event, bool on) override;
  void save_dialog(const std::string& name,
                   std::function<void(std::expected<std::optional<fs::path>, std::string>)> done) override;
  void close_pill() override;
  // No pill window is built yet: both have nothing to act on.
  commands::Answer pill_menu(const std::optional<std::string>& size, const std::optional<std::string>& rest) override;
  commands::Answer pill_size(pill::Size size) override;
  void restart(commands::Reply reply) override;

  // Sends an app event to every page that listens to it.
  void emit(const std::string& event, const Value& payload);
  // Serves one request of the application's scheme: an embedded file, or a page's command.
  void serve(WebKitURISchemeRequest* request);
  // Answers a page's command once its body has been read.
  void command(WebKitURISchemeRequest* request, std::string name, std::string body);

 private:
  void build_context();
  void build_main_window();
  GtkWidget* build_menu_bar(GtkAccelGroup* accel);
  void menu_event(const std::string& id);
  // A pop-up of the main page: the pill when the page asked for one, else the map window.
  GtkWidget* new_window(WebKitWebView* opener, WebKitNavigationAction* action);
  // Keeps a window on the application's own pages: any other navigation is ignored (a link the
  // user followed opens in the system browser instead), and a new window is made only for the
  // application's own page.
  void keep_to_own_pages(WebKitWebView* view);
  WebKitWebView* popup_view(WebKitWebView* opener, const GdkRGBA& background);
  GtkWidget* open_pill(WebKitWebView* opener);
  GtkWidget* open_map(WebKitWebView* opener);
  // A pop-up window that closes when its page asks and then forgets its view under `label`.
  void close_with_page(GtkWidget* win, WebKitWebView* view, const char* label);
  // One 30 ms cycle of the pill's hover timer; false once its pill is gone.
  bool hover_cycle(uint64_t generation, uint64_t& cycle, bool& placed);
  // Moves the pill to the top centre of its screen; false without a screen or a frame.
  bool place_pill(bool force);
  std::optional<pill::Rect> pill_frame();
  void apply_settings(const pill::PillSettings& s);
  bool own_content(WebKitWebView* view, WebKitURISchemeRequest* request);
  std::string label_of(WebKitWebView* view);
  GtkWindow* window_of(const std::string& label);
  void quit();

  // Set from the command line: lets a WebDriver session attach to the web context and marks the
  // views as controlled by it.
  const bool automation_;
  const std::vector<std::string> args_;  // the command line, for a restart
  WebKitWebContext* context_ = nullptr;
  // Null until build_main_window has run. The menu's handlers read it when chosen, not when they
  // are made.
  GtkWidget* main_window_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  // The pointers are not owned: GTK's containers keep the views alive, and a pop-up's entry is
  // taken out when its window is destroyed. A view that is missing here has an empty label.
  std::map<std::string, WebKitWebView*> views_;  // by window label
  // The pill window's place from its last configure event: the hover timer reads it every 30 ms,
  // and asking the X server each time costs several round trips (its size GTK keeps itself).
  GtkWindow* framed_ = nullptr;
  // Empty from the pill's opening until its first configure event; pill_frame asks GTK for the
  // position in the meantime.
  std::optional<pill::Point> frame_at_;
  // Kept by label, not by view, so the entry of "main" has to be dropped when that window loads a
  // new page.
  std::map<std::string, std::set<std::string>> listening_;  // window label → events
  commands::Shared shared_{std::make_shared<sidecar::Sidecar>(), std::make_shared<pill::Pill>(),
                           std::make_shared<update::Updater>(update_settings())};
  // Makes quit take effect once, however many ways of closing are used together.
  bool quitting_ = false;
};

// Answers a scheme request with bytes: the status, and the content type both as WebKit's own
// (module scripts are checked against it) and as a header (the only one pages can read).
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string bytes) {
  // The bytes must outlive this call, since WebKit reads the stream later. The heap string is
  // owned by the GBytes, which the stream keeps alive, so it is freed with the stream's last
  // reference.
  auto* copy = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  // Read before our reference to the data is given up below.
  gint64 size = static_cast<gint64>(g_bytes_get_size(data));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string type(content_type);
  // WebKit's own type is the bare one, without parameters: "text/html; charset=utf-8" is cut to
  // "text/html". With no semicolon, find gives npos and the whole text is kept. The header below
  // carries the full form.
  webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  // Files and command answers alike are fetched anew each time, so a page never shows an earlier
  // run's copy.
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A failed command is a complete answer too: its kind becomes the HTTP status and its text the
// JSON body.
void finish_answer(WebKitURISchemeRequest* request, const commands::Answer& answer) {
  finish(request, commands::http_status(answer.kind), "application/json", commands::body_text(answer));
}

// A command's body, read to its end before the command runs.
struct Reading {
  App* app;
  WebKitURISchemeRequest* request;
  GInputStream* stream;
  std::string name;
  std::string body;
};

void read_more(Reading* r);

// Handles one finished read. Bytes mean there may be more, so another read is started; an empty
// block marks the end of the stream and runs the command; an error answers the request itself, and
// the command never runs on half a body.
void on_read(GObject* source, GAsyncResult* result, gpointer p) {
  auto* r = static_cast<Reading*>(p);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (bytes && g_bytes_get_size(bytes) > 0) {
    gsize n = 0;
    const auto* d = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    r->body.append(d, n);
    g_bytes_unref(bytes);
    // The same Reading goes on to the next read, so nothing may be released on this path. Only one
    // read is under way at a time, which keeps the blocks in order.
    read_more(r);
    return;
  }
  if (bytes) g_bytes_unref(bytes);
  if (error) {
    finish_answer(r->request, {commands::Kind::InvalidArgument, Value("can't read the request's body: " + std::string(error->message))});
    g_error_free(error);
  } else {
    // The name and body are moved out, as the Reading is about to be deleted. command takes a
    // reference of its own to the request before it returns, so the release below can't end a
    // request that still waits for its answer.
    r->app->command(r->request, std::move(r->name), std::move(r->body));
  }
  g_object_unref(r->request);
  g_object_unref(r->stream);
  delete r;
}

// Asks for at most 65536 bytes. A body of 150000 bytes therefore takes at least three reads with
// data and one empty read that ends it.
void read_more(Reading* r) { g_input_stream_read_bytes_async(r->stream, 1 << 16, G_PRIORITY_DEFAULT, nullptr, on_read, r); }

// Sorts a request by its path: anything outside the command prefix is looked up among the embedded
// files, the rest must be a POST and becomes a command.
void App::serve(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw ? raw : "";
  if (!path.starts_with(IPC)) {
    // An empty key means that no embedded file matched; the content type and bytes that came with
    // it are still sent, under status 404.
    auto served = assets::serve(path);
    finish(request, served.key.empty() ? 404 : 200, served.content_type, std::move(served.bytes));
    return;
  }
  // path points into memory of the request, so the name is decoded into a string of its own that
  // can outlast this call.
  std::string name = percent_decoded(path.substr(IPC.size()));
  // Commands come only as the bridge sends them: a navigation (a GET, which any page can make
  // happen in a window) runs none and sees not-found.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::strcmp(method, "POST") != 0) {
    finish_answer(request, {commands::Kind::NotFound, Value("command " + name + " not found")});
    return;
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  // A command without arguments may carry no body stream at all; it runs at once with an empty
  // body.
  if (!body) {
    command(request, std::move(name), "");
    return;
  }
  // The new reference to the request and the body stream are released in on_read when the last
  // read is done.
  read_more(new Reading{this, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), body, std::move(name), {}});
}

// Searches by value, as there are never more than a few windows. The empty result names no window,
// so window_of and the grants find nothing for it.
std::string App::label_of(WebKitWebView* view) {
  for (const auto& [label, v] : views_)
    if (v == view) return label;
  return "";
}

// Goes from the view to whatever window holds it now. A view that is not yet in a window is its
// own top level, which the type check turns into null.
GtkWindow* App::window_of(const std::string& label) {
  auto it = views_.find(label);
  if (it == views_.end()) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(it->second));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// Decides whether a call comes from the application's own document, from two signs together: the
// address the view shows and the Origin header of the request. The address alone says nothing
// about a frame inside the page, which shares the view.
bool App::own_content(WebKitWebView* view, WebKitURISchemeRequest* request) {
  if (!view) return false;
  const char* uri = webkit_web_view_get_uri(view);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // The pill's and the map's about:blank pop-ups hold the document the main page wrote into
  // them, so they carry its origin: WebKit sends their same-origin requests with no Origin
  // header at all, and a frame of another origin inside them sends its own.
  if (uri && (std::strcmp(uri, "about:blank") == 0 || g_str_has_prefix(uri, "about:blank#"))) {
    // A blank address proves nothing by itself, so the view must also be registered as one of the
    // two pop-ups. A blank main window or an unknown view is not own content.
    const std::string label = label_of(view);
    return (label == "pill" || label == "map") && (!origin || ORIGIN == origin);
  }
  if (!uri || !g_str_has_prefix(uri, "trelvane://localhost/")) return false;
  // A frame of another origin inside our page must not pass as the page itself.
  if (origin && ORIGIN != origin) return false;
  return true;
}

// Gathers all that dispatch judges a call by: name, body, headers, the calling window and whether
// the page is the application's own. The last two are taken from the view, never from what the
// page sent.
void App::command(WebKitURISchemeRequest* request, std::string name, std::string body) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  commands::Request r;
  r.name = std::move(name);
  r.body = std::move(body);
  r.window = label_of(view);
  r.own_content = own_content(view, request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // Header names are lowered because HTTP doesn't tell case apart and the commands look them up
    // in lower case. Repeated headers are all kept, in order.
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *k, *v;
    while (soup_message_headers_iter_next(&it, &k, &v)) {
      std::string key = k;
      for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
      // A prefix test, so "application/json; charset=utf-8" counts as JSON as well.
      if (key == "content-type") r.json = g_str_has_prefix(v, "application/json");
      r.headers.emplace_back(std::move(key), v);
    }
  }
  // Keeps the request alive until its answer, which may come long after this call. The reference
  // is given back in the reply, so a command must reply exactly once: a second reply would release
  // it twice, none would leave the page waiting.
  g_object_ref(request);
  // r lives only until dispatch returns, so a command that answers later has to copy what it needs
  // from it. The reply may come on any thread, and on_main brings it back to the one WebKit may be
  // used from.
  commands::dispatch(r, *this, shared_, [request](commands::Answer answer) {
    on_main([request, answer = std::move(answer)] {
      finish_answer(request, answer);
      g_object_unref(request);
    });
  });
}

// Builds one script and runs it in the page of each listening window. With "pill-hover" and true
// it ends in emit("pill-hover",true). The leading checks make it do nothing in a page where the
// bridge is not there yet. Must be called on the main thread.
void App::emit(const std::string& event, const Value& payload) {
  std::string script = "window.__TRELVANE__ && window.__TRELVANE__.emit && window.__TRELVANE__.emit(";
  // Both the name and the payload are written as JSON, so quotes and line breaks in them stay data
  // inside the script.
  kvt::pyjson::string(script, event, false);
  script += ",";
  kvt::pyjson::write(script, payload, kvt::pyjson::COMPACT_UTF8);
  script += ")";
  for (const auto& [label, view] : views_) {
    auto it = listening_.find(label);
    if (it == listening_.end() || !it->second.contains(event)) continue;
    // Not waited for: the script's result and its errors are dropped.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

// Listening twice to an event counts once, as the events form a set, so a single "off" ends it. An
// "off" for a window that never listened leaves no empty entry behind.
void App::listen(const std::string& label, const std::string& event, bool on) {
  if (on)
    listening_[label].insert(event);
  else if (auto it = listening_.find(label); it != listening_.end())
    it->second.erase(event);
}

// Un-minimising comes first, since a window that is only presented may stay an icon under some
// window managers.
void App::focus_main() {
  GtkWindow* w = window_of("main");
  if (!w) return;
  gtk_window_deiconify(w);
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_present_with_time(w, GDK_CURRENT_TIME);
}

// Runs one window operation and answers at once. The setters end in the shared null answer, the
// questions return their value directly. An operation that matches no branch also ends in that
// null answer, so names must have been checked before they get here.
commands::Answer App::window_call(const std::string& label, std::string_view op, const Value& args) {
  GtkWindow* w = window_of(label);
  if (!w) return {commands::Kind::Failed, Value("no window " + label)};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // A window that is not realised has no GdkWindow; its state then reads as no flags set, so the
  // state questions answer false.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  auto flag = [&](GdkWindowState f) { return commands::Answer{commands::Kind::Ok, Value((state & f) != 0)}; };
  auto size = [](int width, int height) {
    return commands::Answer{commands::Kind::Ok, Value(kvt::json::Object{{"width", width}, {"height", height}})};
  };
  auto point = [](int x, int y) { return commands::Answer{commands::Kind::Ok, Value(kvt::json::Object{{"x", x}, {"y", y}})}; };
  commands::Answer done{commands::Kind::Ok, nullptr};
  if (op == "set_always_on_top") {
    // The argument is used without a test here: the caller must have made sure that "value" is
    // present and is a boolean.
    gtk_window_set_keep_above(w, args.find("value")->as_bool());
  } else if (op == "set_focus") {
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
  } else if (op == "set_visible_on_all_workspaces") {
    if (args.find("value")->as_bool())
      gtk_window_stick(w);
    else
      gtk_window_unstick(w);
  } else if (op == "start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {commands::Kind::Failed, Value("no pointer to drag with")};
    int x = 0, y = 0;
    // The press happened in the page, so there is no GDK event to take the place from; the window
    // manager is given the pointer's current position on the screen and button 1 instead.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  } else if (op == "is_maximized") {
    return {commands::Kind::Ok, Value(static_cast<bool>(gtk_window_is_maximized(w)))};
  } else if (op == "is_minimized") {
    return flag(GDK_WINDOW_STATE_ICONIFIED);
  } else if (op == "is_fullscreen") {
    return flag(GDK_WINDOW_STATE_FULLSCREEN);
  } else if (op == "is_always_on_top") {
    return flag(GDK_WINDOW_STATE_ABOVE);
  } else if (op == "is_focused") {
    return {commands::Kind::Ok, Value(static_cast<bool>(gtk_window_is_active(w)))};
  } else if (op == "is_visible") {
    return {commands::Kind::Ok, Value(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))))};
  } else if (op == "is_decorated") {
    return {commands::Kind::Ok, Value(static_cast<bool>(gtk_window_get_decorated(w)))};
  } else if (op == "is_resizable") {
    return {commands::Kind::Ok, Value(static_cast<bool>(gtk_window_get_resizable(w)))};
  } else if (op == "title") {
    const char* t = gtk_window_get_title(w);
    return {commands::Kind::Ok, Value(std::string(t ? t : ""))};
  } else if (op == "inner_size") {
    // window_of has found this label in views_, so the lookup can't add an entry. The view's own
    // size is the inner one: in the main window it is smaller than the outer size by the menu
    // bar's height.
    GtkWidget* view = GTK_WIDGET(views_[label]);
    return size(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
  } else if (op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return size(width, height);
  } else if (op == "inner_position" || op == "outer_position") {
    // Both questions get the same answer, the position GTK reports for the window.
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return point(x, y);
  } else if (op == "scale_factor") {
    // GTK 3 gives whole scale factors, so this is 1.0 or 2.0, not 1.5.
    return {commands::Kind::Ok, Value(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))))};
  }
  return done;
}

void App::open_url(const std::string& url, commands::Reply reply) {
  // The C callback can carry only a pointer, so the reply waits on the heap; the unique_ptr in the
  // callback frees it on success and on failure alike.
  auto* heap = new commands::Reply(std::move(reply));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer p) {
        std::unique_ptr<commands::Reply> reply(static_cast<commands::Reply*>(p));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) return (*reply)({commands::Kind::Ok, nullptr});
        std::string text = error ? error->message : "can't open the address";
        if (error) g_error_free(error);
        (*reply)({commands::Kind::Failed, Value(text)});
      },
      heap);
}

// Asks the desktop's file manager over D-Bus to show the file selected in its folder. Each early
// failure replies and returns before the reply is moved to the heap, so exactly one reply is given
// on every path.
void App::reveal(const std::string& path, commands::Reply reply) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return reply({commands::Kind::Failed, Value(text)});
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return reply({commands::Kind::Failed, Value("not a path: " + path)});
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  auto* heap = new commands::Reply(std::move(reply));
  // ShowItems takes a list of addresses and a startup id, left empty here. The -1 means D-Bus's
  // default time limit, so a file manager that doesn't answer ends as an error and the page still
  // gets its reply.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<commands::Reply> reply(static_cast<commands::Reply*>(p));
        GError* error = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (v) {
          g_variant_unref(v);
          return (*reply)({commands::Kind::Ok, nullptr});
        }
        std::string text = error ? error->message : "the file manager did not answer";
        if (error) g_error_free(error);
        (*reply)({commands::Kind::Failed, Value(text)});
      },
      heap);
  // The pending call keeps the connection alive by itself.
  g_object_unref(bus);
}

// Shows the dialog and returns at once; done is called from the response handler, still on the
// main thread. Closing the dialog by its frame is a response other than accept and so counts as
// cancelling.
void App::save_dialog(const std::string& name, std::function<void(std::expected<std::optional<fs::path>, std::string>)> done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, main_window_ ? GTK_WINDOW(main_window_) : nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK itself asks before an existing file is chosen, so a path that reaches done has been
  // confirmed.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "PNG image");
  gtk_file_filter_add_pattern(filter, "*.png");
  gtk_file_chooser_add_filter(chooser, filter);
  using Done = std::function<void(std::expected<std::optional<fs::path>, std::string>)>;
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                          Done& done = *static_cast<Done*>(p);
                          if (response != GTK_RESPONSE_ACCEPT) {
                            done(std::optional<fs::path>());
                          } else if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                            done(std::optional<fs::path>(fs::path(file)));
                            g_free(file);
                          } else {
                            // A null name with an accepted dialog: the place chosen has no local
                            // path, for instance a remote folder.
                            done(std::unexpected(std::string("the chosen location is not a file on this computer")));
                          }
                          // Last on purpose: destroying the dialog drops the signal's closure,
                          // which deletes the Done object used above.
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        new Done(std::move(done)), [](gpointer p, GClosure*) { delete static_cast<Done*>(p); },
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Ends the pill in two steps: the shared state is reset at once under its locks, the window goes
// on the main thread. Called there, as open_pill does, on_main runs before this returns, so the
// old window and its entry in views_ are gone by then. Without a pill window it only resets the
// state.
void App::close_pill() {
  pill::Pill& p = *shared_.pill;
  // First of all: a hover timer compares this number on each cycle and stops when it has moved on.
  p.generation.fetch_add(1);
  {
    std::lock_guard lock(p.rect_mu);
    p.rect.reset();
  }
  {
    std::lock_guard lock(p.hover_mu);
    // 2 stands for neither state known; 0 is the pointer over the pill and 1 the pointer away from
    // it.
    p.hover = 2;
  }
  on_main([this] {
    if (GtkWindow* w = window_of("pill")) {
      platform::set_click_through(w, false);
      gtk_widget_hide(GTK_WIDGET(w));
      // The "destroy" handler set in close_with_page takes the view out of views_.
      gtk_widget_destroy(GTK_WIDGET(w));
    }
  });
}

// The pages the application's windows may show: its own scheme's, and the blank documents its
// page writes the pill and the map into.
bool own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  if (u.empty() || u == "about:blank" || u.starts_with("about:blank#") || u == "about:srcdoc") return true;
  if (u == ORIGIN || u.starts_with(std::string(ORIGIN) + "/") || u.starts_with(std::string(ORIGIN) + "?") ||
      u.starts_with(std::string(ORIGIN) + "#"))
    return true;
  // The page's own in-memory files (an exported image shown before it is saved).
  return u.starts_with("blob:" + std::string(ORIGIN) + "/");
}

// The system browser for an outside address: xdg-open, not waited for.
void open_outside(const char* uri) {
  // The gate for what leaves the application: only http, https, mailto and tel addresses go on, so
  // a file address is dropped without a word.
  if (!uri || !commands::openable(uri)) return;
  // The address is one argument of its own and no shell reads it. As GLib isn't asked to leave the
  // child to us, it reaps the process itself.
  const gchar* argv[] = {"xdg-open", uri, nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "Trelvane: can't open %s: %s\n", uri, error ? error->message : "xdg-open failed");
    if (error) g_error_free(error);
  }
}

void App::keep_to_own_pages(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                                         gpointer) -> gboolean {
                     // Other decisions, such as those on a response, are left to WebKit's default
                     // handling; FALSE means not handled here.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
                     WebKitURIRequest* req = a ? webkit_navigation_action_get_request(a) : nullptr;
                     const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
                     if (own_page(uri)) return FALSE;
                     // Only what the user asked for goes to the browser: a frame or a script
                     // loading an address on its own opens nothing.
                     if (a && webkit_navigation_action_is_user_gesture(a)) open_outside(uri);
                     // Ignoring the decision and returning TRUE ends it: the window stays on its
                     // page whether or not the browser was opened.
                     webkit_policy_decision_ignore(d);
                     return TRUE;
                   }),
                   nullptr);
}

// Shared start of the pill and the map. The caller must put the view into a window, which takes
// over its floating reference, and enter it in views_ so that its commands are recognised.
WebKitWebView* App::popup_view(WebKitWebView* opener, const GdkRGBA& background) {
  // Related to its opener: the same process, settings and scripts, so the page can write into it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "is-controlled-by-automation",
                                            automation_, nullptr));
  webkit_web_view_set_background_color(view, &background);
  keep_to_own_pages(view);
  return view;
}

// Answers a page's request for a pop-up; null refuses it. Which window it becomes is told by a
// recent mark in the shared state, or failing that by the address.
GtkWidget* App::new_window(WebKitWebView* opener, WebKitNavigationAction* action) {
  // Only the application's own page opens windows, and only onto its own pages.
  WebKitURIRequest* asked = action ? webkit_navigation_action_get_request(action) : nullptr;
  if (!own_page(webkit_web_view_get_uri(opener)) || !own_page(asked ? webkit_uri_request_get_uri(asked) : nullptr)) return nullptr;
  bool is_pill = false;
  {
    std::lock_guard lock(shared_.pill->opening_mu);
    if (auto mark = shared_.pill->opening) {
      // Whole seconds since the page's pill_next; a mark in the future counts too.
      is_pill = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *mark).count() < 3;
    }
    // A mark serves one pop-up only, used or too old; otherwise the map opened right after the
    // pill would become a pill as well. With whole seconds, a mark 2.9 s old counts as 2 and is
    // taken, one of 3.0 s is not.
    shared_.pill->opening.reset();
  }
  if (!is_pill) {
    WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    const char* hash = uri ? std::strchr(uri, '#') : nullptr;
    // The fragment must be exactly "pill": "about:blank#pill" opens the pill, "about:blank#pills"
    // or no fragment the map.
    is_pill = hash && std::strcmp(hash + 1, "pill") == 0;
  }
  return is_pill ? open_pill(opener) : open_map(opener);
}

// Replaces any earlier pill, resets the shared state, builds the window hidden and shows it when
// its page is ready. The view is returned to WebKit, which loads the pop-up into it.
GtkWidget* App::open_pill(WebKitWebView* opener) {
  // Must come before views_["pill"] is set below: it destroys the old window, found under that
  // same label.
  close_pill();
  pill::Pill& p = *shared_.pill;
  // Read before the lock is taken, so no one waits on the file. The local copy is also what the
  // first showing uses.
  const pill::PillSettings settings = pill::load_settings();
  {
    std::lock_guard lock(p.settings_mu);
    p.settings = settings;
  }
  {
    std::lock_guard lock(p.rect_mu);
    p.rect.reset();
  }
  {
    std::lock_guard lock(p.hover_mu);
    // Matches the click-through window shown first: the pointer counts as away, so the first hover
    // event is sent when it really comes over the pill.
    p.hover = 1;
  }
  // fetch_add returns the old number, hence the + 1: from 4 the counter goes to 5 and this pill is
  // number 5.
  const uint64_t generation = p.generation.fetch_add(1) + 1;
  // Fully transparent, so that only what the page draws is seen.
  WebKitWebView* view = popup_view(opener, GdkRGBA{0, 0, 0, 0});
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, "Trelvane pill");
  platform::prepare_panel(w);
  // The request is also the least size the window can have, so pill_size has to change it together
  // with the window's size.
  gtk_widget_set_size_request(win, 688, 60);
  gtk_window_set_default_size(w, 688, 60);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  views_["pill"] = view;
  // What the handler needs once the page is ready; the settings are those read at opening.
  struct Opened {
    App* app;
    GtkWindow* window;
    WebKitWebView* view;
    bool on_top, every;
    uint64_t generation;
  };
  auto* o = new Opened{this, w, view, settings.on_top, settings.every, generation};
  g_signal_connect_data(view, "ready-to-show", G_CALLBACK((+[](WebKitWebView*, gpointer q) {
                          auto* o = static_cast<Opened*>(q);
                          // The pill may have been closed or replaced between its making and this
                          // signal; the window pointer is used only while the number is still its
                          // own.
                          if (o->app->shared_.pill->generation.load() != o->generation) return;
                          gtk_widget_show_all(GTK_WIDGET(o->window));
                          platform::set_on_top(o->window, o->on_top);
                          platform::set_every(o->window, o->every);
                          platform::set_click_through(o->window, true);
                          // Each timer keeps its own count and placed flag, so a new pill starts
                          // again with cycle 0 and a forced placement. GLib deletes it when
                          // hover_cycle returns false.
                          struct Timer {
                            App* app;
                            uint64_t generation, cycle = 0;
                            bool placed = false;
                          };
                          g_timeout_add_full(G_PRIORITY_DEFAULT, 30, +[](gpointer t) -> gboolean {
                            auto* timer = static_cast<Timer*>(t);
                            return timer->app->hover_cycle(timer->generation, timer->cycle, timer->placed) ? G_SOURCE_CONTINUE
                                                                                                          : G_SOURCE_REMOVE;
                          }, new Timer{o->app, o->generation}, [](gpointer t) { delete static_cast<Timer*>(t); });
                        })),
                        o, [](gpointer q, GClosure*) { delete static_cast<Opened*>(q); }, GConnectFlags(0));
  // The place of an earlier pill must not be taken for this one's.
  frame_at_.reset();
  framed_ = w;
  g_signal_connect(win, "configure-event", G_CALLBACK((+[](GtkWidget* widget, GdkEventConfigure* e, gpointer q) -> gboolean {
                     auto* app = static_cast<App*>(q);
                     // An older pill window may still send events while it goes; only the current
                     // one may set the place.
                     if (app->framed_ == GTK_WINDOW(widget))
                       app->frame_at_ = pill::Point{static_cast<double>(e->x), static_cast<double>(e->y)};
                     return FALSE;
                   })),
                   this);
  close_with_page(win, view, "pill");
  return GTK_WIDGET(view);
}

// There is one map at most: opening it again destroys the old window, which takes its entry out of
// views_ before the new view is put in.
GtkWidget* App::open_map(WebKitWebView* opener) {
  if (GtkWindow* old = window_of("map")) gtk_widget_destroy(GTK_WIDGET(old));
  WebKitWebView* view = popup_view(opener, GdkRGBA{0, 0, 0, 1});
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, "Track map");
  GdkGeometry hints{};
  hints.min_width = 320;
  hints.min_height = 220;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  // Quit works from the map as from the main window; the main window's other shortcuts act on
  // the main page and stay there.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new_swap(G_CALLBACK(+[](App* app) -> gboolean {
                                                app->quit();
                                                return TRUE;
                                              }),
                                              this, nullptr));
  gtk_window_add_accel_group(w, keys);
  g_object_unref(keys);
  views_["map"] = view;
  // The size is known only now, when the page's window properties have arrived. A width or height
  // of 0 means the page gave none, and the default for that side is used.
  g_signal_connect(view, "ready-to-show", G_CALLBACK((+[](WebKitWebView* v, gpointer) {
                     GtkWindow* w = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                     // The size the page asked for (760 x 540 from the front end).
                     GdkRectangle g{0, 0, 0, 0};
                     webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &g);
                     gtk_window_set_default_size(w, g.width > 0 ? g.width : 760, g.height > 0 ? g.height : 540);
                     gtk_widget_show_all(GTK_WIDGET(w));
                   })),
                   nullptr);
  // The window's title follows the document's; the fixed title stays until the page sets one.
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                     const char* title = webkit_web_view_get_title(v);
                     if (title) gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))), title);
                   }),
                   nullptr);
  close_with_page(win, view, "map");
  return GTK_WIDGET(view);
}

void App::close_with_page(GtkWidget* win, WebKitWebView* view, const char* label) {
  // window.close() from the page, and the window's end however it comes.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                   }),
                   nullptr);
  // label is kept as a pointer, not copied, so callers must pass a string literal, as both do.
  struct Gone {
    App* app;
    WebKitWebView* view;
    const char* label;
  };
  // Only its own entry: a newer window may hold the label by the time this one goes.
  g_signal_connect_data(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer q) {
                          auto* g = static_cast<Gone*>(q);
                          auto it = g->app->views_.find(g->label);
                          if (it != g->app->views_.end() && it->second == g->view) g->app->views_.erase(it);
                        }),
                        new Gone{this, view, label}, [](gpointer q, GClosure*) { delete static_cast<Gone*>(q); },
                        GConnectFlags(0));
}

// The pill's place and size, from the cached configure event when there is one. The position GTK
// reports is the fallback, at the price of asking the X server.
std::optional<pill::Rect> App::pill_frame() {
  GtkWindow* w = window_of("pill");
  if (!w) return std::nullopt;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  if (w == framed_ && frame_at_) return pill::Rect{frame_at_->x, frame_at_->y, static_cast<double>(width), static_cast<double>(height)};
  gtk_window_get_position(w, &x, &y);
  return pill::Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width), static_cast<double>(height)};
}

// Collects what the choice of a screen depends on, lets the pill's rules choose, and moves the
// window when they say so. Without force the rules decide whether the pill may stay where it is.
// True means that the place was settled, even if no move was needed.
bool App::place_pill(bool force) {
  GtkWindow* w = window_of("pill");
  // Never while a mouse button is down: the pill must not jump away under a drag.
  if (!w || platform::buttons_down()) return false;
  pill::Inputs in;
  in.monitors = platform::monitors();
  {
    std::lock_guard lock(shared_.pill->settings_mu);
    in.settings = shared_.pill->settings;
  }
  in.force = force;
  in.frame = pill_frame();
  // Finding the active application's windows is skipped when the result isn't needed: without
  // force, without following and with a known frame.
  if (force || in.settings.follow || !in.frame) in.app = platform::active_app_windows();
  in.pointer = platform::pointer();
  auto target = pill::target_monitor(in);
  auto frame = pill_frame();
  if (!target || !frame) return false;
  pill::Placement at = pill::place_on((*in.monitors)[*target], *frame);
  if (at.move) gtk_window_move(w, static_cast<int>(at.at.x), static_cast<int>(at.at.y));
  return true;
}

// Watches the pointer, since a click-through window gets no mouse events of its own. When the
// pointer enters the pill's drawn part the window starts to take clicks, when it leaves they pass
// through again, and the page is told of each change.
bool App::hover_cycle(uint64_t generation, uint64_t& cycle, bool& placed) {
  pill::Pill& p = *shared_.pill;
  GtkWindow* w = window_of("pill");
  // Checked before anything else: after a close or a replacement this timer must end without
  // touching the new pill. The window test covers a pill closed by its own page, which doesn't
  // change the number.
  if (p.generation.load() != generation || !w) return false;
  // Hidden, not gone: the timer waits on and the cycle count stands still.
  if (!gtk_widget_get_visible(GTK_WIDGET(w))) return true;
  // A held button freezes click-through: a drag or a click is never cut short.
  const platform::PointerState now = platform::pointer_state();
  if (now.buttons) return true;
  std::optional<pill::PillRect> rect;
  {
    // Copied out, so the lock is not held while the frame is asked for and the tests run.
    std::lock_guard lock(p.rect_mu);
    rect = p.rect;
  }
  const auto& pointer = now.at;
  auto frame = pill_frame();
  if (pointer && frame) {
    const bool over = pill::pointer_over(rect, *pointer, *frame);
    std::lock_guard lock(p.hover_mu);
    const uint8_t state = over ? 0 : 1;
    // Acts on a change only. With hover 1 and the pointer now over the pill, state is 0, so clicks
    // are switched on and true is sent; the next cycle finds 0 and 0 and does nothing.
    if (p.hover == 2 || p.hover != state) {
      p.hover = state;
      platform::set_click_through(w, !over);
      emit("pill-hover", Value(over));
    }
  }
  // Every sixteenth counted cycle, about each 480 ms (16 x 30 ms), and on the very first.
  // Placement is forced until it has succeeded once, and after that it only follows the settings.
  if (cycle % 16 == 0) {
    bool ok = place_pill(!placed);
    placed = placed || ok;
  }
  ++cycle;
  return true;
}

// Brings an open pill in line with changed settings. place_pill runs without force, so the rules
// may leave it where it is.
void App::apply_settings(const pill::PillSettings& s) {
  GtkWindow* w = window_of("pill");
  if (!w) return;
  platform::set_on_top(w, s.on_top);
  platform::set_every(w, s.every);
  place_pill(false);
}

// Builds the menu from a model, so the texts, ticks and ids are decided in the pill's own code and
// this only turns them into widgets. A choice comes back through menu_event with the item's id.
// Answers as soon as the menu is up, not when something is chosen.
commands::Answer App::pill_menu(const std::optional<std::string>& size, const std::optional<std::string>& rest) {
  GtkWindow* w = window_of("pill");
  if (!w) return {commands::Kind::Ok, nullptr};
  auto screens = platform::monitors();
  if (!screens) return {commands::Kind::Failed, Value("can't list the screens")};
  pill::PillSettings s;
  {
    std::lock_guard lock(shared_.pill->settings_mu);
    s = shared_.pill->settings;
  }
  auto model = pill::build_menu(s, *screens, size, rest);
  // A std::function because it calls itself for submenus, which a plain lambda held in auto can't
  // do by name.
  std::function<GtkWidget*(const std::vector<pill::MenuItem>&)> build = [&](const std::vector<pill::MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const pill::MenuItem& i : items) {
      GtkWidget* item = nullptr;
      switch (i.kind) {
        case pill::MenuItem::Kind::Separator:
          item = gtk_separator_menu_item_new();
          break;
        case pill::MenuItem::Kind::Submenu:
          item = gtk_menu_item_new_with_label(i.text.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(i.children));
          break;
        case pill::MenuItem::Kind::Check:
          item = gtk_check_menu_item_new_with_label(i.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), i.ticked);  // before the handler: it activates
          break;
        case pill::MenuItem::Kind::Plain:
          item = gtk_menu_item_new_with_label(i.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(item, i.enabled);
      // Items without an id, such as separators, get no handler and do nothing when chosen.
      if (!i.id.empty()) {
        // Two copies are made in turn: one lives as long as the menu item, the other until the
        // idle call has run, so the second stays valid after the menu and its items are destroyed.
        struct Choice {
          App* app;
          std::string id;
        };
        g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer q) {
                                auto* c = static_cast<Choice*>(q);
                                // After the menu has gone: the choice may close the pill window.
                                std::string id = c->id;
                                App* app = c->app;
                                g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer d) -> gboolean {
                                  auto* c = static_cast<Choice*>(d);
                                  c->app->menu_event(c->id);
                                  return G_SOURCE_REMOVE;
                                }, new Choice{app, id}, [](gpointer d) { delete static_cast<Choice*>(d); });
                              }),
                              new Choice{this, i.id}, [](gpointer q, GClosure*) { delete static_cast<Choice*>(q); },
                              GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
  };
  GtkWidget* menu = build(model);
  gtk_widget_show_all(menu);
  // GTK closes a menu before it activates the chosen item. Destroying the menu right here would
  // take the item away before its handler ran, so it waits for an idle moment.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add(+[](gpointer d) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(d));
                       return G_SOURCE_REMOVE;
                     }, m);
                   }),
                   nullptr);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw) return {commands::Kind::Failed, Value("the pill window is not shown")};
  // At the pointer, without a trigger event.
  GdkRectangle at{0, 0, 1, 1};
  if (auto p = platform::pointer()) {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    // The rectangle is relative to the window: with the pointer at 1000, 40 and the window at 616,
    // 0 the menu opens at 384, 40. Without a pointer it opens at the window's top left corner.
    at.x = static_cast<int>(p->x) - x;
    at.y = static_cast<int>(p->y) - y;
  }
  gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return {commands::Kind::Ok, nullptr};
}

commands::Answer App::pill_size(pill::Size size) {
  GtkWindow* w = window_of("pill");
  if (!w) return {commands::Kind::Ok, nullptr};
  auto frame = pill_frame();
  // A size the window already has causes no resize and no new placement, so the page may repeat
  // its call freely.
  if (!frame || !pill::resize_needed(frame->w, frame->h, size)) return {commands::Kind::Ok, nullptr};
  // The request goes first because a window can't become smaller than it: going from 688 x 60 to
  // 400 x 40 by the resize alone would stop at the old size.
  gtk_widget_set_size_request(GTK_WIDGET(w), size.w, size.h);
  gtk_window_resize(w, size.w, size.h);
  // A new width moves the centre, so the pill is placed again.
  place_pill(false);
  return {commands::Kind::Ok, nullptr};
}

// One path for the pill's menu and the menu bar, which passes "updates" and "settings". The id is
// turned into an action first, then carried out.
void App::menu_event(const std::string& id) {
  pill::PillSettings copy;
  pill::MenuAction action;
  {
    std::lock_guard lock(shared_.pill->settings_mu);
    // Runs under the lock because it is handed the shared settings themselves. The copy is taken
    // after it, so it holds whatever the action changed.
    action = pill::menu_action(id, shared_.pill->settings);
    copy = shared_.pill->settings;
  }
  switch (action.kind) {
    case pill::MenuAction::Kind::Emit:
      // An action without a payload sends null.
      emit(action.event, action.payload ? Value(*action.payload) : Value());
      break;
    case pill::MenuAction::Kind::SaveApply:
      // Saved after the lock is released; with no pill window the change waits for the next one.
      pill::save_settings(copy);
      apply_settings(copy);
      break;
    case pill::MenuAction::Kind::Off:
      close_pill();
      emit(action.event, nullptr);
      break;
    case pill::MenuAction::Kind::Nothing:
      break;
  }
}

void App::restart(commands::Reply reply) {
  // The answer would never arrive: the page goes with this process. The program is the one the
  // install made current (the new version), started with this run's own arguments.
  std::vector<std::string> args = args_;
  fs::path program = shared_.updater->program();
  if (args.empty()) args.push_back(program.string());
  // The first argument names the program to start, the others are kept: a run with "--automation"
  // restarts with it.
  args[0] = program.string();
  // On success this process is replaced inside update::restart, so reaching the reply already
  // means failure, and the returned text says why.
  reply({commands::Kind::Failed, Value(update::restart(*shared_.sidecar, program, args))});
}

void App::quit() {
  if (quitting_) return;
  quitting_ = true;
  // Makes gtk_main return in run, which then stops the engine.
  gtk_main_quit();
}

// A menu item that runs f when chosen, with an optional accelerator ("<Control>comma").
template <class F>
GtkWidget* item(GtkWidget* menu, const char* title, GtkAccelGroup* accel, const char* accelerator, F f) {
  GtkWidget* it = gtk_menu_item_new_with_label(title);
  // The callable lives as long as the signal's closure, that is as long as the menu item. What it
  // captures must live at least as long; here that is the App.
  auto* heap = new F(std::move(f));
  g_signal_connect_data(it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<F*>(p))(); }), heap,
                        [](gpointer p, GClosure*) { delete static_cast<F*>(p); }, GConnectFlags(0));
  if (accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator, &key, &mods);
    // The accelerator works through the window's accelerator group and is shown beside the title.
    // Without an accelerator text, accel isn't used.
    gtk_widget_add_accelerator(it, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
  return it;
}

void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// Returns the drop-down to fill, not the title item in the bar.
GtkWidget* submenu(GtkWidget* bar, const char* title) {
  GtkWidget* top = gtk_menu_item_new_with_label(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

// Fills the bar from top-level menus and closures. The closures read main_window_ and views_ when
// an item is chosen, so they follow windows that open and close later.
GtkWidget* App::build_menu_bar(GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* app = submenu(bar, "Trelvane");
  item(app, "About Trelvane", accel, nullptr, [this] {
    GtkWidget* about = gtk_about_dialog_new();
    GtkAboutDialog* a = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(a, std::string(config::PRODUCT).c_str());
    gtk_about_dialog_set_version(a, std::string(config::VERSION).c_str());
    gtk_about_dialog_set_comments(a, std::string(config::ABOUT_COMMENTS).c_str());
    // The application's own icon: without a logo the dialog shows the theme's missing image.
    if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(main_window_))) {
      // The 32 x 32 window icon is doubled for the dialog. If scaling fails the icon itself is
      // used; it belongs to the window and is therefore not released here.
      GdkPixbuf* logo = gdk_pixbuf_scale_simple(icon, 64, 64, GDK_INTERP_BILINEAR);
      gtk_about_dialog_set_logo(a, logo ? logo : icon);
      if (logo) g_object_unref(logo);
    }
    gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(main_window_));
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
  });
  item(app, "Check for Updates\u2026", accel, nullptr, [this] { menu_event("updates"); });
  separator(app);
  item(app, "Settings\u2026", accel, "<Control>comma", [this] { menu_event("settings"); });
  separator(app);
  item(app, "Quit", accel, "<Control>q", [this] { quit(); });

  // The editing items act on the focused page.
  GtkWidget* edit = submenu(bar, "Edit");
  // Makes a handler for one editing command. It acts on the view of the active window, and on the
  // main page when none of the windows is active. The command is kept as a pointer, so it must be
  // a constant text.
  auto editing = [this](const char* command) {
    return [this, command] {
      GtkWindow* active = nullptr;
      for (const auto& [label, view] : views_) {
        GtkWindow* w = window_of(label);
        if (w && gtk_window_is_active(w)) active = w, webkit_web_view_execute_editing_command(view, command);
      }
      if (!active && main_view_) webkit_web_view_execute_editing_command(main_view_, command);
    };
  };
  item(edit, "Undo", accel, "<Control>z", editing(WEBKIT_EDITING_COMMAND_UNDO));
  item(edit, "Redo", accel, "<Shift><Control>z", editing(WEBKIT_EDITING_COMMAND_REDO));
  separator(edit);
  item(edit, "Cut", accel, "<Control>x", editing(WEBKIT_EDITING_COMMAND_CUT));
  item(edit, "Copy", accel, "<Control>c", editing(WEBKIT_EDITING_COMMAND_COPY));
  item(edit, "Paste", accel, "<Control>v", editing(WEBKIT_EDITING_COMMAND_PASTE));
  item(edit, "Select All", accel, "<Control>a", editing(WEBKIT_EDITING_COMMAND_SELECT_ALL));

  GtkWidget* view = submenu(bar, "View");
  item(view, "Toggle Full Screen", accel, "F11", [this] {
    GdkWindow* gdk = gtk_widget_get_window(main_window_);
    // Asks the window's real state instead of keeping a flag, so the toggle stays right when the
    // window manager changes it.
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(GTK_WINDOW(main_window_));
    else
      gtk_window_fullscreen(GTK_WINDOW(main_window_));
  });

  GtkWidget* window = submenu(bar, "Window");
  item(window, "Minimize", accel, "<Control>m", [this] { gtk_window_iconify(GTK_WINDOW(main_window_)); });
  item(window, "Zoom", accel, nullptr, [this] {
    if (gtk_window_is_maximized(GTK_WINDOW(main_window_)))
      gtk_window_unmaximize(GTK_WINDOW(main_window_));
    else
      gtk_window_maximize(GTK_WINDOW(main_window_));
  });
  separator(window);
  // Sends the same delete event as the window's frame button, so it ends the application.
  item(window, "Close Window", accel, "<Control>w", [this] { gtk_window_close(GTK_WINDOW(main_window_)); });
  return bar;
}

// Disables one of the web engine's feature switches by its identifier; false when it has none.
bool disable_feature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (std::strcmp(webkit_feature_get_identifier(f), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, f, FALSE);
      found = true;
    }
  }
  // The features belong to the list, so it is released only after the last one was used.
  webkit_feature_list_unref(all);
  return found;
}

// True when bubblewrap can make a sandbox here: as root in a container it may be refused.
bool sandbox_works() {
  // An ordinary user isn't tested: the answer is yes without starting anything. Only root pays for
  // the trial run.
  if (::geteuid() != 0) return true;
  gint status = -1;
  const gchar* argv[] = {"bwrap", "--ro-bind", "/", "/", "--unshare-all", "true", nullptr};
  // Runs "true" inside a new sandbox and waits for it. Both must hold: the program could be
  // started and it ended with status 0. A missing bwrap fails the first, and the status is then
  // not looked at.
  bool ok = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                         GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                         nullptr, nullptr, nullptr, &status, nullptr) &&
            g_spawn_check_wait_status(status, nullptr);
  return ok;
}

// Prepares everything the views share, and must run before the main view is made from context_.
// Without a user data folder the web data goes to a folder under the system's temporary one.
void App::build_context() {
  std::string data = app_data_dir().value_or(fs::path(g_get_tmp_dir()) / "trelvane").string();
  std::string cache = (fs::path(g_get_user_cache_dir()) / std::string(config::IDENTIFIER)).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (fs::path(data) / "webkit").c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The sandbox stays on wherever it can start; only as root may it be unavailable.
  webkit_web_context_set_sandbox_enabled(context_, sandbox_works());
  // From here on each request for the scheme, files and commands alike, comes to serve on the main
  // thread.
  webkit_web_context_register_uri_scheme(
      context_, SCHEME, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<App*>(p)->serve(r); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Counted as secure so that pages get the web features kept for secure contexts, and as
  // CORS-enabled so that their fetch calls to the scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer p) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, std::string(config::PRODUCT).c_str());
                       // The numbers repeat config::VERSION and have to be changed together with
                       // it.
                       webkit_application_info_set_version(info, 1, 4, 0);
                       webkit_automation_session_set_application_info(s, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer q) {
                                          // A test session gets the existing main view instead of
                                          // a new one. WebKit accepts it because the view was made
                                          // with is-controlled-by-automation set.
                                          return static_cast<App*>(q)->main_view_;
                                        }),
                                        p);
                     }),
                     this);
  }
}

// The handlers are all connected before the first address is loaded at the end, so that load
// already passes through the navigation rules and the pop-up handler.
void App::build_main_window() {
  const config::WindowDecl& d = config::MAIN_WINDOW;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Put in the order bridge, events, links, and run before the page's own scripts. Only the top
  // frame gets them, so a frame inside the page has no bridge.
  for (std::string_view script : {scripts::bridge_js(), scripts::events_js(), scripts::links_js()}) {
    // The C call needs a text ending in a zero byte, which a string_view doesn't promise.
    std::string text(script);
    WebKitUserScript* s = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page opens the pill by itself when a session goes live, without a click.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Live data, timers and sockets keep full speed while the window is hidden or minimised.
  disable_feature(settings, "HiddenPageDOMTimerThrottling");
  disable_feature(settings, "HiddenPageCSSAnimationSuspension");
  main_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation", automation_, nullptr));
  // The view holds its own references to both.
  g_object_unref(settings);
  g_object_unref(content);
  GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(main_view_, &black);
  views_["main"] = main_view_;
  // A new page starts with no listeners: the old page's handlers are gone. Its pill, whose
  // document the old page wrote, goes with it.
  g_signal_connect(main_view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     // Also true for the first load, when there is nothing to clear yet. Later it
                     // covers the reload after the engine's restart.
                     if (e != WEBKIT_LOAD_STARTED) return;
                     static_cast<App*>(p)->listening_.erase("main");
                     static_cast<App*>(p)->close_pill();
                   }),
                   this);
  // Set here for the main view; popup_view does the same for the pill and the map.
  keep_to_own_pages(main_view_);
  // Pop-ups become the pill or the map window.
  g_signal_connect(main_view_, "create", G_CALLBACK(+[](WebKitWebView* v, WebKitNavigationAction* a, gpointer p) -> GtkWidget* {
                     return static_cast<App*>(p)->new_window(v, a);
                   }),
                   this);

  main_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(main_window_);
  gtk_window_set_title(w, std::string(d.title).c_str());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  auto icon = icon_png();
  // The picture is complete only when the loader has been closed without error. If it can't be
  // read the window goes without an icon, and the About dialog leaves its logo out.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.data()), icon.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr))
    gtk_window_set_icon(w, gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  gtk_window_set_default_size(w, d.width, d.height);
  GdkGeometry hints{};
  hints.min_width = d.min_width;
  hints.min_height = d.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #000; }", -1, nullptr);
  // The window is black: the toolkit's dark variant keeps the menu bar's labels light on it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(main_window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w, accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The bar keeps its natural height and the view below it takes all the remaining space.
  // main_window_ is set by now, as the menu's handlers expect.
  gtk_box_pack_start(GTK_BOX(box), build_menu_bar(accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(main_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(main_window_), box);
  // Closing "main" quits, even while another window is open: no window may outlive it.
  g_signal_connect(main_window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<App*>(p)->quit();
                     // TRUE keeps GTK from destroying the window, so main_window_ and main_view_
                     // stay valid while the loop ends.
                     return TRUE;
                   }),
                   this);
  webkit_web_view_load_uri(main_view_, "trelvane://localhost/");
  gtk_widget_show_all(main_window_);
  gtk_widget_grab_focus(GTK_WIDGET(main_view_));
}

// The program's life: the windows come first, so the supervisor's hooks find a main view to act
// on, and the engine is stopped only after the loop has ended.
int App::run() {
  build_context();
  build_main_window();
  sidecar::Hooks hooks;
  // Worked out anew on each call; it uses no widget and none of the App's fields, so it needs no
  // on_main.
  hooks.resolve = [] { return sidecar::Places{app_data_dir(), program_dir(), resource_dir()}; };
  // May be called from the supervisor's thread, hence on_main.
  hooks.restarting = [this] {
    on_main([this] {
      // Sent before the reload: the load that follows removes the main page's listeners, and the
      // event would find nobody.
      emit("service-restarting", nullptr);
      if (main_view_) {
        const char* reload = "location.reload()";
        webkit_web_view_evaluate_javascript(main_view_, reload, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  };
  // The thread holds its own share of the sidecar and a copy of the hooks. It is detached, so the
  // end of the loop doesn't wait for it.
  std::thread([sidecar = shared_.sidecar, hooks] { sidecar->supervise(hooks); }).detach();
  gtk_main();
  shared_.sidecar->stop_engine();
  return 0;
}

}  // namespace

// Sets up GTK and hands over to App. Returns 1 when there is no display to open, before any window
// or thread exists.
int run_app(int argc, char** argv) {
  bool automation = false;
  // Starts at 1 to pass over the program's name, and looks before GTK gets to change the
  // arguments.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  // X11 only: Wayland desktops run the shell through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Trelvane failed to start: can't open the display\n");
    return 1;
  }
  // The application lives until the process ends: the supervisor thread and pending
  // service_ready waits hold references into it.
  auto* app = new App(automation, std::vector<std::string>(argv, argv + argc));
  return app->run();
}

}  // namespace trelvane::lib
