// Trelvane itself on a private display: the window, the page connecting to the real engine,
// menu items as app events, focus, a foreign page kept from the shell, Quit stopping the engine;
// with the fake engine the restart's event and reload, a silent engine with answering windows,
// save_png's real dialog and closing the main window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>

#include "shell.h"

namespace trelvane::testing {
namespace {

fs::path fake_engine() { return kvt::testing::source_dir() / "tests" / "desktop" / "fake_engine.py"; }

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

// One page on 127.0.0.1 that tries the shell's commands as any web site could.
class ForeignSite {
 public:
  ForeignSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        std::string page = "<!doctype html><title>elsewhere</title><p>a web site";
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\n\r\n" + page;
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~ForeignSite() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Registers listeners for the given app events; what arrives is kept in sessionStorage, which
// survives a reload.
void listen(Shell& shell, const std::vector<std::string>& events) {
  for (const auto& e : events) {
    auto v = shell.run_async("const done = arguments[arguments.length - 1];"
                             "window.__TRELVANE__.listen(" + Shell::quote(e) + ", (m) => {"
                             " sessionStorage.events = (sessionStorage.events || '') + m.event + ':' + JSON.stringify(m.payload) + ';';"
                             "}).then(() => done('ok'), (err) => done(String(err)));");
    ASSERT_EQ(v, kvt::json::Value("ok")) << text(v);
  }
}

std::string events(Shell& shell) {
  auto v = shell.run("return sessionStorage.events || ''");
  return v.is_str() ? v.as_str() : text(v);
}

std::string wm_state(Shell& shell) { return shell.sh("xprop -id " + shell.window() + " WM_STATE"); }

TEST(Shell, RealEngineWindowMenusFocusForeignPagesAndQuit) {
  // A stand-in for the system browser, which notes the address it was given.
  kvt::testing::TempDir bin;
  const fs::path opened = bin / "opened";
  kvt::testing::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  Shell shell({"PATH=" + bin.path().string() + ":" + std::getenv("PATH")});
  ASSERT_TRUE(shell.ok());

  // The page connects with the ready record and shows hello's answer.
  ASSERT_TRUE(wait_until([&] { return shell.run("return document.body && document.body.dataset.state") == kvt::json::Value("Connected"); }))
      << text(shell.run("return document.body.innerText"));
  EXPECT_EQ(shell.run("return document.getElementById('service').textContent"), kvt::json::Value("kvt"));
  EXPECT_EQ(shell.run("return document.getElementById('schema_version').textContent"), kvt::json::Value("2.5"));
  auto ready = shell.invoke("service_ready");
  ASSERT_EQ(ready.find("ok")->as_bool(), true) << text(ready);
  pid_t engine = static_cast<pid_t>(ready.find("value")->find("pid")->number());
  EXPECT_TRUE(running(engine));

  // The window: 1440 x 900 with a minimum of 960 x 600, titled with the product name.
  std::string geometry;
  EXPECT_TRUE(wait_until([&] { return (geometry = shell.sh("xdotool getwindowgeometry " + shell.window())).find("Geometry: 1440x900") != std::string::npos; }))
      << geometry;
  std::string hints = shell.sh("xprop -id " + shell.window() + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 960 by 600"), std::string::npos) << hints;
  EXPECT_EQ(shell.invoke("plugin:app|version").find("value")->as_str(), "1.4.0");
  EXPECT_EQ(shell.invoke("Focus").find("value")->as_str(), "command Focus not found");

  // Settings on Ctrl+, and "Check for Updates…" from the menu arrive as app events.
  listen(shell, {"settings", "updates"});
  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+comma");
  EXPECT_TRUE(wait_until([&] { return events(shell) == "settings:null;"; }, 15s)) << events(shell);
  shell.sh("xdotool key --clearmodifiers F10 sleep 0.3 key Down sleep 0.1 key Down sleep 0.1 key Return");
  EXPECT_TRUE(wait_until([&] { return events(shell) == "settings:null;updates:null;"; }, 15s)) << events(shell);

  // The menu bar's labels stand out from the black window: light on dark, not dark grey.
  const fs::path bar = bin / "bar.png";
  shell.sh("import -window " + shell.window() + " -crop 360x22+0+0 +repage '" + bar.string() + "'");
  std::istringstream range(shell.sh("convert '" + bar.string() + "' -colorspace Gray -format '%[fx:maxima] %[fx:minima]' info:"));
  double lightest = 0, darkest = 1;
  range >> lightest >> darkest;
  EXPECT_GT(lightest - darkest, 0.5) << "menu labels from " << darkest << " to " << lightest;

  // About shows the application's red "T", not the theme's grey missing-image sign.
  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers F10 sleep 0.3 key Down sleep 0.1 key Return");
  std::string about;
  ASSERT_TRUE(wait_until([&] { return !(about = shell.sh("xdotool search --onlyvisible --name '^About Trelvane$' || true")).empty(); }, 10s));
  about = about.substr(0, about.find('\n'));
  std::this_thread::sleep_for(500ms);
  const fs::path dialog = bin / "about.png";
  shell.sh("import -window " + about + " '" + dialog.string() + "'");
  const std::string red = shell.sh("convert '" + dialog.string() + "' -fx '(r > 0.6 && g < 0.2 && b < 0.2) ? 1 : 0' -format '%[fx:mean*w*h]' info:");
  EXPECT_GT(std::stod(red), 300) << "red pixels in the About dialog: " << red;
  shell.sh("xdotool windowactivate --sync " + about + " key Escape");
  EXPECT_TRUE(wait_until([&] { return shell.sh("xdotool search --onlyvisible --name '^About Trelvane$' || true").empty(); }, 10s));

  // focus brings a minimised window back; while minimised, the page's timers keep full speed.
  shell.run("window.__ticks = 0; window.__timer = setInterval(() => window.__ticks++, 10); return 1");
  shell.sh("xdotool windowminimize --sync " + shell.window());
  EXPECT_NE(wm_state(shell).find("Iconic"), std::string::npos);
  shell.run("window.__ticks = 0; return 1");
  std::this_thread::sleep_for(1s);
  EXPECT_GT(shell.run("clearInterval(window.__timer); return window.__ticks").number(), 40);
  EXPECT_TRUE(wait_until([&] { return shell.run("return document.visibilityState") == kvt::json::Value("hidden"); }, 15s))
      << text(shell.run("return document.visibilityState"));
  EXPECT_EQ(text(shell.invoke("focus")), R"({"ok":true,"value":null})");
  EXPECT_TRUE(wait_until([&] { return wm_state(shell).find("Normal") != std::string::npos; }, 15s)) << wm_state(shell);

  // The main window keeps to the application's own pages: a script sending it to a web site
  // leaves it where it was, and so does a link the user clicks, which opens in the system
  // browser (xdg-open) instead. A frame of a web site never loads, so it can't open the map.
  ForeignSite site;
  const std::string home = shell.run("return location.href").as_str();
  shell.run("location.href = " + Shell::quote(site.url()) + "; return 1");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shell.run("return location.href").as_str(), home);
  EXPECT_FALSE(fs::exists(opened)) << "a script's navigation opened the browser";
  shell.run("const f = document.createElement('iframe'); f.id = 'outside'; f.src = " + Shell::quote(site.url()) +
            "; document.body.append(f); return 1");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shell.run("try { return document.getElementById('outside').contentWindow.location.href } catch (e) { return 'other origin' }"),
            kvt::json::Value("about:blank"));
  shell.run("const a = document.createElement('a'); a.href = " + Shell::quote(site.url()) +
            "; a.textContent = 'out'; a.style = 'position:fixed;inset:0;z-index:9;font-size:200px;background:#fff';"
            "document.body.append(a); return 1");
  shell.sh("xdotool windowactivate --sync " + shell.window() + " mousemove --window " + shell.window() + " 700 500 click 1");
  EXPECT_TRUE(wait_until([&] { return fs::exists(opened) && kvt::testing::read_file(opened) == site.url() + "\n"; }, 10s));
  EXPECT_EQ(shell.run("return location.href").as_str(), home);
  EXPECT_TRUE(shell.run("return typeof window.__TRELVANE__ === 'object'").as_bool());
  shell.run("document.querySelectorAll('a, iframe').forEach((e) => e.remove()); return 1");

  // A navigation to a command's address does nothing: commands are POSTs only. (A web site's
  // no-cors command can't be tried here any more: no web site loads in the window.)
  shell.sh("xdotool windowminimize --sync " + shell.window());
  shell.go("trelvane://localhost/__ipc/focus");
  std::this_thread::sleep_for(1s);
  EXPECT_NE(wm_state(shell).find("Iconic"), std::string::npos);
  EXPECT_NE(text(shell.run("return document.body.innerText")).find("not found"), std::string::npos);
  shell.sh("xdotool windowactivate --sync " + shell.window());

  // Quit closes the engine's stdin; the engine and the application both exit.
  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 10s));
  EXPECT_TRUE(wait_until([&] { return !running(engine); }, 2s));
}

// service_ready's token, or nothing when the call met a page being replaced (the driver then
// answers with its own error object).
std::string token_of(const kvt::json::Value& answer) {
  const kvt::json::Value* value = answer.find("value");
  const kvt::json::Value* token = value ? value->find("token") : nullptr;
  return token && token->is_str() ? token->as_str() : "";
}

TEST(Shell, FakeEngineRestartReloadsTheMainPageOnce) {
  kvt::testing::TempDir log;
  fs::path crash = log / "crash";
  Shell shell({"KVT_BIN=" + fake_engine().string(), "FAKE_LOG=" + log.path().string(), "FAKE_CASE=crash-once",
               "FAKE_CRASH_ON=" + crash.string()});
  ASSERT_TRUE(shell.ok());
  // The first engine lives until told, so the page listens before the crash.
  auto first = shell.invoke("service_ready");
  ASSERT_EQ(token_of(first), "token-1") << text(first);
  listen(shell, {"service-restarting"});
  shell.run("window.__before_reload = true; return 1");
  kvt::testing::write_file(crash, "");
  // While the page is replaced the driver's calls fail; a later one sees the new page.
  EXPECT_TRUE(wait_until([&] { return shell.run("return window.__before_reload === undefined") == kvt::json::Value(true); }, 20s));
  EXPECT_EQ(events(shell), "service-restarting:null;");
  EXPECT_EQ(shell.run("return performance.getEntriesByType('navigation')[0].type"), kvt::json::Value("reload"));
  kvt::json::Value second;
  EXPECT_TRUE(wait_until([&] { return !token_of(second = shell.invoke("service_ready")).empty(); }, 20s)) << text(second);
  EXPECT_EQ(token_of(second), "token-2") << text(second);
  EXPECT_FALSE(fs::exists(log / "start-3.json"));
}

// The map window: a page of another address is never loaded into it, and Ctrl+Q quits from it
// as from the main window.
TEST(Shell, TheMapWindowKeepsToOwnPagesAndQuitsOnControlQ) {
  kvt::testing::TempDir log;
  Shell shell({"KVT_BIN=" + fake_engine().string(), "FAKE_LOG=" + log.path().string()});
  ASSERT_TRUE(shell.ok());
  // A web address asked for as the new window opens none.
  shell.run("window.__away = window.open('http://127.0.0.1:9/', 'trelvane-map', 'popup,width=760,height=540'); return 1");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shell.sh("xdotool search --name '^Track map$' || true"), "");
  shell.run("window.__map = window.open('', 'trelvane-map', 'popup,width=760,height=540');"
            "window.__map.document.title = 'Track map'; return 1");
  std::string map;
  ASSERT_TRUE(wait_until([&] { return !(map = shell.sh("xdotool search --onlyvisible --name '^Track map$' || true")).empty(); }, 10s));
  map = map.substr(0, map.find('\n'));
  // Sent elsewhere, it stays on its blank page.
  shell.run("window.__map.location.href = 'http://127.0.0.1:9/'; return 1");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shell.run("return window.__map.location.href"), kvt::json::Value("about:blank"));
  shell.sh("xdotool windowactivate --sync " + map + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s)) << "Ctrl+Q in the map window";
}

TEST(Shell, SilentEngineLeavesTheWindowsAnswering) {
  kvt::testing::TempDir log;
  Shell shell({"KVT_BIN=" + fake_engine().string(), "FAKE_LOG=" + log.path().string(), "FAKE_CASE=silent"});
  ASSERT_TRUE(shell.ok());
  shell.run("window.__ready = 'waiting'; window.__TRELVANE__.invoke('service_ready').then(() => window.__ready = 'answered'); return 1");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(shell.run("return window.__ready"), kvt::json::Value("waiting"));
  EXPECT_EQ(text(shell.invoke("focus")), R"({"ok":true,"value":null})");
  EXPECT_EQ(shell.run("return document.getElementById('state').textContent"), kvt::json::Value("Waiting for the service"));
  // Quit while the engine starts: nothing to stop, the application ends at once.
  auto t0 = std::chrono::steady_clock::now();
  shell.sh("xdotool windowactivate --sync " + shell.window() + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto how = kvt::json::parse(kvt::testing::read_file(log / "start-1.json"));
  pid_t engine = static_cast<pid_t>(how->find("pid")->number());
  ::kill(engine, SIGKILL);
}

// save_png through the real dialog, typed into with xdotool; then closing "main" quits.
TEST(Shell, SavePngDialogAndClosingMainQuits) {
  kvt::testing::TempDir log;
  Shell shell({"KVT_BIN=" + fake_engine().string(), "FAKE_LOG=" + log.path().string(), "FAKE_CASE=ready"});
  ASSERT_TRUE(shell.ok());
  fs::path target = shell.home() / "poster.png";
  shell.run("window.__saved = null; window.__TRELVANE__.invoke('save_png', new Uint8Array([137, 80, 78, 71, 0, 255]),"
            " {'x-file-name': encodeURIComponent('Lap one.png')}).then((v) => window.__saved = {ok: v}, (e) => window.__saved = {failed: e});"
            " return 1");
  std::string dialog;
  ASSERT_TRUE(wait_until([&] {
    auto ids = shell.sh("xdotool search --onlyvisible --class Trelvane");
    for (size_t at = 0; at < ids.size();) {
      auto nl = ids.find('\n', at);
      std::string id = ids.substr(at, nl - at);
      if (!id.empty() && id != shell.window()) dialog = id;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return !dialog.empty();
  }, 20s));
  // The name field holds the suggested name and the focus; a whole path typed there names the
  // file. A loaded machine may drop the first keys: type again until the dialog is gone.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(wait_until([&] {
    if (!shell.run("return window.__saved").is_null()) return true;
    shell.sh("xdotool windowactivate --sync " + dialog + " key --clearmodifiers ctrl+a type --delay 10 '" + target.string() + "'");
    shell.sh("xdotool key --clearmodifiers Return");
    return wait_until([&] { return !shell.run("return window.__saved").is_null(); }, 3s);
  }, 30s));
  EXPECT_EQ(text(shell.run("return window.__saved")), "{\"ok\":" + Shell::quote(target.string()) + "}");
  EXPECT_EQ(kvt::testing::read_file(target), std::string("\x89PNG\0\xff", 6));

  // Closing "main" quits the application, and the engine sees its stdin's end.
  shell.sh("wmctrl -i -c " + shell.window());
  EXPECT_TRUE(wait_until([&] { return !running(shell.app_pid()); }, 10s));
  EXPECT_TRUE(fs::exists(log / "eof-1"));
}

}  // namespace
}  // namespace trelvane::testing
