// Team radio end to end: `kvt-engine serve --root` over the pulled 2025 Mexico City Qualifying,
// spoken to over a real WebSocket. The fake archive serves MP3s spoken by espeak-ng under the
// session's real TeamRadio names; the fake speech-to-text service checks the key and the upload
// and answers with the clips' real human transcripts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "numerics/base64.h"
#include "numerics/pyjson.h"
#include "radio/stt_server.h"
#include "service/engine_process.h"
#include "service/raw_ws.h"

namespace kvt::radio {
namespace {

using namespace std::chrono_literals;
namespace st = kvt::service::testing;

// Has no trailing slash: the test joins it into disk paths, rule names and JSON parameters with
// separators of its own.
const std::string MEXICO = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const std::string KEY = "gsk_serve_0123456789";

// Whole replies are compared as compact text, so key order and extra members count as well as the
// values.
std::string compact(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

// "HH:MM:SS.mmm" of a stream line in ms.
int64_t stream_ms(std::string_view line) {
  // Reads fixed columns: "01:02:03.456" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 456 = 3723456.
  return ((std::stoll(std::string(line.substr(0, 2))) * 60 + std::stoll(std::string(line.substr(3, 2)))) * 60 +
          std::stoll(std::string(line.substr(6, 2)))) * 1000 + std::stoll(std::string(line.substr(9, 3)));
}

// Returns the topic's payloads in file order, each with its time. A file that can't be opened
// gives an empty list, not an error.
std::vector<std::pair<int64_t, json::Value>> stream(const std::string& topic) {
  std::ifstream in(kvt::testing::data_dir() / "pitwall-aidanfogarty/static" / MEXICO / (topic + ".jsonStream"),
                   std::ios::binary);
  std::vector<std::pair<int64_t, json::Value>> out;
  for (std::string l; std::getline(in, l);) {
    // Binary mode keeps the "\r" of a CRLF ending, so it is cut here.
    if (l.ends_with('\r')) l.pop_back();
    // The time takes 12 characters, so a shorter line has no payload and substr(12) could throw on
    // it.
    if (l.size() < 13) continue;
    out.emplace_back(stream_ms(l), json::parse(l.substr(12)).value());
  }
  return out;
}

// Objects are merged key by key at each depth. Anything else, arrays and null included, replaces
// the old value whole. So {"23":{"Position":"5"}} leaves an earlier NumberOfLaps of driver 23 in
// place.
void merge(json::Value& into, const json::Value& delta) {
  if (!into.is_obj() || !delta.is_obj()) {
    into = delta;
    return;
  }
  for (const auto& [k, v] : delta.as_obj()) {
    if (json::Value* have = into.obj_mut().find(k)) merge(*have, v);
    else into.obj_mut().push_back(k, v);
  }
}

// Each capture's lap by the test's own merge of the raw TimingData stream: NumberOfLaps + 1 at
// the capture's time, null for the opening pair (the session has no LapCount).
std::vector<std::string> expected_laps() {
  // Both streams are walked once: `next` moves only forward through TimingData, so the lines must
  // be in time order. A timing line with the capture's own millisecond is merged before the lap is
  // read.
  auto timing = stream("TimingData");
  std::vector<std::string> out;
  json::Value merged;
  size_t next = 0;
  for (const auto& [t, data] : stream("TeamRadio")) {
    while (next < timing.size() && timing[next].first <= t) merge(merged, timing[next++].second);
    // Captures come either as an array or as an object keyed by index; only the racing numbers
    // matter here.
    const json::Value& caps = *data.find("Captures");
    std::vector<std::string> numbers;
    if (caps.is_arr())
      for (const auto& c : caps.as_arr()) numbers.push_back(c.find("RacingNumber")->as_str());
    else
      for (const auto& [k, c] : caps.as_obj()) numbers.push_back(c.find("RacingNumber")->as_str());
    for (const auto& n : numbers) {
      const json::Value* lines = merged.find("Lines");
      const json::Value* done = lines && lines->find(n) ? lines->find(n)->find("NumberOfLaps") : nullptr;
      // A message with more than two captures gets "null" for each of them. Otherwise NumberOfLaps
      // 11 gives "12", and a driver without an integer count gives "null".
      out.push_back(numbers.size() <= 2 && done && done->is_int() ? std::to_string(done->as_u64() + 1) : "null");
    }
  }
  return out;
}

// A JSON-RPC client over one WebSocket. Replies and notifications share the connection, so both
// reading methods put what they weren't waiting for into `notes`.
class Wire {
 public:
  // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
  // constructor doesn't allow.
  explicit Wire(const st::Engine& e) : raw_(e.port()) {
    EXPECT_TRUE(raw_.upgrade("/?token=" + e.token()).starts_with("HTTP/1.1 101"));
  }
  // Sends one request and reads until the reply with its id. `params` is pasted in unescaped, so
  // it must be JSON text already. The result and the error object come back the same way, so the
  // caller tells them apart by content.
  json::Value call(const std::string& method, const std::string& params = "{}") {
    const int id = ++id_;
    raw_.send(st::frame(st::TEXT, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                                      R"(","params":)" + params + "}"));
    for (;;) {
      auto m = raw_.message(60s);
      // The limit of 60 s is for each message read, so a stream of notifications can make the call
      // last longer.
      if (!m) return json::Value("no reply");
      json::Value v = json::parse(*m).value();
      if (const json::Value* got = v.find("id"); got && got->is_int() && got->as_u64() == static_cast<uint64_t>(id)) {
        const json::Value* r = v.find("result");
        return r ? *r : *v.find("error");
      }
      notes.push_back(v);
    }
  }
  // Looks at the newest note before reading, since call() may have queued the awaited event while
  // it waited for its own reply. Older notes aren't searched.
  bool until(const std::string& method) {
    for (;;) {
      if (!notes.empty() && compact(*notes.back().find("method")) == "\"" + method + "\"") return true;
      auto m = raw_.message(180s);
      if (!m) return false;
      notes.push_back(json::parse(*m).value());
    }
  }
  // Notifications in order of arrival; they are kept to the end, so the test can go through them
  // after the run.
  std::vector<json::Value> notes;

 private:
  st::RawClient raw_;
  int id_ = 0;
};

// One engine serves all the steps, and they build on each other: the live run, the clip cache, the
// key, then a transcript that needs the key.
TEST(RadioServe, ClipsKeyAndTranscriptsOfMexicoCityQualifying) {
  auto& pulled = kvt::testing::PulledSession::get();
  const auto human = kvt::testing::human_transcripts();
  kvt::testing::SttServer stt({.tls = false, .key = KEY, .answers = {}});
  std::map<std::string, std::string> mp3s, said_in;
  // A clip's own human transcript when it has words, else the next of the file's other ones.
  std::vector<std::string> others;
  // A text of only spaces and asterisks counts as having no words. The clip stamped 152007 is left
  // out so that its words aren't lent to another clip; the transcript step below asks for it.
  for (const auto& [name, text] : human)
    if (text.find_first_not_of(" *") != std::string::npos && !name.ends_with("20251025_152007.mp3")) others.push_back(text);
  size_t other = 0;
  for (const auto& [t, data] : stream("TeamRadio")) {
    const json::Value& caps = *data.find("Captures");
    std::vector<json::Value> list;
    if (caps.is_arr()) list = caps.as_arr();
    else
      for (const auto& [k, c] : caps.as_obj()) list.push_back(c);
    for (const auto& c : list) {
      std::string clip = c.find("Path")->as_str();
      std::string name = clip.substr(clip.rfind('/') + 1);
      auto own = human.find(name);
      // at() throws when the spare transcripts run out, so a clip can't go on with empty words.
      said_in[clip] = own != human.end() && own->second.find_first_not_of(" *") != std::string::npos ? own->second
                                                                                                      : others.at(other++);
      mp3s[clip] = kvt::testing::spoken_mp3(said_in[clip]);
      // Rules are keyed by the path below /static/, while the request log holds the whole target.
      // The speech service is keyed by the bare file name.
      pulled.server->set_rule(MEXICO + "/" + clip, kvt::testing::Rule{.body = mp3s[clip]});
      stt.set_answer(name, kvt::testing::verbose_json(said_in[clip], 4.0));
    }
  }
  ASSERT_EQ(mp3s.size(), 7u);
  kvt::testing::TempDir state;
  st::Engine engine({.args = {"--root", pulled.root.path().string()},
                     .env = {"KVT_FEED_URL=" + pulled.server->base_url(), "KVT_STT_URL=" + stt.origin(),
                             "KVT_SECRETS=file", "XDG_STATE_HOME=" + state.path().string()}});
  ASSERT_NE(engine.port(), 0);
  Wire w(engine);
  // Subscribing comes before the start, so that no event of the run is missed.
  w.call("subscribe", R"({"events":["timing","live_ended"]})");

  // A live run's "timing" carries the session's clips.
  auto started = w.call("live.start", R"({"source":")" + MEXICO + R"(","skip_to":100000000000})");
  ASSERT_TRUE(started.find("running")) << compact(started);
  ASSERT_TRUE(w.until("live_ended"));
  json::Value radio;
  // Each "timing" note overwrites the one before, so the list checked is that of the last one.
  for (const auto& n : w.notes)
    if (n.find("method")->as_str() == "timing") radio = *n.find("params")->find("session")->find("radio");
  ASSERT_TRUE(radio.is_arr()) << compact(radio);
  ASSERT_EQ(radio.as_arr().size(), 7u);
  std::vector<std::string> laps;
  for (const auto& c : radio.as_arr()) laps.push_back(compact(*c.find("lap")));
  EXPECT_EQ(laps, expected_laps());
  // The opening pair came before TimingData had any NumberOfLaps; the five later ones have laps.
  for (size_t i = 0; i < laps.size(); ++i) EXPECT_EQ(laps[i] == "null", i < 2) << i << ": " << laps[i];
  const json::Value& albon = radio.as_arr()[0];
  // The time is copied from the answer, so only its place is checked here. "local" follows the
  // 155858 in the file name, not "utc".
  EXPECT_EQ(compact(albon),
            R"({"t":)" + compact(*albon.find("t")) +
                R"(,"utc":"2025-10-25T20:59:10.493Z","driver":"23","path":"TeamRadio/ALEALB01_23_20251025_155858.mp3","lap":null,"local":"15:58:58"})");

  // The clip: fetched once, then served from the cache.
  const std::string albon_clip = "TeamRadio/ALEALB01_23_20251025_155858.mp3";
  const std::string params = R"({"path":")" + MEXICO + R"(","clip":")" + albon_clip + R"("})";
  // Counts the archive's requests for exactly this clip, whatever else the engine has fetched.
  auto fetched = [&] {
    size_t n = 0;
    for (const auto& r : pulled.server->requests()) n += r.target == "/static/" + MEXICO + "/" + albon_clip;
    return n;
  };
  for (int i = 0; i < 2; ++i) {
    auto clip = w.call("radio.clip", params);
    EXPECT_EQ(compact(clip), R"({"type":"audio/mpeg","data":")" + base64::encode(mp3s[albon_clip]) + R"("})");
  }
  EXPECT_EQ(fetched(), 1u);

  // The key: set (checked by the service), replaced, reported, cleared.
  const std::string none = R"({"key":false,"model":"whisper-large-v3-turbo"})";
  const std::string some = R"({"key":true,"model":"whisper-large-v3-turbo"})";
  EXPECT_EQ(compact(w.call("radio.key")), none);
  EXPECT_EQ(compact(w.call("radio.transcript", params)), R"({"error":"no key","key":false})");
  EXPECT_EQ(compact(w.call("radio.key", R"({"set":")" + KEY + R"("})")), some);
  // From here on the service knows only the new key, so the outcome of each "set" depends on the
  // service and not on what was accepted before.
  stt.set_key("gsk_replaced");
  EXPECT_EQ(compact(w.call("radio.key", R"({"set":"gsk_wrong"})")), R"({"code":-32602,"message":"Groq doesn't know that key"})");
  EXPECT_EQ(compact(w.call("radio.key", R"({"set":"gsk_replaced"})")), some);
  EXPECT_EQ(compact(w.call("radio.key")), some);
  EXPECT_EQ(compact(w.call("radio.key", R"({"clear":true})")), none);
  EXPECT_EQ(compact(w.call("radio.key", R"({"set":"gsk_replaced"})")), some);
  size_t checks = 0;
  for (const auto& r : stt.requests()) checks += r.target == "/openai/v1/models";
  // Four "set" calls, the refused one among them, make four checks; reporting and clearing the key
  // ask the service nothing.
  EXPECT_EQ(checks, 4u);

  // The transcript of the clip with the real words "The brakes aren't working at all…":
  // pending, then its turns.
  const std::string brakes = "TeamRadio/ALEALB01_23_20251025_152007.mp3";
  const std::string asked = R"({"path":")" + MEXICO + R"(","clip":")" + brakes + R"("})";
  // The first request doesn't wait for the service: it answers "pending", and the client has to
  // ask again.
  EXPECT_EQ(compact(w.call("radio.transcript", asked)), R"({"pending":true})");
  json::Value answer;
  // At least 30 s of waiting in all. An error has no "pending" either, so it ends the loop and is
  // printed by the assertion below.
  for (int i = 0; i < 3000; ++i) {
    answer = w.call("radio.transcript", asked);
    if (!answer.find("pending")) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answer.find("turns")) << compact(answer);
  EXPECT_EQ(answer.find("model")->as_str(), "whisper-large-v3-turbo");
  // The 4.0 is the duration given to verbose_json when the canned answers were made.
  EXPECT_EQ(answer.find("duration")->number(), 4.0);
  std::string said;
  for (const auto& turn : answer.find("turns")->as_arr()) said += (said.empty() ? "" : " ") + turn.find("text")->as_str();
  std::string words;
  std::istringstream in(said_in[brakes]);
  // Reading word by word turns each run of white space into one space, so only the words and their
  // order are compared with the joined turns.
  for (std::string x; in >> x;) words += (words.empty() ? "" : " ") + x;
  EXPECT_EQ(said, words);
  EXPECT_EQ(answer.find("text")->as_str(), words);
  // The upload held the spoken clip as it was fetched once.
  const auto log = stt.requests();
  // Must hold before the last request's parts are read: another kind of request needn't have any.
  ASSERT_EQ(log.back().target, "/openai/v1/audio/transcriptions");
  EXPECT_EQ(log.back().parts.back().data, mp3s[brakes]);
}

}  // namespace
}  // namespace kvt::radio
