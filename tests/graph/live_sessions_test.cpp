// The live graph against the batch engine on real sessions pulled from the local archive: the
// cached session replayed into a Live, closed, and every node checked against archive_run.
#include <gtest/gtest.h>

#include "archive/archive_server.h"
#include "feed/replay_source.h"
#include "graph/live.h"
#include "graph/live_check.h"
#include "graph/live_registry.h"
#include "tables/pulled_sessions.h"

namespace kvt::grid::live {
namespace {

// Replays archived sessions message by message into a Live, closes it, and lets check() compare
// its nodes with an archive_run over the same path, root and targets. feed_session does the live
// half and returns the Live still open, so a test has to close it before comparing: the close runs
// the nodes that waited. The two graph tests share one session cache, while the folder test builds
// its own and compares its files before and after a run. That test also sets TMPDIR and KVT_OUT,
// which hold for the whole process.
constexpr const char* MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
constexpr const char* MEXICO_R = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-26_Race/";
constexpr const char* MIAMI_S = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/";
constexpr const char* BAKU_S = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";

// The static is built on the first call and then shared, so the sessions are prepared once.
// MEXICO_R is not replayed by these tests; it has to be present so that the qualifying's mirror
// has a Race to link.
const testing::PulledSessions& pulled() {
  static testing::PulledSessions p({MEXICO_Q, MEXICO_R, MIAMI_S, BAKU_S});
  return p;
}

struct Fed {
  Live live;
  size_t lap_ticks = 0;
  // Sampled while feeding, because work() is empty once the Live is closed.
  bool race_linked = false;
};

// Every node of the registry, "tables" last.
std::vector<std::string> all_nodes() {
  std::vector<std::string> names;
  for (const auto& n : testing::sources().nodes()) names.push_back(n.name);
  return names;
}

// Asks for every node of the registry, so that the later comparison leaves none out. It uses
// expectations because gtest's fatal assertions need a function returning void.
Fed feed_session(const char* path, const engine::Registry* registry = &testing::sources()) {
  std::vector<std::string> targets;
  for (const auto& n : registry->nodes()) targets.push_back(n.name);
  auto made = Live::make(path, targets, {}, std::nullopt, pulled().root(), registry);
  EXPECT_TRUE(made) << (made ? "" : made.error().message());
  Fed f{std::move(*made)};
  auto src = replay::source(path, pulled().root());
  EXPECT_TRUE(src) << (src ? "" : src.error().message());
  while (auto item = (*src)->next()) {
    EXPECT_TRUE(*item) << item->error().message();
    if (!*item) break;
    auto t = f.live.feed(**item);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    if (t && *t) {
      ++f.lap_ticks;
      if (f.live.work()) {
        std::error_code ec;
        // Stays true once a tick has seen the link. The constant's final slash is cut off first,
        // since a path ending in a slash resolves the link and would report the folder behind it.
        f.race_linked = f.race_linked ||
                        std::filesystem::is_symlink(*f.live.work() / std::string(MEXICO_R).substr(0, std::string(MEXICO_R).size() - 1), ec);
      }
    }
  }
  return f;
}

TEST(LiveSessions, EveryNodeEqualsTheBatchRun) {
  struct Row {
    const char* path;
    bool telemetry;
  };
  for (const Row& r : {Row{MEXICO_Q, true}, Row{MIAMI_S, false}, Row{BAKU_S, false}}) {
    Fed f = feed_session(r.path);
    // The close alone also fills the values, so a replay without ticks could still compare equal;
    // this count shows that the tick path was used.
    EXPECT_GT(f.lap_ticks, 5u) << r.path;
    auto fin = f.live.close();
    ASSERT_TRUE(fin) << r.path;
    EXPECT_FALSE(f.live.work()) << r.path;
    // A node that fails with the same text on both sides gets the verdict "equal", so live errors
    // are reported here on their own.
    for (const auto& [n, e] : f.live.errors) ADD_FAILURE() << r.path << " live " << n << ": " << e;
    if (r.telemetry) {
      EXPECT_TRUE(f.race_linked) << "the meeting's Race is linked into the mirror";
      ASSERT_TRUE(f.live.values.contains("telemetry"));
      auto tel = f.live.values.at("telemetry").as<packs::core::TelValue>();
      ASSERT_TRUE(tel && tel->tel) << "all five sources carry data";
      EXPECT_GT((*tel->tel)->driver.size(), 0u);
      ASSERT_TRUE(f.live.values.contains("events"));
      auto ev = f.live.values.at("events").as<std::optional<events::Events>>();
      ASSERT_TRUE(ev && *ev);
    }
    auto batch = archive_run(r.path, pulled().root(), all_nodes(), &testing::sources());
    ASSERT_TRUE(batch) << batch.error().message();
    auto checks = check(f.live, *batch);
    // One check per node of the live order; without this count a node absent from the checks would
    // pass unnoticed.
    ASSERT_EQ(checks.size(), f.live.order.size());
    for (const auto& c : checks) {
      EXPECT_EQ(c.verdict, "equal") << r.path << " " << c.node << ": " << c.detail.value_or("");
    }
  }
}

// The process registry over the one session with car data and positions: the telemetry table,
// extended tick by tick, and the driving metrics, extended lap by lap, end as the batch run's.
TEST(LiveSessions, TheProcessRegistryOnTheQualifyingEqualsTheBatchRun) {
  const engine::Registry& reg = engine::registry();
  Fed f = feed_session(MEXICO_Q, &reg);
  EXPECT_GT(f.lap_ticks, 5u);
  ASSERT_TRUE(f.live.close());
  for (const auto& [n, e] : f.live.errors) ADD_FAILURE() << "live " << n << ": " << e;
  std::vector<std::string> targets;
  for (const auto& n : reg.nodes()) targets.push_back(n.name);
  auto batch = archive_run(MEXICO_Q, pulled().root(), targets, &reg);
  ASSERT_TRUE(batch) << batch.error().message();
  auto checks = check(f.live, *batch);
  ASSERT_EQ(checks.size(), f.live.order.size());
  for (const auto& c : checks) EXPECT_EQ(c.verdict, "equal") << c.node << ": " << c.detail.value_or("");
}

}  // namespace
}  // namespace kvt::grid::live

namespace kvt::grid::live {
namespace {

// Every file under dir (links not followed) with its bytes, as one text.
std::string tree_text(const std::filesystem::path& dir) {
  std::vector<std::string> parts;
  std::error_code ec;
  // A missing folder gets a text of its own, as an existing empty one gives an empty string.
  if (!std::filesystem::exists(dir, ec)) return "absent";
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), dir).string();
    // Tested first, because is_regular_file follows links and would take a link to a file for the
    // file itself.
    if (it->is_symlink(ec)) parts.push_back(rel + " -> " + std::filesystem::read_symlink(it->path(), ec).string());
    else if (it->is_regular_file(ec)) parts.push_back(rel + " " + testing::read_file(it->path()));
    else parts.push_back(rel + "/");
  }
  // Directory iteration has no fixed order, so equal trees could otherwise give different texts.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (auto& p : parts) out += p + "\n";
  return out;
}

std::vector<std::string> batch_folders(const std::filesystem::path& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("kvt-batch-")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* BAKU_Q = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-28_Qualifying/";

TEST(ArchiveRunFolders, PrivateFolderNothingWrittenOutsideLinksSurvive) {
  testing::PulledSessions cache({BAKU_S, BAKU_Q});
  testing::TempDir tmp, out, planted_target;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // Someone else's folder under the old fixed name, with a planted link into a folder of theirs.
  const auto planted = tmp.path() / ("kvt-batch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(planted / "2023/2023-04-30_Azerbaijan_Grand_Prix");
  // The link bears the name of the session that is run, so a write through this path would land in
  // planted_target, which is checked to be empty below.
  std::filesystem::create_directory_symlink(planted_target.path(),
                                            planted / "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint");
  ::setenv("KVT_OUT", out.path().c_str(), 1);
  const std::string cache_before = tree_text(cache.root()), out_before = tree_text(out.path());

  auto run = archive_run(BAKU_S, cache.root(), std::vector<std::string>{"laps", "events", "info"}, &testing::sources());
  ::unsetenv("KVT_OUT");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->errors.empty());
  EXPECT_GT(run->get<laps::Laps>("laps")->size(), 100u);
  EXPECT_EQ(tree_text(cache.root()), cache_before);  // every linked file (and the sibling session) intact
  EXPECT_EQ(tree_text(out.path()), out_before);      // an absolute KVT_OUT is not written
  EXPECT_TRUE(std::filesystem::is_empty(planted_target.path()));
  EXPECT_TRUE(std::filesystem::is_symlink(planted / "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint"));
  // The result is still alive here, so the run's folder goes when archive_run returns, not with
  // its result.
  EXPECT_EQ(batch_folders(tmp.path()), std::vector<std::string>{planted.filename().string()});  // ours is gone

  // Not cached: the message, and no folder made.
  auto none = archive_run("2023/nowhere/Race/", cache.root(), std::nullopt, &testing::sources());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "2023/nowhere/Race/ is not cached. Run `kvt-engine pull 2023/nowhere/Race/`.");
  EXPECT_EQ(batch_folders(tmp.path()).size(), 1u);
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kvt::grid::live
