// The archive client on the wire against the local archive server: its failure table, the
// headers it sends, gzip and BOM handling, TLS trust, redirects, and concurrent requests.
#include "feed/archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "archive/archive_server.h"
#include "testing/testing.h"

namespace kvt::archive {
namespace {

using testing::ArchiveServer;
using testing::ArchiveServerOptions;
using testing::Rule;

// Ends in a slash, so a file name can be added directly.
constexpr const char* BAHRAIN = "2023/2023-03-05_Bahrain_Grand_Prix/2023-03-05_Race/";

// KVT_TEST_ARCHIVE has to name the archive folder before these tests run. It is both what the
// servers hand out and what the bodies are compared with.
std::filesystem::path archive_root() { return std::getenv("KVT_TEST_ARCHIVE"); }

// An archive client pointed at a server, with the server's trust root when it speaks TLS.
struct Client {
  // The variables are set before the Archive is made and stay set until the Client goes. They
  // belong to the whole process, so two Clients alive together would share the later one's
  // address, and the first to go would unset it for both.
  explicit Client(const ArchiveServer& server, std::optional<std::string> token = std::nullopt, uint64_t timeout_s = 20) {
    setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
    // The other branch clears the variable, so a trust root set outside the test can't reach a
    // client of a plain server.
    if (!server.ca_file().empty()) setenv("KVT_CA_FILE", server.ca_file().c_str(), 1);
    else unsetenv("KVT_CA_FILE");
    archive = std::make_unique<Archive>(std::move(token), timeout_s);
  }
  ~Client() {
    unsetenv("KVT_FEED_URL");
    unsetenv("KVT_CA_FILE");
  }
  std::unique_ptr<Archive> archive;
};

TEST(ArchiveGet, FailureTable) {
  ArchiveServer server({.root = archive_root()});
  server.set_rule("a/401", {.status = 401});
  // A 403 counts as a missing file only when the Server header says AmazonS3. The next rule gives
  // the value in small letters, and the table expects that to read as a blocked network.
  server.set_rule("a/403s3", {.status = 403, .headers = {{"Server", "AmazonS3"}}});
  server.set_rule("a/403s3case", {.status = 403, .headers = {{"server", "amazons3"}}});
  server.set_rule("a/403", {.status = 403});
  server.set_rule("2024/Index.json", {.status = 500});
  // The body breaks off after 10 of its 1000 bytes. The client has to report that as a failure and
  // not return the part it got.
  server.set_rule("a/cut", {.body = std::string(1000, 'x'), .cut_after = 10});
  server.set_rule("a/slow", {.body = "late", .delay = std::chrono::milliseconds(3000)});
  struct Row {
    const char* path;
    Error::Kind kind;
    std::string message;  // a prefix for transport failures
    bool prefix = false;
  } rows[] = {
      {"a/401", Error::Kind::ArchiveOther, "401 for a/401: token missing, expired or rejected. Run `kvt-engine login`."},
      {"a/403s3", Error::Kind::ArchiveMissing, "403 for a/403s3: not in the archive."},
      {"a/403s3case", Error::Kind::ArchiveOther,
       "403 for a/403s3case: F1 is blocking this network (cloud/VPN IPs are refused)."},
      {"a/403", Error::Kind::ArchiveOther, "403 for a/403: F1 is blocking this network (cloud/VPN IPs are refused)."},
      {"nowhere/x.json", Error::Kind::ArchiveMissing, "404 for nowhere/x.json: no such file in the archive."},
      {"2024/Index.json", Error::Kind::ArchiveOther, "HTTP 500 for 2024/Index.json"},
      {"a/cut", Error::Kind::ArchiveOther, "a/cut: ", true},
      {"a/slow", Error::Kind::ArchiveOther, "a/slow: ", true},
  };
  // The timeout of one second is what makes a/slow fail, as its answer comes after three.
  Client c(server, std::nullopt, 1);
  for (const auto& r : rows) {
    auto body = c.archive->get(r.path);
    ASSERT_FALSE(body) << r.path;
    EXPECT_EQ(body.error().kind(), r.kind) << r.path;
    // For these rows only the path and the colon are fixed; the rest describes the transport
    // failure, and its wording isn't pinned here.
    if (r.prefix) EXPECT_TRUE(body.error().message().starts_with(r.message)) << body.error().message();
    else EXPECT_EQ(body.error().message(), r.message);
    // Holds for both kinds in the table, missing files as well as other failures.
    EXPECT_TRUE(is_archive_error(body.error()));
  }
}

TEST(ArchiveGet, TransportFailureNamesThePathOnly) {
  uint16_t port;
  {
    // This server lives only long enough to get a port. Once the block ends nothing answers there,
    // so the request below fails to connect.
    ArchiveServer gone({.root = archive_root()});
    port = gone.port();
  }
  setenv("KVT_FEED_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  Archive a(std::string("secret-token-value"), 5);
  auto body = a.get("2024/Index.json?x=1");
  unsetenv("KVT_FEED_URL");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), Error::Kind::ArchiveOther);
  // The path is named as the caller gave it, query included.
  EXPECT_TRUE(body.error().message().starts_with("2024/Index.json?x=1: ")) << body.error().message();
  EXPECT_EQ(body.error().message().find("secret-token-value"), std::string::npos);

  // The token never goes over plain http off this machine: refused before any request.
  setenv("KVT_FEED_URL", "http://192.0.2.1", 1);
  Archive plain(std::string("secret-token-value"), 5);
  auto refused = plain.get("2024/Index.json");
  unsetenv("KVT_FEED_URL");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::ArchiveOther);
  // The url gives no port, so the 80 in the message is the default for http. The text is exact,
  // which tells this refusal from an ordinary failure to connect.
  EXPECT_EQ(refused.error().message(), "2024/Index.json: http://192.0.2.1:80 is neither https nor loopback");
}

TEST(ArchiveGet, HeadersTokenAndGzip) {
  ArchiveServer server({.root = archive_root()});
  // The rule gives no body, so the server sends the archive's own file, only compressed. The body
  // can then be compared with the file on disk.
  server.set_rule(std::string(BAHRAIN) + "LapCount.jsonStream", {.gzip = true});
  {
    // In a block of its own so that its destructor has unset the variables before the next Client
    // sets them.
    Client anonymous(server);
    ASSERT_TRUE(anonymous.archive->get("StreamingStatus.json"));
  }
  Client signed_in(server, "tok123");
  auto body = signed_in.archive->get(std::string(BAHRAIN) + "LapCount.jsonStream");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, testing::read_file(archive_root() / BAHRAIN / "LapCount.jsonStream"));

  auto log = server.requests();
  // Two calls gave two requests, so the client made none of its own, and the log can be read by
  // position.
  ASSERT_EQ(log.size(), 2u);
  // The client puts /static/ before the path; the server's base url doesn't contain it.
  EXPECT_EQ(log[0].target, "/static/StreamingStatus.json");
  EXPECT_FALSE(log[0].header("Authorization"));
  EXPECT_EQ(log[0].header("User-Agent"), "BestHTTP");
  EXPECT_EQ(log[0].header("Accept-Encoding"), "gzip, identity");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok123");
}

TEST(ArchiveGet, TlsTrustsOnlyTheGivenRoot) {
  ArchiveServer server({.root = archive_root(), .tls = true});
  {
    Client c(server);
    auto status = c.archive->streaming_status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, "Offline");
  }
  // Used only for its trust root. The request still goes to the first server, whose certificate
  // that root doesn't vouch for.
  ArchiveServer other({.root = archive_root(), .tls = true});
  setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
  setenv("KVT_CA_FILE", other.ca_file().c_str(), 1);
  Archive wrong_root(std::nullopt, 5);
  auto refused = wrong_root.get("StreamingStatus.json");
  unsetenv("KVT_FEED_URL");
  unsetenv("KVT_CA_FILE");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("StreamingStatus.json: ")) << refused.error().message();
}

TEST(ArchiveGet, RedirectsStayOnTheService) {
  ArchiveServer server({.root = archive_root()});
  ArchiveServer elsewhere({.root = archive_root()});
  // Both redirects lead to a file that exists, so the only difference is which server they name.
  // The first is followed even though its Location is a full url.
  server.set_rule("moved", {.status = 302, .headers = {{"Location", server.base_url() + "/static/StreamingStatus.json"}}});
  server.set_rule("away", {.status = 302, .headers = {{"Location", elsewhere.base_url() + "/static/StreamingStatus.json"}}});
  Client c(server, "tok");
  auto moved = c.archive->get("moved");
  ASSERT_TRUE(moved) << moved.error().message();
  auto away = c.archive->get("away");
  ASSERT_FALSE(away);
  // The message names the path that was asked for, not the address the redirect gave.
  EXPECT_EQ(away.error().message(), "away: redirected away from the live-timing service");
  EXPECT_TRUE(elsewhere.requests().empty()) << "the token must not travel to another host";
}

TEST(ArchiveJson, BomUtf8AndFeeds) {
  ArchiveServer server({.root = archive_root()});
  // Nothing is left after the byte order mark, and an empty text isn't JSON, so this is an error
  // and not a null value.
  server.set_rule("bom-only.json", {.body = "\xEF\xBB\xBF"});
  server.set_rule("latin1.json", {.body = "\"caf\xE9\""});
  server.set_rule("nofeeds/Index.json", {.body = "{\"Other\": 1}"});
  server.set_rule("arrayfeeds/Index.json", {.body = "{\"Feeds\": [1, 2]}"});
  Client c(server);
  auto bom = c.archive->json("bom-only.json");
  ASSERT_FALSE(bom);
  auto latin = c.archive->json("latin1.json");
  ASSERT_FALSE(latin);
  // The offset counts from 0: the quote and the letters c, a and f are bytes 0 to 3, which puts
  // the stray byte at 4.
  EXPECT_EQ(latin.error().message(), "invalid UTF-8 at byte 4");

  // An index without `Feeds`, or with a list in its place, gives an empty result and not an error.
  // The two calls also show that the slash after the path is optional.
  EXPECT_TRUE(c.archive->session_feeds("nofeeds")->empty());
  EXPECT_TRUE(c.archive->session_feeds("arrayfeeds/")->empty());
  auto feeds = c.archive->session_feeds(BAHRAIN);
  ASSERT_TRUE(feeds) << feeds.error().message();
  std::vector<std::string> names;
  for (const auto& [k, v] : *feeds) names.push_back(k);
  // The index's own order: SessionInfo first, then the others.
  EXPECT_EQ(names.front(), "SessionInfo");
  EXPECT_EQ(names.size(), 7u);

  auto season = c.archive->season(2023);
  ASSERT_TRUE(season) << season.error().message();
  EXPECT_TRUE(season->find("Meetings"));

  auto stream = c.archive->stream(BAHRAIN, "LapCount");
  ASSERT_TRUE(stream) << stream.error().message();
  // The count belongs to the archive's own file, so it changes if that file is replaced.
  EXPECT_EQ(stream->size(), 57u);
  auto key = c.archive->keyframe(BAHRAIN, "LapCount");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->find("TotalLaps"));
}

TEST(ArchiveStatus, Decisions) {
  ArchiveServer server({.root = archive_root()});
  const std::string s = "x/s/";
  server.set_rule(s + "ArchiveStatus.json", {.body = "{\"Status\": \"Complete\"}"});
  Client c(server);
  auto complete = c.archive->archive_status(s);
  ASSERT_TRUE(complete);
  EXPECT_EQ(*complete, "Complete");
  // When ArchiveStatus.json gives the answer, SessionInfo isn't fetched at all.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target.find("SessionInfo"), std::string::npos);

  // Neither file exists for this session. Two missing files make a successful result that holds no
  // status, which is why the result and its contents are checked apart.
  auto none = c.archive->archive_status("y/s");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // Only a missing file leads on to SessionInfo. A refused token is returned as the error it is,
  // or it would pass for a session without a status.
  server.set_rule("z/s/ArchiveStatus.json", {.status = 401});
  auto denied = c.archive->archive_status("z/s");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "401 for z/s/ArchiveStatus.json: token missing, expired or rejected. Run `kvt-engine login`.");

  // There is no ArchiveStatus.json here, so the status comes from the object of that name inside
  // SessionInfo.
  server.set_rule("w/s/SessionInfo.json", {.body = "{\"ArchiveStatus\": {\"Status\": \"Generating\"}}"});
  EXPECT_EQ(*c.archive->archive_status("w/s"), std::optional<std::string>("Generating"));

  // A status document that is there but holds no text still decides: the result is empty although
  // `info` says Complete. Only a null first argument lets `info` be used.
  json::Value numeric(json::Object{{"Status", 3}});
  json::Value info(json::Object{{"ArchiveStatus", json::Value(json::Object{{"Status", "Complete"}})}});
  EXPECT_EQ(status_of(&numeric, &info), std::nullopt);
  EXPECT_EQ(status_of(nullptr, &info), std::optional<std::string>("Complete"));
  EXPECT_EQ(status_of(nullptr, nullptr), std::nullopt);
}

TEST(ArchiveGet, SharedByThreads) {
  ArchiveServer server({.root = archive_root()});
  Client c(server);
  std::vector<std::thread> threads;
  // The threads only count their successes, and the checks are made once on the main thread. The
  // counter is atomic because all eight raise it.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (c.archive->get(std::string(BAHRAIN) + "TrackStatus.jsonStream")) ++ok;
    });
  // Every thread must be joined before the count is read, and before the client and server they
  // use by reference are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  // One connection for each request would make 40, so any lower number means some were used again.
  // How many depends on timing, so no exact figure is expected.
  EXPECT_LT(server.connections(), 40) << "connections are reused";
}

}  // namespace
}  // namespace kvt::archive
