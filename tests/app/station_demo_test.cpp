// The station end to end with the real recorder and the real recap builders: the hub plays the
// 2025 Mexico City Qualifying from the local archive's streams, ended by a SessionInfo saying
// "Finalised"; the archive copy is still generating, so the recap is made from the recording and
// goes up with a minute's cache; once the archive is complete the watcher's next pass, inside the
// session's calendar window, makes the final recap, which goes up with a day's cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "app/station.h"
#include "appsvc_fixture.h"
#include "archive/archive_server.h"
#include "hub/feed_host.h"
#include "hub/hub_server.h"
#include "recap/recap.h"
#include "testing/detached_main.h"
#include "testing/testing.h"

namespace kvt::station {
namespace {

namespace fs = std::filesystem;
using appsvc::testing::FakeTime;

const std::string KEY = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? kvt::testing::read_file(p) : std::string();
}

bool eventually(const std::function<bool()>& ok, int seconds = 240) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

TEST(StationDemo, MexicoCityQualifyingProvisionalThenFinal) {
  const char* archive_root = std::getenv("KVT_TEST_ARCHIVE");
  ASSERT_TRUE(archive_root);
  const fs::path session = fs::path(archive_root) / KEY;
  ASSERT_TRUE(fs::exists(session / "TimingData.jsonStream")) << session;

  // Everything the station's threads reach lives to the end of the program.
  static std::atomic<bool> available{true}, generating{true};
  static kvt::testing::TempDir root, bin;
  kvt::testing::HubScript script = kvt::testing::session_script(
      session, {"SessionInfo", "DriverList"}, {"Heartbeat", "TimingData", "TimingAppData", "CarData.z", "Position.z"}, 20);
  // The live feed sends SessionInfo whole, its Path with it: a recording's last session is the
  // last SessionInfo that names one.
  script.messages.push_back(R"({"type":1,"target":"feed","arguments":["SessionInfo",{"Path":")" + KEY +
                            R"(/","SessionStatus":"Finalised"},"2025-10-25T22:25:00.000Z"]})"
                            "\x1e");
  if (!script.times_ms.empty()) script.times_ms.push_back(script.times_ms.back() + 1);
  static kvt::testing::FeedHost host(
      kvt::testing::HubOptions{.scripts = {script}},
      {.root = archive_root, .handler = [](std::string_view target) -> std::optional<kvt::testing::Rule> {
         if (target == "/static/StreamingStatus.json")
           return kvt::testing::Rule{.body = available.load() ? R"({"Status":"Available"})" : R"({"Status":"Offline"})"};
         if (generating.load() && target == "/static/" + KEY + "/ArchiveStatus.json")
           return kvt::testing::Rule{.body = R"({"Status":"Generating"})"};
         return std::nullopt;
       }});
  ::setenv("KVT_FEED_URL", host.base_url().c_str(), 1);
  ::setenv("KVT_RECAPS_URL", "https://recaps.example", 1);
  ::setenv("KVT_SERVICE_TOKEN", "client-token", 1);
  const fs::path calls = bin / "calls";
  kvt::testing::write_file(bin / "uploader", "#!/bin/sh\nenv | grep -c KVT_SERVICE_TOKEN >> \"" + calls.string() +
                                                 "\"\nprintf '%s|' \"$@\" >> \"" + calls.string() + "\"\necho >> \"" +
                                                 calls.string() + "\"\n");
  fs::permissions(bin / "uploader", fs::perms::owner_all);
  ::setenv("KVT_UPLOADER", (bin / "uploader").c_str(), 1);

  // An hour after the session's start: inside its calendar window.
  std::tm start{};
  start.tm_year = 2025 - 1900;
  start.tm_mon = 9;
  start.tm_mday = 25;
  start.tm_hour = 21;
  auto time = std::make_shared<FakeTime>(static_cast<double>(timegm(&start)));
  appsvc::Options o;
  o.now_s = [time] { return time->now(); };
  o.sleep = [time](uint64_t s) { time->sleep(s); };
  o.token = [] { return Result<std::string>("tok"); };
  o.stored_token = [] { return Result<std::string>("tok"); };
  std::thread([o] { (void)run(root.path(), std::nullopt, true, o); }).detach();

  const fs::path published = root / "recaps" / "published.json";
  auto says = [&](const std::string& stamp) { return read_or_empty(published) == "{\n  \"" + KEY + "\": \"" + stamp + "\"\n}"; };
  // The hub plays its script at once and closes; the recorder backs off for a second on the
  // App's clock. The feed then stays silent past the recorder's half-hour idle limit, so the
  // recording ends, and its last SessionInfo says the session is over.
  ASSERT_TRUE(eventually([&] {
    auto s = time->sleeps();
    return std::find(s.begin(), s.end(), 1u) != s.end();
  })) << "the recorder's back-off after the hub closed";
  time->advance(1801);
  ASSERT_TRUE(eventually([&] { return says("recording"); })) << read_or_empty(published);
  available.store(false);
  const std::string first = read_or_empty(calls);
  EXPECT_EQ(first, "0\n--no|wrangler@4|r2|object|put|trelvane-updates/recaps/" + KEY + "/recap.json|--file|" +
                       (root / "recaps" / ".publish" / "recap.json").string() +
                       "|--content-type|application/json|--cache-control|public, max-age=60|--remote|\n");
  auto saved = recap::read(KEY, root.path());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(appsvc::provisional(*saved));

  // The archive completes; a later pass of the watcher queues the session again. An attempt
  // still under way when a pass comes keeps the session waiting for the pass after it.
  generating.store(false);
  for (int pass = 0; pass < 10 && !says("archive"); ++pass) {
    ASSERT_TRUE(time->asleep(2));  // the recorder and the watcher
    time->advance(300);
    (void)eventually([&] { return says("archive"); }, 60);
  }
  ASSERT_TRUE(says("archive")) << read_or_empty(published) << read_or_empty(calls);
  const std::string both = read_or_empty(calls);
  EXPECT_EQ(both.substr(first.size()), "0\n--no|wrangler@4|r2|object|put|trelvane-updates/recaps/" + KEY + "/recap.json|--file|" +
                                           (root / "recaps" / ".publish" / "recap.json").string() +
                                           "|--content-type|application/json|--cache-control|public, max-age=86400|--remote|\n");
  saved = recap::read(KEY, root.path());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(appsvc::provisional(*saved));
}

}  // namespace
}  // namespace kvt::station
