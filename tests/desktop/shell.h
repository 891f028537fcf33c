// Trelvane running for one test: a private X display (1920x1080, or the monitors asked for) with
// openbox, WebKitWebDriver started with the test's environment, and one automation session whose
// browser is the application itself (its "--automation" switch). Scripts run in the main
// window's page; X tools (xdotool, xprop) run against the same display.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"
#include "testing/xvfb.h"
#include "testing/xvnc.h"

namespace trelvane::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (::posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// True while the process runs; an exited child not reaped yet counts as gone.
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

inline bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Shell {
 public:
  using Screens = std::vector<kvt::testing::Xvnc::Screen>;
  // `env`: NAME=value pairs added to the test's own environment for the driver and the app.
  // `monitors`: the screens of a display with several monitors (Xvnc); none: one Xvfb screen.
  explicit Shell(std::vector<std::string> env = {}, const Screens& monitors = {}) {
    if (monitors.empty()) {
      xvfb_.emplace("1920x1080x24");
      if (xvfb_->display()) display_ = *xvfb_->display();
    } else {
      xvnc_.emplace(monitors[0].w, monitors[0].h);
      if (xvnc_->display()) display_ = *xvnc_->display();
      if (!display_.empty()) {
        if (std::string e = xvnc_->layout(monitors); !e.empty()) {
          ADD_FAILURE() << "the monitors were not set: " << e;
          return;
        }
      }
    }
    if (display_.empty()) {
      ADD_FAILURE() << "the X server did not start";
      return;
    }
    env.push_back("DISPLAY=" + display_);
    env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    // The test's own variables, except those given here (getenv takes the first of two).
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool given = false;
      for (const auto& g : env) given = given || std::string_view(g).substr(0, g.find('=')) == name;
      if (!given && name != "WAYLAND_DISPLAY") env_.emplace_back(entry);
    }
    for (auto& e : env) env_.push_back(std::move(e));
    openbox_ = spawn_with({"openbox"}, env_);
    port_ = kvt::testing::free_port();
    driver_ = spawn_with({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env_);
    if (!wait_until([&] { return http("GET", "/status", "").first == 200; }, 10s)) {
      ADD_FAILURE() << "WebKitWebDriver did not answer";
      return;
    }
    kvt::json::Object options{{"binary", std::getenv("KVT_TRELVANE")}, {"args", kvt::json::Array{"--automation"}}};
    kvt::json::Object caps{{"alwaysMatch", kvt::json::Object{{"webkitgtk:browserOptions", options}}}};
    auto [status, body] = http("POST", "/session", kvt::pyjson::dumps(kvt::json::Object{{"capabilities", caps}}, kvt::pyjson::COMPACT_UTF8));
    auto v = kvt::json::parse(body);
    if (status != 200 || !v) {
      ADD_FAILURE() << "no session: " << body;
      return;
    }
    session_ = v->find("value")->find("sessionId")->as_str();
    auto id = sh("timeout 60 xdotool search --sync --onlyvisible --name '^Trelvane$' | head -1");
    window_ = id.substr(0, id.find('\n'));
    app_pid_ = std::atoi(sh("xdotool getwindowpid " + window_).c_str());
  }
  ~Shell() {
    if (app_pid_ > 0 && running(app_pid_)) ::kill(app_pid_, SIGKILL);
    for (pid_t p : {driver_, openbox_}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  bool ok() const { return !session_.empty() && !window_.empty(); }
  const std::string& window() const { return window_; }
  pid_t app_pid() const { return app_pid_; }
  const fs::path& home() const { return home_.path(); }
  // Changes the monitors of a display started with several; empty on success, else why not.
  std::string layout(const Screens& monitors) { return xvnc_ ? xvnc_->layout(monitors) : "one fixed screen"; }

  // Runs a script in the main page; its return value (the driver's error object on failure).
  kvt::json::Value run(const std::string& script) { return execute("sync", script); }
  // Runs a script whose last argument is the callback that ends it.
  kvt::json::Value run_async(const std::string& script) { return execute("async", script); }
  // The answer of a shell command called from the page: {ok, value} or {ok: false, status, value}.
  kvt::json::Value invoke(const std::string& name, const std::string& body_js = "{}") {
    return run_async("const done = arguments[arguments.length - 1];"
                     "window.__TRELVANE__.invoke(" + quote(name) + ", " + body_js + ")"
                     ".then((v) => done({ok: true, value: v}), (e) => done({ok: false, value: e}));");
  }
  // The main view as a PNG written to `path`; false when the driver gives none.
  bool screenshot(const fs::path& path) {
    auto [status, reply] = http("GET", "/session/" + session_ + "/screenshot", "");
    auto v = kvt::json::parse(reply);
    const kvt::json::Value* b64 = v ? v->find("value") : nullptr;
    if (status != 200 || !b64 || !b64->is_str()) return false;
    fs::path text = home_.path() / "screenshot.b64";
    kvt::testing::write_file(text, b64->as_str());
    sh("base64 -d " + quote(text.string()) + " > " + quote(path.string()));
    return fs::file_size(path) > 0;
  }
  // Navigates the main view.
  void go(const std::string& url) { http("POST", "/session/" + session_ + "/url", "{\"url\":" + quote(url) + "}"); }

  // A shell command with this display; its stdout.
  std::string sh(const std::string& command) {
    // One group, so the runner's stdin redirection cannot land on the last command of a pipe.
    std::string full = "{ export DISPLAY=" + display_ + "; " + command + "; }";
    return kvt::testing::run(full);
  }

  static std::string quote(const std::string& s) {
    std::string out;
    kvt::pyjson::string(out, s, true);
    return out;
  }

 private:
  kvt::json::Value execute(const char* kind, const std::string& script) {
    std::string body = "{\"script\":" + quote(script) + ",\"args\":[]}";
    auto [status, reply] = http("POST", "/session/" + session_ + "/execute/" + kind, body);
    auto v = kvt::json::parse(reply);
    if (!v || !v->find("value")) return kvt::json::Value("no reply: " + reply);
    return *v->find("value");
  }

  std::pair<long, std::string> http(const std::string& method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path, out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return {status, out};
  }

  kvt::testing::TempDir home_;
  std::optional<kvt::testing::Xvfb> xvfb_;
  std::optional<kvt::testing::Xvnc> xvnc_;
  std::string display_;
  std::vector<std::string> env_;
  pid_t openbox_ = -1, driver_ = -1, app_pid_ = -1;
  int port_ = 0;
  std::string session_, window_;
};

}  // namespace trelvane::testing
