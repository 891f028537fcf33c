// Season calendars over a scripted index: the 600 s calendar cache, the calendar view's states,
// index paths outside the session-path form left out, cache.season's order and its refusals,
// pull_circuit's candidates and the 12 h rule, and one season reader at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/appsvc.h"
#include "appsvc_fixture.h"
#include "testing/detached_main.h"
#include "testing/testing.h"

namespace kvt::appsvc {
namespace {

using testing::at;
using testing::dump;
using testing::Gate;
using testing::Harness;
using testing::todo;

// Points the feed at a loopback port before any test runs, so a request the script doesn't cover
// stays on this machine instead of reaching the real archive.
struct NoNetwork : ::testing::Environment {
  void SetUp() override { ::setenv("KVT_FEED_URL", "http://127.0.0.1:9", 1); }
};
// Initialising this variable is what registers the environment, before main() runs the tests.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const no_network = ::testing::AddGlobalTestEnvironment(new NoNetwork);

// `start` is taken as plain text, so tests that need only an order can pass "1" or "2", and "x"
// will do for an entry that is to be dropped.
Entry E(std::string start, std::string path, std::string session) {
  return {std::move(start), Todo{std::move(path), "Test Grand Prix", std::move(session)}};
}

// The queued paths of a status, joined by spaces.
std::string queue_of(const json::Value& status) {
  std::string out;
  // The separator is added only once there is something before it, so one path has no stray space
  // and an empty queue gives an empty string.
  for (const auto& p : at(status, "queue").as_arr()) out += (out.empty() ? "" : " ") + p.as_str();
  return out;
}

TEST(Calendar, KeptForSixHundredSecondsThenReadAgain) {
  Harness h;
  h.script->indexes[2026] = std::vector<Entry>{E("2026-03-08T15:00:00", "2026/m/race/", "Race")};
  ASSERT_TRUE(h.app->cache_calendar(2026).has_value());
  // 599.9 s is still inside the cache time, and the further 0.1 s below makes exactly 600, which
  // already counts as expired. cache_calendar() and calendar() share the one cache, so either can
  // fill it for the other.
  h.time->advance(599.9);
  ASSERT_TRUE(h.app->cache_calendar(2026).has_value());
  EXPECT_EQ(h.script->index_calls, 1);
  h.time->advance(0.1);
  ASSERT_TRUE(h.app->calendar(2026).has_value());
  EXPECT_EQ(h.script->index_calls, 2);
  // A failed reading stores nothing: the next request reads again.
  h.script->indexes[2019] = Result<std::vector<Entry>>(std::unexpected(Error("HTTP 500")));
  EXPECT_FALSE(h.app->calendar(2019).has_value());
  EXPECT_FALSE(h.app->calendar(2019).has_value());
  // Two readings for 2026 plus one for each failed request for 2019.
  EXPECT_EQ(h.script->index_calls, 4);
}

TEST(Calendar, ViewShowsEachSessionsStateAndOnlySessionPaths) {
  kvt::testing::TempDir root;
  Harness h(root.path());
  // Nine entries, of which five appear in the view. The four starting at "x" climb out of the
  // root, begin with a slash, hide ".." in the middle, or have one part too many.
  h.script->indexes[2026] = std::vector<Entry>{
      E("2026-03-06T11:30:00", "2026/m/p1/", "Practice 1"),   E("2026-03-06T15:00:00", "2026/m/p2/", "Practice 2"),
      E("2026-03-07T11:30:00", "2026/m/p3/", "Practice 3"),   E("2026-03-07T15:00:00", "2026/m/q/", "Qualifying"),
      E("2026-03-08T15:00:00", "2026/m/race/", "Race"),       E("x", "../../../etc/", "Race"),
      E("x", "/abs/m/s/", "Race"),                           E("x", "2026/m/../../up/", "Race"),
      E("x", "2026/m/s/deeper/", "Race"),
  };
  // "cached" and "recap" come from different places: the script's processed set gives the first,
  // and a recap.json on disk gives the second. Practice 1 gets both.
  h.script->processed.insert("2026/m/p1/");
  std::filesystem::create_directories(root / "recaps" / "2026" / "m" / "p1");
  kvt::testing::write_file(root / "recaps" / "2026" / "m" / "p1" / "recap.json", "{}");
  auto run_gate = std::make_shared<Gate>();
  // The path decides the state each session ends in: practice 2 fails outright, practice 3 fails
  // as not ready and so waits, and whatever else runs is held at the gate and stays "downloading".
  h.script->run = [run_gate](Outcome& o, const OnTopic&) -> Result<void> {
    if (o.path == "2026/m/p2/") return fail("broken");
    if (o.path == "2026/m/p3/") return std::unexpected(archive::error(Error::Kind::ArchiveNotReady, "not yet"));
    run_gate->pass();
    return {};
  };
  h.start();
  h.app->queue_first(todo("2026/m/p2/"), 2026);
  ASSERT_FALSE(h.status_when([](const json::Value& v) { return at(v, "failed").as_arr().size() == 1; }).is_null());
  // The clock is moved only once three threads sleep on it, so the 2 s count towards waits that
  // have already begun.
  ASSERT_TRUE(h.time->asleep(3));
  h.time->advance(2);
  h.app->queue_first(todo("2026/m/p3/"), 2026);
  ASSERT_FALSE(h.status_when([](const json::Value& v) { return at(v, "waiting").as_arr().size() == 1; }).is_null());
  ASSERT_TRUE(h.time->asleep(3));
  h.time->advance(2);
  h.app->queue_first(todo("2026/m/race/"), 2026);
  ASSERT_TRUE(run_gate->reached(1));
  // Queued while the race is held at the gate, so qualifying can't start and is still "queued"
  // when the view is taken.
  h.app->queue_first(todo("2026/m/q/"), 2026);
  auto view = h.app->cache_calendar(2026);
  // Paused before the gate opens, so qualifying isn't picked up when the race returns. The gate is
  // opened ahead of the assertions because a failing ASSERT leaves the test at once and would
  // leave the worker stuck.
  h.app->cache_pause(true);
  run_gate->open();
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(dump(*view),
            R"({"year":2026,"sessions":[)"
            R"({"path":"2026/m/p1","meeting":"Test Grand Prix","session":"Practice 1","start":"2026-03-06T11:30:00","cached":true,"status":null,"recap":true},)"
            R"({"path":"2026/m/p2","meeting":"Test Grand Prix","session":"Practice 2","start":"2026-03-06T15:00:00","cached":false,"status":"failed","recap":false},)"
            R"({"path":"2026/m/p3","meeting":"Test Grand Prix","session":"Practice 3","start":"2026-03-07T11:30:00","cached":false,"status":"waiting","recap":false},)"
            R"({"path":"2026/m/q","meeting":"Test Grand Prix","session":"Qualifying","start":"2026-03-07T15:00:00","cached":false,"status":"queued","recap":false},)"
            R"({"path":"2026/m/race","meeting":"Test Grand Prix","session":"Race","start":"2026-03-08T15:00:00","cached":false,"status":"downloading","recap":false}]})");
  // A path from the index that would leave the data root cannot be queued by name either.
  auto escaped = h.app->cache_pull("2026/m/../../up");
  // The scripted index does contain this path, so the refusal shows that cache_pull looks at the
  // filtered calendar and not at the raw index.
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().message(), "2026/m/../../up isn't in the 2026 archive");
}

// The Harness is never started, so nothing takes work off the queue and its order can be compared
// whole.
TEST(CacheSeason, OrderRefusalsAndTheActiveSession) {
  // Practice 3 of weekend b has a later start, "5", than its race, "4". The race still goes first,
  // and the rest follow from newest to oldest: 5, 3, 2, 1.
  std::vector<Entry> races{E("1", "2026/a/q/", "Qualifying"), E("2", "2026/a/race/", "Race"),
                           E("3", "2026/b/q/", "Qualifying"), E("4", "2026/b/race/", "Race"),
                           E("5", "2026/b/p3/", "Practice 3")};
  std::vector<Entry> practice{E("1", "2026/a/p1/", "Practice 1"), E("2", "2026/a/p2/", "Practice 2"),
                              E("3", "2026/a/p3/", "Practice 3")};
  struct Row {
    const char* name;
    std::vector<Entry> index;
    std::set<std::string> processed;
    int32_t year;
    bool signed_in;
    std::string want;  // queue, or the error
    std::string first;
    // `total` counts the whole season and `done` the processed part: with two of the five races
    // entries processed, 5 and 2 leave three paths queued.
    int total, done;
  } rows[] = {
      {"practice only: newest first", practice, {}, 2026, true, "2026/a/p3 2026/a/p2 2026/a/p1", "2026/a/p3", 3, 0},
      {"the latest race first", races, {}, 2026, true, "2026/b/race 2026/b/p3 2026/b/q 2026/a/race 2026/a/q",
       "2026/b/race", 5, 0},
      {"processed ones count as done", races, {"2026/b/q/", "2026/a/race/"}, 2026, true,
       "2026/b/race 2026/b/p3 2026/a/q", "2026/b/race", 5, 2},
      {"before 2026", races, {}, 2025, true, "error: 2025: metrics are built for the 2026 regulations only", "", 0, 0},
      {"signed out", races, {}, 2026, false, "error: No F1 TV token in the login keyring. Run `kvt-engine login` first.",
       "", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    // Filled for the refused rows as well, so their error can't come from an empty index.
    h.script->indexes[r.year] = r.index;
    h.script->processed = r.processed;
    if (!r.signed_in)
      *h.token = [] {
        return Result<std::string>(std::unexpected(Error(
            "No F1 TV token in the login keyring. Run `kvt-engine login` first.", Error::Kind::TokenNotSignedIn)));
      };
    // Something already in the queue shows both outcomes: a refusal leaves it there, while a
    // season that is accepted replaces it, as none of the expected queues contains it.
    h.app->queue_first(todo("2027/x/earlier/"), 2027);
    auto got = h.app->cache_season(r.year);
    if (r.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ("error: " + got.error().message(), r.want);
      EXPECT_EQ(queue_of(h.app->cache_status()), "2027/x/earlier") << "the queue is untouched";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(queue_of(*got), r.want);
    EXPECT_EQ(at(*got, "first").as_str(), r.first);
    EXPECT_EQ(at(*got, "total"), json::Value(r.total));
    EXPECT_EQ(at(*got, "done"), json::Value(r.done));
    EXPECT_EQ(at(*got, "year"), json::Value(r.year));
  }
}

TEST(CacheSeason, TheSessionBeingDownloadedKeepsRunningAndIsNotQueuedAgain) {
  Harness h;
  auto gate = std::make_shared<Gate>();
  h.script->run = [gate](Outcome&, const OnTopic&) -> Result<void> {
    gate->pass();
    return {};
  };
  h.start();
  h.app->queue_first(todo("2027/b/race/"), 2027);
  // Once the gate is reached the session is the active one and no longer in the queue, which is
  // the state cache_season() has to cope with.
  ASSERT_TRUE(gate->reached(1));
  // Keeps 2027/a/race in the queue after the gate opens, and gives the last part of the test a
  // pause that must survive cache_season().
  h.app->cache_pause(true);
  h.script->indexes[2027] = std::vector<Entry>{E("1", "2027/a/race/", "Race"), E("2", "2027/b/race/", "Race")};
  auto got = h.app->cache_season(2027);
  gate->open();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(queue_of(*got), "2027/a/race");
  // The active session counts towards the total though it is missing from the queue: one queued
  // and one running.
  EXPECT_EQ(at(*got, "total"), json::Value(2));
  EXPECT_EQ(at(*got, "paused"), json::Value(true)) << "a paused queue stays paused";
  EXPECT_EQ(at(at(*got, "active"), "path").as_str(), "2027/b/race");
}

TEST(PullCircuit, EarlierSessionOfTheWeekendStartedTwelveHoursAgo) {
  // The clock starts at 2023-11-14T22:13:20Z.
  const std::vector<Entry> weekend{
      E("2023-11-07T15:00:00", "2023/2023-11-07_Other/2023-11-07_Qualifying/", "Qualifying"),
      E("2023-11-12T10:00:00", "2023/2023-11-14_Test/2023-11-12_Practice_1/", "Practice 1"),
      E("2023-11-12 14:00:00", "2023/2023-11-14_Test/2023-11-12_Practice_2/", "Practice 2"),
      E("2023-11-13T09:00:00", "2023/2023-11-14_Test/2023-11-13_Sprint_Shootout/", "Sprint Shootout"),
      E("2023-11-13T14:00:00", "2023/2023-11-14_Test/2023-11-13_Sprint/", "Sprint"),
      E("2023-11-14T10:00:00", "2023/2023-11-14_Test/2023-11-14_Qualifying/", "Qualifying"),
      E("2023-11-14T20:00:00", "2023/2023-11-14_Test/2023-11-14_Race/", "Race"),
  };
  struct Row {
    const char* name;
    const char* path;
    // Added to the clock before the call. -1000 brings qualifying's age from 44000 s down to 43000
    // s, under 12 h, so the choice falls back to the shootout.
    double clock_shift_s;
    std::string want;  // the queued path, "none", or the error
  } rows[] = {
      {"qualifying and shootout both settled: the later", "2023/2023-11-14_Test/2023-11-14_Race", 0,
       "2023/2023-11-14_Test/2023-11-14_Qualifying/"},
      {"qualifying under 12 h ago: the shootout", "2023/2023-11-14_Test/2023-11-14_Race/", -1000,
       "2023/2023-11-14_Test/2023-11-13_Sprint_Shootout/"},
      {"sprint: its shootout", "2023/2023-11-14_Test/2023-11-13_Sprint", 0,
       "2023/2023-11-14_Test/2023-11-13_Sprint_Shootout/"},
      {"shootout: practice 1, practice 2's start is in another form", "2023/2023-11-14_Test/2023-11-13_Sprint_Shootout",
       0, "2023/2023-11-14_Test/2023-11-12_Practice_1/"},
      {"the weekend's first session", "2023/2023-11-14_Test/2023-11-12_Practice_1", 0, "none"},
      {"no year", "abcd/2023-11-14_Test/2023-11-14_Race", 0,
       "error: abcd/2023-11-14_Test/2023-11-14_Race isn't a session path"},
      {"no meeting", "2023/", 0, "error: 2023/ isn't a session path"},
      {"not in the calendar", "2023/2023-11-14_Test/2023-11-15_Race", 0,
       "error: 2023/2023-11-14_Test/2023-11-15_Race isn't in the 2023 archive"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    h.script->indexes[2023] = weekend;
    h.time->advance(r.clock_shift_s);
    auto got = h.app->pull_circuit(r.path);
    if (r.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ("error: " + got.error().message(), r.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The result holds an optional: an empty one is a success with nothing earlier to fetch,
    // unlike the errors handled above.
    EXPECT_EQ(got->value_or("none"), r.want);
    std::string queued = queue_of(h.app->cache_status());
    // The returned path keeps its trailing slash while the queue shows it without one, so the
    // expected text is trimmed. For "none" the queue must have stayed empty.
    EXPECT_EQ(queued, r.want == "none" ? "" : trim_slashes(r.want));
  }
}

TEST(Season, OneReaderAtATimeAndTheDocumentFromMemory) {
  Harness h;
  auto gate = std::make_shared<Gate>();
  auto online = std::make_shared<std::atomic<int>>(0);
  // The offline attempt fails, so the first request has no document to give. Only the first online
  // read stops at the gate, and "read" carries the number of the read, which tells a kept document
  // from a refreshed one.
  h.script->document = [gate, online](int32_t year, bool offline) -> Result<json::Value> {
    if (offline) return fail("not on disk");
    if (online->fetch_add(1) == 0) gate->pass();
    json::Object o;
    o.push_back("year", year);
    o.push_back("read", online->load());
    return json::Value(std::move(o));
  };
  h.start();
  // Both requests come while the read is unfinished and get the same answer. The second must not
  // start a read of its own.
  for (int i = 0; i < 2; ++i) {
    auto first = h.app->season(2026);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), "the 2026 season is being read");
  }
  ASSERT_TRUE(gate->reached(1));
  // A short real wait gives a read started by mistake time to raise the counter. Without it the
  // check could pass merely by being early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(online->load(), 1) << "a second request starts no second read";
  gate->open();
  json::Value announced = h.changes->wait([](const std::string& t, const json::Value&) { return t == "season"; });
  EXPECT_EQ(dump(announced), R"({"year":2026,"read":1})");
  auto kept = h.app->season(2026);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(dump(*kept), R"({"year":2026,"read":1})");
  // 899 s is still fresh. One more second makes exactly 900, and the next request then returns the
  // old document at once and starts the second read.
  h.time->advance(899);
  ASSERT_TRUE(h.app->season(2026).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(online->load(), 1) << "fresh for 900 s";
  h.time->advance(1);
  auto old = h.app->season(2026);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(dump(*old), R"({"year":2026,"read":1})") << "the stored document, refreshed in the background";
  // The first read was announced under the same topic, so the wait also asks for read 2 to avoid
  // matching the earlier message.
  json::Value refreshed = h.changes->wait([](const std::string& t, const json::Value& v) {
    return t == "season" && at(v, "read") == json::Value(2);
  });
  EXPECT_FALSE(refreshed.is_null());
}

TEST(Season, AFailedReadIsAnsweredWithItsErrorUntilOneSucceeds) {
  Harness h;
  // Atomic because the test thread flips it while a background read may be looking at it.
  auto reachable = std::make_shared<std::atomic<bool>>(false);
  auto reads = std::make_shared<std::atomic<int>>(0);
  h.script->document = [reachable, reads](int32_t year, bool offline) -> Result<json::Value> {
    if (offline) return fail("not on disk");
    reads->fetch_add(1);
    if (!reachable->load()) return fail("results api: couldn't resolve host name");
    json::Object o;
    o.push_back("year", year);
    return json::Value(std::move(o));
  };
  h.start();
  auto first = h.app->season(2026);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "the 2026 season is being read");
  // Failures are announced on the same topic as documents and are told apart by the "error" text.
  // Waiting for it ensures that the failure is stored before the next requests.
  json::Value told = h.changes->wait([](const std::string& t, const json::Value& v) { return t == "season" && at(v, "error").is_str(); });
  EXPECT_EQ(dump(told), R"({"year":2026,"error":"results api: couldn't resolve host name"})");
  // every request after it says why, and reads again
  for (int i = 0; i < 2; ++i) {
    // The answer is now the stored failure, no longer "is being read", even though the request may
    // set off another read.
    auto again = h.app->season(2026);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "results api: couldn't resolve host name");
  }
  reachable->store(true);
  EXPECT_FALSE(h.app->season(2026).has_value()) << "the failure stands while the next read runs";
  json::Value doc = h.changes->wait([](const std::string& t, const json::Value& v) { return t == "season" && !at(v, "error").is_str(); });
  EXPECT_EQ(dump(doc), R"({"year":2026})");
  auto now = h.app->season(2026);
  ASSERT_TRUE(now.has_value()) << now.error().message();
  EXPECT_EQ(dump(*now), R"({"year":2026})");
  // Only a lower bound: a request made while a read is running starts none, so the exact number
  // depends on timing.
  EXPECT_GE(reads->load(), 2);
}

TEST(Season, ALocalDocumentAnswersAtOnceAndIsRefreshed) {
  Harness h;
  auto online = std::make_shared<std::atomic<int>>(0);
  // Both kinds of read succeed here and the "offline" field shows which one made the document.
  // Only the online ones are counted.
  h.script->document = [online](int32_t year, bool offline) -> Result<json::Value> {
    if (!offline) online->fetch_add(1);
    json::Object o;
    o.push_back("year", year);
    o.push_back("offline", offline);
    return json::Value(std::move(o));
  };
  h.start();
  auto got = h.app->season(2024);
  ASSERT_TRUE(got.has_value());
  // The very first request already succeeds, with the local copy. The online document arrives
  // later, through the announcement.
  EXPECT_EQ(dump(*got), R"({"year":2024,"offline":true})");
  json::Value announced = h.changes->wait([](const std::string& t, const json::Value&) { return t == "season"; });
  EXPECT_EQ(dump(announced), R"({"year":2024,"offline":false})");
  // The local answer triggers exactly one online read.
  EXPECT_EQ(online->load(), 1);
}

}  // namespace
}  // namespace kvt::appsvc
