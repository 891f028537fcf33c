// Voice-print jobs over the fakes: an espeak-ng clip in the fake archive, its transcript beside
// it in the data root, E56's small test network copied in as the model file. A job prints the
// spans of the transcript's pieces and the clip's tags that have no print yet and rewrites the
// clip's voice-print file; a fetch that fails is the job's failure and is tried again, audio
// that does not decode gives lasting empty prints.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "archive/archive_server.h"
#include "numerics/py.h"
#include "radio/net.h"
#include "radio/radio.h"
#include "radio/stt_server.h"
#include "radio/transcriber.h"
#include "radio/voice_clips.h"
#include "radio/voices.h"
#include "radio_fixture.h"

namespace kvt::radio {
namespace {

using fake::MEXICO;
const std::string CLIP = "TeamRadio/ALEALB01_23_20251025_150000.mp3";
const std::string JUNK = "TeamRadio/ALEALB01_23_20251025_151000.mp3";

std::filesystem::path models() {
  const char* dir = std::getenv("KVT_TEST_MODELS");
  return dir ? dir : "voice_models";
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true, waiting = false;
  void pass() {
    std::unique_lock l(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    waiting = false;
  }
  void close() {
    std::lock_guard l(mu);
    open = false;
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  bool held() {
    std::lock_guard l(mu);
    return waiting;
  }
};

// The fakes, with the clip's requests passing a gate the test may close, on a clock it moves.
struct Rig {
  fake::World w;
  testing::TempDir clips;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000);
  testing::ArchiveServer archive{{.root = w.files.path(), .handler = [g = gate](std::string_view target) -> std::optional<testing::Rule> {
    if (target.find("/TeamRadio/") != std::string_view::npos) g->pass();
    return std::nullopt;
  }}};
  std::shared_ptr<Transcriber> t;

  Rig() {
    ::setenv("KVT_FEED_URL", archive.base_url().c_str(), 1);
    std::filesystem::create_directories(w.root.path() / "models");
    std::filesystem::copy_file(models() / "resnet_folded.onnx", w.root.path() / "models" / std::string(voice::MODEL_FILE));
    w.clip(CLIP, testing::voice::clip(clips.path(), "s16", 16000, 1), testing::verbose_json("Box box", 4.0));
    w.clip(JUNK, "ID3 these bytes are no MP3 at all", testing::verbose_json("Box", 1.0));
    TranscriberOptions o;
    o.now_s = [n = now] { return n->load(); };
    t = Transcriber::make(w.root.path(), std::move(o));
  }
  // The transcript of a clip with pieces given as (from, to).
  void transcript(const std::string& clip, const std::vector<std::pair<double, double>>& pieces) {
    std::string list;
    for (const auto& [from, to] : pieces)
      list += (list.empty() ? "" : ",") + std::string(R"({"from":)") + py::repr_f64(from) + R"(,"to":)" + py::repr_f64(to) +
              R"(,"text":"copy"})";
    std::filesystem::create_directories(w.transcript(clip).parent_path());
    testing::write_file(w.transcript(clip), R"({"v":2,"model":"whisper-large-v3-turbo","at":"2025-10-25T20:00:00Z",)"
                                            R"("duration":4.0,"text":"copy","pieces":[)" + list + "]}");
  }
  std::filesystem::path file(const std::string& clip) const { return prints_file(w.root.path(), MEXICO, clip).value(); }
  Prints on_disk(const std::string& clip) const { return prints_of(json::parse(testing::read_file(file(clip))).value()); }
  Prints held(const std::string& clip) {
    return t->with_voices([&](Voices& v) { return v.prints(MEXICO, clip); });
  }
  size_t fetches(const std::string& clip) const {
    size_t n = 0;
    for (const auto& r : archive.requests()) n += r.target.ends_with(clip);
    return n;
  }
  void tag(const std::string& clip, double from, double to, bool driver) {
    ASSERT_TRUE(t->with_voices([&](Voices& v) { return v.tag(MEXICO, clip, from, to, driver); }));
  }
};

std::string keys(const Prints& p) {
  std::string out;
  for (const auto& [k, v] : p) out += (out.empty() ? "" : " ") + span_name(k) + (v.empty() ? ":[]" : "");
  return out;
}

// As shipped no model digest is set: without a model file nothing is downloaded, and the
// answer says why no voices come. First in this file: the network, once loaded, stays.
TEST(Prints, NoModelConfiguredAsksForNothing) {
  Rig r;
  std::filesystem::remove(r.w.root.path() / "models" / std::string(voice::MODEL_FILE));
  testing::ArchiveServer hub{{.root = r.clips.path()}};
  ::setenv("KVT_MODEL_HUB_URL", hub.base_url().c_str(), 1);
  ::unsetenv("KVT_MODEL_SHA256");
  r.transcript(CLIP, {{3.0, 3.6}, {3.6, 4.2}});
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(r.t->tag(MEXICO, CLIP, i < 3, 0.5 * i, 0.5 * i + 0.5));
  auto said = [&] {
    auto a = r.t->get(MEXICO, CLIP);
    const json::Value* v = a ? a->find("voices") : nullptr;
    return v && v->is_str() && v->as_str() == "no speaker model configured";
  };
  EXPECT_TRUE(eventually(said));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("team radio voiceprints: no speaker model configured\n"),
            std::string::npos);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(r.w.root.path() / "models" / std::string(voice::MODEL_FILE)));
  ::unsetenv("KVT_MODEL_HUB_URL");
}

TEST(Prints, PiecesAndTagsArePrintedOnce) {
  Rig r;
  r.transcript(CLIP, {{0.2, 1.0}, {1.2, 2.0}, {2.1, 2.3}});
  r.tag(CLIP, 2.5, 3.5, true);
  r.tag(JUNK, 0, 1, false);  // another clip's tag is not this job's
  ASSERT_TRUE(r.t->make_prints("/" + MEXICO + "/", CLIP));
  // Three pieces and one tag: four spans, the one under 0.3 s without a print.
  const Prints p = r.on_disk(CLIP);
  EXPECT_EQ(keys(p), "20-100 120-200 210-230:[] 250-350");
  for (const auto& [k, v] : p) {
    if (v.empty()) continue;
    EXPECT_EQ(v.size(), 32u);
    double norm = 0;
    for (double x : v) {
      norm += x * x;
      EXPECT_EQ(x, stored(x)) << "five decimals";
    }
    EXPECT_NEAR(norm, 1.0, 1e-4);
  }
  // What the job keeps is what a later process reads back.
  EXPECT_EQ(r.held(CLIP), p);
  const std::string text = testing::read_file(r.file(CLIP));
  EXPECT_EQ(text, prints_text(p));
  // A second job finds nothing to print and writes nothing.
  std::filesystem::remove(r.file(CLIP));
  ASSERT_TRUE(r.t->make_prints(MEXICO, CLIP));
  EXPECT_FALSE(std::filesystem::exists(r.file(CLIP)));
  EXPECT_EQ(r.fetches(CLIP), 1u);
  // No transcript and no tags: nothing to print.
  const std::string none = "TeamRadio/ALEALB01_23_20251025_159999.mp3";
  ASSERT_TRUE(r.t->make_prints(MEXICO, none));
  EXPECT_FALSE(std::filesystem::exists(r.file(none)));
}

TEST(Prints, AnotherNetworksFileIsReplacedWhole) {
  Rig r;
  r.transcript(CLIP, {{0.2, 1.0}, {1.2, 2.0}});
  std::filesystem::create_directories(r.file(CLIP).parent_path());
  testing::write_file(r.file(CLIP), R"({"net":"ecapa-tdnn","spans":{"20-100":[0.5,0.5],"900-1000":[1]}})");
  ASSERT_TRUE(r.t->make_prints(MEXICO, CLIP));
  const Prints p = r.on_disk(CLIP);
  EXPECT_EQ(keys(p), "20-100 120-200");
  EXPECT_EQ(p.at({20, 100}).size(), 32u);
  EXPECT_TRUE(testing::read_file(r.file(CLIP)).starts_with(R"({"net":"wespeaker-voxceleb-resnet34-LM","spans":{"20-100":[)"));
}

// A clip that cannot be fetched now may be fetched later, so it leaves its spans unprinted;
// only bytes that were fetched and do not decode give lasting empty prints.
TEST(Prints, FetchFailuresAreRetriedUndecodableAudioIsNot) {
  Rig r;
  r.transcript(CLIP, {{0.2, 1.0}});
  r.transcript(JUNK, {{0.0, 0.9}});
  r.archive.set_rule(MEXICO + "/" + CLIP, testing::Rule{.status = 503});
  auto down = r.t->make_prints(MEXICO, CLIP);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "HTTP 503 for " + CLIP);
  EXPECT_FALSE(std::filesystem::exists(r.file(CLIP)));
  EXPECT_TRUE(r.held(CLIP).empty());
  r.archive.clear_rules();
  ASSERT_TRUE(r.t->make_prints(MEXICO, CLIP));
  EXPECT_EQ(r.on_disk(CLIP).at({20, 100}).size(), 32u);

  ASSERT_TRUE(r.t->make_prints(MEXICO, JUNK));
  EXPECT_EQ(keys(r.on_disk(JUNK)), "0-90:[]");
  ASSERT_TRUE(r.t->make_prints(MEXICO, JUNK));
  EXPECT_EQ(r.fetches(JUNK), 1u);
}

TEST(Prints, ATagAddedDuringAJobWaitsForTheNext) {
  Rig r;
  r.transcript(CLIP, {{0.2, 1.0}});
  r.gate->close();
  Result<void> first;
  std::thread job([&] { first = r.t->make_prints(MEXICO, CLIP); });
  ASSERT_TRUE(eventually([&] { return r.gate->held(); }));
  // The job is fetching, with no lock held: tags and transcripts are answered meanwhile.
  r.tag(CLIP, 1.0, 2.0, true);
  auto answer = r.t->get(MEXICO, CLIP);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->find("turns"));
  r.gate->release();
  job.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(keys(r.on_disk(CLIP)), "20-100");
  ASSERT_TRUE(r.t->make_prints(MEXICO, CLIP));
  EXPECT_EQ(keys(r.on_disk(CLIP)), "20-100 100-200");
}

// Through the worker: tags ask for prints, a failed fetch stops print jobs for a minute, and
// the first request after it asks again.
TEST(Prints, TheWorkerTriesAFailedFetchAgainAfterAMinute) {
  Rig r;
  r.transcript(CLIP, {{3.0, 3.6}, {3.6, 4.2}});
  r.archive.set_rule(MEXICO + "/" + CLIP, testing::Rule{.status = 503});
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) {
    auto a = r.t->tag(MEXICO, CLIP, i < 3, 0.5 * i, 0.5 * i + 0.5);
    ASSERT_TRUE(a) << a.error().message();
  }
  auto voices = [&] {
    auto a = r.t->get(MEXICO, CLIP);
    return a && a->find("voices");
  };
  ASSERT_TRUE(eventually([&] { return !voices(); }));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("team radio voiceprints: HTTP 503 for " + CLIP + "\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(r.file(CLIP)));
  *r.now = 1059;
  EXPECT_FALSE(voices());
  r.archive.clear_rules();
  *r.now = 1060;
  EXPECT_TRUE(voices());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(r.file(CLIP)) && !voices(); }));
  // Six tags and both pieces printed; the model is fitted and kept.
  EXPECT_EQ(keys(r.on_disk(CLIP)), "0-50 50-100 100-150 150-200 200-250 250-300 300-360 360-420");
  EXPECT_TRUE(r.t->with_voices([](Voices& v) { return v.model_entry("ALEALB01").has_value(); }));
}

// radio.tag and radio.transcript from several connections' threads while the worker runs the
// print jobs their answers queue (run under ThreadSanitizer by scripts/tsan). The transcriber
// aborts if a thread ever holds the voices and queue mutexes together, or holds either while
// it fetches, decodes or embeds.
TEST(Prints, SoakOfTagsAndTranscriptsWhilePrintsRun) {
  Rig r;
  const std::vector<std::string> clips{CLIP, "TeamRadio/ALEALB01_23_20251025_153000.mp3",
                                       "TeamRadio/ALEALB01_23_20251025_154000.mp3"};
  for (size_t i = 1; i < clips.size(); ++i)
    testing::write_file(r.w.files.path() / MEXICO / clips[i], testing::read_file(r.w.files.path() / MEXICO / CLIP));
  for (const auto& c : clips) r.transcript(c, {{0.2, 1.0}, {1.2, 2.0}, {2.2, 3.0}});
  std::atomic<int> bad{0}, queued{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 6; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 30; ++i) {
        const std::string& clip = clips[static_cast<size_t>(i + k) % clips.size()];
        const double from = 0.5 * ((i * 7 + k) % 8);
        auto a = (i % 3 == 0) ? r.t->get(MEXICO, clip)
                              : r.t->tag(MEXICO, clip, (i + k) % 2 == 0, from, from + (i % 2 ? 0.5 : 1.0));
        if (!a || !a->find("turns")) ++bad;
        else if (a->find("voices")) ++queued;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(queued.load(), 0) << "the answers queued print jobs";
  // The worker catches up: every clip is printed and no answer asks for more.
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : clips) {
      auto a = r.t->get(MEXICO, c);
      if (!a || a->find("voices")) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace kvt::radio
