// The shell's answer to a page's command: the eight shell commands, open to every window of
// the application, and the built-in ones (app, event, window, opener), open only to the pages
// of the windows the configuration grants. Only the application's own content is answered:
// any other page (a web site loaded into a window) gets not-found for every name.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/json.h"
#include "pill.h"
#include "pill/menu.h"
#include "sidecar.h"
#include "update/updater.h"

namespace trelvane::commands {

struct Request {
  std::string name;  // compared exactly, with case
  std::string body;  // the bytes as sent
  bool json = false;  // sent as a JSON text (Content-Type application/json), not raw bytes
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string window;  // the label of the calling page's window
  bool own_content = false;  // the page is the application's own (its scheme, or its about:blank pop-up)
};

enum class Kind { Ok, Failed, NotFound, Refused, InvalidArgument };

// Success with a value, or a failure whose value is a short text.
struct Answer {
  Kind kind = Kind::Ok;
  kvt::json::Value value;
};

// The HTTP status a page's call is answered with, and the answer's JSON text.
int http_status(Kind kind);
std::string body_text(const Answer& answer);

using Reply = std::function<void(Answer)>;

// What the commands do through the toolkit; implemented by the application, faked in tests.
// Called on the main thread; the replies may be given later, on any thread.
class Host {
 public:
  virtual ~Host() = default;
  // Un-minimise, show and focus the window "main" when there is one.
  virtual void focus_main() = 0;
  // One granted window call on the caller's own window (already checked).
  virtual Answer window_call(const std::string& label, std::string_view op, const kvt::json::Value& args) = 0;
  virtual void open_url(const std::string& url, Reply reply) = 0;
  virtual void reveal(const std::string& path, Reply reply) = 0;
  // The page of this window listens (or no longer listens) to an app event.
  virtual void listen(const std::string& label, const std::string& event, bool on) = 0;
  // The save dialog suggesting `name`; answers the chosen path, nothing when cancelled, or the
  // dialog's error text.
  virtual void save_dialog(const std::string& name,
                           std::function<void(std::expected<std::optional<std::filesystem::path>, std::string>)> done) = 0;
  virtual void close_pill() = 0;
  // The pill's context menu at the pointer, for the size and rest mode the page keeps; null
  // while there is no pill window, or the failure's text.
  virtual Answer pill_menu(const std::optional<std::string>& size, const std::optional<std::string>& rest) = 0;
  // Resizes the pill window to the clamped size and re-places it; null.
  virtual Answer pill_size(pill::Size size) = 0;
  // Stops the engine and starts the application's current program in place of this process;
  // replies only when that fails.
  virtual void restart(Reply reply) { reply({Kind::Failed, kvt::json::Value("the application can't restart itself here")}); }
};

struct Shared {
  std::shared_ptr<sidecar::Sidecar> sidecar;
  std::shared_ptr<pill::Pill> pill;
  // The self-updater; none answers every updater command with "no update source is configured".
  std::shared_ptr<update::Updater> updater = nullptr;
};

// Answers the request, through `reply`, now or later (service_ready while the engine starts,
// save_png after its dialog).
void dispatch(const Request& request, Host& host, const Shared& shared, Reply reply);

// The opener's rule: true for http, https, mailto and tel addresses.
bool openable(std::string_view url);

}  // namespace trelvane::commands
