// The recap queue over scripted pulls and builds: places in the queue, the recap method's three
// answers, every branch of the worker's fallback chain, the watcher's window and retry rule, and
// keys that are not session paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/appsvc.h"
#include "appsvc_fixture.h"
#include "feed/cache.h"
#include "recap/recap.h"
#include "testing/detached_main.h"
#include "testing/testing.h"

namespace kvt::appsvc {
namespace {

namespace fs = std::filesystem;
using testing::at;
using testing::dump;
using testing::Gate;
using testing::Harness;

// Points the process at the loopback address, so work that a test forgot to script can't reach a
// real server.
struct NoNetwork : ::testing::Environment {
  void SetUp() override {
    ::setenv("KVT_FEED_URL", "http://127.0.0.1:9", 1);
    ::setenv("KVT_RECAPS_URL", "", 1);
  }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const no_network = ::testing::AddGlobalTestEnvironment(new NoNetwork);

// The "provisional" member is present only in a provisional recap; a final one simply lacks it.
json::Value recap_of(const std::string& key, bool provisional = false) {
  json::Object o;
  o.push_back("v", int64_t{7});
  o.push_back("path", key);
  if (provisional) o.push_back("provisional", "recording");
  return o;
}

// An empty file with its folders: enough for recap::source to see a topic table.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  kvt::testing::write_file(file, "");
}

// What the scripted work saw, shared with the App's threads.
struct Seen {
  // One mutex guards all four lists. The worker adds to them while the test reads, so they are
  // reached through add() and of().
  std::mutex mu;
  std::vector<std::string> pulled, built, fetched, recorded;
  void add(std::vector<std::string>& to, std::string_view key) {
    std::lock_guard lock(mu);
    to.emplace_back(key);
  }
  // Returns a copy made under the lock, so the caller can compare it while the worker goes on
  // adding.
  std::vector<std::string> of(const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v;
  }
};

// Scripted answers per key; an unscripted key pulls and builds a final recap.
struct Rig {
  // The scripted maps have no lock, so a test fills them before the worker can reach the key
  // concerned. They are shared pointers because the App's threads hold them too. The harness is
  // declared after the folder and is therefore destroyed first, while its threads may still need
  // the files.
  kvt::testing::TempDir root;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::map<std::string, Error>> pull_errors = std::make_shared<std::map<std::string, Error>>();
  std::shared_ptr<std::map<std::string, json::Value>> published = std::make_shared<std::map<std::string, json::Value>>();
  std::shared_ptr<std::map<std::string, Error>> recording_errors = std::make_shared<std::map<std::string, Error>>();
  std::unique_ptr<Harness> h;

  explicit Rig(bool station = false) {
    // This outer lambda runs inside the Harness constructor, so capturing by reference is fine.
    // The work functions inside it are kept by the App and capture shared pointers by value
    // instead.
    h = std::make_unique<Harness>(root.path(), false, [&](Options& o) {
      o.recordings = root.path() / "recordings";
      RecapWork& w = o.recap_work;
      w.pull = [s = seen, g = gate, e = pull_errors](std::string_view key, const fs::path& r,
                                                     const std::optional<std::string>&) -> Result<void> {
        // Noted before the gate and the error lookup, so held and failing attempts count as pulls
        // too.
        s->add(s->pulled, key);
        // This one key blocks the worker until the test opens the gate, which lets requests pile
        // up behind it in a known order. Once open, the gate stays open for later attempts.
        if (key == "2026/hold/Race") g->pass();
        if (auto it = e->find(std::string(key)); it != e->end()) return std::unexpected(it->second);
        // A successful pull leaves a topic table below "recaps" in the root, which is what the
        // step after it looks for.
        touch(cache::topic_file(key, "TimingData", r / "recaps"));
        return {};
      };
      w.build = [s = seen](std::string_view key, const fs::path&) -> Result<json::Value> {
        s->add(s->built, key);
        // The key itself selects the failure, so a test scripts it by naming the session.
        if (key.find("bad-build") != std::string_view::npos) return fail(std::string(key) + ": no laps in its timing");
        return recap_of(std::string(key));
      };
      w.fetch = [s = seen, p = published](std::string_view key) -> std::optional<json::Value> {
        s->add(s->fetched, key);
        if (auto it = p->find(std::string(key)); it != p->end()) return it->second;
        // No value means that there is no published copy, which is not an error.
        return std::nullopt;
      };
      w.from_recording = [s = seen, e = recording_errors](const fs::path&, std::string_view key,
                                                          const fs::path&) -> Result<json::Value> {
        s->add(s->recorded, key);
        if (auto it = e->find(std::string(key)); it != e->end()) return std::unexpected(it->second);
        // A recap made from a recording is marked provisional, unlike one built from pulled
        // topics.
        return recap_of(std::string(key), true);
      };
    });
    // Set after the App is created but before a test starts it, so the worker sees the right role
    // from its first key.
    h->app->is_station.store(station);
  }
  void record(const std::string& key) {
    fs::create_directories(root / "recordings");
    // One SessionInfo line is enough to tie the recording to its session. Its path ends in a slash
    // although the key doesn't.
    kvt::testing::write_file(root / "recordings" / "live-1.jsonl",
                             R"({"topic":"SessionInfo","data":{"Path":")" + key + R"(/"}})" "\n");
  }
  // The worker's last word on the key: "ready", "waiting" or "failed" (bounded wait).
  json::Value done(const std::string& key) {
    // The search begins with the oldest change, so for a key tried twice this gives the outcome of
    // the first attempt. Tests of a second attempt use states_reach instead.
    return h->changes->wait([&](const std::string& t, const json::Value& v) {
      return t == "recap" && at(v, "path") == json::Value(key) && at(v, "state") != json::Value("building");
    });
  }
  // Waits (bounded) until the key has had `n` published states.
  bool states_reach(const std::string& key, size_t n) {
    // 2000 rounds of 10 ms make the limit about 20 s.
    for (int i = 0; i < 2000; ++i) {
      if (states(key).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The states published for the key, in order.
  std::vector<std::string> states(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& [t, v] : h->changes->all())
      if (t == "recap" && at(v, "path") == json::Value(key)) out.push_back(at(v, "state").as_str());
    return out;
  }
};

TEST(RecapQueue, KeysInPlaceKeepItAndFrontForgetsFailuresAndWaits) {
  Rig r;
  // The kind of error decides the state: a plain one ends in "failed", a missing archive in
  // "waiting".
  r.pull_errors->emplace("2026/m/failing", Error("HTTP 500 for the index"));
  r.pull_errors->emplace("2026/m/missing", Error("404: no such file", Error::Kind::ArchiveMissing));
  r.h->start();
  r.h->app->queue_recap("2026/m/failing", true);
  // Slashes around the path don't make another key: the state is published as "2026/m/missing".
  r.h->app->queue_recap("/2026/m/missing/", true);
  EXPECT_EQ(dump(at(r.done("2026/m/failing"), "state")), R"("failed")");
  EXPECT_EQ(dump(at(r.done("2026/m/missing"), "state")), R"("waiting")");

  r.h->app->queue_recap("2026/hold/Race", false);
  // From here the worker is known to be inside the held pull, so the requests below can only
  // change the queue.
  ASSERT_TRUE(r.gate->reached(1));
  EXPECT_EQ(dump(r.h->app->recap_state("2026/hold/Race/")), R"({"path":"2026/hold/Race","state":"building","error":null})");
  r.h->app->queue_recap("2026/hold/Race", true);  // being built: nothing changes
  r.h->app->queue_recap("2026/m/b", false);
  r.h->app->queue_recap("2026/m/c", false);
  r.h->app->queue_recap("2026/m/c", true);  // already queued: stays behind b
  // Queued at the back a failure is still shown; at the front it is forgotten.
  r.h->app->queue_recap("2026/m/failing", false);
  EXPECT_EQ(dump(r.h->app->recap_state("2026/m/failing")),
            R"({"path":"2026/m/failing","state":"failed","error":"HTTP 500 for the index"})");
  EXPECT_EQ(dump(r.h->app->recap_state("2026/m/missing")), R"({"path":"2026/m/missing","state":"waiting","error":null})");
  // Going to the front drops the remembered wait, so the state turns from "waiting" to "queued"
  // before any new attempt has run.
  r.h->app->queue_recap("2026/m/missing", true);
  EXPECT_EQ(dump(r.h->app->recap_state("2026/m/missing")), R"({"path":"2026/m/missing","state":"queued","error":null})");
  r.gate->open();
  // The failing key was queued last and at the back, so its fourth state shows that the other keys
  // have been worked off too.
  ASSERT_TRUE(r.states_reach("2026/m/failing", 4));  // building, failed, building, failed
  std::vector<std::string> order;
  for (const auto& k : r.seen->of(r.seen->built)) order.push_back(k);
  // The failing and missing keys don't appear because their pulls return an error and nothing gets
  // built.
  EXPECT_EQ(order, (std::vector<std::string>{"2026/hold/Race", "2026/m/b", "2026/m/c"}));
  EXPECT_EQ(r.states("2026/hold/Race"), (std::vector<std::string>{"building", "ready"}));
  // The front-queued missing key ran before the hold's followers; failing ran last, as queued.
  auto pulled = r.seen->of(r.seen->pulled);
  EXPECT_EQ(pulled.back(), "2026/m/failing");
}

TEST(RecapQueue, StateOfAKeyNobodyQueuedAndKeysThatAreNotSessionPaths) {
  Rig r;
  r.h->start();
  // The method answers "queued" for a key it has no record of, so this answer doesn't prove that
  // the key is in the queue.
  EXPECT_EQ(dump(r.h->app->recap_state("2026/x/y")), R"({"path":"2026/x/y","state":"queued","error":null})");
  ::testing::internal::CaptureStderr();
  // Each key breaks the form in its own way: steps up the folders, a first part that is no year,
  // two parts or four instead of three.
  for (const char* key : {"2026/../../etc", "../x/y", "2026/a", "2026/a/b/c", "nope/a/b"}) r.h->app->queue_recap(key, true);
  r.h->app->queue_recap("2026/m/after", true);
  // The refused keys must not stop the worker: a good key after them still gets its recap.
  r.done("2026/m/after");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(R"(recap "2026/../../etc": not a session path, not queued)"), std::string::npos) << err;
  EXPECT_EQ(r.seen->of(r.seen->pulled), std::vector<std::string>{"2026/m/after"});
  // Unlike queueing, which only writes a line to stderr, asking for the recap returns the refusal
  // to the caller.
  auto refused = r.h->app->recap("2026/../../etc");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), R"(not a session path: "2026/../../etc")");
  // Below "recaps" in the root, "2026/../../etc" would lead to "etc" in the root itself, so that
  // is where a stray folder would show.
  EXPECT_FALSE(fs::exists(r.root / "etc"));
}

// The recorder's request after a recording ends, while an attempt begun before the end runs:
// that attempt could not use the recording, so the session is tried again once it is over. Any
// other request for a key being built changes nothing (above).
TEST(RecapQueue, ARecordingThatEndsDuringAnAttemptGetsAnotherAttempt) {
  Rig r;
  const std::string key = "2026/hold/Race";
  // The error keeps both attempts from ending in a recap, so the key would be tried just once if
  // the recorder's request were lost.
  r.pull_errors->emplace(key, Error("the archive of 2026/hold/Race/ is not complete yet", Error::Kind::ArchiveNotReady));
  r.h->start();
  r.h->app->queue_recap(key, false);  // the watcher's pass
  ASSERT_TRUE(r.gate->reached(1));
  // The request comes while the pull is held. It can't start a second attempt beside the first, so
  // it has to be remembered until that one is over.
  r.h->app->queue_recorded(key + "/");
  r.h->app->queue_recorded(key);  // asked twice: still one more attempt
  EXPECT_EQ(dump(at(r.h->app->recap_state(key), "state")), R"("building")");
  r.gate->open();
  // Two attempts publish two states each. The gate is already open for the second, so it runs
  // straight through.
  ASSERT_TRUE(r.states_reach(key, 4));
  EXPECT_EQ(r.states(key), (std::vector<std::string>{"building", "waiting", "building", "waiting"}));
  r.h->app->queue_recap("2026/m/after", true);
  r.done("2026/m/after");
  EXPECT_EQ(r.seen->of(r.seen->pulled), (std::vector<std::string>{key, key, "2026/m/after"}));
}

TEST(RecapMethod, SavedCompleteAndQueued) {
  Rig r;
  r.h->start();
  const std::string saved = "2026/m/saved", complete = "2026/m/complete", broken = "2026/m/bad-build", other = "2026/m/other";
  // The saved recap is provisional on purpose: the method must hand it out as it is, without
  // building or queueing anything.
  ASSERT_TRUE(recap::save(saved, r.root.path(), recap_of(saved, true)).has_value());
  // These topics lie in the root's own cache, not below "recaps" where the worker's pulls go, so
  // the method can build from them without a pull.
  touch(cache::topic_file(complete, "TimingData", r.root.path()));
  touch(cache::topic_file(broken, "TimingData", r.root.path()));

  auto a = r.h->app->recap(saved + "/");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(dump(**a), dump(recap_of(saved, true)));
  auto b = r.h->app->recap(complete);
  ASSERT_TRUE(b.has_value() && b->has_value());
  // The recap is read back from disk: building it on request must also save it.
  EXPECT_EQ(dump(*recap::read(complete, r.root.path())), dump(recap_of(complete)));
  // With topics present but a failing build, the caller gets the error itself and the session
  // isn't handed to the worker.
  auto c = r.h->app->recap(broken);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), broken + ": no laps in its timing");
  auto d = r.h->app->recap(other);
  ASSERT_TRUE(d.has_value());
  // Success without a value means that the session was queued and the caller has to ask again
  // later.
  EXPECT_FALSE(d->has_value());
  r.done(other);
  // Only the session without topics went to the worker.
  EXPECT_EQ(r.seen->of(r.seen->pulled), std::vector<std::string>{other});
  // No published state for these two keys confirms that they were answered outside the queue.
  EXPECT_TRUE(r.states(saved).empty());
  EXPECT_TRUE(r.states(complete).empty());
}

// One row per branch of the worker's fallback when no final recap can be made.
TEST(RecapWorker, FallbackChain) {
  struct Case {
    std::string name;
    std::optional<Error> pull_error;
    bool saved_provisional = false;
    bool recording = false;
    std::optional<Error> recording_error;
    std::optional<json::Value> published;
    bool station = false;
    std::string state;               // the last state published
    std::optional<bool> provisional;  // the saved recap afterwards; none: nothing saved
    std::string stderr_has;
    bool recording_held = false;  // a recorder still writes the recording
  };
  const Error not_ready("the archive of 2026/m/s/ is not complete yet (Generating)", Error::Kind::ArchiveNotReady);
  const Error missing("404 for x: no such file in the archive.", Error::Kind::ArchiveMissing);
  // The message is longer than 300 characters so that the failed rows also test where it is cut.
  const Error other("HTTP 500 for 2026/m/s/Index.json: " + std::string(400, 'x'));
  const std::string key = "2026/m/s";
  const std::vector<Case> cases{
      {"final from the pull", {}, false, false, {}, {}, false, "ready", false, ""},
      {"provisional kept on any error", other, true, true, {}, {}, false, "waiting", true, ""},
      {"provisional kept on a missing archive", not_ready, true, true, {}, {}, false, "waiting", true, ""},
      {"archive missing, nothing else", missing, false, false, {}, {}, false, "waiting", {}, ""},
      {"archive not ready, a recording", not_ready, false, true, {}, {}, false, "ready", true, ""},
      {"archive not ready, a recording still being written", not_ready, false, true, {}, {}, false, "waiting", {}, "",
       true},
      {"recording that fails", not_ready, false, true, Error("2026/m/s: the recording hasn't seen the session end"), {},
       false, "waiting", {}, "recap 2026/m/s: not from the recording: 2026/m/s: the recording hasn't seen the session end"},
      {"a provisional published copy", other, false, false, {}, recap_of(key, true), false, "ready", true, ""},
      {"a final published copy", {}, false, false, {}, recap_of(key), false, "ready", false, ""},
      {"station never fetches", other, false, false, {}, recap_of(key), true, "failed", {}, "recap 2026/m/s: HTTP 500"},
      {"another error", other, false, false, {}, {}, false, "failed", {}, "recap 2026/m/s: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved recaps and scripted answers must not carry over to the next row, so each gets its own
    // root and App.
    Rig r(c.station);
    if (c.pull_error) r.pull_errors->emplace(key, *c.pull_error);
    if (c.published) r.published->emplace(key, *c.published);
    if (c.recording_error) r.recording_errors->emplace(key, *c.recording_error);
    if (c.recording) r.record(key);
    if (c.saved_provisional) { ASSERT_TRUE(recap::save(key, r.root.path(), recap_of(key, true)).has_value()); }
    int held = -1;
    if (c.recording_held) {
      // An flock lock belongs to the open file, not to the process, so the App's own attempt on
      // the recording finds it taken even within this process. LOCK_NB makes a conflict fail here
      // at once instead of hanging the test.
      held = ::open((r.root / "recordings" / "live-1.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    r.h->start();
    ::testing::internal::CaptureStderr();
    r.h->app->queue_recap(key, true);
    json::Value last = r.done(key);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(at(last, "state"), json::Value(c.state));
    auto saved = recap::read(key, r.root.path());
    // Presence is compared first: rows without a value for provisional expect that nothing was
    // saved at all.
    EXPECT_EQ(saved.has_value(), c.provisional.has_value());
    if (saved && c.provisional) { EXPECT_EQ(provisional(*saved), *c.provisional); }
    if (!c.stderr_has.empty()) { EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err; }
    // Off the station each row asks for a published copy, even the one whose pull succeeds, so the
    // fetch isn't only a last resort. On the station no row may ask.
    EXPECT_EQ(r.seen->of(r.seen->fetched).empty(), c.station);
    if (c.state == "failed") {
      // 300 characters at most, the same text in the change, the state and stderr.
      std::string text = at(last, "error").as_str();
      EXPECT_EQ(text.size(), 300u);
      EXPECT_EQ(at(r.h->app->recap_state(key), "error").as_str(), text);
      EXPECT_NE(err.find("recap 2026/m/s: " + text + "\n"), std::string::npos);
    }
    // A final published copy settles the key before the pull, whereas a provisional one is used
    // only after the pull has failed.
    if (c.published && !provisional(*c.published) && !c.station) { EXPECT_TRUE(r.seen->of(r.seen->pulled).empty()); }
    if (c.recording_held) { EXPECT_TRUE(r.seen->of(r.seen->recorded).empty()) << "half a session is no recap"; }
    // Closing the descriptor also releases the lock, so it waits until the worker has given its
    // answer.
    if (held >= 0) ::close(held);
  }
}

// Writes the time in UTC without a zone and cuts off fractions of a second. The result has 19
// characters, which is the full length of a start text in the index.
std::string utc(double s) {
  std::time_t t = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

TEST(RecapWatcher, WindowStartTextsSavedRecapsAndRetries) {
  Rig r;
  // The fake clock starts at 1,700,000,000, which is 2023-11-14T22:13:20 UTC. The starts below
  // that lie near it fall in the same year, so one index is enough.
  const double now = r.h->time->now();
  const int32_t year = 2023;  // the fake clock's year
  // Paths in an index end in a slash, while the keys compared later don't.
  auto entry = [](std::string start, std::string path) { return Entry{std::move(start), Todo{path + "/", "GP", "Race"}}; };
  const std::string final_key = "2023/m/final";
  // The window runs from 374,400 s (104 hours) back to 36,000 s (10 hours) ahead, and both ends
  // belong to it: one second further on either side and the session is left alone. A start cut to
  // 18 characters or with an impossible date is passed over, but a "Z" after the full text does no
  // harm.
  r.h->script->indexes[year] = std::vector<Entry>{
      entry(utc(now + 36001), "2023/m/ahead36001"),   entry(utc(now + 36000), "2023/m/ahead36000"),
      entry(utc(now - 374400), "2023/m/behind374400"), entry(utc(now - 374401), "2023/m/behind374401"),
      entry(utc(now).substr(0, 18), "2023/m/short"),   entry("2023-02-30T10:00:00", "2023/m/nodate"),
      entry(utc(now), final_key),                      entry(utc(now) + "Z", "2023/m/provisional"),
      entry(utc(now), "2023/m/waits"),
  };
  // A final recap ends the matter for the watcher, but a provisional one is tried again in the
  // hope of a final one.
  ASSERT_TRUE(recap::save(final_key, r.root.path(), recap_of(final_key)).has_value());
  ASSERT_TRUE(recap::save("2023/m/provisional", r.root.path(), recap_of("2023/m/provisional", true)).has_value());
  r.pull_errors->emplace("2023/m/waits", Error("not yet", Error::Kind::ArchiveNotReady));
  r.pull_errors->emplace("2023/m/provisional", Error("not yet", Error::Kind::ArchiveNotReady));
  r.h->start();
  // Without this wait the sentinel could be queued before the watcher's sessions and finish ahead
  // of them.
  ASSERT_TRUE(r.h->time->asleep(2));  // the requeue and the watcher after its first pass
  // Queued at the back, the sentinel is reached only after the sessions in front of it, so its end
  // means that the list of pulls is complete.
  r.h->app->queue_recap("2023/m/sentinel", false);
  r.done("2023/m/sentinel");
  EXPECT_EQ(r.seen->of(r.seen->pulled),
            (std::vector<std::string>{"2023/m/ahead36000", "2023/m/behind374400", "2023/m/provisional", "2023/m/waits",
                                      "2023/m/sentinel"}));
  EXPECT_EQ(r.states("2023/m/waits").back(), "waiting");

  // A waiting session goes back only 300 s after its attempt.
  r.h->time->advance(299);
  // The pass is called directly, so the test doesn't depend on when the watcher's own thread wakes
  // up.
  r.h->app->watch_recaps();
  r.h->app->queue_recap("2023/m/sentinel2", false);
  r.done("2023/m/sentinel2");
  auto pulled = r.seen->of(r.seen->pulled);
  EXPECT_EQ(std::count(pulled.begin(), pulled.end(), "2023/m/waits"), 1);
  // Now the attempt is exactly 300 s old, which is already enough for another one.
  r.h->time->advance(1);
  r.h->app->watch_recaps();
  r.h->app->queue_recap("2023/m/sentinel3", false);
  r.done("2023/m/sentinel3");
  pulled = r.seen->of(r.seen->pulled);
  EXPECT_EQ(std::count(pulled.begin(), pulled.end(), "2023/m/waits"), 2);
}

}  // namespace
}  // namespace kvt::appsvc
