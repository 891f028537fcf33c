// The shell's commands as a page calls them, against fake windows: names, grants, the
// application's own content only, argument decoding, service_ready's waits, and save_png's
// suggested names, writes and failures.
#include "commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "numerics/json.h"
#include "save_png.h"
#include "testing/testing.h"

namespace trelvane::commands {
namespace {

using namespace std::chrono_literals;
using kvt::json::Value;
namespace fs = std::filesystem;

// Records what the commands ask of the windows, for tests to compare afterwards. Replies and the
// dialog's answer are given inside the call itself, so the records are complete as soon as a
// command has answered.
struct FakeHost final : Host {
  int focused = 0;
  std::vector<std::string> calls;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> listens;
  // The name last handed to save_dialog. SavePng empties it before each case, so an empty value
  // afterwards means the dialog was not asked.
  std::string suggested;
  // What the dialog answers: a path, nothing (cancelled) or an error text.
  std::expected<std::optional<fs::path>, std::string> choice = std::optional<fs::path>();

  void focus_main() override { focused++; }
  // Keeps only the window and the operation, as in "map set_always_on_top". The arguments are
  // dropped, so these tests can tell that a call arrived but not with which value.
  Answer window_call(const std::string& label, std::string_view op, const Value&) override {
    calls.push_back(label + " " + std::string(op));
    return {Kind::Ok, Value(true)};
  }
  void open_url(const std::string& url, Reply reply) override {
    opened.push_back(url);
    reply({Kind::Ok, nullptr});
  }
  void reveal(const std::string& path, Reply reply) override {
    opened.push_back("reveal " + path);
    reply({Kind::Ok, nullptr});
  }
  // Only registrations are kept; a call with on false leaves no record.
  void listen(const std::string& label, const std::string& event, bool on) override {
    if (on) listens.emplace_back(label, event);
  }
  // Answers with a copy of choice before returning, so the test must set choice before it makes
  // the call.
  void save_dialog(const std::string& name,
                   std::function<void(std::expected<std::optional<fs::path>, std::string>)> done) override {
    suggested = name;
    done(choice);
  }
  void close_pill() override {}
  std::vector<std::string> pill_calls;
  // An absent member is written as "-", so {"size": null, "rest": "hide"} is recorded as "menu -
  // hide".
  Answer pill_menu(const std::optional<std::string>& size, const std::optional<std::string>& rest) override {
    pill_calls.push_back("menu " + size.value_or("-") + " " + rest.value_or("-"));
    return {Kind::Ok, nullptr};
  }
  int restarts = 0;
  // Always fails, so the test process carries on. The counter is what shows that the host was
  // really reached.
  void restart(Reply reply) override {
    ++restarts;
    reply({Kind::Failed, Value("can't start /x: No such file or directory")});
  }
  Answer pill_size(pill::Size s) override {
    pill_calls.push_back("size " + std::to_string(s.w) + " " + std::to_string(s.h));
    return {Kind::Ok, nullptr};
  }
};

// One call with the defaults of an ordinary page in the main window, so that most tests give only
// a name and a body. The tests fill it by position, so changing the order of the members changes
// what their initialisers mean.
struct Call {
  std::string name;
  std::string body = "{}";
  std::string window = "main";
  // Whether the calling page is the application's own content; false stands for a web site loaded
  // into the window.
  bool own = true;
  bool json = true;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// GoogleTest builds a new fixture for each test, so host and shared start fresh there. Within one
// test the records add up over the calls unless the test clears them.
class Commands : public ::testing::Test {
 protected:
  // The answer to one call, waiting for it when it comes later.
  Answer call(const Call& c) {
    // Request takes its members in another order than Call: json and headers come before window
    // and own.
    Request r{c.name, c.body, c.json, c.headers, c.window, c.own};
    // The promise is shared because the reply may run on another thread, and because a lambda
    // owning a bare promise could not be copied. A command that answered twice would make
    // set_value throw, so this also holds dispatch to one answer.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatch(r, host, shared, [promise](Answer a) { promise->set_value(std::move(a)); });
    // ADD_FAILURE is used because the ASSERT macros return without a value, which a function
    // returning Answer can't do.
    if (future.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << c.name << " never answered";
    return future.get();
  }
  // A string value comes back as it stands, without JSON quotes, so failure texts can be compared
  // or searched directly. Other values go through body_text.
  std::string text(const Answer& a) { return a.value.is_str() ? a.value.as_str() : body_text(a); }

  FakeHost host;
  Shared shared{std::make_shared<sidecar::Sidecar>(), std::make_shared<pill::Pill>()};
};

TEST_F(Commands, NamesAndTheCallersContent) {
  // Names are matched by case. The count of 1 after the next call also shows that "Focus" did not
  // reach the host.
  EXPECT_EQ(call({"Focus"}).kind, Kind::NotFound);
  EXPECT_EQ(call({"focus"}).kind, Kind::Ok);
  EXPECT_EQ(host.focused, 1);
  EXPECT_EQ(call({"pill_close", "not json"}).kind, Kind::Ok);  // a command without arguments ignores its body
  EXPECT_EQ(call({"no_such"}).kind, Kind::NotFound);

  // A web site loaded into a window reaches nothing: every name is not-found, even the ones
  // that exist, and nothing happens.
  for (const char* name : {"service_ready", "focus", "save_png", "pill_rect", "plugin:app|version", "plugin:opener|open_url"}) {
    SCOPED_TRACE(name);
    Call c{name};
    c.own = false;
    Answer a = call(c);
    EXPECT_EQ(a.kind, Kind::NotFound);
    EXPECT_EQ(http_status(a.kind), 404);
  }
  // Still the 1 from the application's own call above: the foreign "focus" in the loop was
  // answered without touching the host.
  EXPECT_EQ(host.focused, 1);
}

TEST_F(Commands, PillRect) {
  EXPECT_EQ(call({"pill_rect", R"({"x": 1, "y": 2, "w": 30.5, "h": 40})"}).kind, Kind::Ok);
  // The fraction in 30.5 is kept; unlike pill_size, this command doesn't round.
  EXPECT_EQ(shared.pill->rect, (pill::PillRect{1, 2, 30.5, 40}));
  struct Bad {
    const char* body;
    const char* names;  // the member the failure names, or "" for a body that is no object
  };
  const Bad bad[] = {
      {R"({"x": 0, "y": 0, "w": 0})", "`h`"},
      {R"({"x": "1", "y": 0, "w": 0, "h": 0})", "`x`"},
      {R"({"x": 0, "y": null, "w": 0, "h": 0})", "`y`"},
      {"[1, 2, 3, 4]", "not a JSON object"},
      {"x=1", "not a JSON object"},
      {"", "not a JSON object"},
  };
  // The area stored above is the baseline. A body whose first members are good, such as the one
  // lacking only h, must not be stored in part, and the failure's text must hold both the
  // command's name and what was wrong.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    Answer a = call({"pill_rect", b.body});
    EXPECT_EQ(a.kind, Kind::InvalidArgument);
    EXPECT_NE(text(a).find(b.names), std::string::npos) << text(a);
    EXPECT_NE(text(a).find("pill_rect"), std::string::npos);
    EXPECT_EQ(shared.pill->rect, (pill::PillRect{1, 2, 30.5, 40}));  // the old area stays
  }
  // Unknown members are ignored, and an area of no size is stored as given. It is pointer_over
  // that treats such an area as catching nothing.
  EXPECT_EQ(call({"pill_rect", R"({"x": 0, "y": 0, "w": 0, "h": 0, "extra": true})"}).kind, Kind::Ok);
  EXPECT_EQ(shared.pill->rect, (pill::PillRect{0, 0, 0, 0}));
}

TEST_F(Commands, PillNextKeepsTheLaterTimeAndPillWindowCommandsWithoutAPill) {
  call({"pill_next"});
  auto first = *shared.pill->opening;
  // The comparison below is strict, so the pause makes sure the two values differ.
  std::this_thread::sleep_for(2ms);
  call({"pill_next"});
  EXPECT_GT(*shared.pill->opening, first);
  // The null comes from FakeHost, which answers both pill window commands with Ok and no value.
  EXPECT_TRUE(call({"pill_menu", R"({"size": "m", "rest": "facts"})"}).value.is_null());
  EXPECT_TRUE(call({"pill_size", R"({"w": 300, "h": 40})"}).value.is_null());
}

TEST_F(Commands, PillSizeAndMenuArguments) {
  struct Case {
    const char* name;
    const char* body;
    Kind kind;
    const char* host;  // what the host was asked, "" for nothing
  };
  // Sizes reach the host rounded and clamped: 100.4 is raised to 120 and 500 lowered to 400, while
  // 200.5 becomes 201. A finite 1e308 is clamped to the largest size, but NaN and the infinities
  // are refused. For pill_menu a null member counts as absent, and a member of another type is an
  // error.
  const Case cases[] = {
      {"pill_size", R"({"w": 100.4, "h": 500})", Kind::Ok, "size 120 400"},
      {"pill_size", R"({"w": 200.5, "h": 30})", Kind::Ok, "size 201 30"},
      {"pill_size", R"({"w": 1e308, "h": 1e308})", Kind::Ok, "size 4000 400"},
      {"pill_size", R"({"w": NaN, "h": 40})", Kind::InvalidArgument, ""},
      {"pill_size", R"({"w": 300, "h": Infinity})", Kind::InvalidArgument, ""},
      {"pill_size", R"({"w": -Infinity, "h": 40})", Kind::InvalidArgument, ""},
      {"pill_size", R"({"w": "300", "h": 40})", Kind::InvalidArgument, ""},
      {"pill_size", R"({"w": 300})", Kind::InvalidArgument, ""},
      {"pill_size", "[300, 40]", Kind::InvalidArgument, ""},
      {"pill_menu", "{}", Kind::Ok, "menu - -"},
      {"pill_menu", R"({"size": "l", "rest": "facts"})", Kind::Ok, "menu l facts"},
      {"pill_menu", R"({"size": null, "rest": "hide"})", Kind::Ok, "menu - hide"},
      {"pill_menu", R"({"size": 2})", Kind::InvalidArgument, ""},
      {"pill_menu", R"({"rest": true})", Kind::InvalidArgument, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body);
    // Without this the records of earlier cases would be compared again.
    host.pill_calls.clear();
    Answer a = call({c.name, c.body});
    EXPECT_EQ(a.kind, c.kind) << text(a);
    if (c.kind == Kind::InvalidArgument) { EXPECT_NE(text(a).find(c.name), std::string::npos) << text(a); }
    // An empty host text means an empty list is expected: a call with bad arguments must fail
    // before the host is asked.
    EXPECT_EQ(host.pill_calls, *c.host ? std::vector<std::string>{c.host} : std::vector<std::string>{});
  }
}

// Runs built-in commands from each window, then checks what got through to the host. Refused means
// the grant or the command's own limits forbid the call, InvalidArgument that its body can't be
// used.
TEST_F(Commands, BuiltInsByGrant) {
  struct Case {
    const char* name;
    const char* body;
    const char* window;
    Kind kind;
  };
  // The order of the rows matters, since the lists checked after the loop hold the host's records
  // in call order. Each row from "pill" is refused. For open_url the scheme is matched without
  // regard to case, and "http:" with nothing after it is refused like a forbidden scheme, whereas
  // a number in place of the text is a bad argument.
  const Case cases[] = {
      {"plugin:app|version", "{}", "main", Kind::Ok},
      {"plugin:app|version", "{}", "map", Kind::Ok},
      {"plugin:app|version", "{}", "pill", Kind::Refused},
      {"plugin:window|set_focus", "{}", "pill", Kind::Refused},
      {"plugin:process|exit", "{}", "main", Kind::Refused},
      {"plugin:fs|read_file", "{}", "main", Kind::Refused},
      {"plugin:window|set_size", "{}", "main", Kind::Refused},
      {"plugin:window|close", "{}", "main", Kind::Refused},
      {"plugin:window|is_minimized", "not json", "main", Kind::Ok},
      {"plugin:window|toggle_maximize", "{}", "main", Kind::Ok},
      {"plugin:window|set_always_on_top", "{}", "map", Kind::InvalidArgument},
      {"plugin:window|set_always_on_top", R"({"value": true})", "map", Kind::Ok},
      {"plugin:window|set_visible_on_all_workspaces", R"({"value": 1})", "map", Kind::InvalidArgument},
      {"plugin:window|start_dragging", "[]", "main", Kind::InvalidArgument},
      {"plugin:event|listen", R"({"event": "settings"})", "main", Kind::Ok},
      {"plugin:event|listen", R"({"event": "settings"})", "pill", Kind::Refused},
      {"plugin:event|listen", "{}", "main", Kind::InvalidArgument},
      {"plugin:opener|open_url", R"({"url": "https://example.com/a?b"})", "main", Kind::Ok},
      {"plugin:opener|open_url", R"({"url": "MAILTO:someone@example.com"})", "main", Kind::Ok},
      {"plugin:opener|open_url", R"({"url": "tel:+441234"})", "main", Kind::Ok},
      {"plugin:opener|open_url", R"({"url": "file:///etc/passwd"})", "main", Kind::Refused},
      {"plugin:opener|open_url", R"j({"url": "javascript:alert(1)"})j", "main", Kind::Refused},
      {"plugin:opener|open_url", R"({"url": "/etc/passwd"})", "main", Kind::Refused},
      {"plugin:opener|open_url", R"({"url": "http:"})", "main", Kind::Refused},
      {"plugin:opener|open_url", R"({"url": 7})", "main", Kind::InvalidArgument},
      {"plugin:opener|reveal_item_in_dir", R"({"path": "/tmp/a.png"})", "main", Kind::Ok},
      // Without an update source every updater command fails with its reason; the pill has none.
      {"plugin:updater|check", "{}", "main", Kind::Failed},
      {"plugin:updater|download_and_install", "{}", "map", Kind::Failed},
      {"plugin:updater|check", "{}", "pill", Kind::Refused},
      {"plugin:updater|remove", "{}", "main", Kind::Refused},
      {"plugin:process|restart", "{}", "pill", Kind::Refused},
      {"plugin:process|restart", "{}", "main", Kind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.body + " from " + c.window);
    EXPECT_EQ(call({c.name, c.body, c.window}).kind, c.kind);
  }
  EXPECT_EQ(call({"plugin:app|version"}).value, Value("1.4.0"));
  EXPECT_EQ(call({"plugin:updater|install"}).value, Value("no update source is configured"));
  // Two rows ask for a restart but only main's arrives. Its Failed is the fake host's own answer,
  // while the pill is refused beforehand.
  EXPECT_EQ(host.restarts, 1);
  // Addresses are passed on exactly as written, capitals included, and none of the refused ones is
  // here.
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://example.com/a?b", "MAILTO:someone@example.com", "tel:+441234",
                                                   "reveal /tmp/a.png"}));
  // set_always_on_top appears once although two rows call it: the row without a value stopped at
  // its arguments.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"main is_minimized", "main toggle_maximize", "map set_always_on_top"}));
  EXPECT_EQ(host.listens, (std::vector<std::pair<std::string, std::string>>{{"main", "settings"}}));
}

// service_ready against a fake engine that takes a moment: two early calls both get the
// record; after a failure the same text comes at once, every time.
TEST_F(Commands, ServiceReady) {
  // Declared before the hooks and threads that use it, so the folder is still there until both
  // supervisors have been joined.
  kvt::testing::TempDir dir;
  fs::create_directories(dir / "log");
  ::setenv("KVT_BIN", (kvt::testing::source_dir() / "tests/desktop/fake_engine.py").c_str(), 1);
  ::setenv("FAKE_LOG", (dir / "log").c_str(), 1);
  ::setenv("FAKE_CASE", "slow", 1);
  ::setenv("FAKE_DELAY", "0.4", 1);
  sidecar::Hooks hooks;
  hooks.resolve = [&] { return sidecar::Places{dir / "app", std::nullopt, std::nullopt}; };
  // supervise stays busy while the engine runs, so it gets a thread of its own and the calls below
  // can wait for its result.
  std::thread supervisor([&] { shared.sidecar->supervise(hooks); });
  // The async policy forces real threads. With deferred ones the second call would start only
  // after the first had its answer, and the two would never wait together.
  auto a = std::async(std::launch::async, [&] { return call({"service_ready"}); });
  auto b = std::async(std::launch::async, [&] { return call({"service_ready", "not even json"}); });
  Answer ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.kind, Kind::Ok);
  EXPECT_EQ(ra.value.find("token")->as_str(), "token-1");
  // Equal records show that both callers were served by the same start of the engine.
  EXPECT_EQ(ra.value, rb.value);
  // The engine must be stopped before the join, which waits for supervise to return.
  shared.sidecar->stop_engine();
  supervisor.join();

  // A new Sidecar is needed because the first already holds a successful start; the pill's state
  // plays no part here and is shared.
  Shared failed{std::make_shared<sidecar::Sidecar>(), shared.pill};
  ::setenv("KVT_BIN", (dir / "missing").c_str(), 1);
  // With no program to start, supervise returns by itself. Joining at once means the failure is
  // already recorded when the loop begins.
  std::thread(&sidecar::Sidecar::supervise, failed.sidecar.get(), hooks).join();
  for (int i = 0; i < 3; ++i) {
    Request r{"service_ready", "", false, {}, "main", true};
    std::optional<Answer> got;
    dispatch(r, host, failed, [&](Answer x) { got = std::move(x); });
    ASSERT_TRUE(got);  // at once, on the calling thread
    EXPECT_EQ(got->kind, Kind::Failed);
    EXPECT_EQ(got->value, Value("can't start the service: No such file or directory"));
  }
  // The environment belongs to the whole process, so these would otherwise leak into later tests.
  for (const char* v : {"KVT_BIN", "FAKE_LOG", "FAKE_CASE", "FAKE_DELAY"}) ::unsetenv(v);
}

TEST(SavePng, SuggestedNames) {
  struct Case {
    // No header and an empty header are different cases: the first gives the default name, the
    // second an empty one.
    std::optional<std::string> header;
    std::string name;
  };
  // Escapes are decoded once, "+" stays a plus, and an incomplete or non-hex escape is left as
  // written. %FF decodes to a byte that is not UTF-8 and becomes U+FFFD. A raw control or
  // non-ASCII byte other than tab rejects the whole header in favour of the default. Slashes go
  // after decoding: "..%2F..%2Fetc%2Fpasswd" becomes "../../etc/passwd" and then "....etcpasswd".
  const Case cases[] = {
      {std::nullopt, "Trelvane.png"},
      {"Lap%20comparison.png", "Lap comparison.png"},
      {"%41%42.png", "AB.png"},
      {"%e2%80%a6.png", "\xE2\x80\xA6.png"},
      {"a+b.png", "a+b.png"},
      {"%4", "%4"},
      {"%zz.png", "%zz.png"},
      {"%+A.png", "%+A.png"},
      {"%FF.png", "\xEF\xBF\xBD.png"},
      {"caf\xC3\xA9.png", "Trelvane.png"},  // a raw byte above 0x7E
      {"a\x7F.png", "Trelvane.png"},
      {"a\nb.png", "Trelvane.png"},
      {"a\tb.png", "a\tb.png"},
      {"", ""},
      // "/" and NUL never reach the dialog: the name can only name a file in its folder.
      {"..%2F..%2Fetc%2Fpasswd", "....etcpasswd"},
      {"a/b.png", "ab.png"},
      {"a%00b.png", "ab.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    // The view points into c.header, which outlives the call.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(save_png::suggested_name(h), c.name);
  }
}

TEST_F(Commands, SavePng) {
  kvt::testing::TempDir dir;
  fs::path target = dir / "out.png";
  struct Case {
    const char* what;
    std::string body;
    bool json;
    std::vector<std::pair<std::string, std::string>> headers;
    std::expected<std::optional<fs::path>, std::string> choice;
    Kind kind;
    std::string answer;  // the path, or the failure's text; "" for null
    std::string suggested;
  };
  // The cases share one target and run in order, each finding the file as the last left it. A JSON
  // body fails before the dialog is asked, hence its empty suggested name.
  const std::vector<Case> cases = {
      {"bytes", "\x89PNG\r\n\x1a\nrest", false, {{"x-file-name", "Lap%20one.png"}}, std::optional(target), Kind::Ok,
       target.string(), "Lap one.png"},
      {"over an existing file", "new", false, {}, std::optional(target), Kind::Ok, target.string(), "Trelvane.png"},
      {"empty body", "", false, {}, std::optional(target), Kind::Ok, target.string(), "Trelvane.png"},
      {"a JSON body", R"({"png": "x"})", true, {}, std::optional(target), Kind::Failed, "no image to save", ""},
      {"cancelled", "x", false, {}, std::optional<fs::path>(), Kind::Ok, "", "Trelvane.png"},
      {"not a file", "x", false, {}, std::unexpected(std::string("the chosen location is not a file on this computer")),
       Kind::Failed, "the chosen location is not a file on this computer", "Trelvane.png"},
      {"folder gone", "x", false, {}, std::optional(dir / "gone" / "a.png"), Kind::Failed,
       "can't write " + (dir / "gone" / "a.png").string() + ": No such file or directory", "Trelvane.png"},
  };
  // What the target should hold now. It goes from "old" to the PNG bytes, to "new", to the empty
  // body, and the later cases must all leave that empty file alone.
  std::string last = "old";
  kvt::testing::write_file(target, last);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.suggested = "";
    host.choice = c.choice;
    Answer a = call({"save_png", c.body, "main", true, c.json, c.headers});
    EXPECT_EQ(a.kind, c.kind);
    if (c.answer.empty())
      EXPECT_TRUE(a.value.is_null());
    else
      EXPECT_EQ(text(a), c.answer);
    EXPECT_EQ(host.suggested, c.suggested);
    // Cancelling is Ok too but has no path, so only an Ok with a path counts as a write.
    if (c.kind == Kind::Ok && !c.answer.empty()) last = c.body;
    EXPECT_EQ(kvt::testing::read_file(target), last);  // written whole, or untouched
  }
}

// A write that fails half-way (the file-size limit here) keeps the old file whole.
TEST(SavePng, FailedWriteKeepsTheOldFile) {
  kvt::testing::TempDir dir;
  fs::path target = dir / "poster.png";
  kvt::testing::write_file(target, "the old poster");
  // The child has no other way to hand its error text back to the test.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The size limit holds for a whole process, so it is set in a child and can't disturb the test
  // program's own writes.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit of 4096 bytes is far below the 100000 written, so the write breaks off part-way.
    // With SIGXFSZ ignored, the system reports an error instead of killing the child.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto error = save_png::write(target, std::string(100000, 'x'));
    // Success gives no error and so an empty text, which fails the comparison in the parent.
    std::string out = error.value_or("");
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading goes on until the pipe's end, which comes only once each write end is closed. That is
  // why the parent closes its own copy first.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, "can't write " + target.string() + ": File too large");
  EXPECT_EQ(kvt::testing::read_file(target), "the old poster");
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path(), target);  // no temporary left
}

}  // namespace
}  // namespace trelvane::commands
