// The team-radio rows of the method table: their parameter checks, the radio module's own path
// rules behind them, and what each answers, against the fake archive and speech-to-text service.
#include <gtest/gtest.h>

#include <thread>

#include "archive/archive_server.h"
#include "numerics/base64.h"
#include "numerics/pyjson.h"
#include "radio/stt_server.h"
#include "service/service.h"
#include "../radio/radio_fixture.h"

namespace kvt::service {
namespace {

using radio::fake::ALBON;
using radio::fake::KEY;
using radio::fake::MEXICO;

// A whole service over a fake world in one object, so that each test starts with its own root and
// its own stored key. The world is declared first because the constructor builds everything else
// from its root, and members are destroyed in reverse order, so the desk lets go of the service
// before the world goes.
struct Desk {
  radio::fake::World w;
  std::shared_ptr<Service> svc;
  Events events;
  Desk() {
    ServiceSetup s;
    s.root = w.root.path();
    s.app = appsvc::App::create(appsvc::Options{.root = w.root.path(), .recordings = w.root / "recordings"});
    s.anywhere = kvt::anywhere::Anywhere::make("anywhere");
    s.transcriber = radio::Transcriber::make(w.root.path());
    svc = std::make_shared<Service>(std::move(s));
  }
  // Calls the method table directly and flattens either outcome to one string: compact JSON on
  // success, or code, space and message on refusal, as in "-32602 set is a string". One comparison
  // thus covers both. The params text must be a JSON object.
  std::string call(std::string_view method, std::string_view params = "{}") {
    auto p = json::parse(params).value();
    Reply r = svc->call_as(1, std::nullopt, method, p.as_obj(), events);
    if (r) return pyjson::dumps(*r, pyjson::COMPACT_UTF8);
    return std::to_string(r.error().code) + " " + r.error().message;
  }
};

const std::string NO_KEY = R"({"key":false,"model":"whisper-large-v3-turbo"})";
const std::string A_KEY = R"({"key":true,"model":"whisper-large-v3-turbo"})";

TEST(RadioRows, TheKey) {
  struct Row {
    std::string params, want;
    std::optional<std::string> key_after;  // gsk_old is stored before each call
  };
  Desk d;
  // Differs from KEY so that a kept key can be told from a replaced one; the reply A_KEY is the
  // same for both.
  const std::string OLD = "gsk_old";
  // "clear" goes by truthiness, not by type: 0, null and [] keep the key, while -1, "yes" and [0]
  // remove it. A key sent with a space on either side is stored without them.
  const std::vector<Row> rows{
      {"{}", A_KEY, OLD},
      {R"({"set":5})", "-32602 set is a string", OLD},
      {R"({"set":null})", "-32602 set is a string", OLD},
      {R"({"other":1})", "-32602 got an unexpected keyword argument 'other'", OLD},
      {R"({"set":"","clear":true})", "-32602 that isn't an API key", OLD},
      {R"({"set":"gsk_unknown"})", "-32602 Groq doesn't know that key", OLD},
      {R"({"clear":0})", A_KEY, OLD},
      {R"({"clear":false})", A_KEY, OLD},
      {R"({"clear":null})", A_KEY, OLD},
      {R"({"clear":""})", A_KEY, OLD},
      {R"({"clear":[]})", A_KEY, OLD},
      {R"({"clear":{}})", A_KEY, OLD},
      {R"({"clear":0.0})", A_KEY, OLD},
      {R"({"clear":"yes"})", NO_KEY, std::nullopt},
      {R"({"clear":true})", NO_KEY, std::nullopt},
      {R"({"clear":-1})", NO_KEY, std::nullopt},
      {R"({"clear":[0]})", NO_KEY, std::nullopt},
      {R"({"clear":{"a":0}})", NO_KEY, std::nullopt},
      {R"({"set":" )" + KEY + R"( "})", A_KEY, KEY},
      // "set" wins over "clear".
      {R"({"set":")" + KEY + R"(","clear":true})", A_KEY, KEY},
  };
  for (const Row& r : rows) {
    // Stored afresh for each row, since an earlier row may have cleared or replaced it.
    d.w.store_key(OLD);
    EXPECT_EQ(d.call("radio.key", r.params), r.want) << r.params;
    // Reads the stored key itself, because a refusal's text doesn't show whether the old key
    // survived.
    EXPECT_EQ(radio::key(), r.key_after) << r.params;
  }
  // A stored key of white space only is no key.
  d.w.store_key(" \t ");
  EXPECT_EQ(d.call("radio.key"), NO_KEY);
}

TEST(RadioRows, ClipAndTranscript) {
  Desk d;
  // The explicit length counts "ID3" and two more bytes. 0xFF can't occur in UTF-8, so the clip
  // has to travel as base64.
  const std::string mp3("ID3\x01\xff", 5);
  d.w.clip(ALBON, mp3, kvt::testing::verbose_json("Copy that", 1.6));
  auto clip = [](const std::string& path, const std::string& clip) {
    return pyjson::dumps(json::Value(json::Object{{"path", json::Value(path)}, {"clip", json::Value(clip)}}),
                         pyjson::COMPACT_UTF8);
  };
  struct Row {
    std::string method, params, want;  // want: the whole reply, or how it starts
  };
  // Code -32602 comes from the parameter checks, -32000 from the radio module or the fetch behind
  // them. The transcript rows drop slashes at both ends of the session path, where the clip rows
  // refuse a leading one. These rows must run before a key is stored, as one expects "no key".
  const std::vector<Row> rows{
      {"radio.clip", clip(MEXICO, ALBON), R"({"type":"audio/mpeg","data":")" + base64::encode(mp3) + R"("})"},
      {"radio.clip", clip(MEXICO + "/", ALBON), R"({"type":"audio/mpeg","data":")" + base64::encode(mp3) + R"("})"},
      {"radio.clip", clip("/" + MEXICO, ALBON), "-32602 not a session path: '/" + MEXICO + "'"},
      // This module takes any number of trailing "/"; the radio's own rule only one.
      {"radio.clip", clip(MEXICO + "//", ALBON), "-32000 not a session path: " + MEXICO + "//"},
      {"radio.clip", clip(MEXICO, "TeamRadio/sub/x.mp3"), "-32000 not a team radio clip: TeamRadio/sub/x.mp3"},
      {"radio.clip", clip(MEXICO, "TeamRadio/x.MP3"), "-32000 not a team radio clip: TeamRadio/x.MP3"},
      {"radio.clip", clip(MEXICO, "TeamRadio/a b.mp3"), "-32000 not a team radio clip: TeamRadio/a b.mp3"},
      {"radio.clip", clip(MEXICO, "TeamRadio/NONE_1_20251025_150000.mp3"),
       "-32000 HTTP 404 for TeamRadio/NONE_1_20251025_150000.mp3"},
      {"radio.clip", R"({"path":5,"clip":"x"})", "-32602 path is a string"},
      {"radio.clip", R"({"path":"x"})", "-32602 missing a required argument: 'clip'"},
      {"radio.transcript", clip("/" + MEXICO + "/", ALBON), R"({"error":"no key","key":false})"},
      {"radio.transcript", clip("//", ALBON), "-32602 not a session path: ''"},
      {"radio.transcript", clip(MEXICO, "TeamRadio/x.MP3"), "-32000 not a team radio clip: TeamRadio/x.MP3"},
      {"radio.transcript", clip(MEXICO, "/TeamRadio/x.mp3"), "-32602 not a clip path: '/TeamRadio/x.mp3'"},
      {"radio.transcript", R"({"path":"x","clip":3})", "-32602 clip is a string"},
      {"radio.transcript", R"({"path":"x","clip":"y","z":1})", "-32602 got an unexpected keyword argument 'z'"},
  };
  // The call after << runs only when the row fails, so passing rows call once and the request
  // count below holds.
  for (const Row& r : rows) EXPECT_TRUE(d.call(r.method, r.params).starts_with(r.want)) << r.params << "\n" << d.call(r.method, r.params);
  // One fetch, then the cached file (the rows above asked for the clip again and again).
  EXPECT_EQ(d.w.archive.requests().size(), 2u) << "Albon's clip once, the missing clip once";

  d.w.store_key();
  // The first request with a key only starts the work; the text is had by asking again.
  EXPECT_EQ(d.call("radio.transcript", clip(MEXICO, ALBON)), R"({"pending":true})");
  std::string answer;
  // Polls for at least 20 seconds (2000 waits of 10 ms) before giving up. Any reply not starting
  // with "model" keeps it going, so on failure the last one is shown below.
  for (int i = 0; i < 2000 && !answer.starts_with(R"({"model")"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = d.call("radio.transcript", clip(MEXICO, ALBON));
  }
  // Compared whole, so member order and the form of numbers (0.0, not 0) count too. The duration
  // is the 1.6 set for the clip above; the turn has its own end, 1.4.
  EXPECT_EQ(answer, R"({"model":"whisper-large-v3-turbo","text":"Copy that","duration":1.6,)"
                    R"("turns":[{"from":0.0,"to":1.4,"text":"Copy that","who":null,"by":null,"p":null}]})");
}

}  // namespace
}  // namespace kvt::service
