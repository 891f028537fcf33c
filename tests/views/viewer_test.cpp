// Viewer sync against a scripted viewer on a port of its own and the local archive over TLS, which
// also plays the meetings API below /static/mv: the answer shapes, the clocks, the session
// lookups and their caches, the video starts, and what a hostile local program can send.
#include "views/viewer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "account/fake_account.h"
#include "app/secret.h"
#include "app/tokenstore.h"
#include "archive/archive_server.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"
#include "views/viewer_server.h"

namespace kvt::views {
namespace {

using std::chrono::system_clock;

// 2041-06-01T00:00:00Z: lookups try 2041, then 2040.
constexpr int64_t NOW_MS = 2253657600000;

std::string text(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_ASCII); }

// One session as a season index lists it. The Path ends in a slash, which keyed_path takes off:
// key 41001 is listed as 2041/m/s41001/ and found as 2041/m/s41001.
std::string session(int64_t key, const std::string& start = "2041-03-10T14:00:00",
                    const std::string& end = "2041-03-10T15:00:00") {
  return R"({"Key":)" + std::to_string(key) + R"(,"Name":"Race","StartDate":")" + start + R"(","EndDate":")" + end +
         R"(","GmtOffset":"00:00:00","Path":"2041/m/s)" + std::to_string(key) + R"(/"})";
}

// A token that stays valid for two days, as the store would hold it.
std::string two_day_token() {
  // The expiry counts from the machine's real clock, not from the fixed NOW_MS that the viewer
  // options use.
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count() + 2 * 86400;
  return testing::b64url(R"({"alg":"RS256"})") + "." + testing::b64url(R"({"exp":)" + std::to_string(exp) + "}") +
         ".c2ln";
}

// The archive and meetings API (one TLS server), the token store, and the settings, for the
// whole program: the caches under test live as long as the process.
struct Rig {
  // Declared before the archive, whose options take the path of root. Destruction runs the other
  // way round, so the directories outlast the server.
  testing::TempDir root, state;
  testing::ArchiveServer archive{{.root = root.path(), .tls = true}};
  Rig() {
    ::setenv("KVT_FEED_URL", archive.base_url().c_str(), 1);
    ::setenv("KVT_CA_FILE", archive.ca_file().c_str(), 1);
    ::setenv("KVT_MEETINGS_URL", (archive.base_url() + "/static/mv").c_str(), 1);
    ::unsetenv("KVT_VIEWER_NOW");
    sign_in();
    // 2041 lists the sessions of the cases below; 2040 one more; 2039 is missing.
    std::string sessions;
    // The default times put these sessions in March, long over at NOW_MS, so none of them counts
    // as running by the archive.
    for (int64_t k = 41001; k <= 41030; ++k) sessions += (sessions.empty() ? "" : ",") + session(k);
    // Ends at 23:30, half an hour before NOW_MS and so within the two hours after the end in which
    // a session still counts as running.
    sessions += "," + session(41050, "2041-05-31T23:00:00", "2041-05-31T23:30:00");
    // The body starts with a UTF-8 byte order mark, so a key of 2041 is found only if the index
    // reader gets past it.
    archive.set_rule("2041/Index.json", {.body = "\xEF\xBB\xBF"
                                                 R"({"Year":2041,"Meetings":[{"Key":1,"Sessions":[)" +
                                                 sessions + "]}]}"});
    // The first entry has the key as a text and no Path, the second is complete. A lookup of 40001
    // has to pass over the first and return the second.
    archive.set_rule("2040/Index.json",
                     {.body = R"({"Meetings":[{"Key":2,"Sessions":[{"Key":"40001"},)" + session(40001) + "]}]}"});
  }
  void sign_in() {
    // Saves a fresh token in a file store and makes that store the one the whole process uses. The
    // token is saved first, because the store is then moved away. The last test calls this again
    // to undo its sign-out.
    auto store = secret::files(state / "secrets", [](std::string_view) {});
    EXPECT_TRUE(store->save(tokenstore::SERVICE, tokenstore::ACCOUNT, tokenstore::LABEL, two_day_token()));
    tokenstore::store::set(std::move(store));
  }
  // A session's archive files and its meetings answer.
  void serve(int64_t key, std::optional<std::string> data, std::optional<std::string> info,
             std::optional<std::string> meetings, int64_t meeting = 1) {
    // An argument without a value sets no rule, which is how a case gets a session whose file or
    // meetings answer does not exist. Outcomes are cached for the process, so the rules must be in
    // place before the first lookup of the key.
    const std::string dir = "2041/m/s" + std::to_string(key) + "/";
    if (data) archive.set_rule(dir + "SessionData.json", {.body = *data});
    if (info) archive.set_rule(dir + "SessionInfo.json", {.body = *info});
    if (meetings)
      archive.set_rule("mv/api/v1/meetings/" + std::to_string(meeting) + "/sessions/" + std::to_string(key),
                       {.body = *meetings});
  }
  // Requests whose target starts with "/static/" + prefix.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Only requests since the last
    // clear_requests() are in the log.
    for (const auto& r : archive.requests()) n += r.target.starts_with("/static/" + prefix);
    return n;
  }
  static Rig& get() {
    // Built on first use and shared by the tests that follow. As the caches outlive a single test,
    // a test that needs a key not yet looked up must take one that no other test uses.
    static Rig rig;
    return rig;
  }
};

ViewerOptions at_now(const testing::ViewerServer& viewer) {
  // Each viewer has a port of its own, so the endpoint comes from the server. The clock stands
  // still at NOW_MS, which makes the times in the answers exact.
  return {.endpoint = viewer.endpoint(),
          .now = [] { return system_clock::time_point(std::chrono::milliseconds(NOW_MS)); }};
}

testing::ViewerReply data(const std::string& d) { return {.body = R"({"data":)" + d + "}"}; }

TEST(KeyOf, IntegersAndTextsOfThemOnly) {
  // Each value goes through the JSON parser first, so the cases tell the integer 12 from the float
  // 12.0 and from the text "12".
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  } cases[] = {
      {"12", 12},
      {R"("+12")", 12},
      {R"("-5")", -5},
      {"-5", -5},
      {R"("0012")", 12},
      {"9223372036854775807", INT64_MAX},
      {R"("-9223372036854775808")", INT64_MIN},
      {"12.0", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("++5")", std::nullopt},
      {R"(" 12")", std::nullopt},
      {R"("12a")", std::nullopt},
      {R"("12.0")", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[12]", std::nullopt},
  };
  // A text may have one sign and leading zeros, but no spaces, letters or decimal point. Values
  // one past the 64-bit range give no key instead of wrapping round: 9223372036854775807 is a key,
  // 9223372036854775808 is not.
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(key_of(&*v), c.want) << c.json;
  }
  // A null pointer stands for a member that is absent, and it gives no key either.
  EXPECT_EQ(key_of(nullptr), std::nullopt);
}

TEST(RunningAt, FromStartToTwoHoursAfterTheEndInUtc) {
  // 2041-03-10 14:00 to 15:00 local; the case's offset moves it.
  auto at = [](const char* utc) {
    // timegm reads the broken-down time as UTC, so the cases do not depend on the time zone of the
    // machine.
    std::tm tm{};
    strptime(utc, "%Y-%m-%dT%H:%M:%S", &tm);
    return system_clock::from_time_t(timegm(&tm));
  };
  struct Case {
    const char* offset;  // JSON value of "GmtOffset", or null for none
    const char* now;     // UTC
    bool want;
  } cases[] = {
      {R"("00:00:00")", "2041-03-10T13:59:59", false},
      {R"("00:00:00")", "2041-03-10T14:00:00", true},
      {R"("00:00:00")", "2041-03-10T16:59:00", true},   // 1 h 59 min after the end
      {R"("00:00:00")", "2041-03-10T17:00:00", true},   // two hours to the second
      {R"("00:00:00")", "2041-03-10T17:01:00", false},  // 2 h 1 min after
      {R"("-05:00:00")", "2041-03-10T18:59:59", false},
      {R"("-05:00:00")", "2041-03-10T19:00:00", true},
      {R"("-05:00:00")", "2041-03-10T22:00:00", true},
      {R"("-05:00:00")", "2041-03-10T22:01:00", false},
      {R"("+02:00:00")", "2041-03-10T12:00:00", true},
      {R"("02:30")", "2041-03-10T11:30:00", true},
      {R"("02:30")", "2041-03-10T11:29:59", false},
      {R"("--05:x:00")", "2041-03-10T19:00:00", true},  // a part that is not a number counts 0
      {R"("5")", "2041-03-10T09:00:00", true},
      {R"("x:00:00")", "2041-03-10T14:30:00", false},
      {R"("")", "2041-03-10T14:30:00", false},
      {"-18000", "2041-03-10T19:30:00", false},
      {"null", "2041-03-10T14:30:00", false},
  };
  // With the offset -05:00:00 the local start 14:00 is 19:00 UTC and the local end 15:00 is 20:00
  // UTC, so the session runs from 19:00 to 22:00 UTC, both ends included. The text "5" means five
  // hours, which moves the start to 09:00 UTC. An offset that is a number, null, empty or without
  // readable hours means not running.
  for (const auto& c : cases) {
    auto s = json::parse(R"({"StartDate":"2041-03-10T14:00:00.000","EndDate":"2041-03-10T15:00:00","GmtOffset":)" +
                         std::string(c.offset) + "}");
    ASSERT_TRUE(s) << c.offset;
    EXPECT_EQ(running_at(*s, at(c.now)), c.want) << c.offset << " at " << c.now;
  }
  // Dates that do not read: the session is not running.
  for (const char* bad :
       {R"("StartDate":"2041-03-10 14:00:00","EndDate":"2041-03-10T15:00:00")",
        R"("StartDate":"2041-02-30T14:00:00","EndDate":"2041-03-10T15:00:00")",
        R"("StartDate":"2041-03-10T14:00","EndDate":"2041-03-10T15:00:00")", R"("EndDate":"2041-03-10T15:00:00")"}) {
    // The time asked about, 14:30, lies inside the session, so only the StartDate can make the
    // result false: a space for the T, a 30th of February, missing seconds, or no StartDate at
    // all.
    auto s = json::parse(std::string("{") + bad + R"(,"GmtOffset":"00:00:00"})");
    ASSERT_TRUE(s) << bad;
    EXPECT_FALSE(running_at(*s, at("2041-03-10T14:30:00"))) << bad;
  }
}

TEST(Multiviewer, NobodyListening) {
  // A port that was just free: connection refused.
  uint16_t port;
  {
    // The probe takes a port chosen by the system and gives it up at the end of the block, which
    // leaves a port number that nobody should be listening on.
    testing::ViewerServer probe({});
    port = probe.port();
  }
  // A refused connection has to come back as not running quickly, hence the bound of half a
  // second.
  const auto from = std::chrono::steady_clock::now();
  json::Value r = multiviewer({}, {.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/api/graphql"});
  EXPECT_EQ(text(r), R"({"running":false})");
  EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::milliseconds(500));
}

// One answer of the scripted viewer, and the whole result it must give.
struct AnswerCase {
  const char* name;
  testing::ViewerScript script;
  // The sessions being recorded, by key, each with its path or none. A player whose key is in this
  // list counts as live, whatever the viewer says.
  std::vector<LiveSession> live;
  std::string want;
};

// The end of an expected answer, closing brace included: the fixed clock as a float in
// milliseconds.
const std::string READ = R"(,"read":2253657600000.0})";
// A name that only the first query contains, so finding it in a request body tells the two queries
// apart.
const std::string FIRST_MARK = "f1LiveTimingClock";

// state and stream are put in as raw JSON, so a case can give them any shape. The id is 7 for each
// player made here, which the expected answers repeat.
std::string player(const std::string& state, const std::string& stream, const std::string& extra = "") {
  return R"({"id":7,"type":"MAIN")" + extra + R"(,"state":)" + state + R"(,"streamData":)" + stream + "}";
}

TEST(Multiviewer, AnswerShapes) {
  Rig& rig = Rig::get();
  // Both clocks are given and the first one wins: the values 1, 2 and 3 of liveTimingClock must
  // not show up. trackTime is a text and comes out as a number, while the keys are texts that find
  // the session and are still passed on as texts.
  const std::string first_shape =
      R"({"version":"2.3.0","f1LiveTimingClock":{"paused":false,"systemTime":2253657600000,"trackTime":"2253657583500",)"
      R"("liveTimingStartTime":2253657500000},"liveTimingClock":{"paused":true,"systemTime":1,"trackTime":2,"liveTimingStartTime":3},)"
      R"("players":[)" +
      player(R"({"paused":true,"live":false,"interpolatedCurrentTime":95.5})",
             R"({"contentId":1000009,"channelId":1033,"meetingKey":"1","sessionKey":"41001","title":"Race"})") +
      "]}";
  const std::string first_player =
      R"({"id":7,"type":"MAIN","path":"2041/m/s41001","paused":true,"live":false,"at":95.5,"content_id":1000009,)"
      R"("channel_id":1033,"meeting_key":"1","session_key":"41001","title":"Race"})";
  std::vector<AnswerCase> cases{
      {"first shape",
       [&](const std::string&) { return data(first_shape); },
       {},
       R"({"running":true,"version":"2.3.0","clock":{"paused":false,"system_time":2253657600000.0,)"
       R"("track_time":2253657583500.0,"start_time":2253657500000.0},"players":[)" +
           first_player + "]" + READ},
      {"GraphQL errors, then the fallback shape",
       [](const std::string& body) {
         // The first query gets an error, as from a viewer without that field, and only the second
         // gets data. Key 40001 is not in the 2041 index, so its path comes from 2040.
         if (body.find("f1LiveTimingClock") != std::string::npos)
           return testing::ViewerReply{.body = R"({"errors":[{"message":"Cannot query field"}],"data":null})"};
         return data(
             R"({"version":"1.9","liveTimingClock":null,"players":[)" +
             player(R"({"live":true,"interpolatedCurrentTime":"12"})", R"({"meetingKey":1,"sessionKey":40001})") +
             "]}");
       },
       {},
       R"({"running":true,"version":"1.9","clock":null,"players":[{"id":7,"type":"MAIN","path":"2041/m/s40001",)"
       R"("paused":null,"live":true,"at":12.0,"content_id":null,"channel_id":null,"meeting_key":1,"session_key":40001,)"
       R"("title":null}])" +
           READ},
      {"data null",
       [](const std::string&) { return data("null"); },
       {},
       R"({"running":true,"version":null,"clock":null,"players":[])" + READ},
      {"an empty errors list counts",
       [](const std::string&) { return testing::ViewerReply{.body = R"({"errors":[],"data":{}})"}; },
       {},
       R"({"running":true,"version":null,"clock":null,"players":[])" + READ},
      {"f1LiveTimingClock null falls through to liveTimingClock",
       [](const std::string&) {
         // A text is not a JSON true, so paused "yes" becomes false, whereas the number text "5.5"
         // is read as 5.5 and a null time stays null.
         return data(
             R"({"f1LiveTimingClock":null,"liveTimingClock":{"paused":"yes","systemTime":"5.5","trackTime":null}})");
       },
       {},
       R"({"running":true,"version":null,"clock":{"paused":false,"system_time":5.5,"track_time":null,"start_time":null},)"
       R"("players":[])" +
           READ},
      {"a text trackTime sets the lookup year",
       // 2037-01-01T00:00:00Z: 2037 is missing, 2036 has the key, and 2041's own would not be asked.
       [](const std::string&) {
         // The track time takes the place of NOW_MS in choosing the years: 2037 is tried first and
         // has no index, then 2036, whose index is set below the table.
         return data(R"({"liveTimingClock":{"trackTime":"2114380800000"},"players":[)" +
                     player(R"({"live":false})", R"({"sessionKey":36001})") + "]}");
       },
       {},
       R"({"running":true,"version":null,"clock":{"paused":false,"system_time":null,"track_time":2114380800000.0,)"
       R"("start_time":null},"players":[{"id":7,"type":"MAIN","path":"2036/m/s36001","paused":null,"live":false,"at":null,)"
       R"("content_id":null,"channel_id":null,"meeting_key":null,"session_key":36001,"title":null}])" +
           READ},
      {"a recorded key is live, with the recorded path",
       [](const std::string&) {
         // Both players say they are not live, but both keys are being recorded. 41002 takes its
         // recorded path; 41003 is recorded without one and gets the archive's path instead.
         return data(R"({"players":[)" + player(R"({"live":false})", R"({"sessionKey":"41002"})") + "," +
                     player(R"({"live":false})", R"({"sessionKey":41003})") + "]}");
       },
       {{41002, "2041/recorded/Race"}, {41003, std::nullopt}},
       R"({"running":true,"version":null,"clock":null,"players":[{"id":7,"type":"MAIN","path":"2041/recorded/Race",)"
       R"("paused":null,"live":true,"at":null,"content_id":null,"channel_id":null,"meeting_key":null,"session_key":"41002",)"
       R"("title":null},{"id":7,"type":"MAIN","path":"2041/m/s41003","paused":null,"live":true,"at":null,"content_id":null,)"
       R"("channel_id":null,"meeting_key":null,"session_key":41003,"title":null}])" +
           READ},
      {"running now by the archive is live; a float key is no key",
       [](const std::string&) {
         // The text "true" does not make a player live; 41050 is live because its session ended
         // half an hour before NOW_MS. In the second player 41001.0 is no key, so neither the
         // recording of 41001 nor the archive is matched, yet the value is passed on unchanged.
         return data(R"({"players":[)" + player(R"({"live":"true"})", R"({"sessionKey":41050})") + "," +
                     player(R"({"live":false})", R"({"sessionKey":41001.0})") + "]}");
       },
       {{41001, "2041/recorded/Race"}},
       R"({"running":true,"version":null,"clock":null,"players":[{"id":7,"type":"MAIN","path":"2041/m/s41050",)"
       R"("paused":null,"live":true,"at":null,"content_id":null,"channel_id":null,"meeting_key":null,"session_key":41050,)"
       R"("title":null},{"id":7,"type":"MAIN","path":null,"paused":null,"live":false,"at":null,"content_id":null,)"
       R"("channel_id":null,"meeting_key":null,"session_key":41001.0,"title":null}])" +
           READ},
      {"players not a list, values passed on as they are",
       [](const std::string&) { return data(R"({"version":{"v":[1,"x"]},"players":{"0":{}}})"); },
       {},
       R"({"running":true,"version":{"v":[1,"x"]},"clock":null,"players":[])" + READ},
      {"entries that are no objects",
       [](const std::string&) { return data(R"({"players":[3,null]})"); },
       {},
       R"({"running":true,"version":null,"clock":null,"players":[{"id":null,"type":null,"path":null,"paused":null,)"
       R"("live":false,"at":null,"content_id":null,"channel_id":null,"meeting_key":null,"session_key":null,"title":null},)"
       R"({"id":null,"type":null,"path":null,"paused":null,"live":false,"at":null,"content_id":null,"channel_id":null,)"
       R"("meeting_key":null,"session_key":null,"title":null}])" +
           READ},
      {"numbers as texts that are not finite",
       [](const std::string&) {
         // NaN, infinities and overflowing numbers such as 1e999 become null, because the answer
         // could not carry them as valid JSON. The rest of the answer still counts.
         return data(
             R"({"liveTimingClock":{"systemTime":"NaN","trackTime":"1e999","liveTimingStartTime":"-inf"},"players":[)" +
             player(R"({"live":true,"interpolatedCurrentTime":"nan"})", R"({"title":"\u00e9"})") + "]}");
       },
       {},
       R"({"running":true,"version":null,"clock":{"paused":false,"system_time":null,"track_time":null,"start_time":null},)"
       R"("players":[{"id":7,"type":"MAIN","path":null,"paused":null,"live":true,"at":null,"content_id":null,)"
       R"("channel_id":null,"meeting_key":null,"session_key":null,"title":"\u00e9"}])" +
           READ},
      {"JSON numbers that are not finite",
       [](const std::string&) {
         // Here the same values are bare words, which strict JSON does not allow. The reader has
         // to accept them, or the whole answer would count as nothing running.
         return data(R"({"liveTimingClock":{"systemTime":NaN,"trackTime":Infinity,"liveTimingStartTime":-Infinity}})");
       },
       {},
       R"({"running":true,"version":null,"clock":{"paused":false,"system_time":null,"track_time":null,"start_time":null},)"
       R"("players":[])" +
           READ},
  };
  // Sessions the lookups above find in the year before a clock's year.
  rig.archive.set_rule("2036/Index.json",
                       {.body = R"({"Meetings":[{"Sessions":[{"Key":36001,"Path":"2036/m/s36001/"}]}]})"});
  // Each case gets a server of its own, while the index caches carry over from one case to the
  // next.
  for (const auto& c : cases) {
    testing::ViewerServer viewer(c.script);
    EXPECT_EQ(text(multiviewer(c.live, at_now(viewer))), c.want) << c.name;
  }
  // The fallback is asked only after the first query did not count.
  testing::ViewerServer viewer(cases[1].script);
  // Repeats the fallback case alone, so that the log holds the requests of a single call: the
  // first query, then the fallback.
  multiviewer({}, at_now(viewer));
  auto bodies = viewer.bodies();
  // Stops the test if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find(FIRST_MARK), std::string::npos);
  EXPECT_EQ(bodies[1], R"({"query":"{ version liveTimingClock { paused systemTime trackTime liveTimingStartTime } )"
                       R"(players { id type state { paused live interpolatedCurrentTime } streamData { meetingKey )"
                       R"(sessionKey title } } }"})");
}

TEST(Multiviewer, AnswersThatDoNotCount) {
  // 129 arrays inside one another, properly closed, so the answer is refused for its depth and not
  // for a syntax error.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // An answer that would count. The size cases put spaces in front of it, which JSON allows, so
  // the body stays valid and only its length decides: the padding is the wanted size less the 13
  // bytes of this text.
  const std::string padded_tail = R"({"data":null})";
  struct Case {
    const char* name;
    testing::ViewerReply reply;
    bool running;
  } cases[] = {
      {"HTTP 500", {.status = 500, .body = R"({"data":null})"}, false},
      {"HTTP 404", {.status = 404, .body = R"({"data":null})"}, false},
      {"not JSON", {.body = "<html>hello</html>"}, false},
      {"not UTF-8", {.body = "{\"data\":{\"version\":\"\xff\xfe\"}}"}, false},
      {"nested deeper than the reader's limit", {.body = R"({"data":)" + deep + "}"}, false},
      {"a JSON array", {.body = "[]"}, false},
      {"no data", {.body = R"({"errors":null})"}, false},
      {"errors to both queries", {.body = R"({"errors":[{}],"data":{}})"}, false},
      {"an answer after 0.5 s", {.body = R"({"data":null})", .delay = std::chrono::milliseconds(500)}, false},
      // The bound on what is read: one byte over 8 MiB is no answer, 8 MiB exactly is.
      {"8 MiB and one byte",
       {.body = std::string(MAX_ANSWER_BYTES + 1 - padded_tail.size(), ' ') + padded_tail},
       false},
      {"8 MiB", {.body = std::string(MAX_ANSWER_BYTES - padded_tail.size(), ' ') + padded_tail}, true},
      {"a 304 without a body", {.status = 304, .body = ""}, false},
      {"a 201 with data", {.status = 201, .body = R"({"data":null})"}, true},
  };
  for (const auto& c : cases) {
    // Both queries get the same reply, so the fallback cannot rescue an answer that the first
    // query turned down.
    testing::ViewerServer viewer([&](const std::string&) { return c.reply; });
    ViewerOptions o = at_now(viewer);
    // The two large bodies: only their size decides, however slowly this machine moves them.
    if (c.reply.body.size() > 1'000'000) o.timeout = std::chrono::seconds(30);
    json::Value r = multiviewer({}, o);
    // The text printed on a failure is cut at 200 characters to keep the output readable.
    EXPECT_EQ(r.find("running") && r.find("running")->as_bool(), c.running) << c.name << ": " << text(r).substr(0, 200);
    if (!c.running) {
      // A viewer whose answer does not count looks exactly like no viewer at all: there is no
      // version, no player list and no read time.
      EXPECT_EQ(text(r), R"({"running":false})") << c.name;
    }
  }
}

// (session start, started at) cases, each its own session of the 2041 index.
TEST(VideoStart, TheFirstStartedStatusNoEarlierThanThreeHoursBeforeTheSchedule) {
  Rig& rig = Rig::get();
  // A schedule of 14:00 UTC puts the floor at 11:00, three hours earlier. A Started status at
  // 09:00 lies below it and is skipped, and the one at 14:01 gives 2246536860000. Without this
  // file the 09:00 status counts.
  const std::string info = R"({"StartDate":"2041-03-10T14:00:00","GmtOffset":"00:00:00"})";
  const std::string meetings = R"({"session_start":12.0})";
  auto started = [](const char* utc) { return R"({"SessionStatus":"Started","Utc":")" + std::string(utc) + R"("})"; };
  struct Case {
    const char* name;
    int64_t key;
    std::optional<std::string> data, info, meetings;
    // The session's start within the video in seconds, then the moment it started in UTC
    // milliseconds; no value where either cannot be had.
    std::optional<VideoStart> want;
  } cases[] = {
      {"09:00 skipped for 14:00, 14:01 taken", 41010,
       R"({"StatusSeries":[)" + started("2041-03-10T09:00:00Z") + "," + started("2041-03-10T14:01:00Z") + "]}", info,
       meetings, VideoStart{12.0, 2246536860000}},
      {"without SessionInfo there is no floor", 41011,
       R"({"StatusSeries":[)" + started("2041-03-10T09:00:00Z") + "," + started("2041-03-10T14:01:00Z") + "]}",
       std::nullopt, meetings, VideoStart{12.0, 2246518800000}},
      {"an object by its index keys", 41012,
       R"({"StatusSeries":{"10":)" + started("2041-03-10T14:10:00Z") + R"(,"9":)" + started("2041-03-10T14:09:00Z") +
           R"(,"x":)" + started("2041-03-10T14:05:00Z") + R"(,"-1":)" + started("2041-03-10T14:02:00Z") +
           R"(,"02":{"SessionStatus":"Finished","Utc":"2041-03-10T14:00:30Z"}}})",
       info, meetings, VideoStart{12.0, 2246537340000}},
      {"a list, entries that do not qualify passed over", 41013,
       R"({"StatusSeries":[{"SessionStatus":"Finished","Utc":"2041-03-10T14:00:30Z"},{"SessionStatus":"Started","Utc":5},)"
       R"({"SessionStatus":"Started","Utc":"soon"},"x",)" +
           started("2041-03-10T14:03:00.1239Z") + "]}",
       info, meetings, VideoStart{12.0, 2246536980123}},
      {"a Utc without zone is UTC", 41014, R"({"StatusSeries":[)" + started("2041-03-10T14:04:00.5") + "]}", info,
       R"({"session_start":"12.5"})", VideoStart{12.5, 2246537040500}},
      {"a Utc with a zone", 41015, R"({"StatusSeries":[)" + started("2041-03-10T16:05:00+02:00") + "]}", info, meetings,
       VideoStart{12.0, 2246537100000}},
      {"index keys beyond 64 bits, by value", 41024,
       R"({"StatusSeries":{"100000000000000000000":)" + started("2041-03-10T14:01:00Z") +
           R"(,"099999999999999999999":)" + started("2041-03-10T14:02:00Z") + "}}",
       info, meetings, VideoStart{12.0, 2246536920000}},
      {"lower-case t and z", 41025, R"({"StatusSeries":[)" + started("2041-03-10t14:05:00z") + "]}", info, meetings,
       VideoStart{12.0, 2246537100000}},
      {"a signed year is no RFC 3339 time", 41026,
       R"({"StatusSeries":[)" + started("+2041-03-10T14:01:00Z") + "," + started("2041-03-10T14:09:00Z") + "]}", info,
       meetings, VideoStart{12.0, 2246537340000}},
      {"no Started status", 41016, R"({"StatusSeries":[{"SessionStatus":"Inactive","Utc":"2041-03-10T14:01:00Z"}]})",
       info, meetings, std::nullopt},
      {"StatusSeries a text", 41017, R"({"StatusSeries":"Started"})", info, meetings, std::nullopt},
      {"no SessionData", 41018, std::nullopt, info, meetings, std::nullopt},
      {"the meetings API has no such session", 41019, R"({"StatusSeries":[]})", info, std::nullopt, std::nullopt},
      {"no session_start", 41020, R"({"StatusSeries":[]})", info, R"({"start":12})", std::nullopt},
      {"a meetings answer that is not JSON", 41021, R"({"StatusSeries":[]})", info, "12.0,", std::nullopt},
      {"a key no index lists", 39001, std::nullopt, std::nullopt, meetings, std::nullopt},
  };
  // All rules are set before the first lookup, because failures are kept as well: a rule that came
  // later would have no effect on a key already asked for. Each case has its own key, so none can
  // be answered from the entry of another.
  for (const auto& c : cases) rig.serve(c.key, c.data, c.info, c.meetings);
  // Index keys are ordered by value, not as text, so "9" comes before "10" and 14:09 wins, while
  // "x" and "-1" are no index keys. Fractions are cut to whole milliseconds: 14:03:00.1239 ends in
  // 123, not 124. A time of 16:05 at +02:00 is 14:05 UTC.
  for (const auto& c : cases) EXPECT_EQ(video_start(1, c.key, {2041, 2040}), c.want) << c.name;
  // Every outcome is kept: asked again, nothing is requested.
  const size_t before = rig.archive.requests().size();
  // This includes the key that no index lists. A plain path lookup asks for the indexes again each
  // time, but the kept outcome of video_start comes before any lookup.
  for (const auto& c : cases) EXPECT_EQ(video_start(1, c.key, {2041, 2040}), c.want) << c.name;
  EXPECT_EQ(rig.archive.requests().size(), before);
}

TEST(Multiviewer, ClockFromAReplayPlayer) {
  // The sessions below have no SessionInfo on purpose: with a floor taken from a 2041 schedule,
  // their Started status of 2023 would be skipped. Meeting 9 keeps them apart from the cases that
  // use meeting 1.
  Rig& rig = Rig::get();
  // Started at 1,700,000,000,000 ms; 95.5 s into the video whose session starts at 12.0 s.
  rig.serve(41022, R"({"StatusSeries":[{"SessionStatus":"Started","Utc":"2023-11-14T22:13:20Z"}]})", std::nullopt,
            R"({"session_start":12.0})", 9);
  // A session start too large for a float. The track time computed from it is not finite and comes
  // out as null, while the start time does not depend on it and stays.
  rig.serve(41023, R"({"StatusSeries":[{"SessionStatus":"Started","Utc":"2023-11-14T22:13:20Z"}]})", std::nullopt,
            R"({"session_start":"1e999"})", 9);
  // The position, the key and the paused flag are raw JSON, so a case can pass a quoted number,
  // null or 1. The meeting key is fixed at 9 to match the rules above.
  auto replay = [](const char* type, const char* at, const char* key, const char* paused = "true") {
    return R"({"type":")" + std::string(type) + R"(","state":{"paused":)" + paused +
           R"(,"live":false,"interpolatedCurrentTime":)" + at + R"(},"streamData":{"meetingKey":9,"sessionKey":)" +
           key + "}}";
  };
  struct Case {
    const char* name;
    std::string players;
    // The whole clock as text, or "null" where the players allow none.
    std::string clock;
  } cases[] = {
      {"the OBC player is passed over", replay("OBC", "10", "41022") + "," + replay("MAIN", "95.5", "41022"),
       R"({"paused":true,"system_time":2253657600000.0,"track_time":1700000083500.0,"start_time":1700000000000.0,"from":"player"})"},
      {"only OBC players: the first", replay("OBC", "\"95.5\"", "41022", "1") + "," + replay("OBC", "10", "41022"),
       R"({"paused":false,"system_time":2253657600000.0,"track_time":1700000083500.0,"start_time":1700000000000.0,"from":"player"})"},
      {"a live player is no candidate",
       R"({"type":"MAIN","state":{"live":true,"interpolatedCurrentTime":1},"streamData":{"meetingKey":9,"sessionKey":41022}},)" +
           replay("OBC", "95.5", "41022"),
       R"({"paused":true,"system_time":2253657600000.0,"track_time":1700000083500.0,"start_time":1700000000000.0,"from":"player"})"},
      {"a time computed from an infinite start", replay("MAIN", "95.5", "41023"),
       R"({"paused":true,"system_time":2253657600000.0,"track_time":null,"start_time":1700000000000.0,"from":"player"})"},
      {"no video position", replay("MAIN", "null", "41022"), "null"},
      {"no meeting key", R"({"state":{"interpolatedCurrentTime":1},"streamData":{"sessionKey":41022}})", "null"},
      {"no video start", replay("MAIN", "95.5", "41016"), "null"},
  };
  // The track time is the start plus the position less the session's start in the video:
  // 1700000000000 + (95.5 - 12.0) * 1000 = 1700000083500. Picking the wrong player would show, as
  // the passed-over ones have a position of 10 or 1. A paused value of 1 is not true and gives
  // false.
  for (const auto& c : cases) {
    testing::ViewerServer viewer([&](const std::string&) { return data(R"({"players":[)" + c.players + "]}"); });
    json::Value r = multiviewer({}, at_now(viewer));
    ASSERT_TRUE(r.find("clock")) << c.name << ": " << text(r);
    EXPECT_EQ(text(*r.find("clock")), c.clock) << c.name;
  }
}

TEST(KeyedSession, AKeyTheCachedIndexesLackIsAskedForEveryTime) {
  Rig& rig = Rig::get();
  // Makes sure the 2041 index is in the cache, whichever tests ran before. The log is cleared
  // afterwards so that only later requests are counted.
  ASSERT_EQ(keyed_path(41001, {2041, 2040}), "2041/m/s41001");
  rig.archive.clear_requests();
  // Found in the cached index: nothing asked.
  EXPECT_EQ(keyed_path(41002, {2041, 2040}), "2041/m/s41002");
  EXPECT_EQ(rig.archive.requests().size(), 0u);
  // A text key matches; a session without a text Path is passed over.
  auto found = keyed_session(40001, {2041, 2040});
  ASSERT_TRUE(found);
  // keyed_session hands back the index entry as it stands, so the slash that keyed_path removes is
  // still at the end.
  EXPECT_EQ(text(*found.value().find("Path")), R"("2041/m/s40001/")");
  for (int round = 0; round < 3; ++round) {
    rig.archive.clear_requests();
    // The 2041 index is cached but lacks this key, so it is asked for again, and 2039 has no index
    // to give. Neither the miss nor the failure is remembered, so each round makes the same two
    // requests in the order of the years passed in.
    EXPECT_EQ(keyed_session(39002, {2041, 2039}), std::nullopt);
    std::vector<std::string> targets;
    for (const auto& r : rig.archive.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/static/2041/Index.json", "/static/2039/Index.json"})) << round;
  }
}

TEST(Multiviewer, CallsAtOnceShareTheCaches) {
  Rig& rig = Rig::get();
  // No other test uses the year 2038 or the session key below, so the threads start without cached
  // entries for them and may all try to fill them at once.
  rig.archive.set_rule("2038/Index.json",
                       {.body = R"({"Meetings":[{"Sessions":[{"Key":38001,"Path":"2038/m/a/"}]}]})"});
  rig.serve(41027, R"({"StatusSeries":[{"SessionStatus":"Started","Utc":"2023-11-14T22:13:20Z"}]})", std::nullopt,
            R"({"session_start":12.0})", 9);
  testing::ViewerServer viewer([](const std::string&) {
    return data(
        R"({"players":[{"state":{"interpolatedCurrentTime":95.5},"streamData":{"meetingKey":9,"sessionKey":41027}}]})");
  });
  // One place per thread, sized before the threads start. Each thread writes only its own element,
  // so no lock is needed, and the results are read after the joins.
  std::vector<std::string> seen(6);
  std::vector<std::optional<std::string>> paths(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      paths[i] = keyed_path(38001, {2038, 2037});
      // Repeated so that calls that fill the caches overlap with calls that read them.
      for (int k = 0; k < 5; ++k) {
        json::Value r = multiviewer({}, at_now(viewer));
        // Without a clock the whole answer is kept, so that a failure shows what came back.
        seen[i] = r.find("clock") ? text(*r.find("clock")) : text(r);
      }
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(paths[i], "2038/m/a") << i;
    EXPECT_EQ(seen[i], R"({"paused":false,"system_time":2253657600000.0,"track_time":1700000083500.0,)"
                       R"("start_time":1700000000000.0,"from":"player"})")
        << i;
  }
}

TEST(VideoStart, WithoutTheMeetingsSettingNothingIsAskedOrKept) {
  // The archive has everything needed for a start, so the missing setting alone makes the first
  // lookup fail.
  Rig& rig = Rig::get();
  rig.serve(41028, R"({"StatusSeries":[{"SessionStatus":"Started","Utc":"2041-03-10T14:01:00Z"}]})", std::nullopt,
            R"({"session_start":12.0})");
  // Copied into a string, because the pointer from getenv may not stay valid once the variable is
  // removed.
  const std::string base = std::getenv("KVT_MEETINGS_URL");
  ::unsetenv("KVT_MEETINGS_URL");
  rig.archive.clear_requests();
  // A plain EXPECT lets the test go on after a failure, so the setting is put back for the tests
  // that follow.
  EXPECT_EQ(video_start(1, 41028, {2041, 2040}), std::nullopt);
  EXPECT_TRUE(rig.archive.requests().empty());
  ::setenv("KVT_MEETINGS_URL", base.c_str(), 1);
  // The same key now gives its start, 14:01 UTC, which shows that the earlier empty result was not
  // kept.
  EXPECT_EQ(video_start(1, 41028, {2041, 2040}), (VideoStart{12.0, 2246536860000}));
}

// Runs last in the program's order: it signs out.
TEST(VideoStartZ, NoStoredTokenKeepsAnEmptyEntry) {
  Rig& rig = Rig::get();
  // Data and meetings answer are both there, so only the missing token can leave the result empty.
  rig.serve(41030, R"({"StatusSeries":[{"SessionStatus":"Started","Utc":"2041-03-10T14:01:00Z"}]})", std::nullopt,
            R"({"session_start":12.0})");
  // A directory without a saved token. It lives until the test ends, by which time sign_in() has
  // replaced the store that uses it.
  testing::TempDir empty;
  tokenstore::store::set(secret::files(empty / "secrets", [](std::string_view) {}));
  EXPECT_EQ(video_start(1, 41030, {2041, 2040}), std::nullopt);
  rig.sign_in();
  rig.archive.clear_requests();
  // Signed in again, the key still gives nothing and no request is made: unlike a missing setting,
  // a missing token leaves an entry that lasts.
  EXPECT_EQ(video_start(1, 41030, {2041, 2040}), std::nullopt);
  EXPECT_EQ(rig.archive.requests().size(), 0u);
  EXPECT_EQ(rig.count("mv/"), 0u);
}

}  // namespace
}  // namespace kvt::views
