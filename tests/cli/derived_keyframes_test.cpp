// A session pulled from an archive copy without keyframe files (as the shared streams are: only
// the streams): the pull writes each topic's keyframe from its stream's final merged state and
// says so in the manifest, so the session row is the one the archive's own keyframes give, and
// `replay --grid --check` finds the live run equal to the batch run on every node.
#include <gtest/gtest.h>

#include <sstream>

#include "archive/archive_server.h"
#include "cli/replay_cmd.h"
#include "feed/archive.h"
#include "feed/cache.h"
#include "feed/cache_pull.h"
#include "graph/run.h"
#include "testing/testing.h"

namespace kvt::replay_cmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* BAKU_S = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/";

// Pulls the session under root from the local archive, its keyframe files answered as missing
// when `keyframes` is false.
void pull(const fs::path& root, bool keyframes) {
  testing::ArchiveServerOptions so{.root = std::getenv("KVT_TEST_ARCHIVE")};
  if (!keyframes)
    so.handler = [](std::string_view target) -> std::optional<testing::Rule> {
      const std::string_view name = target.substr(target.rfind('/') + 1);
      if (name.ends_with(".json") && name != "Index.json" && name != "ArchiveStatus.json")
        return testing::Rule{.status = 404};
      return std::nullopt;
    };
  testing::ArchiveServer server(so);
  ::setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
  archive::Archive client(std::nullopt, 60);
  cache::PullOptions opts{.root = root};
  auto r = cache::pull(client, BAKU_S, opts, [](const cache::TopicResult&) {});
  ::unsetenv("KVT_FEED_URL");
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& t : *r) {
    EXPECT_EQ(t.status, "ok") << t.topic;
    EXPECT_EQ(t.derived_keyframe, !keyframes) << t.topic;
  }
}

grid::Rows session_row(const fs::path& root) {
  auto run = grid::engine::run(BAKU_S, {.root = root, .targets = std::vector<std::string>{"rows.session"}});
  EXPECT_TRUE(run);
  if (!run) return {};
  auto rows = run->get<grid::Rows>("rows.session");
  EXPECT_TRUE(rows);
  return rows ? *rows : grid::Rows{};
}

TEST(DerivedKeyframes, PullWritesThemFromTheStreams) {
  testing::TempDir with, without;
  pull(with.path(), true);
  pull(without.path(), false);

  // Every topic has its keyframe, and the manifest marks it as derived.
  auto manifest = cache::read_manifest(cache::session_dir(BAKU_S, without.path()));
  ASSERT_TRUE(manifest);
  const json::Value* topics = manifest->find("topics");
  ASSERT_TRUE(topics && topics->is_obj() && !topics->as_obj().empty());
  for (const auto& [topic, entry] : topics->as_obj()) {
    EXPECT_EQ(entry.find("keyframe") ? *entry.find("keyframe") : json::Value(), json::Value("derived")) << topic;
    auto kf = cache::read_keyframe(BAKU_S, topic, without.path());
    ASSERT_TRUE(kf && *kf) << topic;
  }
  auto archived = cache::read_manifest(cache::session_dir(BAKU_S, with.path()));
  for (const auto& [topic, entry] : archived->find("topics")->as_obj()) EXPECT_FALSE(entry.find("keyframe")) << topic;

  // The session's facts are the archive's own: meeting, name, type and start are there.
  const grid::Rows derived = session_row(without.path()), own = session_row(with.path());
  ASSERT_EQ(derived.size(), 1u);
  ASSERT_EQ(own.size(), 1u);
  for (const char* c : {"meeting", "session_name", "session_type", "start_utc", "laps", "drivers"}) {
    ASSERT_TRUE(derived[0].get(c) && own[0].get(c)) << c;
    EXPECT_FALSE(derived[0].get(c)->is_null()) << c;
    EXPECT_EQ(*derived[0].get(c), *own[0].get(c)) << c;
  }

  // Live against batch, node for node, and the state against the derived keyframes.
  ReplayOptions opts{.target = BAKU_S, .fast = true, .grid = true, .check = true, .root = without.path()};
  std::ostringstream out, err;
  auto status = run(opts, out, err, Env{});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << out.str();
  const std::string n = std::to_string(grid::engine::registry().order({"tables"})->size());
  EXPECT_TRUE(err.str().ends_with(n + " of " + n + " nodes equal, 0 equal up to row order, 0 differ\n")) << err.str();
}

}  // namespace
}  // namespace kvt::replay_cmd
