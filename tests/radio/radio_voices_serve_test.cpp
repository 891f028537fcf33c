// Who speaks, end to end: `kvt-engine serve` spoken to over a real WebSocket. Clips of one driver
// are made with espeak-ng in two voices standing for the driver and the engineer and served by
// the fake archive; the fake speech-to-text service transcribes them one piece per sentence; E56's
// small test network is the model file. Three driver and three engineer sentences are tagged
// with radio.tag, the worker prints what is missing, and another clip of the driver then shows
// turns guessed from the voice model. (How well the real network tells real voices apart is a
// manual check with the published model.)
#include <gtest/gtest.h>

#include <thread>

#include "archive/archive_server.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "radio/net.h"
#include "radio/stt_server.h"
#include "testing/testing.h"
#include "views/served.h"

namespace kvt::radio {
namespace {

using namespace std::chrono_literals;

const std::string MEXICO = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const std::string KEY = "gsk_voices_0123456789";
const std::string DRIVER_VOICE = "-v en-us+m3 -p 30 -s 160";
const std::string ENGINEER_VOICE = "-v en+klatt4 -p 85 -s 150";

std::string compact(const json::Value& v) { return pyjson::dumps(v, pyjson::COMPACT_UTF8); }

std::filesystem::path models() {
  const char* dir = std::getenv("KVT_TEST_MODELS");
  return dir ? dir : "voice_models";
}

struct Said {
  bool driver;
  std::string text;
};
struct Made {
  std::string mp3;
  std::string answer;  // the service's verbose_json: a segment per sentence, its words spread over it
  std::vector<std::pair<double, double>> spans;
};

// Sentences spoken in turn at 16 kHz mono, 0.2 s of silence first and 0.7 s between them
// (unguessed pieces 0.6 s apart are turns of their own).
Made speak(const std::filesystem::path& dir, const std::string& name, const std::vector<Said>& said) {
  Made out;
  std::string parts = "'" + (dir / "lead.wav").string() + "'";
  int rc = 0;
  testing::run("sox -n -r 16000 -c 1 -b 16 '" + (dir / "lead.wav").string() + "' trim 0 0.2 && sox -n -r 16000 -c 1 -b 16 '" +
                   (dir / "gap.wav").string() + "' trim 0 0.7 2>&1",
               {}, &rc);
  EXPECT_EQ(rc, 0);
  double at = 0.2;
  std::string segments, words;
  for (size_t i = 0; i < said.size(); ++i) {
    const auto raw = dir / (name + std::to_string(i) + "_raw.wav"), wav = dir / (name + std::to_string(i) + ".wav");
    testing::run("espeak-ng " + (said[i].driver ? DRIVER_VOICE : ENGINEER_VOICE) + " -w '" + raw.string() + "' '" +
                     said[i].text + "' && sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' 2>&1",
                 {}, &rc);
    EXPECT_EQ(rc, 0);
    const double length = std::stod(testing::run("soxi -D '" + wav.string() + "'"));
    if (i) parts += " '" + (dir / "gap.wav").string() + "'", at += 0.7;
    parts += " '" + wav.string() + "'";
    const double from = at, to = at + length;
    at = to;
    segments += std::string(segments.empty() ? "" : ",") + R"({"start":)" + py::repr_f64(from) + R"(,"end":)" +
                py::repr_f64(to) + R"(,"text":")" + said[i].text + R"(","no_speech_prob":0.01,"avg_logprob":-0.2})";
    std::vector<std::string> list;
    std::istringstream in(said[i].text);
    for (std::string w; in >> w;) list.push_back(w);
    for (size_t k = 0; k < list.size(); ++k)
      words += std::string(words.empty() ? "" : ",") + R"({"word":")" + list[k] + R"(","start":)" +
               py::repr_f64(from + (to - from) * k / list.size()) + R"(,"end":)" +
               py::repr_f64(from + (to - from) * (k + 1) / list.size()) + "}";
    out.spans.emplace_back(std::round(from * 100) / 100, std::round(to * 100) / 100);
  }
  const auto wav = dir / (name + ".wav"), mp3 = dir / (name + ".mp3");
  testing::run("sox " + parts + " '" + wav.string() + "' && lame --quiet '" + wav.string() + "' '" + mp3.string() + "' 2>&1",
               {}, &rc);
  EXPECT_EQ(rc, 0);
  out.mp3 = testing::read_file(mp3);
  out.answer = R"({"duration":)" + py::repr_f64(at) + R"(,"segments":[)" + segments + R"(],"words":[)" + words + "]}";
  return out;
}

std::string params(const std::string& path, const std::string& clip, const std::string& more = "") {
  return R"({"path":")" + path + R"(","clip":")" + clip + "\"" + more + "}";
}

TEST(RadioVoicesServe, TaggedVoicesGuessTheSpeakersOfAnotherClip) {
  testing::TempDir files, root, state, work;
  testing::ArchiveServer archive{{.root = files.path()}};
  testing::SttServer stt({.tls = false, .key = KEY, .answers = {}});
  std::filesystem::create_directories(root.path() / "models");
  std::filesystem::copy_file(models() / "resnet_folded.onnx", root.path() / "models" / std::string(voice::MODEL_FILE));

  const std::string first = "TeamRadio/ALEALB01_23_20251025_150000.mp3", second = "TeamRadio/ALEALB01_23_20251025_151000.mp3",
                    shown = "TeamRadio/ALEALB01_23_20251025_152000.mp3";
  const std::map<std::string, std::vector<Said>> script{
      {first, {{true, "The rear tyres are gone, I have no grip at all"}, {false, "Copy that, box this lap, box this lap"},
               {true, "Understood, boxing now"}}},
      {second, {{false, "Gap to the car behind is two seconds"}, {true, "What about the rain, is it coming"},
                {false, "Rain expected in five laps, stay out"}}},
      {shown, {{true, "The front left is locking up in turn one"}, {false, "Noted, we will adjust the brake balance"}}},
  };
  std::map<std::string, Made> made;
  for (const auto& [clip, said] : script) {
    made[clip] = speak(work.path(), clip.substr(10, 24), said);
    const auto p = files.path() / MEXICO / clip;
    std::filesystem::create_directories(p.parent_path());
    testing::write_file(p, made[clip].mp3);
    stt.set_answer(clip.substr(clip.rfind('/') + 1), made[clip].answer);
  }

  testing::Served s({.args = {"--root", root.path().string()},
                     .env = {"KVT_FEED_URL=" + archive.base_url(), "KVT_STT_URL=" + stt.origin(), "KVT_SECRETS=file",
                             "XDG_STATE_HOME=" + state.path().string()}});
  ASSERT_EQ(compact(s.call("radio.key", R"({"set":")" + KEY + R"("})")), R"({"key":true,"model":"whisper-large-v3-turbo"})");
  // Asks until `done` holds for the answer, for at most two minutes of real time.
  auto until = [&](const std::string& clip, const std::function<bool(const json::Value&)>& done) {
    json::Value a;
    for (int i = 0; i < 12000; ++i) {
      a = s.call("radio.transcript", params(MEXICO, clip));
      if (done(a)) break;
      std::this_thread::sleep_for(10ms);
    }
    return a;
  };
  auto has_turns = [](const json::Value& a) { return a.find("turns") != nullptr; };
  for (const auto& clip : {first, second}) {
    auto a = until(clip, has_turns);
    ASSERT_TRUE(a.find("turns")) << compact(a);
    ASSERT_EQ(a.find("turns")->as_arr().size(), 3u) << compact(a);
  }

  // The user tags each sentence of the two clips; each answer is the clip's transcript again,
  // with the new tag already in its turns. The last one finds the prints missing.
  json::Value last;
  for (const auto& clip : {first, second}) {
    for (size_t i = 0; i < 3; ++i) {
      const auto [from, to] = made[clip].spans[i];
      const std::string who = script.at(clip)[i].driver ? "driver" : "engineer";
      last = s.call("radio.tag", params("/" + MEXICO + "/", clip,
                                        R"(,"from":)" + py::repr_f64(from) + R"(,"to":)" + py::repr_f64(to) + R"(,"who":")" + who + "\""));
      ASSERT_TRUE(last.find("turns")) << compact(last);
      const json::Value& turn = last.find("turns")->as_arr()[i];
      EXPECT_EQ(turn.find("who")->as_str(), who);
      EXPECT_EQ(turn.find("by")->as_str(), "you");
      EXPECT_TRUE(turn.find("p")->is_null());
    }
    EXPECT_EQ(compact(last), compact(s.call("radio.transcript", params(MEXICO, clip))));
  }

  // The clip nobody tagged: transcribed, then (once the worker has printed the tagged spans and
  // its own) guessed by the driver's model.
  auto guessed = until(shown, [](const json::Value& a) {
    const json::Value* turns = a.find("turns");
    if (!turns || a.find("voices")) return false;
    for (const auto& t : turns->as_arr())
      if (t.find("by")->is_str()) return true;
    return false;
  });
  ASSERT_TRUE(guessed.find("turns")) << compact(guessed);
  std::printf("%s\n", compact(*guessed.find("turns")).c_str());
  const auto& turns = guessed.find("turns")->as_arr();
  ASSERT_EQ(turns.size(), 2u) << compact(guessed);
  const char* sides[] = {"driver", "engineer"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(compact(*turns[i].find("who")), "\"" + std::string(sides[i]) + "\"") << compact(turns[i]);
    EXPECT_EQ(compact(*turns[i].find("by")), "\"guess\"") << compact(turns[i]);
    ASSERT_TRUE(turns[i].find("p")->is_number()) << compact(turns[i]);
    EXPECT_GE(turns[i].find("p")->number(), 0.8);
  }
  // Every span has its print on disk, and tags are in radio-roles.json.
  for (const auto& clip : {first, second, shown}) {
    auto file = root.path() / MEXICO / clip;
    file.replace_extension("voice.json");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
  EXPECT_NE(testing::read_file(root.path() / "radio-roles.json").find("\"who\": \"engineer\""), std::string::npos);

  // Numbers at their extremes: a span from -0 to an integer beyond 64 bits is a span (here
  // removing nothing, as the clip has no tags); an empty span at 1e308 is refused.
  const std::string before = compact(s.call("radio.transcript", params(MEXICO, shown)));
  EXPECT_EQ(compact(s.call("radio.tag", params(MEXICO, shown, R"(,"from":-0.0,"to":184467440737095516160,"who":null)"))),
            before);
  EXPECT_EQ(compact(s.call("radio.tag", params(MEXICO, shown, R"(,"from":1e308,"to":1e308,"who":"driver")"))),
            R"({"code":-32000,"message":"not a span of the clip: 1e+308..1e+308"})");
}

}  // namespace
}  // namespace kvt::radio
