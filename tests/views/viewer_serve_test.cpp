// The `multiviewer` method through `kvt-engine serve` and a WebSocket client, with the scripted
// viewer on its fixed port and the local archive over TLS playing both the F1 archive (the real
// 2022, 2023 and 2025 season indexes and the 2025 Mexico City Qualifying's SessionInfo and
// SessionData) and, below /static/mv, the viewer maker's meetings API. The engine's clock is
// set to 2025-11-01T00:00:00Z.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "account/fake_account.h"
#include "app/secret.h"
#include "app/tokenstore.h"
#include "archive/archive_server.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"
#include "views/served.h"
#include "views/viewer_server.h"

namespace kvt::views {
namespace {

namespace fs = std::filesystem;
using testing::Served;

const std::string QUALI = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
constexpr const char* NOW_MS = "1761955200000";

std::string text(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_ASCII); }

// The engine with its own archive, meetings API, signed-in token store and empty recordings.
struct Rig {
  testing::TempDir root, state, rec;
  std::unique_ptr<testing::ArchiveServer> archive;
  std::unique_ptr<Served> served;
  Rig() {
    const fs::path real = std::getenv("KVT_TEST_ARCHIVE");
    for (const std::string& p :
         {std::string("2022/Index.json"), std::string("2023/Index.json"), std::string("2025/Index.json"),
          QUALI + "/SessionInfo.json", QUALI + "/SessionData.json"}) {
      fs::create_directories((root / p).parent_path());
      fs::create_symlink(fs::canonical(real / p), root / p);
    }
    archive = std::make_unique<testing::ArchiveServer>(testing::ArchiveServerOptions{.root = root.path(), .tls = true});
    archive->set_rule("mv/api/v1/meetings/1272/sessions/9873", {.body = R"({"session_start": 12.0})"});
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        2 * 86400;
    const std::string token = testing::b64url(R"({"alg":"RS256"})") + "." +
                              testing::b64url(R"({"exp":)" + std::to_string(exp) + "}") + ".c2ln";
    auto store = secret::files(state / "trelvane" / "secrets", [](std::string_view) {});
    EXPECT_TRUE(store->save(tokenstore::SERVICE, tokenstore::ACCOUNT, tokenstore::LABEL, token));
    served = std::make_unique<Served>(service::testing::EngineOptions{
        .env = {"KVT_RECORDINGS=" + rec.path().string(), "KVT_FEED_URL=" + archive->base_url(),
                "KVT_CA_FILE=" + archive->ca_file().string(), "KVT_MEETINGS_URL=" + archive->base_url() + "/static/mv",
                "KVT_SECRETS=file", "XDG_STATE_HOME=" + state.path().string(), std::string("KVT_VIEWER_NOW=") + NOW_MS,
                // A proxy in the environment must not divert the local post.
                "http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9"}});
  }
  json::Value call() { return served->call("multiviewer", "{}"); }
  // The archive requests made by `calls`, by target.
  std::vector<std::string> requests_of(const std::function<void()>& calls) {
    archive->clear_requests();
    calls();
    std::vector<std::string> out;
    // The engine's recap watcher reads this year's index in the background at any moment; the
    // method, whose "now" is fixed in 2025, never asks for it.
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const std::string this_year = "/static/" + std::to_string(tm.tm_year + 1900) + "/Index.json";
    for (const auto& r : archive->requests())
      if (r.target != this_year) out.push_back(r.target);
    return out;
  }
};

testing::ViewerReply players(const std::string& list) {
  return {.body = R"({"data":{"version":"2.3.0","f1LiveTimingClock":null,"liveTimingClock":null,"players":[)" + list +
                  "]}}"};
}

TEST(ViewerServe, NothingListening) {
  Rig rig;
  rig.call();  // the first call of a fresh engine pays for its start
  const auto from = std::chrono::steady_clock::now();
  json::Value r = rig.call();
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_EQ(text(r), R"({"running":false})");
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST(ViewerServe, AReplayOfTheMexicoCityQualifyingGivesThePlayerClock) {
  Rig rig;
  testing::ViewerServer viewer(
      [](const std::string&) {
        return players(
            R"({"id":"a1","type":"MAIN","state":{"paused":false,"live":false,"interpolatedCurrentTime":95.5},)"
            R"("streamData":{"contentId":1000009531,"channelId":1033,"meetingKey":1272,"sessionKey":9873,"title":"Qualifying"}})");
      },
      testing::VIEWER_PORT);
  std::vector<std::string> first = rig.requests_of([&] {
    json::Value r = rig.call();
    // Started at the session's first "Started" status, 2025-10-25T21:00:00.13Z, which lies after
    // the floor three hours before the 21:00Z schedule; 95.5 s - 12.0 s later on the track.
    EXPECT_EQ(
        text(r),
        R"({"running":true,"version":"2.3.0","clock":{"paused":false,"system_time":1761955200000.0,)"
        R"("track_time":1761426083630.0,"start_time":1761426000130.0,"from":"player"},"players":[{"id":"a1",)"
        R"("type":"MAIN","path":")" +
            QUALI +
            R"(","paused":false,"live":false,"at":95.5,"content_id":1000009531,)"
            R"("channel_id":1033,"meeting_key":1272,"session_key":9873,"title":"Qualifying"}],"read":1761955200000.0})");
  });
  EXPECT_EQ(first, (std::vector<std::string>{"/static/2025/Index.json", "/static/mv/api/v1/meetings/1272/sessions/9873",
                                             "/static/" + QUALI + "/SessionData.json",
                                             "/static/" + QUALI + "/SessionInfo.json"}));
  // Everything it needs is kept: the same call asks only the viewer.
  json::Value again;
  EXPECT_TRUE(rig.requests_of([&] { again = rig.call(); }).empty());
  ASSERT_TRUE(again.find("clock")) << text(again);
  EXPECT_EQ(text(*again.find("clock")), R"({"paused":false,"system_time":1761955200000.0,"track_time":1761426083630.0,)"
                                        R"("start_time":1761426000130.0,"from":"player"})");
}

TEST(ViewerServe, AnUnknownSessionKeyCostsTheSameIndexRequestsEveryCall) {
  Rig rig;
  testing::ViewerServer viewer(
      [](const std::string&) {
        return players(
            R"({"id":"b","type":"MAIN","state":{"live":false,"interpolatedCurrentTime":10},"streamData":{"meetingKey":1272,"sessionKey":"99999"}})");
      },
      testing::VIEWER_PORT);
  const std::string meetings = "/static/mv/api/v1/meetings/1272/sessions/99999";
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> asked = rig.requests_of([&] {
      json::Value r = rig.call();
      ASSERT_TRUE(r.find("players") && r.find("players")->as_arr().size() == 1) << text(r);
      EXPECT_TRUE(r.find("players")->as_arr()[0].find("path")->is_null()) << text(r);
      EXPECT_TRUE(r.find("clock")->is_null()) << text(r);
    });
    // Both season indexes every time; the meetings API once, its failure kept.
    std::vector<std::string> want{"/static/2025/Index.json", "/static/2024/Index.json"};
    if (i == 0) want.push_back(meetings);
    EXPECT_EQ(asked, want) << "call " << i;
  }
}

}  // namespace
}  // namespace kvt::views
