// The feed layer's share of the season work behind the application service: the years refused
// before 2026, when a session counts as processed, and the sessions taken from a season index.
#include "app/appsvc_backfill.h"

#include <gtest/gtest.h>

#include "feed/pq.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::appsvc {
namespace {

TEST(FeedBackfill, YearsBefore2026AreRefusedTogether) {
  // The check lets an empty list through. Otherwise it gathers all the refused years into one
  // message, in the order given and without the accepted ones: {2024, 2026, 2019} gives "2024,
  // 2019".
  auto b = feed_backfill();
  EXPECT_TRUE(b->check_years({2026, 2030}).has_value());
  EXPECT_TRUE(b->check_years({}).has_value());
  auto refused = b->check_years({2024, 2026, 2019});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "2024, 2019: metrics are built for the 2026 regulations only");
}

// A session folder with the files that decide whether it is processed.
struct Files {
  bool laps = false;
  std::optional<std::string> schema;  // metrics/session.parquet with this kvt.schema_version
  bool stale = false;
};

// The tables get one dummy row because only their presence and the schema version matter here. The
// metrics folder is made in every case, so an empty one must not count as processed. ASSERT_TRUE
// needs a function returning void and leaves only this helper, so the caller goes on after a
// failure.
void lay_out(const std::filesystem::path& dir, const Files& f) {
  std::filesystem::create_directories(dir / "metrics");
  auto t = pq::Table::with_schema({{"x", pq::Dtype::I64}});
  t.push_row({pq::Cell(int64_t{1})});
  if (f.laps) ASSERT_TRUE(t.write((dir / "laps.parquet").string()).has_value());
  if (f.schema)
    ASSERT_TRUE(t.write((dir / "metrics" / "session.parquet").string(), {{"kvt.schema_version", *f.schema}}).has_value());
  if (f.stale) kvt::testing::write_file(dir / "manifest.json", R"({"stale": true})");
}

TEST(FeedBackfill, WhenASessionCountsAsProcessed) {
  struct Row {
    const char* name;
    const char* path;
    Files files;
    // The digits of the practice sessions that have telemetry. With "23", Practice 1 is outside
    // the selection and its laps are enough; with "123" it needs metrics.
    const char* practice;
    bool done;
  } rows[] = {
      {"metrics of this schema", "2026/m/2026-03-08_Race/", {.schema = "2.5"}, "123", true},
      {"metrics of an older schema", "2026/m/2026-03-08_Race/", {.schema = "2.4"}, "123", false},
      {"laps alone are not enough for a race", "2026/m/2026-03-08_Race/", {.laps = true}, "123", false},
      {"a stale cache is never processed", "2026/m/2026-03-08_Race/", {.schema = "2.5", .stale = true}, "123", false},
      {"practice with telemetry needs metrics", "2026/m/2026-03-06_Practice_1/", {.laps = true}, "123", false},
      {"practice without telemetry: laps suffice", "2026/m/2026-03-06_Practice_1/", {.laps = true}, "23", true},
      {"practice without telemetry and no laps", "2026/m/2026-03-06_Practice_1/", {.schema = "2.5"}, "", false},
      {"the selection names the last character", "2026/m/2026-03-06_Practice_2", {.laps = true}, "1", true},
      {"nothing there", "2026/m/2026-03-08_Sprint/", {}, "123", false},
  };
  for (const auto& r : rows) {
    // A new folder for each row keeps files laid out for one case from deciding the next.
    kvt::testing::TempDir root;
    lay_out(root / r.path, r.files);
    EXPECT_EQ(feed_backfill()->done(r.path, root.path(), r.practice), r.done) << r.name;
  }
}

TEST(FeedBackfill, OutcomeLineKeysInOrderWithNulls) {
  // Only the path and the time are set, so the rest shows the defaults: topic counts start at 0,
  // while drivers, laps and telemetry are null until something fills them.
  Outcome o;
  o.path = "2026/m/s/";
  o.at = "2026-03-08T15:00:00Z";
  EXPECT_EQ(pyjson::dumps(o.json(), pyjson::SPACED_ASCII),
            R"({"path": "2026/m/s/", "meeting": "", "session": "", "status": "ok", "stage": "", "seconds": 0.0, "topics_fetched": 0, "topics_missing": 0, "topics_failed": 0, "drivers": null, "laps": null, "model_laps": null, "telemetry": null, "error": null, "at": "2026-03-08T15:00:00Z"})");
}

}  // namespace
}  // namespace kvt::appsvc
