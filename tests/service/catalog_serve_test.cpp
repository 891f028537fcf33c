// The catalogue end to end: the kvt-engine program runs `serve --root` over a data root holding
// the 2025 Mexico City Qualifying pulled from the local archive and the 2024 São Paulo Sprint
// (a non-ASCII path) cached from its real live capture, with real recordings beside it, and a
// WebSocket client asks for sessions, metrics and recordings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "archive/archive_server.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "feed/pulled_session.h"
#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "engine_process.h"
#include "raw_ws.h"
#include "testing/testing.h"

namespace kvt::service {
namespace {

namespace fs = std::filesystem;
using Dt = pq::Cell::Dt;

constexpr const char* TOKEN = "catalog-test-token";
const std::string MEXICO = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
// The two escaped bytes are ã in UTF-8. The o after them is not a hex digit, so the escape ends
// there; a letter from a to f would be read as part of it.
const std::string SAO_PAULO = "2024/2024-11-03_S\xc3\xa3o_Paulo_Grand_Prix/2024-11-02_Sprint";

// Sets access and modification time to whole seconds. A failed ASSERT returns from this helper,
// not from the test that called it.
void set_mtime(const fs::path& p, int64_t epoch_s) {
  timespec times[2] = {{epoch_s, 0}, {epoch_s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The first SessionInfo message of the São Paulo capture, as the archive would cache it.
std::string sao_paulo_info() {
  std::ifstream in(kvt::testing::data_dir() / "signalr-recordings/katiekloss-pitwall/data/2024_brazil_sprint.txt");
  std::string raw;
  std::getline(in, raw);
  // The JSON starts after the six characters of ":init:", and what stands before them is skipped.
  // The view points into raw, which outlives the parse.
  auto init = json::parse(std::string_view(raw).substr(raw.find(":init:") + 6));
  EXPECT_TRUE(init);
  return pyjson::dumps(*init->find("SessionInfo"), pyjson::COMPACT_UTF8);
}

TEST(CatalogServe, SessionsMetricsAndRecordingsOverTheWire) {
  ::unsetenv("KVT_OUT");
  auto& pulled = kvt::testing::PulledSession::get();
  // The root is the pulled session's own folder, so the São Paulo table written below lands beside
  // the Mexico City files.
  const fs::path root = pulled.root.path();
  // São Paulo: one real topic table, no manifest.
  fs::create_directories(root / SAO_PAULO);
  ASSERT_TRUE(pq::write_topic((root / SAO_PAULO / "SessionInfo.parquet").string(), {{0, 0, sao_paulo_info()}}));
  // The lap level of Mexico City, as the analysis graph would write it.
  const fs::path metrics = cache::out_dir(MEXICO, root) / "metrics";
  fs::create_directories(metrics);
  auto laps = pq::Table::with_schema({{"driver", pq::Dtype::Str},
                                      {"lap", pq::Dtype::I64},
                                      {"tla", pq::Dtype::Str},
                                      {"lap_time", pq::Dtype::F64},
                                      {"start", pq::Dtype::Dt}});
  // Dt holds milliseconds since 1970: 1761419589000 is 2025-10-25T19:13:09Z, and adding the lap
  // time of 76.5 s gives the start of lap 6 in the next row, 19:14:25.5.
  laps.push_row({"44", 5, "HAM", 76.5, Dt{1761419589000}});
  // JSON has no NaN, so this lap time must reach the client as null.
  laps.push_row({"44", 6, "HAM", std::numeric_limits<double>::quiet_NaN(), Dt{1761419665500}});
  laps.push_row({"1", 6, "VER", 75.875, Dt{1761419665000}});
  ASSERT_TRUE(laps.write((metrics / "laps.parquet").string(), {{"kvt.schema_version", "2.5"}}));

  kvt::testing::TempDir recordings;
  // KVT_TEST_RECORDINGS must name the folder that holds both captures. They are copied so that the
  // times set below fall on the copies.
  const fs::path captures = std::getenv("KVT_TEST_RECORDINGS");
  fs::copy_file(captures / "2024_brazil_sprint.jsonl", recordings / "2024_brazil_sprint.jsonl");
  fs::copy_file(captures / "2025_dutch_qualifying.jsonl", recordings / "2025_dutch_qualifying.jsonl");
  // Fixed times make "modified" predictable. The reply is expected newest first, so the Dutch file
  // leads although its name sorts last.
  set_mtime(recordings / "2024_brazil_sprint.jsonl", 1730559600);     // 2024-11-02T15:00:00Z
  set_mtime(recordings / "2025_dutch_qualifying.jsonl", 1756566000);  // 2025-08-30T15:00:00Z

  service::testing::Engine engine({.args = {"--root", root.string(), "--recordings", recordings.path().string()},
                                   .env = {std::string("KVT_SERVICE_TOKEN=") + TOKEN}});
  ASSERT_EQ(engine.token(), TOKEN);
  service::testing::RawClient client(engine.port());
  ASSERT_TRUE(client.upgrade(std::string("/?token=") + TOKEN).starts_with("HTTP/1.1 101"));
  int id = 0;
  // Sends one request and takes the next message as its answer, so calls must not overlap. params
  // is pasted in as raw JSON. Returns the result or, if there is none, the error object.
  auto call = [&](std::string_view method, std::string_view params) {
    std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + std::string(method) +
                      R"(","params":)" + std::string(params) + "}";
    EXPECT_TRUE(client.send(service::testing::frame(service::testing::TEXT, req)));
    auto reply = client.message();
    EXPECT_TRUE(reply) << method;
    // With no message the text null is parsed instead; it is not an object, so the caller gets "no
    // reply" and its comparison fails with that text.
    auto v = json::parse(reply.value_or("null"));
    if (!v || !v->is_obj()) return std::string("no reply");
    if (const json::Value* r = v->find("result")) return pyjson::dumps(*r, pyjson::COMPACT_UTF8);
    return pyjson::dumps(*v->find("error"), pyjson::COMPACT_UTF8);
  };

  const std::string sao = R"({"path":")" + SAO_PAULO +
                          R"(","year":2024,"date":"2024-11-02","meeting":"S\u00e3o Paulo Grand Prix","session":"Sprint","metrics":false})";
  const std::string mex = R"({"path":")" + MEXICO +
                          R"(","year":2025,"date":"2025-10-25","meeting":"Mexico City Grand Prix","session":"Qualifying","metrics":false})";
  // Used on both sides of a comparison. The loop ends because the replacement does not contain the
  // bytes it looks for.
  auto ascii = [](std::string s) {
    // The reply is UTF-8; the expectations above spell ã as \u00e3.
    for (size_t at; (at = s.find("\xc3\xa3")) != std::string::npos;) s.replace(at, 2, "\\u00e3");
    return s;
  };
  // Mexico City is expected with metrics false although its lap table exists: that table alone
  // does not turn it true.
  EXPECT_EQ(ascii(call("sessions", "{}")), ascii("[" + sao + "," + mex + "]"));
  EXPECT_EQ(ascii(call("sessions", R"({"year":"2024"})")), ascii("[" + sao + "]"));
  EXPECT_EQ(call("sessions", R"({"year":2025})"), "[" + mex + "]");

  // The trailing slash is dropped from the path, the number 44 matches the driver text "44", and
  // driver and lap lead the columns without being asked for, followed by start and lap_time in the
  // order requested.
  EXPECT_EQ(call("metrics", R"({"path":")" + MEXICO + R"(/","level":"lap","drivers":[44],"columns":["start","lap_time"]})"),
            R"({"path":")" + MEXICO + R"(","level":"lap","schema_version":"2.5","columns":["driver","lap","start","lap_time"],)"
            R"("rows":[{"driver":"44","lap":5,"start":"2025-10-25T19:13:09Z","lap_time":76.5},)"
            R"({"driver":"44","lap":6,"start":"2025-10-25T19:14:25.500000Z","lap_time":null}]})");
  // A driver can also be given by tla, here VER for car 1. Without columns the reply has the
  // table's full set, in the order of its schema.
  EXPECT_EQ(call("metrics", R"({"path":")" + MEXICO + R"(","level":"lap","drivers":["VER"],"laps":[6,6]})"),
            R"({"path":")" + MEXICO + R"(","level":"lap","schema_version":"2.5","columns":["driver","lap","tla","lap_time","start"],)"
            R"("rows":[{"driver":"1","lap":6,"tla":"VER","lap_time":75.875,"start":"2025-10-25T19:14:25Z"}]})");
  // The lap table exists, so this refusal shows that a call without level does not fall back to
  // "lap".
  EXPECT_EQ(call("metrics", R"({"path":")" + MEXICO + R"("})"),
            R"({"code":-32004,"message":"no metrics for )" + MEXICO + ": run `kvt-engine run " + MEXICO + R"( --save`"})");
  EXPECT_EQ(call("metrics", R"({"path":")" + SAO_PAULO + R"(","level":"lap"})"),
            R"({"code":-32004,"message":"no metrics for )" + SAO_PAULO + ": run `kvt-engine run " + SAO_PAULO +
                R"( --save`"})");

  const std::string rd = recordings.path().string();
  // Byte counts are read from the copies instead of being written out. ã sits in a literal of its
  // own because a raw string would keep the escape as typed.
  EXPECT_EQ(call("recordings", "{}"),
            R"([{"file":")" + rd + R"(/2025_dutch_qualifying.jsonl","bytes":)" +
                std::to_string(fs::file_size(recordings / "2025_dutch_qualifying.jsonl")) +
                R"(,"modified":"2025-08-30T15:00:00Z","growing":false,)"
                R"("session":"2025/2025-08-31_Dutch_Grand_Prix/2025-08-30_Qualifying","meeting":"Dutch Grand Prix",)"
                R"("name":"Qualifying","over":false},)"
                R"({"file":")" + rd + R"(/2024_brazil_sprint.jsonl","bytes":)" +
                std::to_string(fs::file_size(recordings / "2024_brazil_sprint.jsonl")) +
                R"(,"modified":"2024-11-02T15:00:00Z","growing":false,)"
                R"("session":")" + SAO_PAULO + R"(","meeting":"S)" "\xc3\xa3" R"(o Paulo Grand Prix",)"
                R"("name":"Sprint","over":false}])");
  EXPECT_EQ(call("multiviewer", "{}"), R"({"running":false})");
  EXPECT_EQ(engine.stop(), 0);
}

}  // namespace
}  // namespace kvt::service
