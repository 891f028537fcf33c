// The application service against the local archive of real sessions: the 2023 calendar,
// a real session pulled by the worker with one progress change per topic, requeue_stale over
// the real 2026 session in a data root, and pull_earlier_circuit on the real 2019-2023 indexes.
#include <gtest/gtest.h>

#include "app/appsvc.h"
#include "appsvc_fixture.h"
#include "testing/detached_main.h"
#include "archive/archive_server.h"
#include "feed/cache_pull.h"
#include "testing/testing.h"

namespace kvt::appsvc {
namespace {

using testing::at;
using testing::dump;
using testing::Harness;

// The trailing slash stays in both constants because they also serve as folders below a data root.
// The statuses print the same paths without it.
constexpr const char* MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
constexpr const char* CHINA_2026 = "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race/";

// One archive server serves the whole suite and is found through an environment variable of the
// process, so it has to be set before a test creates its App. Each test builds its own harness, so
// only the server's request log is shared between tests.
class Archived : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // getenv gives null when the variable isn't set, and a string can't be built from a null
    // pointer, hence the fallback to "".
    const char* tree = std::getenv("KVT_TEST_ARCHIVE");
    server_ = new kvt::testing::ArchiveServer(kvt::testing::ArchiveServerOptions{.root = tree ? tree : ""});
    ::setenv("KVT_FEED_URL", server_->base_url().c_str(), 1);
    ::unsetenv("KVT_OUT");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A harness over the feed layer's own season work, signed out or with a token.
  static std::unique_ptr<Harness> feed_harness(std::optional<Path> root, bool signed_in) {
    // The Harness constructor makes an App over the scripted double first. That App is never
    // started: it supplies the root and is then replaced.
    auto h = std::make_unique<Harness>(std::move(root));
    Options o;
    // The argument was moved into the Harness above, so the root is read back from the App that
    // took it.
    o.root = h->app->root;
    // The clock is captured as a shared pointer, not through the harness, because the App's
    // threads may still call it while the harness goes away.
    o.now_s = [t = h->time] { return t->now(); };
    o.sleep = [t = h->time](uint64_t s) { t->sleep(s); };
    // Being signed out is an error result from the callable, not an empty token.
    if (signed_in) o.token = [] { return Result<std::string>("e30.e30.sig"); };
    else o.token = [] { return Result<std::string>(std::unexpected(Error("No F1 TV token stored"))); };
    // The replacement must come before start(), which hands whatever App the harness holds at that
    // moment to its threads. No backfill is set in these options, which is what leaves the season
    // work to the feed layer.
    h->app = App::create(std::move(o));
    return h;
  }
  static kvt::testing::ArchiveServer* server_;
};
kvt::testing::ArchiveServer* Archived::server_ = nullptr;

TEST_F(Archived, TheRealSeasonIndexOf2023) {
  auto h = feed_harness(std::nullopt, false);
  // The server outlives each test, so requests of earlier tests would otherwise count in the index
  // reads below.
  server_->clear_requests();
  auto view = h->app->cache_calendar(2023);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  const auto& sessions = at(*view, "sessions").as_arr();
  // 113 sessions of the eight names in the index (counted with CPython's json over the file).
  ASSERT_EQ(sessions.size(), 113u);
  // The folder dates differ on purpose in this entry: the meeting folder says 02-25 and the
  // session folder 02-23, and the start follows the session.
  EXPECT_EQ(dump(sessions.front()),
            R"({"path":"2023/2023-02-25_Pre-Season_Testing/2023-02-23_Practice_1","meeting":"Pre-Season Testing","session":"Practice 1","start":"2023-02-23T10:00:00","cached":false,"status":null,"recap":false})");
  EXPECT_EQ(dump(sessions.back()),
            R"({"path":"2023/2023-11-26_Abu_Dhabi_Grand_Prix/2023-11-26_Race","meeting":"Abu Dhabi Grand Prix","session":"Race","start":"2023-11-26T17:00:00","cached":false,"status":null,"recap":false})");
  // The fake clock hasn't moved since the first call, so this view asks at an age of 0 s, well
  // within the 600 s.
  ASSERT_TRUE(h->app->cache_calendar(2023).has_value());
  size_t index_reads = 0;
  // The comparison adds 0 or 1 for each request, and only this exact target counts, so reads of
  // other files don't disturb the sum.
  for (const auto& r : server_->requests()) index_reads += r.target == "/static/2023/Index.json";
  EXPECT_EQ(index_reads, 1u) << "the second view within 600 s comes from memory";
}

TEST_F(Archived, TheWorkerPullsARealSessionWithOneChangePerTopic) {
  kvt::testing::TempDir root;
  auto h = feed_harness(root.path(), true);
  // Starting comes before queueing so that the recorder sees the changes from the first one on.
  h->start();
  auto queued = h->app->cache_pull(std::string(MEXICO_Q));
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  // The wait is bounded and gives null when no such status came, which the next line turns into a
  // failure showing the current status.
  json::Value end = h->status_when([](const json::Value& v) { return at(v, "done") == json::Value(1); });
  ASSERT_FALSE(end.is_null()) << dump(h->app->cache_status());
  EXPECT_EQ(dump(end),
            R"({"year":2025,"total":1,"done":1,"queued":0,"paused":false,"queue":[],"first":"2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying","error":null,"failed":[],"waiting":[],"active":null})");
  // Each topic result is one change; "of" is the session index's 18 feeds from the start.
  // Then one more change: the analyses start once every topic is in.
  std::vector<uint64_t> topics;
  int64_t last_bytes = 0;
  int metrics = 0;
  for (const auto& [t, v] : h->changes->all()) {
    json::Value a = at(v, "active");
    // Changes without an active session, and those sent before the first topic is in, carry no
    // topic count to check.
    if (a.is_null() || at(a, "topics") == json::Value(0)) continue;
    if (at(a, "stage").as_str() == "metrics") {
      ++metrics;
      // The change to the analyses repeats the full count of 18, so it must not be added to the
      // list of topics.
      EXPECT_EQ(at(a, "topics"), json::Value(18));
      continue;
    }
    EXPECT_EQ(metrics, 0) << "a topic after the analyses started";
    topics.push_back(at(a, "topics").as_u64());
    EXPECT_EQ(at(a, "of"), json::Value(18));
    EXPECT_EQ(at(a, "stage").as_str(), "pull");
    auto bytes = static_cast<int64_t>(at(a, "bytes").number());
    // Starting from 0 and strictly growing, this needs every topic result to add bytes to the
    // running total.
    EXPECT_GT(bytes, last_bytes);
    last_bytes = bytes;
  }
  std::vector<uint64_t> one_each;
  for (uint64_t i = 1; i <= 18; ++i) one_each.push_back(i);
  // Equality with 1 to 18 rules out a skipped count, a repeated one and a change out of order in
  // one comparison.
  EXPECT_EQ(topics, one_each);
  EXPECT_EQ(metrics, 1);
  // The whole file is parsed as a single JSON value, which fits because this root has seen one
  // session and so holds one outcome line.
  auto line = json::parse(kvt::testing::read_file(root / "backfill.jsonl"));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(at(*line, "status").as_str(), "ok");
  EXPECT_EQ(at(*line, "stage").as_str(), "done");
  EXPECT_EQ(at(*line, "topics_fetched"), json::Value(18));
  EXPECT_EQ(at(*line, "drivers"), json::Value(20));
  // The session step ran the analyses and saved the tables.
  EXPECT_TRUE(std::filesystem::exists(root / MEXICO_Q / "metrics" / "session.parquet"));
  // The tables are looked up under the same path the session has in the archive, so the data root
  // mirrors its folders.
  EXPECT_TRUE(std::filesystem::exists(root / MEXICO_Q / "CarData.parquet"));
  EXPECT_TRUE(std::filesystem::exists(root / ".download.lock"));
}

TEST_F(Archived, RequeueStaleQueuesTheCachedSessionsOf2026AndLater) {
  kvt::testing::TempDir root;
  // The sessions are pulled straight through the feed layer, without an App, so the root is
  // already filled when the requeue looks at it.
  archive::Archive client(std::nullopt, 60);
  for (const char* path : {CHINA_2026, MEXICO_Q}) {
    cache::PullOptions opts;
    opts.root = root.path();
    auto pulled = cache::pull(client, path, opts, [](const cache::TopicResult&) {});
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  }
  // A folder whose name only begins like a year must neither be taken for a season nor upset the
  // scan.
  std::filesystem::create_directories(root / "2027x");
  // This harness is not started: with no worker to take the session, it stays in the queue and can
  // be compared. Mexico is cached too, but belongs to 2025, so the total is 1.
  auto h = feed_harness(root.path(), true);
  h->app->requeue_stale();
  EXPECT_EQ(dump(h->app->cache_status()),
            R"({"year":2026,"total":1,"done":0,"queued":1,"paused":false,"queue":["2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race"],"first":null,"error":null,"failed":[],"waiting":[],"active":null})");
}

TEST_F(Archived, PullEarlierCircuitByNameAndByKeyOnTheRealIndexes) {
  // The input is a race while the path expected back is the qualifying of an earlier season. The
  // year is set only in rows that queue something, and the checks below use it to tell those from
  // "none".
  struct Row {
    const char* name;
    const char* path;
    std::optional<int64_t> key;
    std::string want;  // the queued path, "none", or "error: " and a text the error holds
    std::optional<int> year;
  } rows[] = {
      {"by the meeting folder's name", "2024/2024-03-02_Bahrain_Grand_Prix/2024-03-02_Race", std::nullopt,
       "2023/2023-03-05_Bahrain_Grand_Prix/2023-03-04_Qualifying", 2023},
      {"by circuit key after a change of name", "2024/2024-03-02_Sakhir_Night_Race/2024-03-02_Race", 63,
       "2023/2023-03-05_Bahrain_Grand_Prix/2023-03-04_Qualifying", 2023},
      {"the changed name alone finds nothing", "2024/2024-03-02_Sakhir_Night_Race/2024-03-02_Race", std::nullopt,
       "none", std::nullopt},
      {"by key, two seasons back missing", "2020/2020-11-01_Mexico_City_Grand_Prix/2020-11-01_Race", 65,
       "2019/2019-10-27_Mexican_Grand_Prix/2019-10-26_Qualifying", 2019},
      {"older indexes that fail are skipped", "2020/2020-11-01_Mexico_City_Grand_Prix/2020-11-01_Race", std::nullopt,
       "none", std::nullopt},
      {"the previous season's index fails", "2019/2019-03-31_Bahrain_Grand_Prix/2019-03-31_Race", std::nullopt,
       "error: 2018/Index.json", std::nullopt},
      {"no session path", "Bahrain", std::nullopt, "error: Bahrain isn't a session path", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh, unstarted App, so the queue holds just what this one call put there.
    // It is also signed out, which doesn't keep a session from being queued.
    auto h = feed_harness(std::nullopt, false);
    auto got = h->app->pull_earlier_circuit(r.path, r.key);
    json::Value status = h->app->cache_status();
    if (r.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value());
      // The prefix "error: " has 7 characters, so substr(7) leaves the text to look for. For the
      // 2019 row that is "2018/Index.json".
      EXPECT_NE(got.error().message().find(r.want.substr(7)), std::string::npos) << got.error().message();
      // A call that fails must leave the queue as it was.
      EXPECT_EQ(at(status, "queued"), json::Value(0));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Finding nothing is a success with an empty optional, distinct from the error rows above.
    EXPECT_EQ(got->value_or("none"), r.want);
    if (r.year) {
      // The array is put together by hand, which works because these paths have no character that
      // JSON escapes.
      EXPECT_EQ(dump(at(status, "queue")), "[\"" + r.want + "\"]");
      EXPECT_EQ(at(status, "year"), json::Value(*r.year));
    } else {
      EXPECT_EQ(at(status, "queued"), json::Value(0));
    }
  }
}

}  // namespace
}  // namespace kvt::appsvc
