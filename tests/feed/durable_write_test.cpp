// Every writer that replaces a file of the data root or of the user's settings syncs it: the
// new bytes under their temporary name before the rename, the folder after it, so a power cut
// leaves the old file or the new one, never an empty one under the final name. Seen through the
// cache's sync observer, which also looks at the disk at each sync to prove the order.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/secret.h"
#include "displays/store.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "testing/testing.h"

namespace kvt::cache {
namespace {

namespace fs = std::filesystem;

struct Sync {
  fs::path path;
  bool folder;
  bool target_there;  // the final name existed at that moment
};

TEST(DurableWrites, EveryWriterSyncsTheFileBeforeTheRenameAndTheFolderAfter) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    fs::path target;
    std::function<bool()> write;
  };
  pq::Table table = pq::Table::with_schema({{"t", pq::Dtype::I64}, {"s", pq::Dtype::Str}});
  table.push_row({1, "one"});
  const std::vector<Case> cases = {
      {"a manifest through write_atomic", dir / "data" / "manifest.json",
       [&] { return write_atomic(dir / "data" / "manifest.json", "{}").has_value(); }},
      {"a table", dir / "data" / "laps.parquet", [&] { return table.write((dir / "data" / "laps.parquet").string()).has_value(); }},
      {"a topic table", dir / "data" / "TimingData.parquet",
       [&] { return pq::write_topic((dir / "data" / "TimingData.parquet").string(), {{1, 0, "{}"}}).has_value(); }},
      {"displays.json", dir / "displays.json",
       [&] {
         displays::Store s = displays::Store::load(dir / "displays.json");
         s.saved.enabled = true;
         return s.save().has_value();
       }},
      {"the secret file", dir / "secrets" / "f1tv" / "token",
       [&] { return secret::files(dir / "secrets", [](std::string_view) {})->save("f1tv", "token", "F1 TV", "s3cret").has_value(); }},
  };
  fs::create_directories(dir / "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sync> seen;
    set_sync_observer([&](const fs::path& p, bool folder) { seen.push_back({p, folder, fs::exists(c.target)}); });
    const bool ok = c.write();
    set_sync_observer(nullptr);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(fs::exists(c.target));
    ASSERT_EQ(seen.size(), 2u);
    // The file: a temporary beside the target, synced while the final name is not there yet.
    EXPECT_FALSE(seen[0].folder);
    EXPECT_EQ(seen[0].path.parent_path(), c.target.parent_path());
    EXPECT_TRUE(seen[0].path.filename().string().starts_with(c.target.filename().string() + ".")) << seen[0].path;
    EXPECT_FALSE(seen[0].target_there);
    // The folder, once the rename has put the file in place.
    EXPECT_TRUE(seen[1].folder);
    EXPECT_EQ(seen[1].path, c.target.parent_path());
    EXPECT_TRUE(seen[1].target_there);
  }
}

}  // namespace
}  // namespace kvt::cache
