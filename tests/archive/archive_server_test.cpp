// The local archive server on the wire (seen through libcurl), and the fixture tree that
// build_archive.py made from the real sessions (checked against the data's MANIFEST.tsv).
#include "archive/archive_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <simdjson.h>
#pragma GCC diagnostic pop
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "testing/testing.h"

// POSIX leaves it to the program to declare environ. The program test hands it to posix_spawn so
// that the child inherits KVT_TEST_ARCHIVE, its default root.
extern char** environ;

namespace kvt::testing {
namespace {

namespace fs = std::filesystem;

const char* const BOM = "\xEF\xBB\xBF";
// Both session paths end in a slash, so a file name can be appended directly.
const char* const MEXICO_Q = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/";
const char* const SYNTHETIC = "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race/";

// Without KVT_TEST_ARCHIVE this is the folder "archive" relative to the working directory.
fs::path archive_root() {
  const char* v = std::getenv("KVT_TEST_ARCHIVE");
  return v ? fs::path(v) : fs::path("archive");
}

struct Got {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  Headers headers;  // of the last response
  // Borrows LoggedRequest's lookup, so names match without regard to case and the first of several
  // wins. An absent header gives "", the same as one with an empty value.
  std::string header(std::string_view name) const {
    LoggedRequest as_request{.headers = headers};
    return as_request.header(name).value_or("");
  }
};

struct FetchOptions {
  // Left empty, curl keeps its default roots, which is what the last check against an untrusted
  // certificate relies on.
  std::string ca_file;
  bool decode_gzip = false;  // ask for gzip and let curl inflate it
  std::vector<std::string> headers;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning any number other
// than size * n would make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, line end included. "X-Cache: Hit\r\n" is stored as
// "X-Cache" and "Hit"; the status line and the closing blank line have no colon and are not
// stored.
size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* headers = static_cast<Headers*>(out);
  // A status line starts a new response, so headers of an earlier one, such as an interim
  // response, are dropped.
  if (line.starts_with("HTTP/")) headers->clear();
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// One GET on a given easy handle (so a test can reuse the connection).
Got fetch_with(CURL* curl, const std::string& url, const FetchOptions& o = {}) {
  // The handle keeps its options between calls, so the pointers to this call's result are set
  // afresh each time; the previous ones point at an object that is gone.
  Got got;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got.headers);
  // Without this curl would resolve "/../" itself, and the test that climbs out of the folder
  // would never send such a path to the server.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // Keeps curl from using signals for timeouts, which matters because some tests fetch from
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (o.decode_gzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!o.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_slist* list = nullptr;
  for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  got.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  // The handle may be used again, so it must let go of the list before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return got;
}

Got fetch(const std::string& url, const FetchOptions& o = {}) {
  CURL* curl = curl_easy_init();
  Got got = fetch_with(curl, url, o);
  curl_easy_cleanup(curl);
  return got;
}

// Inflates a gzip stream in 32 KiB pieces. The loop leaves on the end of the stream or on any
// error, and a stream that is cut short or damaged fails the expectation at the end instead of
// passing as shorter text.
std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out;
  char buf[1 << 15];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this round produced.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// The first 8 bytes of the SHA-256 digest as 16 lower-case hex digits, the form the manifest's
// third column is compared in.
std::string sha256_16(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 8; ++i) {
    // High half first: the byte 0xa7 gives "a", then "7".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// ---- the server's rules on the wire ------------------------------------------------------------

class ArchiveServerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each starts with its own server, no
  // rules and an empty log.
  ArchiveServer server{{.root = archive_root()}};
  std::string url(const std::string& path) const { return server.base_url() + "/static/" + path; }
};

TEST_F(ArchiveServerTest, ServesRealFilesByteForByte) {
  for (std::string path : {std::string("2023/Index.json"), std::string(MEXICO_Q) + "TimingData.jsonStream"}) {
    SCOPED_TRACE(path);
    Got got = fetch(url(path));
    ASSERT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, read_file(archive_root() / path));
  }
  // The byte order mark has to reach the client; a server that stripped it would change what
  // readers must cope with.
  EXPECT_EQ(fetch(url("2023/Index.json")).body.substr(0, 3), BOM);
}

TEST_F(ArchiveServerTest, MissingFilesAndPathsOutsideTheArchive) {
  // Each row fails for a different reason: no file on disk, an empty last segment, a ".." segment,
  // and a target without the "/static/" prefix. The reply must be the same for all four.
  struct Row {
    const char* name;
    std::string target;
  } rows[] = {
      {"no such file", "/static/1999/Index.json"},
      {"a folder", "/static/2023/"},
      {"climbing out", "/static/2023/../../CMakeCache.txt"},
      {"outside /static/", "/2023/Index.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Got got = fetch(server.base_url() + row.target);
    EXPECT_EQ(got.status, 404);
    // No Server header is what separates this plain 404 from the object store's answer checked
    // below.
    EXPECT_EQ(got.header("Server"), "");
  }
  ArchiveServer s3({.root = archive_root(), .missing_as_s3_403 = true});
  Got got = fetch(s3.base_url() + "/static/1999/Index.json");
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.header("Server"), "AmazonS3");
  EXPECT_NE(got.body.find("AccessDenied"), std::string::npos);
}

// As the public copies hold a session: its index and streams, never a keyframe or a status,
// while the season's files stay; a rule still answers what it names.
TEST(ArchiveServerStreamsOnly, ServesWhatCopiesHold) {
  ArchiveServer copy({.root = archive_root(), .streams_only = true});
  const std::string s = MEXICO_Q;
  struct Row {
    std::string path;
    int status;
  } rows[] = {
      {"2025/Index.json", 200},
      {s + "Index.json", 200},
      {s + "TimingData.jsonStream", 200},
      {s + "CarData.z.jsonStream", 200},
      {s + "TimingData.json", 404},
      {s + "CarData.z.json", 404},
      {s + "ArchiveStatus.json", 404},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Proves that the file is on disk, so a 404 can come only from the streams-only filter.
    ASSERT_TRUE(fs::exists(archive_root() / row.path));
    Got got = fetch(copy.base_url() + "/static/" + row.path);
    EXPECT_EQ(got.status, row.status);
    if (row.status == 200) { EXPECT_EQ(got.body, read_file(archive_root() / row.path)); }
  }
  // With a rule set, the filter steps aside and the given body is sent with the default status
  // 200.
  copy.set_rule(s + "ArchiveStatus.json", {.body = R"({"Status": "Complete"})"});
  EXPECT_EQ(fetch(copy.base_url() + "/static/" + s + "ArchiveStatus.json").status, 200);
}

TEST_F(ArchiveServerTest, RulesOnTheWire) {
  const std::string index = read_file(archive_root() / "2023/Index.json");
  // The expected Server value is compared exactly, so the "amazons3" row shows that the server
  // passes a rule's header on without changing its case. The "no rule" row uses a default Rule,
  // which must serve the file itself.
  struct Row {
    const char* name;
    Rule rule;
    long status;
    std::string server_header;
    std::optional<std::string> body;  // when given, the exact body
  } rows[] = {
      {"401", {.status = 401}, 401, "", std::nullopt},
      {"403 from the object store", {.status = 403, .headers = {{"Server", "AmazonS3"}}}, 403, "AmazonS3", std::nullopt},
      {"403 from elsewhere", {.status = 403}, 403, "", std::nullopt},
      {"403 with another server", {.status = 403, .headers = {{"Server", "amazons3"}}}, 403, "amazons3", std::nullopt},
      {"404", {.status = 404}, 404, "", std::nullopt},
      {"500", {.status = 500, .body = "oops"}, 500, "", "oops"},
      {"BOM-only body", {.body = BOM}, 200, "", BOM},
      {"replaced body", {.body = "{\"Status\":\"Generating\"}"}, 200, "", "{\"Status\":\"Generating\"}"},
      {"no rule", {}, 200, "", index},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Setting a rule for the same path replaces the row before, so nothing needs clearing between
    // rows.
    server.set_rule("2023/Index.json", row.rule);
    Got got = fetch(url("2023/Index.json"));
    ASSERT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.header("Server"), row.server_header);
    if (row.body) {
      EXPECT_EQ(got.body, *row.body);
    }
  }
}

TEST_F(ArchiveServerTest, ExtraHeadersKeepOrderAndRepeats) {
  server.set_rule("2023/Index.json", {.headers = {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}, {"X-Cache", "Hit"}}});
  Got got = fetch(url("2023/Index.json"));
  std::vector<std::string> cookies;
  // header() would give just the first Set-Cookie, so the whole list is walked to check both the
  // repeat and the order.
  for (const auto& [k, v] : got.headers)
    if (k == "Set-Cookie") cookies.push_back(v);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(got.header("x-cache"), "Hit");
}

TEST_F(ArchiveServerTest, GzipIsCompressedOnTheFly) {
  const std::string path = std::string(MEXICO_Q) + "CarData.z.jsonStream";
  const std::string file = read_file(archive_root() / path);
  server.set_rule(path, {.gzip = true});
  Got raw = fetch(url(path));  // curl does not decode unless asked
  EXPECT_EQ(raw.header("Content-Encoding"), "gzip");
  ASSERT_GE(raw.body.size(), 2u);
  // These two bytes open every gzip stream, which shows that the body arrived compressed and not
  // merely labelled so.
  EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(raw.body.size(), file.size());
  EXPECT_EQ(gunzip(raw.body), file);
  // Here curl asks for gzip and inflates the body itself, so the Content-Encoding header has to
  // agree with the bytes.
  Got decoded = fetch(url(path), {.decode_gzip = true});
  EXPECT_EQ(decoded.code, CURLE_OK);
  EXPECT_EQ(decoded.body, file);
}

TEST_F(ArchiveServerTest, CutBodyAnnouncesMoreThanItSends) {
  const std::string path = std::string(MEXICO_Q) + "TimingData.jsonStream";
  const std::string file = read_file(archive_root() / path);
  // The file must be longer than 1000 bytes; otherwise the whole body would be sent and curl would
  // report no error.
  server.set_rule(path, {.cut_after = 1000});
  Got got = fetch(url(path));
  // curl reports a partial file because the connection closes before the announced Content-Length
  // is reached.
  EXPECT_EQ(got.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(file.size()));
  EXPECT_EQ(got.body, file.substr(0, 1000));
  // The server goes on serving after cutting a connection.
  server.clear_rules();
  EXPECT_EQ(fetch(url(path)).body, file);
}

TEST_F(ArchiveServerTest, PrefixRulesAndTheLongestMatch) {
  server.set_rule("2023/*", {.status = 500});
  server.set_rule("2023/2023-03-05_Bahrain_Grand_Prix/*", {.status = 401});
  // An empty rule still counts as the exact match, so it lifts both prefix rules for this one path
  // and the file is served.
  server.set_rule("2023/2023-03-05_Bahrain_Grand_Prix/2023-03-05_Race/Index.json", {});
  EXPECT_EQ(fetch(url("2023/Index.json")).status, 500);
  EXPECT_EQ(fetch(url("2023/2023-03-05_Bahrain_Grand_Prix/2023-03-05_Race/SessionInfo.json")).status, 401);
  EXPECT_EQ(fetch(url("2023/2023-03-05_Bahrain_Grand_Prix/2023-03-05_Race/Index.json")).status, 200);
  EXPECT_EQ(fetch(url("2022/Index.json")).status, 200);
}

TEST_F(ArchiveServerTest, RequestLogHoldsHeadersAsSent) {
  // The query stays in the logged target although the file is looked up without it, and the custom
  // headers are logged with their values unchanged.
  fetch(url("2023/Index.json?x=1"), {.headers = {"Authorization: Bearer tok123", "Accept-Encoding: gzip, identity",
                                                 "User-Agent: BestHTTP"}});
  fetch(url("2019/Index.json"));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/static/2023/Index.json?x=1");
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok123");
  EXPECT_EQ(log[0].header("Accept-Encoding"), "gzip, identity");
  EXPECT_EQ(log[0].header("User-Agent"), "BestHTTP");
  // The second request carried no token, so finding one here would mean that entries share
  // headers.
  EXPECT_EQ(log[1].header("Authorization"), std::nullopt);
  server.clear_requests();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ArchiveServerTest, DelayHoldsTheAnswer) {
  server.set_rule("2023/Index.json", {.delay = std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(url("2023/Index.json")).status, 200);
  // Only a lower bound is checked, since a loaded machine may take longer but must never answer
  // early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(ArchiveServerTest, KeepAliveReusesOneConnection) {
  // curl keeps the connection open inside the easy handle, so using one handle for three requests
  // is what allows the reuse; fetch() makes a new handle each time and would connect anew.
  CURL* curl = curl_easy_init();
  for (const char* path : {"2019/Index.json", "2021/Index.json", "2022/Index.json"})
    EXPECT_EQ(fetch_with(curl, url(path)).status, 200) << path;
  curl_easy_cleanup(curl);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ArchiveServerTest, GaugeSeesConcurrentRequests) {
  constexpr int N = 8;
  // Long enough that every client is connected before the first answer, even on a loaded machine.
  server.set_rule("*", {.delay = std::chrono::milliseconds(2000)});
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and no lock is needed.
  std::vector<long> statuses(N);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] { statuses[i] = fetch(url("2023/Index.json")).status; });
  for (auto& t : threads) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(statuses, std::vector<long>(N, 200));
  EXPECT_EQ(server.max_in_flight(), N);
  // In turn, 8 requests of 2 seconds would take 16 seconds; the limit is 2000 * 8 / 2 = 8000 ms.
  EXPECT_LT(took, std::chrono::milliseconds(2000 * N / 2));  // served side by side, not in turn
  // The server may still be finishing the last answers the clients have already read; a lone
  // request must count 1 once it has.
  server.clear_rules();
  int lone = 0;
  // Retries for at least 2 seconds in all. Each round resets the maximum to the requests still
  // open, so a leftover answer can make it 2 until the server has caught up.
  for (int i = 0; i < 100 && lone != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.reset_max_in_flight();
    fetch(url("2023/Index.json"));
    lone = server.max_in_flight();
  }
  EXPECT_EQ(lone, 1);
}

TEST(ArchiveServerStop, StopsWithRequestsStillOpen) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto server = std::make_unique<ArchiveServer>(ArchiveServerOptions{.root = archive_root(), .tls = tls});
    // Far longer than the 5 seconds allowed below, so the request is still waiting when the server
    // is destroyed.
    server->set_rule("2023/Index.json", {.delay = std::chrono::seconds(30)});
    // The URL and the certificate path are copied out first, because the client thread may still
    // use them once the server is gone.
    const std::string url = server->base_url() + "/static/2023/Index.json";
    const std::string ca = server->ca_file().string();
    Got got;
    std::thread client([&] { got = fetch(url, {.ca_file = ca}); });
    // Waits until the request is in the log, at least 2 seconds before giving up. Stopping sooner
    // might only test a server without any open request.
    for (int i = 0; i < 200 && server->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server->requests().size(), 1u);
    auto start = std::chrono::steady_clock::now();
    // The destructor must return without waiting out the delay; dropping the io_context closes the
    // client's socket, which lets join() return.
    server.reset();
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(got.code, CURLE_OK);  // dropped, not answered
  }
}

TEST(ArchiveServerTls, TrustsOnlyItsOwnCertificate) {
  ArchiveServer tls({.root = archive_root(), .tls = true});
  ArchiveServer other({.root = archive_root(), .tls = true});
  EXPECT_TRUE(tls.base_url().starts_with("https://127.0.0.1:"));
  const std::string url = tls.base_url() + "/static/2023/Index.json";
  Got good = fetch(url, {.ca_file = tls.ca_file().string()});
  ASSERT_EQ(good.code, CURLE_OK) << curl_easy_strerror(good.code);
  EXPECT_EQ(good.body, read_file(archive_root() / "2023/Index.json"));
  // Each server makes its own key and certificate, so another server's file must be refused
  // although both were made the same way.
  EXPECT_EQ(fetch(url, {.ca_file = other.ca_file().string()}).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(fetch(url).code, CURLE_PEER_FAILED_VERIFICATION);  // the system's roots
  // Rules apply over TLS too, and "localhost" is in the certificate.
  tls.set_rule("2023/Index.json", {.status = 403, .headers = {{"Server", "AmazonS3"}}});
  // The same port under another host name: curl checks the name against the certificate, so this
  // passes only if "localhost" is listed there.
  Got denied = fetch("https://localhost:" + std::to_string(tls.port()) + "/static/2023/Index.json",
                     {.ca_file = tls.ca_file().string()});
  EXPECT_EQ(denied.code, CURLE_OK) << curl_easy_strerror(denied.code);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.header("Server"), "AmazonS3");
  fs::path ca = tls.ca_file();
  EXPECT_TRUE(fs::exists(ca));
  { ArchiveServer gone({.root = archive_root(), .tls = true}); ca = gone.ca_file(); }
  EXPECT_FALSE(fs::exists(ca));  // removed with its server
}

// ---- the program ----------------------------------------------------------------------------

TEST(ArchiveServerProgram, PrintsItsUrlAndStopsWhenStdinCloses) {
  const char* bin = std::getenv("KVT_TEST_ARCHIVE_SERVER");
  ASSERT_NE(bin, nullptr);
  TempDir dir;
  std::string ca = (dir / "ca.pem").string();
  // in carries the child's stdin and out its stdout; index 0 of a pipe is the reading end and
  // index 1 the writing end.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the parent's ends. If it held the writing end of its own stdin,
  // closing the parent's copy would never give it an end of input and it would not stop.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The program splits each rule at its first "=": "2019/Index.json=body=a,b" gives the path
  // "2019/Index.json" and the rule "body=a,b", whose body runs to the end, comma included.
  std::vector<std::string> args = {bin,     "--tls", "--ca-out", ca, "--streams-only", "--rule",
                                   "2023/Index.json=401,header=X-Why:token", "--rule", "2019/Index.json=body=a,b"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay unchanged until the child is
  // spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With the parent's copy of the writing end closed, read() sees the end of output if the child
  // exits early, instead of blocking.
  close(out[1]);

  std::string line;
  char c;
  // Waits at most 10 seconds for each byte, so a program that prints nothing fails the test rather
  // than hanging it. The certificate is copied before the URL is printed, so it can be used as
  // soon as the line is complete.
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  EXPECT_TRUE(line.starts_with("https://127.0.0.1:")) << line;
  Got denied = fetch(line + "/static/2023/Index.json", {.ca_file = ca});
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.header("X-Why"), "token");
  EXPECT_EQ(fetch(line + "/static/2019/Index.json", {.ca_file = ca}).body, "a,b");
  EXPECT_EQ(fetch(line + "/static/2022/Index.json", {.ca_file = ca}).body, read_file(archive_root() / "2022/Index.json"));
  EXPECT_EQ(fetch(line + "/static/" + MEXICO_Q + "TimingData.json", {.ca_file = ca}).status, 404);
  EXPECT_EQ(fetch(line + "/static/" + MEXICO_Q + "TimingData.jsonStream", {.ca_file = ca}).status, 200);

  // Closing the last writing end is the end of input the program waits for.
  close(in[1]);
  int status = 0;
  // Polls for at least 5 seconds if the child goes on running; a non-zero result means that it has
  // been reaped and status is set.
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // If the loop has already reaped the child, this call gives -1 rather than 0, so the branch runs
  // only for a process that is still alive.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    ADD_FAILURE() << "still serving after stdin closed";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);
}

// ---- the fixture tree -------------------------------------------------------------------------

struct ManifestRow {
  std::string path;  // under the data folder's static/, the archive path
  std::uint64_t bytes;
  std::string sha256_16;
};

// Splits each line at its tabs and keeps the rows with at least three columns whose path starts
// with "static/". That drops a heading line and files outside that folder.
std::vector<ManifestRow> manifest(const fs::path& tsv) {
  std::vector<ManifestRow> rows;
  std::istringstream in(read_file(tsv));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::size_t start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      // At the last column tab is npos, and npos - start is longer than what is left, so substr
      // takes the rest of the line.
      cols.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (cols.size() < 3 || !cols[0].starts_with("static/")) continue;
    // "static/" is 7 characters, so "static/2023/Index.json" becomes "2023/Index.json".
    rows.push_back({cols[0].substr(7), std::stoull(cols[1]), cols[2]});
  }
  return rows;
}

std::string strip_bom(std::string s) {
  if (s.starts_with(BOM)) s.erase(0, 3);
  return s;
}

std::string base64_decode(std::string_view in) {
  // Four characters of base64 stand for three bytes, and EVP_DecodeBlock writes whole groups of
  // three.
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: "QQ==" decodes to 3
  // bytes, less 2 for the padding, which leaves "A".
  std::size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(std::max(n, 0)) - pad);
  return out;
}

std::string inflate_raw(const std::string& in) {
  z_stream z{};
  // Negative window bits tell zlib to expect raw deflate data, with neither header nor checksum;
  // the gzip setting used in gunzip() would reject it.
  inflateInit2(&z, -15);
  std::string out;
  char buf[1 << 15];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Parses a served JSON document (leading BOM allowed) with simdjson, a reader apart from the
// one that wrote it.
simdjson::dom::element parse(simdjson::dom::parser& parser, const std::string& text, const std::string& what) {
  // The element points into the parser's own storage and holds only until that parser parses
  // again. Callers that still need one document while reading another must use a second parser.
  simdjson::dom::element doc;
  auto error = parser.parse(strip_bom(text)).get(doc);
  EXPECT_EQ(error, simdjson::SUCCESS) << what << ": " << simdjson::error_message(error);
  return doc;
}

// The text at a JSON pointer, or "<none>".
std::string text_at(simdjson::dom::element e, const char* pointer) {
  std::string_view v;
  // A missing pointer and a value that is not a string both end up here, so neither can be
  // mistaken for real text.
  if (e.at_pointer(pointer).get(v) != simdjson::SUCCESS) return "<none>";
  return std::string(v);
}

// Walks year, meeting and session. Files beside the year and meeting folders, such as season
// indexes, are skipped, and the result is sorted because directory order is not defined.
std::vector<fs::path> session_folders() {
  std::vector<fs::path> out;
  for (const auto& year : fs::directory_iterator(archive_root())) {
    if (!year.is_directory()) continue;
    for (const auto& meeting : fs::directory_iterator(year)) {
      if (!meeting.is_directory()) continue;
      for (const auto& session : fs::directory_iterator(meeting)) out.push_back(session.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArchiveFixture, EveryRealFileIsLinkedByteExact) {
  std::size_t checked = 0;
  for (const char* source : {"fastf1-test-data", "pitwall-aidanfogarty", "mattiamarfoli-f1-livetiming"}) {
    auto rows = manifest(data_dir() / source / "MANIFEST.tsv");
    std::set<std::string> listed;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.path);
      listed.insert(row.path);
      fs::path file = archive_root() / row.path;
      // The size and digest alone would also pass for a copy; this makes sure the tree links to
      // the data instead of duplicating it.
      EXPECT_TRUE(fs::is_symlink(file));
      std::string bytes = read_file(file);
      EXPECT_EQ(bytes.size(), row.bytes);
      EXPECT_EQ(sha256_16(bytes), row.sha256_16);
      ++checked;
    }
    // And every stream of the data is listed, so none escaped the comparison.
    for (const auto& e : fs::recursive_directory_iterator(data_dir() / source / "static"))
      if (e.is_regular_file()) {
        // The comparison the other way round: a file on disk that the manifest does not name would
        // otherwise go unchecked.
        EXPECT_TRUE(listed.contains(fs::relative(e.path(), data_dir() / source / "static").string())) << e.path();
      }
  }
  // One total per source, 270 in all, so a manifest that is empty or loses rows cannot pass by
  // checking nothing.
  EXPECT_EQ(checked, 218u + 50u + 2u);
  // Line ends as served: BOM and CRLF in one source, CRLF without BOM in the other.
  std::string fastf1 = read_file(archive_root() / "2023/2023-03-05_Bahrain_Grand_Prix/2023-03-05_Race/TrackStatus.jsonStream");
  EXPECT_TRUE(fastf1.starts_with(BOM));
  EXPECT_NE(fastf1.find("\r\n"), std::string::npos);
  std::string pitwall = read_file(archive_root() / MEXICO_Q / "TrackStatus.jsonStream");
  EXPECT_FALSE(pitwall.starts_with(BOM));
  EXPECT_NE(pitwall.find("\r\n"), std::string::npos);
}

TEST(ArchiveFixture, EverySessionHasAnIndexOfItsStreamsAndKeyframesThatParse) {
  simdjson::dom::parser parser;
  auto sessions = session_folders();
  // fastf1-test-data, pitwall, the Qatar race's two streams, the synthetic one, the two relabelled
  // as 2026
  EXPECT_EQ(sessions.size(), 39u + 3u + 1u + 1u + 2u);
  for (const auto& dir : sessions) {
    SCOPED_TRACE(dir.string());
    // Topics are the file names without the last extension: "CarData.z.jsonStream" gives
    // "CarData.z", so the ".z" mark survives for the check below.
    std::set<std::string> streams;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jsonStream") streams.insert(e.path().stem().string());
    std::string index_text = read_file(dir / "Index.json");
    auto index = parse(parser, index_text, "Index.json");
    simdjson::dom::object feeds;
    ASSERT_EQ(index["Feeds"].get(feeds), simdjson::SUCCESS);
    std::set<std::string> listed;
    bool first = true;
    for (auto [topic, entry] : feeds) {
      std::string t(topic);
      // The parser gives the fields in document order, while the set listed sorts them, so the
      // order can be checked only here.
      if (first && streams.contains("SessionInfo")) {
        EXPECT_EQ(t, "SessionInfo");  // the index's own order, not sorted
      }
      first = false;
      listed.insert(t);
      std::string_view stream_path, keyframe_path;
      ASSERT_EQ(entry["StreamPath"].get(stream_path), simdjson::SUCCESS);
      ASSERT_EQ(entry["KeyFramePath"].get(keyframe_path), simdjson::SUCCESS);
      EXPECT_EQ(stream_path, t + ".jsonStream");
      EXPECT_EQ(keyframe_path, t + ".json");
      std::string keyframe = read_file(dir / keyframe_path);
      // A parser of its own, because the loop is still walking feeds, which live in the outer
      // parser's storage.
      simdjson::dom::parser frame_parser;
      auto value = parse(frame_parser, keyframe, t);
      // A ".z" keyframe is a JSON string holding base64 text, which decodes to raw deflate data,
      // which in turn inflates to a JSON document. The payload gets a third parser because packed
      // still points into frame_parser.
      if (t.ends_with(".z")) {
        std::string_view packed;
        ASSERT_EQ(value.get(packed), simdjson::SUCCESS) << t;
        simdjson::dom::parser inner;
        auto state = parse(inner, inflate_raw(base64_decode(packed)), t + " payload");
        EXPECT_TRUE(state.is_object());
      }
    }
    // Comparing the sets catches both a stream missing from the index and an index entry without a
    // stream.
    EXPECT_EQ(listed, streams);
    std::string status = read_file(dir / "ArchiveStatus.json");
    EXPECT_EQ(text_at(parse(parser, status, "ArchiveStatus"), "/Status"), "Complete");
    // Generated files follow the session's streams: BOM or not.
    bool bom = read_file(dir / (*streams.begin() + ".jsonStream")).starts_with(BOM);
    EXPECT_EQ(index_text.starts_with(BOM), bom);
  }
}

TEST(ArchiveFixture, KeyframesHoldTheFinalState) {
  simdjson::dom::parser parser;
  struct Row {
    std::string path;
    const char* pointer;
    std::string want;
  } rows[] = {
      // Hand-read from the streams' last lines.
      {std::string(MEXICO_Q) + "SessionInfo.json", "/SessionStatus", "Finalised"},
      {std::string(MEXICO_Q) + "SessionInfo.json", "/ArchiveStatus/Status", "Complete"},  // the stream says Generating
      {std::string(MEXICO_Q) + "Heartbeat.json", "/Utc", "2025-10-25T22:24:58.2399787Z"},
      {std::string(SYNTHETIC) + "TrackStatus.json", "/Message", "AllClear"},
      {std::string(SYNTHETIC) + "SessionInfo.json", "/SessionStatus", "Finalised"},
      {std::string(SYNTHETIC) + "SessionInfo.json", "/Meeting/Name", "Synthetic Grand Prix"},
      {std::string(SYNTHETIC) + "Heartbeat.json", "/Utc", "2000-07-02T13:00:00.0000000Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + row.pointer);
    auto doc = parse(parser, read_file(archive_root() / row.path), row.path);
    std::string_view got;
    ASSERT_EQ(doc.at_pointer(row.pointer).get(got), simdjson::SUCCESS);
    EXPECT_EQ(got, row.want);
  }
  // The synthetic Heartbeat starts five hours before the scheduled start.
  std::string heartbeat = read_file(archive_root() / SYNTHETIC / "Heartbeat.jsonStream");
  EXPECT_TRUE(heartbeat.starts_with(std::string(BOM) + "00:00:00.000{\"Utc\":\"2000-07-02T08:00:00.0000000Z\"}\r\n"));
}

TEST(ArchiveFixture, SeasonIndexesAndRootDocuments) {
  simdjson::dom::parser parser;
  for (const auto& year : fs::directory_iterator(archive_root())) {
    if (!year.is_directory()) continue;
    SCOPED_TRACE(year.path().string());
    std::string y = year.path().filename().string();
    // For these four years the season index must be a link to a data file; for other years it must
    // be a generated file, and only those go through the checks below.
    bool real = y == "2019" || y == "2021" || y == "2022" || y == "2023";
    fs::path index = year.path() / "Index.json";
    EXPECT_EQ(fs::is_symlink(index), real);
    std::string text = read_file(index);
    EXPECT_TRUE(text.starts_with(BOM));
    if (real) continue;
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact, as the real 2019 and 2023 files
    auto doc = parse(parser, text, "season index");
    int64_t year_number = 0;
    EXPECT_EQ(doc["Year"].get(year_number), simdjson::SUCCESS);
    EXPECT_EQ(year_number, std::stoi(y));
    std::set<std::string> paths;
    simdjson::dom::array meetings;
    ASSERT_EQ(doc["Meetings"].get(meetings), simdjson::SUCCESS);
    for (auto meeting : meetings) {
      simdjson::dom::array sessions;
      ASSERT_EQ(meeting["Sessions"].get(sessions), simdjson::SUCCESS);
      for (auto session : sessions) paths.insert(text_at(session, "/Path"));
    }
    // Compares the index with the disk: each session folder that has a SessionInfo stream must be
    // listed, so a session left out of the index is found.
    for (const auto& meeting : fs::directory_iterator(year.path())) {
      if (!meeting.is_directory()) continue;
      for (const auto& session : fs::directory_iterator(meeting.path()))
        if (fs::exists(session.path() / "SessionInfo.jsonStream")) {
          // The paths in the index end in a slash, which fs::relative does not give, so it is
          // added before the lookup.
          EXPECT_TRUE(paths.contains(fs::relative(session.path(), archive_root()).string() + "/")) << session.path();
        }
    }
  }
  // The document at the root has to be identical to the Mexico City qualifying session's keyframe.
  EXPECT_EQ(read_file(archive_root() / "SessionInfo.json"), read_file(archive_root() / MEXICO_Q / "SessionInfo.json"));
  auto streaming = parse(parser, read_file(archive_root() / "StreamingStatus.json"), "StreamingStatus.json");
  EXPECT_EQ(text_at(streaming, "/Status"), "Offline");
}

}  // namespace
}  // namespace kvt::testing
