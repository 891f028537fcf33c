// The `multiviewer` call against the scripted viewer on 127.0.0.1, beside a bare libcurl post of
// the same query to the same server (a fresh handle per request, as the call makes): with the
// season index and the video start already kept, with nothing listening, and with a session key
// no index holds (two season-index requests to the local TLS archive on every call).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/secret.h"
#include "app/tokenstore.h"
#include "archive/archive_server.h"
#include "views/viewer.h"
#include "views/viewer_server.h"

namespace {

using namespace kvt;
namespace fs = std::filesystem;

const std::string QUERY =
    R"({"query":"{ version f1LiveTimingClock { paused systemTime trackTime liveTimingStartTime } liveTimingClock { )"
    R"(paused systemTime trackTime liveTimingStartTime } players { id type state { paused live )"
    R"(interpolatedCurrentTime } streamData { contentId channelId meetingKey sessionKey title } } }"})";

// The key goes in without quotes, so it must be the text of a JSON number. The one player carries
// the session key that the call then has to look up.
std::string answer(const char* key) {
  return std::string(R"({"data":{"version":"2.3.0","f1LiveTimingClock":null,"liveTimingClock":null,"players":[)"
                     R"({"id":"a","type":"MAIN","state":{"paused":false,"live":false,"interpolatedCurrentTime":95.5},)"
                     R"("streamData":{"contentId":1,"channelId":2,"meetingKey":1,"sessionKey":)") +
         key + R"(,"title":"Race"}}]}})";
}

// A 2041 season of 24 meetings of 5 sessions; session 41001 has its video start.
struct Rig {
  fs::path dir;
  std::unique_ptr<testing::ArchiveServer> archive;
  Rig() {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kvt-viewer-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    archive = std::make_unique<testing::ArchiveServer>(testing::ArchiveServerOptions{.root = dir, .tls = true});
    ::setenv("KVT_FEED_URL", archive->base_url().c_str(), 1);
    ::setenv("KVT_CA_FILE", archive->ca_file().c_str(), 1);
    ::setenv("KVT_MEETINGS_URL", (archive->base_url() + "/static/mv").c_str(), 1);
    tokenstore::store::set(secret::files(dir / "secrets", [](std::string_view) {}));
    (void)tokenstore::store::save("e30.e30.c2ln");
    std::string meetings;
    for (int m = 0; m < 24; ++m) {
      std::string sessions;
      for (int s = 0; s < 5; ++s) {
        // Keys run without gaps from 41001 (m = 0, s = 0) to 41120 (m = 23, s = 4: 41001 + 115 +
        // 4), so 39999 is in no meeting.
        int key = 41001 + m * 5 + s;
        sessions += std::string(s ? "," : "") + R"({"Key":)" + std::to_string(key) +
                    R"(,"StartDate":"2041-03-10T14:00:00","EndDate":"2041-03-10T15:00:00","GmtOffset":"00:00:00",)"
                    R"("Path":"2041/m/s)" +
                    std::to_string(key) + R"(/"})";
      }
      meetings += std::string(m ? "," : "") + R"({"Key":)" + std::to_string(m) + R"(,"Sessions":[)" + sessions + "]}";
    }
    archive->set_rule("2041/Index.json", {.body = R"({"Meetings":[)" + meetings + "]}"});
    // The path has to match the meeting and session keys that answer("41001") reports.
    archive->set_rule("mv/api/v1/meetings/1/sessions/41001", {.body = R"({"session_start":12.0})"});
    // Matches the Path written above for key 41001, 2041/m/s41001/.
    archive->set_rule("2041/m/s41001/SessionData.json",
                      {.body = R"({"StatusSeries":[{"SessionStatus":"Started","Utc":"2041-03-10T14:01:00Z"}]})"});
  }
  // Stops the server before deleting the directory it was given as its root.
  ~Rig() {
    archive.reset();
    fs::remove_all(dir);
  }
  // Built on first use and shared by the benchmarks that need the archive. The environment
  // variables it sets stay for the rest of the process, so call it before multiviewer.
  static Rig& get() {
    static Rig rig;
    return rig;
  }
};

// The fixed clock lies in 2041, after the rig's sessions end, so the rig's season fits whatever
// the day of the run.
views::ViewerOptions options(const std::string& endpoint) {
  return {.endpoint = endpoint,
          .now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(2253657600000)); }};
}

// Drops the response body. Returning the full byte count tells libcurl it was all taken; a smaller
// count would abort the transfer.
size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

void BareCurlPost(benchmark::State& state) {
  testing::ViewerServer viewer([](const std::string&) { return testing::ViewerReply{.body = answer("41001")}; });
  const std::string url = viewer.endpoint();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    // A new handle has no open connection to reuse, so every pass pays for connecting.
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 400L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the text, so the query must outlive the transfer;
    // QUERY lasts for the whole program.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, QUERY.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    benchmark::DoNotOptimize(curl_easy_perform(h));
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
}
BENCHMARK(BareCurlPost)->Unit(benchmark::kMicrosecond);

void Warm(benchmark::State& state) {
  Rig::get();
  testing::ViewerServer viewer([](const std::string&) { return testing::ViewerReply{.body = answer("41001")}; });
  const auto o = options(viewer.endpoint());
  // This untimed call fills what later calls keep, and its result shows that the full path works:
  // without a player clock the loop would time some other path.
  if (views::multiviewer({}, o).find("clock")->is_null()) state.SkipWithError("no player clock");
  for (auto _ : state) benchmark::DoNotOptimize(views::multiviewer({}, o));
}
BENCHMARK(Warm)->Unit(benchmark::kMicrosecond);

void NothingListening(benchmark::State& state) {
  uint16_t port;
  {
    // The probe takes a port and gives it up at the end of this block, so the calls below meet a
    // port that was just freed.
    testing::ViewerServer probe({});
    port = probe.port();
  }
  const auto o = options("http://127.0.0.1:" + std::to_string(port) + "/api/graphql");
  for (auto _ : state) benchmark::DoNotOptimize(views::multiviewer({}, o));
}
BENCHMARK(NothingListening)->Unit(benchmark::kMicrosecond);

void UnknownKey(benchmark::State& state) {
  Rig::get();
  testing::ViewerServer viewer([](const std::string&) { return testing::ViewerReply{.body = answer("39999")}; });
  const auto o = options(viewer.endpoint());
  views::multiviewer({}, o);
  for (auto _ : state) benchmark::DoNotOptimize(views::multiviewer({}, o));
}
BENCHMARK(UnknownKey)->Unit(benchmark::kMicrosecond);

}  // namespace
