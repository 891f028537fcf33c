// The service's live recorder against a local archive whose StreamingStatus.json a rule sets,
// with the recording itself scripted: no request without a token, no recording without
// "Available", the carried-on file reported by its own path, the recap queued only for a
// session the recording saw end, and the idle status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/appsvc.h"
#include "appsvc_fixture.h"
#include "archive/archive_server.h"
#include "feed/recorder.h"
#include "testing/detached_main.h"
#include "testing/testing.h"

namespace kvt::appsvc {
namespace {

namespace fs = std::filesystem;
using testing::at;
using testing::dump;
using testing::Harness;

// The session info line a scripted recording ends with.
std::string info_line(const std::string& path, const std::string& status) {
  // Both timestamps are fixed, so the lines of two scripted recordings differ only in path and
  // status.
  json::Object d;
  d.push_back("Path", path);
  d.push_back("SessionStatus", status);
  return recorder::line("2026-05-01T12:00:00+00:00", "feed", "SessionInfo", d, "2026-05-01T12:00:00Z");
}

// Declaration order matters here. The server's handler copies `status` and `mu`, so both must
// exist before it, and `h` comes last so that the Harness is destroyed first, while the server and
// the folder still exist. The scripted state sits behind shared pointers because the callbacks
// keep their own copies.
struct Rig {
  kvt::testing::TempDir root;
  std::shared_ptr<std::string> status = std::make_shared<std::string>(R"({"Status":"Available"})");
  // Guards `status`, `takes` and `outs`, which the callbacks use while a test may be reading them.
  // `token_stored` is outside it, so set it before start().
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // The body is read afresh on each request, so set_status() takes effect from the next one. Any
  // other target gets nullopt, meaning no rule applies.
  kvt::testing::ArchiveServer server{{.root = root.path(), .handler = [s = status, m = mu](std::string_view target)
                                          -> std::optional<kvt::testing::Rule> {
                                        if (target != "/static/StreamingStatus.json") return std::nullopt;
                                        std::lock_guard lock(*m);
                                        return kvt::testing::Rule{.body = *s};
                                      }}};
  std::shared_ptr<bool> token_stored = std::make_shared<bool>(true);
  // Each recording: the file it opens (relative to the recordings folder; empty: the new name)
  // and the SessionInfo status it writes last.
  struct Take {
    std::string carried;
    std::string status;
  };
  std::shared_ptr<std::vector<Take>> takes = std::make_shared<std::vector<Take>>();
  std::shared_ptr<std::vector<std::string>> outs = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<Harness> h;

  Rig() {
    ::setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
    // The feed address above is set before this line so that the App built here can't miss it.
    h = std::make_unique<Harness>(root.path(), false, [&](Options& o) {
      o.recordings = root.path() / "recordings";
      // The flag is looked up on each call, so a test can clear it after the Rig is built and
      // still get the signed-out error.
      o.stored_token = [t = token_stored]() -> Result<std::string> {
        if (!*t) return fail("No F1 TV token.", Error::Kind::TokenNotSignedIn);
        return std::string("t.o.k");
      };
      // The offered file name is noted before the script is consulted, so recordings_made() counts
      // attempts, including one that fails because no take is left.
      o.record = [takes = takes, outs = outs, m = mu](const recorder::RecordOptions& r) -> Result<void> {
        Take take;
        {
          std::lock_guard lock(*m);
          outs->push_back(r.out.filename().string());
          if (takes->empty()) return fail("no take scripted");
          take = takes->front();
          takes->erase(takes->begin());
        }
        // A carried name replaces only the file name: with r.out at recordings/live-X.jsonl and
        // carried "live-20260503-140000.jsonl", the file is recordings/live-20260503-140000.jsonl.
        fs::path file = take.carried.empty() ? r.out : r.out.parent_path() / take.carried;
        fs::create_directories(file.parent_path());
        // Written before on_file is called, so whoever is told the path finds the finished file
        // there. The session path ends in a slash, which KEY lacks.
        kvt::testing::write_file(file, info_line("2026/2026-05-03_Miami_Grand_Prix/2026-05-03_Race/", take.status));
        r.on_file(file);
        return {};
      };
    });
  }
  void set_status(std::string s) {
    std::lock_guard lock(*mu);
    *status = std::move(s);
  }
  size_t status_requests() {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == "/static/StreamingStatus.json";
    return n;
  }
  size_t recordings_made() {
    std::lock_guard lock(*mu);
    return outs->size();
  }
  // Keeps the order in which the changes were announced, so a test can check that the start comes
  // before the end.
  std::vector<std::string> recorder_changes() {
    std::vector<std::string> out;
    for (const auto& [t, v] : h->changes->all())
      if (t == "recorder") out.push_back(dump(v));
    return out;
  }
};

const std::string KEY = "2026/2026-05-03_Miami_Grand_Prix/2026-05-03_Race";

// The first case keeps "Available" so that only the missing token can stop the recording. The
// other three have a token and reach the status request, hence one request each.
TEST(Recorder, NoTokenNoRequestAndNoStatusNoRecording) {
  struct Case {
    std::string name;
    bool token;
    std::string status;
    size_t requests;
  };
  for (const Case& c : std::vector<Case>{{"no token", false, R"({"Status":"Available"})", 0},
                                         {"no Status", true, R"({"Other":"Available"})", 1},
                                         {"a Status that is no text", true, R"({"Status":1})", 1},
                                         {"Inactive", true, R"({"Status":"Inactive"})", 1}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    *r.token_stored = c.token;
    r.set_status(c.status);
    // With a take ready, a recording wrongly begun would succeed and show up in the checks below,
    // rather than fail for want of a script.
    r.takes->push_back({"", "Finalised"});
    r.h->start(true);
    // Waiting for all three sleepers means the recorder's first pass is over, so the zero counts
    // below are final and not just early.
    ASSERT_TRUE(r.h->time->asleep(3));  // the requeue, the recap watcher and the recorder
    EXPECT_EQ(r.status_requests(), c.requests);
    EXPECT_EQ(r.recordings_made(), 0u);
    EXPECT_TRUE(r.recorder_changes().empty());
    EXPECT_EQ(dump(r.h->app->recorder_status()), R"({"recording":false,"file":null})");
  }
}

TEST(Recorder, CarriedOnFileIsReportedAndAFinishedSessionQueuedAtTheFront) {
  Rig r;
  r.takes->push_back({"live-20260503-140000.jsonl", "Finalised"});
  r.h->start(true);
  // The recap is announced as "building" only after the recording has returned, so this wait also
  // covers the recording itself.
  json::Value building = r.h->changes->wait(
      [](const std::string& t, const json::Value& v) { return t == "recap" && at(v, "state") == json::Value("building"); });
  EXPECT_EQ(at(building, "path"), json::Value(KEY)) << "queued without its trailing /";
  ASSERT_TRUE(r.h->time->asleep(3));
  const std::string file = (r.root / "recordings" / "live-20260503-140000.jsonl").string();
  auto changes = r.recorder_changes();
  // One change when the file is opened and one when the recording ends. The first names the
  // carried file, although the App had offered a new name.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], dump(json::Value(json::Object{{"recording", true}, {"file", file}})));
  EXPECT_EQ(changes[1], R"({"recording":false,"file":null})");
  EXPECT_TRUE(r.outs->front().starts_with("live-") && r.outs->front().ends_with(".jsonl")) << r.outs->front();
}

// The take ending in "Started" leaves the session open, so no recap follows. The second ends in
// "Ends", which counts as finished just as "Finalised" does in the test above.
TEST(Recorder, AQuietFeedQueuesNoRecapAndTheNextPassRecordsAgain) {
  Rig r;
  r.takes->push_back({"", "Started"});
  r.takes->push_back({"", "Ends"});
  r.h->start(true);
  ASSERT_TRUE(r.h->time->asleep(3));
  EXPECT_EQ(r.recordings_made(), 1u);
  for (const auto& [t, v] : r.h->changes->all()) EXPECT_NE(t, "recap") << dump(v);
  // Moves the clock past the wait between passes. Without it the second take would stay unused.
  r.h->time->advance(60);
  json::Value building = r.h->changes->wait(
      [](const std::string& t, const json::Value& v) { return t == "recap" && at(v, "state") == json::Value("building"); });
  EXPECT_EQ(at(building, "path"), json::Value(KEY));
  EXPECT_EQ(r.recordings_made(), 2u);
  auto sleeps = r.h->time->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 60u), sleeps.end());
}

// The record loop's waits (its back-off, idle limit and end countdown) run on the App's clock:
// a sleep is rounded up to whole seconds, and none is taken for 0 or NaN; the file is named by
// the App's clock too.
TEST(Recorder, TheRecordLoopRunsOnTheAppsClock) {
  Rig r;
  auto seen = std::make_shared<std::vector<double>>();
  auto m = r.mu;
  // Replaces the Harness the Rig built, which was never started, with one whose recording sleeps
  // on the timer it is given. The folder and the list of offered names are still the Rig's.
  r.h = std::make_unique<Harness>(r.root.path(), false, [&](Options& o) {
    o.recordings = r.root.path() / "recordings";
    o.stored_token = [] { return Result<std::string>("t.o.k"); };
    o.record = [seen, m, outs = r.outs](const recorder::RecordOptions& ro) -> Result<void> {
      const double before = ro.timer.now();
      ro.timer.sleep(0);
      ro.timer.sleep(std::nan(""));
      // 1.5 is rounded up to the 2 looked for below. The two calls before it must leave no entry
      // among the sleeps.
      ro.timer.sleep(1.5);
      // Locked only after the sleeps: a lock held across them would block the test wherever it
      // needs the same mutex.
      std::lock_guard lock(*m);
      seen->push_back(before);
      seen->push_back(ro.timer.now());
      outs->push_back(ro.out.filename().string());
      return {};
    };
  });
  const double start = r.h->time->now();
  r.h->start(true);
  ASSERT_TRUE(r.h->time->asleep(3));  // the requeue, the watcher and the record loop's 2 s
  auto sleeps = r.h->time->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 2u), sleeps.end());
  EXPECT_EQ(std::find(sleeps.begin(), sleeps.end(), 0u), sleeps.end());
  r.h->time->advance(2);
  // Then the 60 s between passes.
  for (int i = 0; i < 1000 && std::count(sleeps.begin(), sleeps.end(), 60u) == 0; ++i) {
    // Polls in real time, for at most 1000 × 10 ms = 10 s, because the recording's thread needs a
    // moment to finish after the clock has moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sleeps = r.h->time->sleeps();
  }
  ASSERT_EQ(std::count(sleeps.begin(), sleeps.end(), 60u), 1);
  std::lock_guard lock(*m);
  ASSERT_EQ(seen->size(), 2u);
  // The clock moves only through advance(), so exact comparison of doubles holds: `start` before
  // the sleeps and start + 2 after them.
  EXPECT_EQ((*seen)[0], start);
  EXPECT_EQ((*seen)[1], start + 2);
  // The expected name comes from `start`, not start + 2, because the App picks it before the
  // recording runs. It is in local time, so the test works in any time zone.
  std::time_t t = static_cast<std::time_t>(start);
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[64];
  std::strftime(name, sizeof name, "live-%Y%m%d-%H%M%S.jsonl", &tm);
  EXPECT_EQ(r.outs->front(), name);
}

}  // namespace
}  // namespace kvt::appsvc
