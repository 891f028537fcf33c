// Damaged files of a cached session as the user-facing paths meet them: `session`, `run`,
// `replay` and `pull` through the real program, and the service's live.start. Each row damages
// one file of a real cached session; every path that reads it must fail, and any failure must
// name the file, so a user knows what to delete or pull again.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "archive/archive_server.h"
#include "cli/cli_run.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "service/live_rig.h"
#include "tables/mexico_session.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
const std::string MEXICO_Q = kvt::testing::MEXICO_Q;

const std::vector<std::string> TOPICS = {"SessionStatus", "TrackStatus", "TimingAppData", "TimingData",
                                         "DriverList",    "Heartbeat",   "SessionInfo",   "RaceControlMessages"};

struct Damage {
  const char* name;
  const char* file;                // inside the session folder
  std::function<void(const fs::path&)> apply;
  const char* says;                // what the message holds after the file's path
  std::set<std::string> must_fail;  // of "session", "run", "replay", "pull", "live.start"
};

TEST(DamagedInputs, EveryPathNamesTheDamagedFile) {
  const fs::path pulled = kvt::testing::mexico_root(TOPICS);
  kvt::testing::ArchiveServer server{{.root = std::getenv("KVT_TEST_ARCHIVE")}};
  const Damage rows[] = {
      {"a table cut short", "TimingData.parquet", [](const fs::path& f) { fs::resize_file(f, 100); },
       ": not a parquet file", {"session", "replay", "live.start"}},
      {"a table row that is not JSON", "TimingData.parquet",
       [](const fs::path& f) {
         ASSERT_TRUE(pq::write_topic(f.string(), {{0, 0, R"({"Lines":{}})"}, {5, 1, R"({"Lines":)"}}));
       },
       ": row 2: invalid JSON", {"session", "replay", "live.start"}},
      {"a manifest that is not JSON", "manifest.json",
       [](const fs::path& f) { kvt::testing::write_file(f, "{\"topics\": {"); }, ": invalid JSON",
       {"run", "replay", "pull", "live.start"}},
      {"a keyframe that is not JSON", "keyframes/TrackStatus.json",
       [](const fs::path& f) { kvt::testing::write_file(f, "{\"Status\""); }, ": invalid JSON", {"replay"}},
  };
  for (const Damage& d : rows) {
    SCOPED_TRACE(d.name);
    kvt::testing::TempDir root;
    const fs::path dir = cache::session_dir(MEXICO_Q, root.path());
    fs::create_directories(dir.parent_path());
    fs::copy(cache::session_dir(MEXICO_Q, pulled), dir, fs::copy_options::recursive);
    const fs::path file = dir / d.file;
    ASSERT_TRUE(fs::exists(file));
    d.apply(file);
    const std::string named = file.string() + d.says;

    const std::vector<std::string> env = {"KVT_DATA=" + root.path().string(), "KVT_FEED_URL=" + server.base_url()};
    struct Path {
      std::string name;
      std::vector<std::string> words;
    } paths[] = {
        {"session", {"session", MEXICO_Q}},
        {"run", {"run", MEXICO_Q, "-v"}},  // its node lines carry the errors
        {"replay", {"replay", MEXICO_Q, "--fast"}},
        {"pull", {"--token-stdin", "pull", MEXICO_Q, "--topics", "TrackStatus"}},
    };
    for (const Path& p : paths) {
      auto o = cli::testing::run_binary(p.words, "e30.e30.tok\n", env);
      // `run` reports a session's failure on its line and ends with 1, as it does for a failed node.
      const bool failed = o.code != 0 || o.err.find(MEXICO_Q + ": error ") != std::string::npos;
      if (d.must_fail.contains(p.name)) {
        EXPECT_TRUE(failed) << p.name << ": " << o.err;
      }
      if (failed) {
        EXPECT_NE(o.err.find(named), std::string::npos) << p.name << ": " << o.err;
      }
    }

    // The service: a refused start, or a run that ends with the error.
    service::testing::Rig rig(root.path());
    auto c = rig.client();
    auto started = rig.call(c.id, "live.start", R"({"source":")" + MEXICO_Q + R"(","speed":null})");
    std::string error;
    if (!started) {
      error = started.error().message;
    } else {
      auto notes = service::testing::collect(c);
      ASSERT_FALSE(notes.empty());
      ASSERT_EQ(notes.back().method, "live_ended");
      const json::Value* e = notes.back().params.find("error");
      if (e && e->is_str()) error = e->as_str();
    }
    if (d.must_fail.contains("live.start")) {
      EXPECT_FALSE(error.empty()) << "live.start";
    }
    if (!error.empty()) {
      EXPECT_NE(error.find(named), std::string::npos) << "live.start: " << error;
    }
  }
}

}  // namespace
}  // namespace kvt
