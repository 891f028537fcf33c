// The station's own choices over scripted recordings and recaps: what it logs, when it uploads,
// how often it retries, and what it never writes. Every wait is on a condition, every pause on
// the App's fake clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <deque>
#include <map>
#include <regex>
#include <thread>

#include "app/station.h"
#include "appsvc_fixture.h"
#include "archive/archive_server.h"
#include "feed/recorder.h"
#include "recap/recap.h"
#include "testing/detached_main.h"
#include "testing/testing.h"

namespace kvt::station {
namespace {

namespace fs = std::filesystem;
using appsvc::testing::FakeTime;
using appsvc::testing::Script;

const std::string KEY = "2023/2023-11-14_Test_Grand_Prix/2023-11-14_Qualifying";
const std::string KEY2 = "2023/2023-11-14_Test_Grand_Prix/2023-11-14_Sprint";

std::string utc(double s) {
  std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

json::Value recap_of(std::string_view key, bool provisional) {
  json::Object o;
  o.push_back("v", int64_t{7});
  o.push_back("path", std::string(key));
  if (provisional) o.push_back("provisional", "recording");
  return o;
}

bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 3000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? kvt::testing::read_file(p) : std::string();
}

// stderr (the station's log) goes to a file for the whole program: the stations' threads outlive
// their tests.
const fs::path& log_file() {
  static kvt::testing::TempDir dir;
  static const fs::path file = [] {
    fs::path f = dir / "stderr";
    std::fflush(stderr);
    FILE* out = std::fopen(f.c_str(), "ab");
    ::dup2(::fileno(out), 2);
    return f;
  }();
  return file;
}

// The log's messages, without their "YYYY-MM-DD HH:MM:SS " stamps; other lines are dropped.
std::vector<std::string> messages() {
  std::fflush(stderr);
  static const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(read_or_empty(log_file()));
  for (std::string l; std::getline(in, l);)
    if (std::smatch m; std::regex_match(l, m, stamped)) out.push_back(m[1]);
  return out;
}

// Whether `message` is among the log's messages from the `from`th on.
bool logged(const std::string& message, size_t from) {
  auto all = messages();
  return std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(), message) != all.end();
}

size_t lines_of(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// One station over scripted pieces: the recorder streams each key pushed to `sessions` once
// (finalised); the archive is complete or not; the uploader exits with the code in its file.
struct Rig {
  kvt::testing::TempDir root, bin;
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::deque<std::string>> sessions = std::make_shared<std::deque<std::string>>();
  std::shared_ptr<std::atomic<bool>> complete = std::make_shared<std::atomic<bool>>(false);
  fs::path calls = bin / "calls", code = bin / "code";
  std::shared_ptr<std::map<std::string, int>> made_ = std::make_shared<std::map<std::string, int>>();
  std::map<std::string, int>& made = *made_;  // provisional recaps made, by key

  size_t mark = 0;  // the log's messages before this station's

  Rig() {
    mark = messages().size();
    kvt::testing::write_file(code, "0");
    kvt::testing::write_file(bin / "uploader", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"" + calls.string() +
                                                   "\"\necho >> \"" + calls.string() + "\"\nc=$(cat \"" +
                                                   code.string() + "\")\n[ \"$c\" = 0 ] || echo boom >&2\nexit $c\n");
    fs::permissions(bin / "uploader", fs::perms::owner_all);
  }

  void stream(const std::string& key) {
    std::lock_guard lock(*mu);
    sessions->push_back(key);
  }

  // With `in_calendar` the session is in the year's calendar, so the watcher queues it too.
  void start(bool publish, bool in_calendar) {
    // One live-timing host for the program, whose status says a session is on.
    static kvt::testing::TempDir archive;
    static kvt::testing::ArchiveServer feed({.root = archive.path(), .handler = [](std::string_view target)
                                                                       -> std::optional<kvt::testing::Rule> {
                                               if (target == "/static/StreamingStatus.json")
                                                 return kvt::testing::Rule{.body = R"({"Status":"Available"})"};
                                               return std::nullopt;
                                             }});
    ::setenv("KVT_FEED_URL", feed.base_url().c_str(), 1);
    ::setenv("KVT_UPLOADER", (bin / "uploader").c_str(), 1);
    ::setenv("KVT_RECAPS_URL", "https://recaps.example", 1);
    auto script = std::make_shared<Script>();
    script->indexes[2023] = std::vector<appsvc::Entry>{};
    if (in_calendar)
      script->indexes[2023] = std::vector<appsvc::Entry>{{utc(time->now()), appsvc::Todo{KEY + "/", "Test Grand Prix", "Qualifying"}}};
    appsvc::Options o;
    auto t = time;
    o.now_s = [t] { return t->now(); };
    o.sleep = [t](uint64_t s) { t->sleep(s); };
    o.token = [] { return Result<std::string>("t.o.k"); };
    o.stored_token = [] { return Result<std::string>("t.o.k"); };
    o.backfill = script;
    auto m = mu;
    auto s = sessions;
    o.record = [m, s](const recorder::RecordOptions& r) -> Result<void> {
      std::string key;
      {
        std::lock_guard lock(*m);
        if (s->empty()) return {};
        key = s->front();
        s->pop_front();
      }
      json::Object info;
      info.push_back("Path", key + "/");
      info.push_back("SessionStatus", "Finalised");
      fs::create_directories(r.out.parent_path());
      kvt::testing::write_file(r.out, recorder::line("2023-11-14T22:13:20+00:00", "feed", "SessionInfo", info, "x"));
      r.on_file(r.out);
      return {};
    };
    auto c = complete;
    o.recap_work.pull = [c](std::string_view key, const fs::path& r, const std::optional<std::string>&) -> Result<void> {
      if (!c->load())
        return std::unexpected(archive::error(Error::Kind::ArchiveNotReady, std::string(key) + ": not complete yet (Generating)"));
      fs::path f = cache::topic_file(key, "TimingData", r / "recaps");
      fs::create_directories(f.parent_path());
      kvt::testing::write_file(f, "");
      return {};
    };
    o.recap_work.build = [](std::string_view key, const fs::path&) -> Result<json::Value> { return recap_of(key, false); };
    auto made_by = made_;
    o.recap_work.from_recording = [m, made_by](const fs::path&, std::string_view key, const fs::path&) -> Result<json::Value> {
      std::lock_guard lock(*m);
      ++(*made_by)[std::string(key)];
      return recap_of(key, true);
    };
    o.recap_work.fetch = [](std::string_view) -> std::optional<json::Value> { return std::nullopt; };
    fs::path r = root.path();
    std::thread([o, r, publish] { (void)run(r, std::nullopt, publish, o); }).detach();
  }

  size_t uploads() { return lines_of(read_or_empty(calls)); }
  // Lets the recorder's next pass run (it and the watcher sleep on the same clock).
  // The recorder and the watcher are asleep; the recorder takes what was streamed and sleeps again.
  void next_pass() {
    ASSERT_TRUE(time->asleep(2));
    time->advance(60);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(*mu);
      return sessions->empty();
    }));
    ASSERT_TRUE(time->asleep(2));
  }
  int provisional_made(const std::string& key) {
    std::lock_guard lock(*mu);
    return made[key];
  }
};

// Without --publish the station logs each recap but never runs the uploader nor writes
// published.json, for the provisional recap and the final one alike.
TEST(StationCases, WithoutPublishLogsOnly) {
  static Rig rig;
  rig.stream(KEY);
  rig.start(false, true);
  ASSERT_TRUE(eventually([] { return logged("recap " + KEY + ": made from the recording", rig.mark); })) << read_or_empty(log_file());
  const std::string recording = "recording " + (rig.root / "recordings").string() + "/";
  auto all = messages();
  EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(rig.mark), all.end(), [&](const std::string& m) { return m.starts_with(recording) && m.ends_with(".jsonl"); }))
      << read_or_empty(log_file());
  rig.complete->store(true);
  ASSERT_TRUE(rig.time->asleep(2));  // the recorder and the watcher
  rig.time->advance(300);
  ASSERT_TRUE(eventually([] { return logged("recap " + KEY + ": made from the archive", rig.mark); })) << read_or_empty(log_file());
  EXPECT_EQ(rig.uploads(), 0u);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(rig.root / "recaps" / "published.json", ec));
}

// A failing upload is tried five times, 60 s apart on the App's clock, each failure logged with
// wrangler's line; the recap stays unpublished. Once published as final, a provisional recap
// made later for the same session is neither logged nor uploaded.
TEST(StationCases, RetriesThenFinalIsNeverReplaced) {
  static Rig rig;
  kvt::testing::write_file(rig.code, "1");
  rig.complete->store(true);
  rig.stream(KEY);
  rig.start(true, false);  // only the recorder queues it: one recap ready at a time
  ASSERT_TRUE(eventually([] { return logged("recap " + KEY + ": made from the archive", rig.mark); })) << read_or_empty(log_file());
  for (size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(eventually([&] { return rig.uploads() == n; })) << n;
    const std::string failed = "recap " + KEY + ": not published (try " + std::to_string(n) + " of 5): wrangler: boom";
    ASSERT_TRUE(eventually([&] { return logged(failed, rig.mark); })) << failed << "\n" << read_or_empty(log_file());
    if (n < 5) {
      // The upload waits its 60 s with the recorder and the watcher.
      ASSERT_TRUE(rig.time->asleep(3)) << n;
      EXPECT_EQ(rig.uploads(), n) << "no try before the clock moves";
      rig.time->advance(60);
    }
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(rig.root / "recaps" / "published.json", ec));

  // The session is streamed again: its final recap is ready again and now goes up.
  kvt::testing::write_file(rig.code, "0");
  rig.stream(KEY);
  rig.next_pass();
  const fs::path published = rig.root / "recaps" / "published.json";
  ASSERT_TRUE(eventually([&] { return read_or_empty(published) == "{\n  \"" + KEY + "\": \"archive\"\n}"; }))
      << read_or_empty(published);
  EXPECT_TRUE(logged("recap " + KEY + ": published, https://recaps.example/recaps/" + KEY + "/recap.json", rig.mark))
      << read_or_empty(log_file());
  EXPECT_EQ(rig.uploads(), 6u) << read_or_empty(rig.calls) << read_or_empty(log_file());

  // The saved final recap is gone and the archive copy is generating again: the recording makes a
  // provisional recap. Another session's recap, queued after it, marks that the station is past it.
  const size_t before = messages().size();
  auto saved = recap::file(KEY, rig.root.path());
  ASSERT_TRUE(saved);
  ASSERT_TRUE(fs::remove(*saved));
  rig.complete->store(false);
  rig.stream(KEY);
  rig.next_pass();
  ASSERT_TRUE(eventually([&] { return rig.provisional_made(KEY) == 1; }));
  rig.stream(KEY2);
  rig.next_pass();
  ASSERT_TRUE(eventually([] { return logged("recap " + KEY2 + ": made from the recording", rig.mark); })) << read_or_empty(log_file());
  ASSERT_TRUE(eventually([&] { return rig.uploads() == 7u; })) << read_or_empty(rig.calls);
  const std::string calls = read_or_empty(rig.calls);
  EXPECT_NE(calls.find(KEY2 + "/recap.json|"), std::string::npos) << calls;
  auto all = messages();
  EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), "recap " + KEY + ": made from the recording"), 0) << read_or_empty(log_file());
  EXPECT_EQ(calls.find("public, max-age=60|"), calls.rfind("public, max-age=60|")) << "only the other session's provisional recap\n" << calls;
}

}  // namespace
}  // namespace kvt::station
