/*
 * Exercises the team-radio code inside the test process, without an engine. The first tests pin
 * which session and clip names are accepted and what is read out of a clip's name. The next feed
 * TeamRadio deltas, together with a replay state, to a Radio and look at the clips it collects.
 * The last fetch clips from a local archive into a temp folder and read cached transcripts. The
 * fetching code finds its archive through the process environment, so an Archive must exist before
 * clip_bytes or clip_url is called.
 */
#include "radio/radio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "archive/archive_server.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::radio {
namespace {

using testing::ArchiveServer;
using testing::Rule;
using testing::TempDir;

// Ends in a slash, which a session path may do. The "ã" is written as its two UTF-8 bytes; the "o"
// after them is no hex digit, so the escape ends where it should.
const std::string SAO_PAULO = "2023/2023-11-05_S\xC3\xA3o_Paulo_Grand_Prix/2023-11-03_Qualifying/";
// The same kind of path without the final slash, so both forms go through the fetching tests.
const std::string MEXICO = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const std::string ALBON = "TeamRadio/ALEALB01_23_20251025_155858.mp3";

// Each refused row breaks one rule. A session is a four-digit year and two folders, with at most
// one slash at the end and none in front. A clip is one ASCII name right under "TeamRadio/",
// ending in lower-case ".mp3". The error quotes the refused text unchanged, down to a final
// newline.
TEST(RadioPaths, SessionAndClipRules) {
  struct Row {
    std::string session, clip, want;  // want: the file under the root, or the error
  };
  const std::vector<Row> rows{
      {"2024/2024-03-02_Bahrain/2024-03-02_Race/", "TeamRadio/DRIVER01_1_20240302_153012.mp3",
       "2024/2024-03-02_Bahrain/2024-03-02_Race/TeamRadio/DRIVER01_1_20240302_153012.mp3"},
      {"2024/2024-03-02_Bahrain/2024-03-02_Race", "TeamRadio/a-b_c.mp3", "2024/2024-03-02_Bahrain/2024-03-02_Race/TeamRadio/a-b_c.mp3"},
      // The real São Paulo folder: "ã" is a Unicode word character.
      {SAO_PAULO, "TeamRadio/x.mp3", SAO_PAULO + "TeamRadio/x.mp3"},
      {"/2024/2024-03-02_Bahrain/2024-03-02_Race/", "TeamRadio/x.mp3",
       "not a session path: /2024/2024-03-02_Bahrain/2024-03-02_Race/"},
      {"2024/a..b/c", "TeamRadio/x.mp3", "not a session path: 2024/a..b/c"},
      {"2024/../c", "TeamRadio/x.mp3", "not a session path: 2024/../c"},
      {"2024/a/b//", "TeamRadio/x.mp3", "not a session path: 2024/a/b//"},
      {"2024/a/b/c", "TeamRadio/x.mp3", "not a session path: 2024/a/b/c"},
      {"24/a/b", "TeamRadio/x.mp3", "not a session path: 24/a/b"},
      {"2024/a b/c", "TeamRadio/x.mp3", "not a session path: 2024/a b/c"},
      {"2024/a\\b/c", "TeamRadio/x.mp3", "not a session path: 2024/a\\b/c"},
      // The session is judged first.
      {"x", "x", "not a session path: x"},
      {"2024/a/b", "TeamRadio/sub/x.mp3", "not a team radio clip: TeamRadio/sub/x.mp3"},
      {"2024/a/b", "TeamRadio/x.MP3", "not a team radio clip: TeamRadio/x.MP3"},
      {"2024/a/b", "TeamRadio/a b.mp3", "not a team radio clip: TeamRadio/a b.mp3"},
      {"2024/a/b", "teamradio/x.mp3", "not a team radio clip: teamradio/x.mp3"},
      {"2024/a/b", "TeamRadio/.mp3", "not a team radio clip: TeamRadio/.mp3"},
      {"2024/a/b", "TeamRadio/x.mp3\n", "not a team radio clip: TeamRadio/x.mp3\n"},
      {"2024/a/b", "TeamRadio/\xC3\xA9.mp3", "not a team radio clip: TeamRadio/\xC3\xA9.mp3"},
      {"2024/a/b", "/TeamRadio/x.mp3", "not a team radio clip: /TeamRadio/x.mp3"},
  };
  // No such folder is created: the rows are about the path that is built, not about files.
  const Path root = "/r";
  for (const Row& r : rows) {
    auto got = clip_file(root, r.session, r.clip);
    // Success and failure become one string, so a row that is wrongly accepted shows the path it
    // got.
    std::string shown = got ? got->lexically_relative(root).string() : got.error().message();
    std::string want = r.want;
    if (got && want.find("//") == std::string::npos) want = Path(want).lexically_normal().string();
    EXPECT_EQ(shown, want) << r.session << " | " << r.clip;
  }
  // The form check alone also accepts the final slash and the non-ASCII letter.
  EXPECT_TRUE(session_form(SAO_PAULO));
}

// The driver is the file name up to its first underscore, or the whole name with its extension
// when there is none. The time needs an eight-digit date and six digits after it: 20240302_153012
// gives 15:30:12. The digits are only split up, so 999999 passes as 99:99:99. A missing folder
// changes nothing, and an empty clip gives an empty driver.
TEST(RadioPaths, DriverAndTimeOfDay) {
  struct Row {
    std::string clip, driver;
    std::optional<std::string> local;
  };
  const std::vector<Row> rows{
      {"TeamRadio/DRIVER01_1_20240302_153012.mp3", "DRIVER01", "15:30:12"},
      {ALBON, "ALEALB01", "15:58:58"},
      {"TeamRadio/NOSTAMP.mp3", "NOSTAMP.mp3", std::nullopt},
      {"TeamRadio/A_1_2024030_153012.mp3", "A", std::nullopt},  // seven-digit date
      {"TeamRadio/A_1_20240302_999999.mp3", "A", "99:99:99"},   // no range check
      {"A_1_20240302_153012.mp3", "A", "15:30:12"},
      {"", "", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(driver_of(r.clip), r.driver) << r.clip;
    EXPECT_EQ(local_time(r.clip), r.local) << r.clip;
  }
}

// Wraps JSON text as a TeamRadio message at time `t`. The parse result is dereferenced unchecked,
// so `data` must be valid JSON.
replay::Delta radio_delta(std::string_view data, int64_t t) {
  replay::Delta d;
  d.topic = "TeamRadio";
  d.data = *json::parse(data);
  d.t = t;
  return d;
}

// Both arguments are pasted in unescaped, so they must not hold quotes or backslashes. The Utc is
// the same for each capture.
std::string capture(std::string_view number, std::string_view path) {
  return std::string(R"({"Utc":"2025-01-01T00:00:00Z","RacingNumber":")") + std::string(number) + R"(","Path":")" +
         std::string(path) + R"("})";
}

// Builds the state through State::apply, as messages would. `lines` becomes the value of "Lines"
// as it stands, so a row can also pass something that isn't an object. Without `lap_count` the
// state has no race total.
replay::State laps_state(std::string_view lines, std::optional<std::string_view> lap_count = std::nullopt) {
  replay::State s;
  replay::Delta timing;
  timing.topic = "TimingData";
  timing.data = *json::parse(std::string(R"({"Lines":)") + std::string(lines) + "}");
  s.apply(timing);
  if (lap_count) {
    replay::Delta lc;
    lc.topic = "LapCount";
    lc.data = *json::parse(*lap_count);
    s.apply(lc);
  }
  return s;
}

// Keeps the order in which Radio holds its clips, so comparing the result also checks the sorting.
std::vector<int64_t> indices(const Radio& r) {
  std::vector<int64_t> out;
  for (const Clip& c : r.clips()) out.push_back(c.index);
  return out;
}

// Object keys are read as signed 64-bit decimal numbers: "+3" is 3 and "-5" is -5, while " 4", a
// lone sign, "x" and 9223372036854775808 are passed over. In an array the position is the index,
// and refused entries still count: the one valid capture after three bad ones has index 3.
TEST(RadioClips, CaptureKeysAndRepeats) {
  struct Row {
    std::string name, captures;
    std::vector<int64_t> want;
  };
  // One capture stands under several keys, which shows that clips are told apart by index and not
  // by path.
  const std::string a = capture("1", "TeamRadio/A_1_20250101_120000.mp3");
  const std::vector<Row> rows{
      {"keys 0, 1 and x", "{\"0\":" + a + ",\"1\":" + a + ",\"x\":" + a + "}", {0, 1}},
      {"signs and spaces", "{\"+3\":" + a + ",\" 4\":" + a + ",\"-\":" + a + ",\"-5\":" + a + ",\"+\":" + a + "}", {-5, 3}},
      {"past 64 bits", "{\"9223372036854775807\":" + a + ",\"9223372036854775808\":" + a + "}", {INT64_MAX}},
      {"an array", "[" + a + "," + a + "]", {0, 1}},
      {"a text", "\"x\"", {}},
      {"a number", "5", {}},
      {"null", "null", {}},
      {"no racing number or path", "[{\"Path\":\"TeamRadio/A.mp3\"},{\"RacingNumber\":\"1\"},{\"RacingNumber\":1,\"Path\":\"p\"}," + a + "]", {3}},
  };
  for (const Row& r : rows) {
    Radio radio;
    replay::State state;
    radio.apply(radio_delta("{\"Captures\":" + r.captures + "}", 1000), state);
    EXPECT_EQ(indices(radio), r.want) << r.name;
    // The same captures again add nothing.
    radio.apply(radio_delta("{\"Captures\":" + r.captures + "}", 2000), state);
    EXPECT_EQ(indices(radio), r.want) << r.name << " (again)";
  }
  // A message without "Captures", or one that is no object at all, is ignored.
  Radio none;
  none.apply(radio_delta(R"({"Other":1})", 1), replay::State());
  none.apply(radio_delta(R"([1,2])", 1), replay::State());
  EXPECT_TRUE(none.clips().empty());
}

// The lap of a capture is the driver's finished laps plus one, held at TotalLaps: 57 done gives
// 58, or 57 when the total is 57. A total that isn't a number is ignored. The count must be
// written as an integer, so 57.0, 1e15 and "57" give no lap. Nor does the largest 64-bit integer,
// as adding one would overflow. There is no lower bound: -1 gives 0.
TEST(RadioClips, LapsOfNewCaptures) {
  struct Row {
    std::string name, lines;
    std::optional<std::string> lap_count;
    std::optional<int64_t> want;
  };
  const std::vector<Row> rows{
      {"one more than done", R"({"1":{"NumberOfLaps":12}})", std::nullopt, 13},
      {"held at the total", R"({"1":{"NumberOfLaps":57}})", R"({"TotalLaps":57})", 57},
      {"below the total", R"({"1":{"NumberOfLaps":30}})", R"({"TotalLaps":57})", 31},
      {"a total that is a text", R"({"1":{"NumberOfLaps":57}})", R"({"TotalLaps":"57"})", 58},
      {"a fraction", R"({"1":{"NumberOfLaps":57.0}})", std::nullopt, std::nullopt},
      {"a text", R"({"1":{"NumberOfLaps":"57"}})", std::nullopt, std::nullopt},
      {"an exponent", R"({"1":{"NumberOfLaps":1e15}})", std::nullopt, std::nullopt},
      {"the largest integer", R"({"1":{"NumberOfLaps":9223372036854775807}})", std::nullopt, std::nullopt},
      {"past 64 bits", R"({"1":{"NumberOfLaps":9223372036854775808}})", std::nullopt, std::nullopt},
      {"negative", R"({"1":{"NumberOfLaps":-1}})", std::nullopt, 0},
      {"absent", R"({"1":{"Position":"3"}})", std::nullopt, std::nullopt},
      {"another driver", R"({"44":{"NumberOfLaps":3}})", std::nullopt, std::nullopt},
      {"lines not an object", R"([1])", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    Radio radio;
    // A single capture per message, since three or more new ones at once would get no lap whatever
    // the state holds.
    radio.apply(radio_delta("{\"Captures\":[" + capture("1", "TeamRadio/A.mp3") + "]}", 5), laps_state(r.lines, r.lap_count));
    // A capture whose lap can't be told is still kept, just without a lap.
    ASSERT_EQ(radio.clips().size(), 1u) << r.name;
    EXPECT_EQ(radio.clips()[0].lap, r.want) << r.name;
  }
}

// The same state, with 4 laps done, is used throughout, so the number of new captures in a message
// is all that decides: 25 and 3 at once get no lap, 2 get 4 + 1 = 5.
TEST(RadioClips, AnOpeningSnapshotHasNoLapsAndLaterCapturesDo) {
  replay::State state = laps_state(R"({"1":{"NumberOfLaps":4}})");
  Radio radio;
  std::string list;
  // An array, so these captures take the indices 0 to 24.
  for (int i = 0; i < 25; ++i) list += (i ? "," : "") + capture("1", "TeamRadio/A_" + std::to_string(i) + ".mp3");
  radio.apply(radio_delta("{\"Captures\":[" + list + "]}", 100), state);
  ASSERT_EQ(radio.clips().size(), 25u);
  for (const Clip& c : radio.clips()) EXPECT_EQ(c.lap, std::nullopt) << c.index;
  // Three new at once have none either; one or two have theirs.
  radio.apply(radio_delta("{\"Captures\":{\"25\":" + capture("1", "a") + ",\"26\":" + capture("1", "b") + ",\"27\":" +
                              capture("1", "c") + "}}",
                          200),
              state);
  // Three captures, but index 0 is already held. Only the two new ones count towards the limit, so
  // 28 and 29 get their lap.
  radio.apply(radio_delta("{\"Captures\":{\"0\":" + capture("1", "x") + ",\"28\":" + capture("1", "d") + ",\"29\":" +
                              capture("1", "e") + "}}",
                          300),
              state);
  // 25 + 3 + 2 clips; the repeated index 0 adds none. With no gaps from 0 to 29, a clip's place in
  // the list equals its index, which the lookups below rely on.
  ASSERT_EQ(radio.clips().size(), 30u);
  for (int i : {25, 26, 27}) EXPECT_EQ(radio.clips()[static_cast<size_t>(i)].lap, std::nullopt);
  for (int i : {28, 29}) EXPECT_EQ(radio.clips()[static_cast<size_t>(i)].lap, 5);
  // A capture already held keeps its fields.
  EXPECT_EQ(radio.clips()[0].path, "TeamRadio/A_0.mp3");
}

// Index 7 arrives first, and 5 and 2 after it in one message, yet the list is ordered by index.
// Each clip keeps the time of the message that brought it.
TEST(RadioClips, OrderAndJson) {
  Radio radio;
  replay::State state;
  radio.apply(radio_delta("{\"Captures\":{\"7\":" + capture("4", "TeamRadio/LANNOR01_4_20251025_160147.mp3") + "}}", 900), state);
  // A Utc that isn't text becomes null instead of dropping the capture.
  radio.apply(radio_delta("{\"Captures\":{\"5\":" + capture("1", "TeamRadio/X.mp3") + ",\"2\":{\"RacingNumber\":\"3\",\"Path\":\"p\",\"Utc\":5}}}", 400),
              state);
  EXPECT_EQ(indices(radio), (std::vector<int64_t>{2, 5, 7}));
  // No lap is known, as the state is empty. "local" is null unless the name has a time stamp:
  // 160147 gives 16:01:47.
  EXPECT_EQ(pyjson::dumps(radio.json(), pyjson::COMPACT_UTF8),
            R"([{"t":400,"utc":null,"driver":"3","path":"p","lap":null,"local":null},)"
            R"({"t":400,"utc":"2025-01-01T00:00:00Z","driver":"1","path":"TeamRadio/X.mp3","lap":null,"local":null},)"
            R"({"t":900,"utc":"2025-01-01T00:00:00Z","driver":"4","path":"TeamRadio/LANNOR01_4_20251025_160147.mp3","lap":null,"local":"16:01:47"}])");
}

// The fake archive serves files under a temp folder; KVT_FEED_URL points at it.
struct Archive {
  // Must stay above `server`: members are built in the order they are declared, and the server is
  // given this folder's path.
  TempDir files;
  ArchiveServer server{{.root = files.path()}};
  // The clip cache, kept apart from the served files so that a fetched copy can't be confused with
  // its source.
  TempDir root;
  // The 1 lets the address overwrite the one left by an earlier test, whose server is gone by
  // then. The variable is process-wide, so only one Archive at a time is reached through it.
  Archive() { ::setenv("KVT_FEED_URL", server.base_url().c_str(), 1); }
  void put(const std::string& session, const std::string& clip, const std::string& bytes) {
    Path p = files.path() / session / clip;
    std::filesystem::create_directories(p.parent_path());
    testing::write_file(p, bytes);
  }
  // Where clip_bytes is expected to store a clip: the archive's own layout under the cache folder.
  // Only the path is built; the file needn't exist.
  Path cached(const std::string& session, const std::string& clip) const { return root.path() / session / clip; }
};

TEST(RadioAudio, ArchiveAnswers) {
  struct Row {
    std::string name;
    Rule rule;
    std::string want;  // the bytes, or the error
  };
  const std::string body = "ID3\x04 fake mp3";
  const std::string path = MEXICO + "/" + ALBON;
  Archive a;
  // A second clip, served from disk and not by a rule, so the redirect row can reach a real answer
  // at another address.
  const std::string to = a.server.base_url() + "/static/" + MEXICO + "/TeamRadio/OTHER.mp3";
  a.put(MEXICO, "TeamRadio/OTHER.mp3", body);
  const std::vector<Row> rows{
      {"served", Rule{.body = body}, body},
      {"302 then 200", Rule{.status = 302, .body = "", .headers = {{"Location", to}}}, body},
      {"302 without Location", Rule{.status = 302, .body = "<html>portal</html>"}, "HTTP 302 for " + ALBON},
      {"a redirect loop", Rule{.status = 302, .body = "", .headers = {{"Location", a.server.base_url() + "/static/" + path}}},
       "HTTP 302 for " + ALBON},
      {"304", Rule{.status = 304}, "HTTP 304 for " + ALBON},
      {"404", Rule{.status = 404}, "HTTP 404 for " + ALBON},
      {"500", Rule{.status = 500}, "HTTP 500 for " + ALBON},
      {"an empty body", Rule{.body = ""}, ALBON + ": empty"},
      // A clip may be handed on to a paired display: its redirects stay on https.
      {"302 to plain http elsewhere", Rule{.status = 302, .body = "", .headers = {{"Location", "http://192.0.2.1/x.mp3"}}},
       "HTTP 302 for " + ALBON},
      {"larger than the cap", Rule{.body = std::string(CLIP_MAX_BYTES + 1, 'x')},
       ALBON + ": the answer is larger than 4 MiB"},
  };
  for (const Row& r : rows) {
    a.server.set_rule(path, r.rule);
    // Without this the copy stored by the first row would answer the later ones. The cache folder
    // itself goes too, so clip_bytes has to create the folders it needs.
    std::filesystem::remove_all(a.root.path());
    auto got = clip_bytes(MEXICO, ALBON, a.root.path());
    EXPECT_EQ(got ? *got : got.error().message(), r.want) << r.name;
    // Only a whole answer is stored.
    EXPECT_EQ(std::filesystem::exists(a.cached(MEXICO, ALBON)), got.has_value()) << r.name;
    if (got) { EXPECT_EQ(testing::read_file(a.cached(MEXICO, ALBON)), body) << r.name; }
  }
  // A body slower than the limit fails with the client's words, and stores nothing.
  a.server.set_rule(path, Rule{.body = body, .delay = std::chrono::milliseconds(3000)});
  // The archive would answer after 3000 ms and the limit is 200 ms. The cache is emptied first, as
  // a stored clip would be returned without a request.
  std::filesystem::remove_all(a.root.path());
  auto slow = clip_bytes(MEXICO, ALBON, a.root.path(), std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with(ALBON + ": ")) << slow.error().message();
  // Leaves out the first letter to match both "Timed out" and "timed out".
  EXPECT_NE(slow.error().message().find("imed out"), std::string::npos) << slow.error().message();
  EXPECT_FALSE(std::filesystem::exists(a.cached(MEXICO, ALBON)));
}

TEST(RadioAudio, TheCacheAndTheAddress) {
  Archive a;
  // The fake archive matches the target as sent, encoded.
  const std::string sent = "2023/2023-11-05_S%C3%A3o_Paulo_Grand_Prix/2023-11-03_Qualifying/TeamRadio/X_1_20231103_150000.mp3";
  a.server.set_rule(sent, Rule{.body = "fresh"});
  // An empty cached file is fetched again; a non-empty one is served as it is.
  std::filesystem::create_directories(a.cached(SAO_PAULO, "TeamRadio").string());
  // An empty file stands where the clip belongs, as if an earlier store had left nothing in it.
  testing::write_file(a.cached(SAO_PAULO, "TeamRadio/X_1_20231103_150000.mp3"), "");
  auto got = clip_bytes(SAO_PAULO, "TeamRadio/X_1_20231103_150000.mp3", a.root.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "fresh");
  a.server.set_rule(sent, Rule{.body = "changed"});
  // The archive now has other bytes, so "fresh" can only come from the stored file. A failure
  // would show up as an empty string.
  EXPECT_EQ(clip_bytes(SAO_PAULO, "TeamRadio/X_1_20231103_150000.mp3", a.root.path()).value_or(""), "fresh");
  auto log = a.server.requests();
  // One request for two reads: the first replaced the empty file, the second stayed on disk.
  ASSERT_EQ(log.size(), 1u);
  // Only the URL is encoded; the folder keeps the archive's bytes.
  EXPECT_EQ(log[0].target, "/static/" + sent);
  EXPECT_EQ(log[0].header("Authorization"), std::nullopt);
  // The session's final slash isn't doubled in the address.
  EXPECT_EQ(clip_url("2024/a/b/", "TeamRadio/x.mp3"), a.server.base_url() + "/static/2024/a/b/TeamRadio/x.mp3");
  // Path refusals come before any request.
  EXPECT_EQ(clip_bytes("/" + MEXICO, ALBON, a.root.path()).error().message(), "not a session path: /" + MEXICO);
  // Still the one request from before, so the refused path didn't reach the archive.
  EXPECT_EQ(a.server.requests().size(), 1u);
}

// Regression: a request and the worker fetching one uncached clip at once each store a whole
// copy through writers of their own; none fails and none sees half a file.
TEST(RadioAudio, ConcurrentFetchesOfOneClip) {
  Archive a;
  std::string body(200000, '\0');
  // The values repeat every 251 bytes (byte 1 is 7919 % 251 = 138). That doesn't line up with
  // blocks sized in powers of two, so a misplaced or missing block changes the content.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  // The delay holds each answer back, so the threads overlap while nothing is cached yet.
  a.server.set_rule(MEXICO + "/" + ALBON, Rule{.body = body, .delay = std::chrono::milliseconds(300)});
  // Sized before the threads start: each writes only its own slot, so no lock is needed. A slot
  // left untouched would show "not run".
  std::vector<Result<std::string>> got(8, fail("not run"));
  std::vector<std::thread> threads;
  // `i` is captured by value, because the loop goes on changing it while the threads run.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = clip_bytes(MEXICO, ALBON, a.root.path()); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().message();
    EXPECT_EQ(*got[i], body) << i;
  }
  EXPECT_EQ(testing::read_file(a.cached(MEXICO, ALBON)), body);
  // Whatever the writers used on the way must be gone: only the finished clip may remain in the
  // folder.
  for (const auto& e : std::filesystem::directory_iterator(a.cached(MEXICO, "TeamRadio")))
    EXPECT_EQ(e.path().extension(), ".mp3") << "left behind: " << e.path();
}

TEST(RadioAudio, CachedTranscripts) {
  struct Row {
    std::string name;
    std::optional<std::string> file;
    bool found;
  };
  const std::vector<Row> rows{
      {"v 2", R"({"v":2,"text":"box"})", true},
      {"v 1", R"({"v":1,"text":"box"})", false},
      {"v 2.0", R"({"v":2.0,"text":"box"})", false},
      {"v as text", R"({"v":"2"})", false},
      {"not JSON", "{\"v\":2", false},
      {"an array", "[2]", false},
      {"no file", std::nullopt, false},
  };
  TempDir root;
  // The transcript sits next to the clip, under the same name with the extension json.
  const Path json_file = root.path() / MEXICO / "TeamRadio/ALEALB01_23_20251025_155858.json";
  std::filesystem::create_directories(json_file.parent_path());
  for (const Row& r : rows) {
    // Clears the file of the row before, so that the last row really has none.
    std::filesystem::remove(json_file);
    if (r.file) testing::write_file(json_file, *r.file);
    EXPECT_EQ(cached(root.path(), MEXICO, ALBON).has_value(), r.found) << r.name;
  }
  // A valid file is in place again, and "x.MP3" would lead to the same JSON name, so the refusal
  // must come from the clip rule and not from a missing file.
  testing::write_file(json_file, R"({"v":2})");
  EXPECT_FALSE(cached(root.path(), MEXICO, "TeamRadio/ALEALB01_23_20251025_155858.MP3"));
  EXPECT_FALSE(cached(root.path(), "/" + MEXICO, ALBON));
}

}  // namespace
}  // namespace kvt::radio
