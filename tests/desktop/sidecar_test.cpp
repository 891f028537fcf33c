// The engine supervisor against a fake engine (tests/desktop/fake_engine.py, chosen by KVT_BIN)
// that records how it was started and behaves per case: ready, silent, early exit, lines that
// are not UTF-8 or not JSON, crashes, an engine that ignores its stdin's end.
#include "sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "numerics/json.h"
#include "testing/testing.h"

namespace trelvane::sidecar {
namespace {

using namespace std::chrono_literals;
using kvt::testing::TempDir;
namespace fs = std::filesystem;

fs::path fake_engine() { return kvt::testing::source_dir() / "tests" / "desktop" / "fake_engine.py"; }

// True while the process runs; an exited child not reaped yet (a zombie) counts as gone.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The environment of one case, restored afterwards.
class Env {
 public:
  void set(const char* name, const std::string& value) {
    keep(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    keep(name);
    ::unsetenv(name);
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void keep(const char* name) {
    for (auto& [n, v] : saved_)
      if (n == name) return;
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One application run: a scratch application folder, the fake engine in a given case, the
// supervisor on its own thread, and the restart hook counted.
class AppRun {
 public:
  explicit AppRun(const std::string& fake_case, Timing timing = Timing{50ms, 5000ms, 100ms}) : sidecar_(timing) {
    fs::create_directories(dir_ / "log");
    env.set("KVT_BIN", fake_engine().string());
    env.set("FAKE_LOG", (dir_ / "log").string());
    env.set("FAKE_CASE", fake_case);
    env.unset("KVT_DATA");
    env.unset("KVT_RECORDINGS");
    env.unset("KVT_DISPLAY_ROOT");
    places.app_data = dir_ / "app";
    places.program_dir = dir_ / "bin";
    places.resource_dir = dir_ / "res";
  }
  ~AppRun() {
    // Until the supervisor has ended: a restart may still publish an engine after a stop.
    while (thread_.joinable() && !done_) {
      sidecar_.stop_engine();
      for (int i = 1; fs::exists(start_file(i)); ++i) {
        const kvt::json::Value* pid = started(i).find("pid");
        if (pid && alive(static_cast<pid_t>(pid->as_u64()))) ::kill(static_cast<pid_t>(pid->as_u64()), SIGKILL);
      }
      std::this_thread::sleep_for(20ms);
    }
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    hooks_.resolve = [this] { return places; };
    hooks_.restarting = [this] { restarts++; };
    thread_ = std::thread([this] {
      sidecar_.supervise(hooks_);
      done_ = true;
    });
  }
  // Waits for the supervisor thread to end, at most `limit`.
  bool ended(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done_) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  fs::path start_file(int n) const { return dir_ / "log" / ("start-" + std::to_string(n) + ".json"); }
  // How the n-th start was made, as the fake engine recorded it.
  kvt::json::Value started(int n) const {
    auto v = kvt::json::parse(kvt::testing::read_file(start_file(n)));
    return v ? *v : kvt::json::Value();
  }
  // The pid of the n-th start, once its record is there (a slow start may take a while).
  pid_t pid(int n) {
    if (!wait_for([&] { return fs::exists(start_file(n)); })) return -1;
    const kvt::json::Value* p = started(n).find("pid");
    return p ? static_cast<pid_t>(p->as_u64()) : -1;
  }
  bool saw_eof(int n) const { return fs::exists(dir_ / "log" / ("eof-" + std::to_string(n))); }
  bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  const fs::path& dir() const { return dir_.path(); }

  Env env;
  Places places;
  Sidecar sidecar_;
  std::atomic<int> restarts{0};

 private:
  TempDir dir_;
  Hooks hooks_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};


TEST(Sidecar, ReadyRecordArgvWorkingDirectoryAndStop) {
  AppRun run("ready");
  run.env.set("FAKE_INHERITED", "kept");
  run.start();
  Status s = run.sidecar_.wait_ready();
  ASSERT_EQ(s.state, State::Ready);
  EXPECT_EQ(s.ready.find("token")->as_str(), "token-1");
  EXPECT_EQ(s.ready.find("event")->as_str(), "ready");
  auto how = run.started(1);
  fs::path app = run.dir() / "app";
  kvt::json::Array argv{"serve", "--root", (app / "data").string(), "--recordings", (app / "recordings").string(), "--record"};
  EXPECT_EQ(*how.find("argv"), kvt::json::Value(argv));
  EXPECT_EQ(how.find("cwd")->as_str(), app.string());
  EXPECT_EQ(how.find("env")->find("FAKE_INHERITED")->as_str(), "kept");
  EXPECT_EQ(how.find("env")->find("KVT_DISPLAY_ROOT"), nullptr);
  EXPECT_TRUE(fs::is_directory(app / "data") && fs::is_directory(app / "recordings"));

  auto t0 = std::chrono::steady_clock::now();
  run.sidecar_.stop_engine();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(run.saw_eof(1));
  EXPECT_FALSE(alive(run.pid(1)));
  EXPECT_EQ(run.restarts, 0);
}

// Every first line and how it ends: taken as it is when it is JSON of any kind.
TEST(Sidecar, FirstLineCases) {
  struct Case {
    const char* fake;
    State state;
    const char* failure;
  };
  const Case cases[] = {
      {"exit", State::Failed, "the service didn't start"},
      {"not-utf8", State::Failed, "stream did not contain valid UTF-8"},
      {"number", State::Ready, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fake);
    AppRun run(c.fake);
    run.start();
    Status s = run.sidecar_.wait_ready();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.failure, c.failure);
    if (c.state == State::Ready) {
      EXPECT_EQ(s.ready, kvt::json::Value(42));
    } else {
      // The failed engine was stopped before the failure was told: its stdin closed.
      pid_t pid = run.pid(1);
      EXPECT_FALSE(alive(pid));
      // The same text at once, every time.
      EXPECT_EQ(run.sidecar_.wait_ready().failure, c.failure);
    }
  }
}

// A bad first line from an engine that ignores its stdin's end: it still holds its port and
// the data root's locks, so it is killed before Failed is set, as at exit.
TEST(Sidecar, BadLineFromAnEngineIgnoringEofIsKilledFirst) {
  AppRun run("not-json-ignore-eof", Timing{50ms, 600ms, 50ms});
  run.start();
  Status s = run.sidecar_.wait_ready();
  EXPECT_EQ(s.failure, "the service didn't start");
  pid_t pid = run.pid(1);
  // SIGKILL was sent before the failure was set; the death itself follows within moments.
  EXPECT_TRUE(run.wait_for([&] { return !alive(pid); }, 1s));
  EXPECT_TRUE(run.saw_eof(1));
}

TEST(Sidecar, SilentEngineKeepsEveryCallWaiting) {
  AppRun run("silent");
  run.start();
  std::atomic<int> answered{0};
  std::thread a([&] {
    run.sidecar_.wait_ready();
    answered++;
  });
  std::thread b([&] {
    run.sidecar_.wait_ready();
    answered++;
  });
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(run.sidecar_.status().state, State::Pending);
  // Quitting while it starts stops nothing (the child is not published yet); the engine gone,
  // both waiting calls get the same failure.
  run.sidecar_.stop_engine();
  pid_t pid = run.pid(1);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  a.join();
  b.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(run.sidecar_.status().failure, "the service didn't start");
}

TEST(Sidecar, FirstCrashRestartsOnceWithTheNewRecord) {
  AppRun run("crash-once");
  run.start();
  EXPECT_EQ(run.sidecar_.wait_ready().ready.find("token")->as_str(), "token-1");
  ASSERT_TRUE(run.wait_for([&] { return fs::exists(run.start_file(2)); }));
  Status s = run.sidecar_.wait_ready();
  ASSERT_EQ(s.state, State::Ready);
  EXPECT_EQ(s.ready.find("token")->as_str(), "token-2");
  EXPECT_EQ(run.restarts, 1);
  // The restart resolves the places afresh and starts the same way.
  EXPECT_EQ(*run.started(2).find("argv"), *run.started(1).find("argv"));
}

TEST(Sidecar, SecondCrashStopsTheService) {
  AppRun run("crash");
  run.start();
  ASSERT_TRUE(run.ended(10s));
  EXPECT_EQ(run.sidecar_.status().failure, "the service stopped");
  EXPECT_EQ(run.restarts, 1);
  EXPECT_FALSE(fs::exists(run.start_file(3)));
}

// Quitting during a restart finds the exited engine and kills nothing; the new engine, still
// starting, sees its stdin's end when the application's ends close.
TEST(Sidecar, QuitDuringARestart) {
  AppRun run("crash-once");
  run.env.set("FAKE_CASE", "crash-once");
  run.start();
  run.sidecar_.wait_ready();
  ASSERT_TRUE(run.wait_for([&] { return run.restarts == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  run.sidecar_.stop_engine();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(Sidecar, EngineIgnoringEofIsKilledAfterFiveSeconds) {
  AppRun run("ignore-eof", Timing{});
  run.start();
  ASSERT_EQ(run.sidecar_.wait_ready().state, State::Ready);
  pid_t pid = run.pid(1);
  auto t0 = std::chrono::steady_clock::now();
  run.sidecar_.stop_engine();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(run.saw_eof(1));
  // Killed, not waited for: a zombie until this process reaps it.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The engine's stdin reaches no other child: a program started later (a browser the opener
// launched) must not hold it open, or the engine would never see its end.
TEST(Sidecar, StdinPipeReachesNoOtherChild) {
  AppRun run("ready");
  run.start();
  ASSERT_EQ(run.sidecar_.wait_ready().state, State::Ready);
  pid_t other = -1;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto t0 = std::chrono::steady_clock::now();
  run.sidecar_.stop_engine();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(run.saw_eof(1));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(Sidecar, MissingProgramAndUnusablePlaces) {
  {
    AppRun run("ready");
    run.env.set("KVT_BIN", (run.dir() / "no-such-engine").string());
    run.start();
    EXPECT_EQ(run.sidecar_.wait_ready().failure, "can't start the service: No such file or directory");
  }
  {
    // Without KVT_BIN: kvt-engine beside the program, unchecked.
    AppRun run("ready");
    run.env.unset("KVT_BIN");
    run.start();
    EXPECT_EQ(run.sidecar_.wait_ready().failure, "can't start the service: No such file or directory");
  }
  {
    AppRun run("ready");
    run.places.app_data = std::unexpected(std::string("no per-user data folder"));
    run.start();
    EXPECT_EQ(run.sidecar_.wait_ready().failure, "no per-user data folder");
  }
  {
    // A data root under a file can't be created: the system's text alone.
    AppRun run("ready");
    kvt::testing::write_file(run.dir() / "file", "x");
    run.env.set("KVT_DATA", (run.dir() / "file" / "data").string());
    run.start();
    EXPECT_EQ(run.sidecar_.wait_ready().failure, "Not a directory");
  }
}

// KVT_DATA and KVT_RECORDINGS when set and UTF-8; the display folder only when the application
// itself has no KVT_DISPLAY_ROOT and the resources hold display/index.html.
TEST(Sidecar, EnvironmentCases) {
  struct Case {
    const char* name;
    std::optional<std::string> data, recordings, display_root;
    bool display_folder;
    std::string want_data, want_recordings;
    std::optional<std::string> want_display;
  };
  const std::string bad = "/tmp/\xff\xfe";
  const Case cases[] = {
      {"unset", {}, {}, {}, false, "app/data", "app/recordings", {}},
      {"set", "given-data", "given-rec", {}, false, "given-data", "given-rec", {}},
      {"not UTF-8", bad, bad, {}, false, "app/data", "app/recordings", {}},
      {"display folder", {}, {}, {}, true, "app/data", "app/recordings", "res/display"},
      {"display root inherited", {}, {}, "/elsewhere", true, "app/data", "app/recordings", "/elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppRun run("ready");
    auto abs = [&](const std::string& p) { return p.starts_with("/") ? p : (run.dir() / p).string(); };
    if (c.data) run.env.set("KVT_DATA", c.data->starts_with("/") ? *c.data : abs(*c.data));
    if (c.recordings) run.env.set("KVT_RECORDINGS", c.recordings->starts_with("/") ? *c.recordings : abs(*c.recordings));
    if (c.display_root) run.env.set("KVT_DISPLAY_ROOT", *c.display_root);
    if (c.display_folder) {
      fs::create_directories(run.dir() / "res" / "display");
      kvt::testing::write_file(run.dir() / "res" / "display" / "index.html", "<!doctype html>");
    }
    run.start();
    ASSERT_EQ(run.sidecar_.wait_ready().state, State::Ready);
    auto how = run.started(1);
    const auto& argv = how.find("argv")->as_arr();
    EXPECT_EQ(argv[2].as_str(), abs(c.want_data));
    EXPECT_EQ(argv[4].as_str(), abs(c.want_recordings));
    const auto* display = how.find("env")->find("KVT_DISPLAY_ROOT");
    if (c.want_display) {
      ASSERT_NE(display, nullptr);
      EXPECT_EQ(display->as_str(), abs(*c.want_display));
    } else {
      EXPECT_EQ(display, nullptr);
    }
  }
}

}  // namespace
}  // namespace trelvane::sidecar
