/*
 * Checks the transcriber that answers requests at once and leaves the slow work to one background
 * worker. A call returns the stored transcript, a recent failure or "pending", and in the last
 * case makes sure a job is queued. Fakes stand in for the archive, the speech service, the clock
 * and the sleep, and gates hold the worker at a chosen point so that a test can look at the state
 * in between. Tests therefore wait until a gate is held before they check, and release it before
 * they expect the job to finish.
 */
#include "radio/transcriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "archive/archive_server.h"
#include "numerics/pyjson.h"
#include "radio/radio.h"
#include "radio/stt_server.h"
#include "radio_fixture.h"

namespace kvt::radio {
namespace {

using fake::ALBON;
using fake::MEXICO;
using fake::World;
using testing::SttReply;
using testing::SttRequest;

const std::string VERSTAPPEN = "TeamRadio/MAXVER01_1_20251025_155900.mp3";
const std::string PIASTRI = "TeamRadio/OSCPIA01_81_20251025_153308.mp3";

// Puts both outcomes in one string. The "error: " prefix marks a call that was refused, as opposed
// to a JSON answer that carries an "error" member.
std::string text(const Result<json::Value>& r) {
  return r ? pyjson::dumps(*r, pyjson::COMPACT_UTF8) : "error: " + r.error().message();
}

// Waits on a condition of another thread, polling, for at most 20 s of real time.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A gate a fake holds until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Starts closed and stays open once released, since nothing closes it again. Later passes then
  // go straight through.
  bool open = false;
  int waiting = 0;
  // When the gate is already open the wait returns without giving up the mutex, so the raised
  // count is not seen by held(). It shows up there just for threads that really stopped.
  void pass() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // True means a thread has arrived and is blocked or just waking, which tells a test that the
  // worker or the fake has reached this point.
  bool held() {
    std::lock_guard l(mu);
    return waiting > 0;
  }
};

TEST(Turns, GroupingAndJson) {
  // These make the two kinds of guess: a tag set by the user, which has no confidence to show, and
  // a voice match with its confidence. An empty Guess stands for not knowing.
  auto tag = [](bool driver) { return Guess(Said{Said::Origin::Tag, driver, 0}); };
  auto voice = [](bool driver, double p) { return Guess(Said{Said::Origin::Voice, driver, p}); };
  struct Row {
    std::string name;
    std::vector<Piece> pieces;
    std::vector<Guess> guesses;
    std::string want;
  };
  // Pieces without a guess join up to 0.5 s apart, so 1 to 1.5 joins and 1 to 1.6 does not. Pieces
  // of one known side join even 10 s apart. A turn with any voice match in it is a "guess" with
  // the least confidence, 0.88 out of 0.934 and 0.88. Times round to one decimal, 1.25 to 1.3.
  // Pieces beyond the end of the guesses are dropped.
  const std::vector<Row> rows{
      {"unguessed 0.5 s apart", {{"a", 0, 1}, {"b", 1.5, 2}}, {{}, {}},
       R"([{"from":0.0,"to":2.0,"text":"a b","who":null,"by":null,"p":null}])"},
      {"unguessed 0.6 s apart", {{"a", 0, 1}, {"b", 1.6, 2}}, {{}, {}},
       R"([{"from":0.0,"to":1.0,"text":"a","who":null,"by":null,"p":null},{"from":1.6,"to":2.0,"text":"b","who":null,"by":null,"p":null}])"},
      {"one side 10 s apart", {{"a", 0, 1}, {"b", 11, 12}}, {tag(true), voice(true, 0.9)},
       R"([{"from":0.0,"to":12.0,"text":"a b","who":"driver","by":"guess","p":0.9}])"},
      {"rounded times and the least confidence", {{"a", 1.25, 2}, {"b", 2.1, 3.35}}, {voice(false, 0.934), voice(false, 0.88)},
       R"([{"from":1.3,"to":3.4,"text":"a b","who":"engineer","by":"guess","p":0.88}])"},
      {"tags only", {{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 3}}, {tag(true), tag(false), tag(false)},
       R"([{"from":0.0,"to":1.0,"text":"a","who":"driver","by":"you","p":null},{"from":1.0,"to":3.0,"text":"b c","who":"engineer","by":"you","p":null}])"},
      {"a guess after none", {{"a", 0, 1}, {"b", 1.1, 2}}, {{}, tag(true)},
       R"([{"from":0.0,"to":1.0,"text":"a","who":null,"by":null,"p":null},{"from":1.1,"to":2.0,"text":"b","who":"driver","by":"you","p":null}])"},
      {"fewer guesses than pieces", {{"a", 0, 1}, {"b", 1, 2}}, {{}}, R"([{"from":0.0,"to":1.0,"text":"a","who":null,"by":null,"p":null}])"},
      {"nothing", {}, {}, "[]"},
  };
  for (const Row& r : rows) EXPECT_EQ(pyjson::dumps(turns(r.pieces, r.guesses), pyjson::COMPACT_UTF8), r.want) << r.name;
}

// The transcriber over the fakes, on a clock the test moves and a sleep it records. The worker
// outlives each test (it is never joined), so what its hooks touch is shared with it.
struct Clocks {
  // Atomic because the worker reads the time while the test moves it. It stands still unless a
  // test sets it, so the limits of a minute can be checked exactly.
  std::atomic<double> now{1000};
  std::mutex mu;
  std::vector<double> slept;         // guarded by mu
  std::shared_ptr<Gate> sleep_gate;  // guarded by mu; none: the sleep returns at once
};

struct Rig {
  World w;
  std::shared_ptr<Clocks> clock = std::make_shared<Clocks>();
  std::shared_ptr<Transcriber> t;

  // The clock, the sleep and the timeout given here replace those in the options passed in, so a
  // test can choose just the other hooks.
  explicit Rig(TranscriberOptions o = {}) {
    o.now_s = [c = clock] { return c->now.load(); };
    // Records the wait and returns without real sleeping, unless a gate is set.
    o.sleep = [c = clock](double s) {
      std::shared_ptr<Gate> gate;
      {
        // The lock covers the list and the copy of the gate, and ends before the gate is passed.
        // Held any longer, it would block waits() for as long as the worker stands at the gate.
        std::lock_guard l(c->mu);
        c->slept.push_back(s);
        gate = c->sleep_gate;
      }
      if (gate) gate->pass();
    };
    o.transcribe.timeout = std::chrono::milliseconds(3000);
    t = Transcriber::make(w.root.path(), std::move(o));
    // Each text names its driver, so an answer shows which clip it came from.
    for (const std::string& c : {ALBON, VERSTAPPEN, PIASTRI})
      w.clip(c, "ID3 " + c, testing::verbose_json("Box box " + driver_of(c), 2.5));
  }
  std::string get(const std::string& clip, const std::string& session = MEXICO) { return text(t->get(session, clip)); }
  size_t requests() { return w.stt->requests().size(); }
  void set_now(double s) { clock->now = s; }
  std::vector<double> waits() {
    std::lock_guard l(clock->mu);
    return clock->slept;
  }
};

// The whole answer for a clip with a job queued or running. Tests compare with it exactly, so any
// further member would count as a change.
const std::string PENDING = R"({"pending":true})";

TEST(Transcriber, AnswersWithoutAKeyAndForBadPaths) {
  Rig r;
  EXPECT_EQ(r.get(ALBON), R"({"error":"no key","key":false})");
  // No key is stored at this point, yet the answer is about the path: paths are checked before the
  // key. The session "/x" below is reported as "x" because the slash is stripped before the check.
  EXPECT_EQ(r.get("TeamRadio/a b.mp3"), "error: not a team radio clip: TeamRadio/a b.mp3");
  EXPECT_EQ(r.get(ALBON, "2025/a..b/c"), "error: not a session path: 2025/a..b/c");
  EXPECT_EQ(r.get(ALBON, "/x"), "error: not a session path: x");
  EXPECT_EQ(r.requests(), 0u);
}

TEST(Transcriber, OneJobForTwoCallsThenTheTranscript) {
  Rig r;
  r.w.store_key();
  Gate gate;
  // Runs while the fake service handles the request, so the job stays in progress until the gate
  // opens. Returning no reply then lets the fake answer in its usual way.
  r.w.stt->script([&](const SttRequest&) -> std::optional<SttReply> {
    gate.pass();
    return std::nullopt;
  });
  // A leading and trailing "/" are stripped here.
  EXPECT_EQ(r.get(ALBON, "/" + MEXICO + "/"), PENDING);
  // The same clip asked for with and without the outer slashes must count as one, or a second job
  // would be queued. The request count at the end proves it.
  EXPECT_EQ(r.get(ALBON), PENDING);
  ASSERT_TRUE(eventually([&] { return gate.held(); }));
  // Running: still pending, still one job.
  EXPECT_EQ(r.get(ALBON), PENDING);
  gate.release();
  // The polling asks for the clip again and again, which must not start new jobs either.
  ASSERT_TRUE(eventually([&] { return r.get(ALBON) != PENDING; }));
  EXPECT_EQ(r.get(ALBON),
            R"({"model":"whisper-large-v3-turbo","text":"Box box ALEALB01","duration":2.5,)"
            R"("turns":[{"from":0.0,"to":2.3,"text":"Box box ALEALB01","who":null,"by":null,"p":null}]})");
  EXPECT_EQ(r.requests(), 1u);
  // The worker is the one thread named for it.
  int named = 0;
  // Linux lists each thread of the process in this directory, with its name in the file "comm".
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "kvt-radio";
  }
  EXPECT_EQ(named, 1);
}

TEST(Transcriber, AFailureIsShownForAMinuteThenTriedAgain) {
  Rig r;
  r.w.store_key();
  r.w.stt->script([](const SttRequest&) { return std::optional<SttReply>(SttReply{500, "down"}); });
  EXPECT_EQ(r.get(ALBON), PENDING);
  ASSERT_TRUE(eventually([&] { return r.get(ALBON) != PENDING; }));
  EXPECT_EQ(r.get(ALBON), R"({"error":"Groq answered 500"})");
  // The failure happened at 1000 on the test's clock, so it is still shown at 1059.9 and has run
  // out at exactly 1060.
  r.set_now(1000 + 59.9);
  EXPECT_EQ(r.get(ALBON), R"({"error":"Groq answered 500"})");
  // Without a key the key comes first, whatever failed before.
  ASSERT_TRUE(keystore::remove());
  EXPECT_EQ(r.get(ALBON), R"({"error":"no key","key":false})");
  r.w.store_key();
  // Neither the repeated questions nor the missing key led to another request within the minute.
  EXPECT_EQ(r.requests(), 1u);
  r.set_now(1000 + 60);
  r.w.stt->script(nullptr);
  // After the minute the old error is not shown again: the call that finds it expired queues the
  // new job and answers "pending".
  EXPECT_EQ(r.get(ALBON), PENDING);
  ASSERT_TRUE(eventually([&] { return r.get(ALBON).starts_with(R"({"model")"); }));
  EXPECT_EQ(r.requests(), 2u);
}

TEST(Transcriber, ARateLimitedClipStaysPendingAndIsRetried) {
  Rig r;
  r.w.store_key();
  auto held = std::make_shared<Gate>();
  {
    std::lock_guard l(r.clock->mu);
    r.clock->sleep_gate = held;
  }
  // Atomic because the fake service counts on its own thread, not on the test's.
  std::atomic<int> asked{0};
  const std::vector<std::string> retry{"7.2", "-3", "500"};
  r.w.stt->script([&](const SttRequest&) -> std::optional<SttReply> {
    // The first three requests are turned away with one header each, and the fourth gets the usual
    // answer.
    int n = asked++;
    if (n < 3) return SttReply{429, "", {{"retry-after", retry[static_cast<size_t>(n)]}}};
    return std::nullopt;
  });
  EXPECT_EQ(r.get(ALBON), PENDING);
  // Waits until the worker is inside its first sleep, so the clock is moved during the wait and
  // not before it.
  ASSERT_TRUE(eventually([&] { return held->held(); }));
  // While the worker waits, callers see "pending", even long after.
  r.set_now(5000);
  EXPECT_EQ(r.get(ALBON), PENDING);
  held->release();
  ASSERT_TRUE(eventually([&] { return r.get(ALBON).starts_with(R"({"model")"); }));
  // Rounded up, never negative, cut to two minutes.
  EXPECT_EQ(r.waits(), (std::vector<double>{8, 0, 120}));
  // Three refusals and one success, all from a single job that the worker kept retrying.
  EXPECT_EQ(r.requests(), 4u);
}

TEST(Transcriber, VoicePrintJobsComeAfterTranscriptions) {
  struct Prints {
    std::mutex mu;
    std::vector<std::string> order;  // guarded by mu
    std::atomic<bool> want{false}, fail{false};
    Gate first;
  };
  auto p = std::make_shared<Prints>();
  std::mutex& mu = p->mu;
  std::vector<std::string>& order = p->order;
  TranscriberOptions o;
  // Once asked to, every transcribed clip lacks its prints.
  o.who = [p](const ClipKey& clip, const std::vector<Piece>& pieces, std::vector<ClipKey>& missing) {
    // Reports the clip as lacking prints even after they were made, so each later call asks for
    // them again. The last part of the test needs that.
    if (p->want) missing.push_back(clip);
    // One empty guess per piece, because pieces without an entry would be dropped from the turns.
    return std::vector<Guess>(pieces.size());
  };
  o.make_prints = [p](const ClipKey& clip) -> Result<void> {
    {
      // The lock ends before the gate below. Otherwise the fake service, which logs to the same
      // list, and the test itself would block while the worker is held.
      std::lock_guard l(p->mu);
      p->order.push_back("prints " + driver_of(clip.second));
    }
    // Holds the worker on Albon's first print job. After the release his later jobs pass straight
    // through.
    if (driver_of(clip.second) == "ALEALB01") p->first.pass();
    if (p->fail) return fail("no speaker model");
    return {};
  };
  Rig r(o);
  r.w.store_key();
  r.w.stt->script([&](const SttRequest& q) -> std::optional<SttReply> {
    std::lock_guard l(mu);
    // The upload's file name tells which clip is being transcribed, so both kinds of job end up in
    // one list in the order they ran.
    order.push_back("transcribe " + driver_of(q.parts.back().filename.value_or("")));
    return std::nullopt;
  });
  // Both clips are transcribed before prints are wanted, one after the other, which fixes the
  // first two entries of the order.
  for (const std::string& c : {ALBON, VERSTAPPEN}) {
    EXPECT_EQ(r.get(c), PENDING);
    ASSERT_TRUE(eventually([&] { return r.get(c).starts_with(R"({"model")"); }));
  }
  EXPECT_TRUE(r.get(ALBON).ends_with("]}")) << "no prints missing, no \"voices\"";
  // Showing Albon's transcript queues his prints, and the worker holds on them...
  p->want = true;
  EXPECT_TRUE(r.get(ALBON).ends_with(R"(,"voices":"pending"})")) << r.get(ALBON);
  ASSERT_TRUE(eventually([&] { return p->first.held(); }));
  // ...while Verstappen's prints and then Piastri's transcription are queued.
  EXPECT_TRUE(r.get(VERSTAPPEN).ends_with(R"(,"voices":"pending"})"));
  EXPECT_EQ(r.get(PIASTRI), PENDING);
  p->first.release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 5;
  }));
  {
    std::lock_guard l(mu);
    // Piastri was queued after Verstappen's prints but runs before them, as transcriptions go
    // first. Albon's print job, already running, is not interrupted for it.
    EXPECT_EQ(order, (std::vector<std::string>{"transcribe ALEALB01", "transcribe MAXVER01", "prints ALEALB01",
                                               "transcribe OSCPIA01", "prints MAXVER01"}));
  }
  // A print failure stops new print jobs for a minute; the answers simply lack "voices".
  p->fail = true;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(r.get(ALBON).ends_with(R"(,"voices":"pending"})"));
  // A failed print job does not spoil the transcript: the answer stays complete and ends after the
  // turns.
  ASSERT_TRUE(eventually([&] { return r.get(ALBON).ends_with("]}"); }));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("team radio voiceprints: no speaker model\n"), std::string::npos);
  // The pause holds for every clip, not just the one that failed: Verstappen's prints are wanted
  // too but not queued.
  EXPECT_TRUE(r.get(VERSTAPPEN).ends_with("]}")) << r.get(VERSTAPPEN);
  r.set_now(r.clock->now + 60);
  EXPECT_TRUE(r.get(VERSTAPPEN).ends_with(R"(,"voices":"pending"})"));
}

// Requests never wait on the worker and share the queue with it safely (run under
// ThreadSanitizer by scripts/tsan).
TEST(Transcriber, ConcurrentCallsWhileTheWorkerRuns) {
  Rig r;
  r.w.store_key();
  std::vector<std::string> clips{ALBON, VERSTAPPEN, PIASTRI};
  for (int i = 0; i < 5; ++i) {
    std::string c = "TeamRadio/TEST0" + std::to_string(i) + "_9_20251025_150000.mp3";
    r.w.clip(c, "ID3", testing::verbose_json("Copy " + std::to_string(i), 1.5));
    clips.push_back(c);
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Eight threads start at different clips and go round all eight, so at any time several ask for
  // different clips while each clip is asked for by several threads.
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 60; ++i) {
        std::string got = r.get(clips[static_cast<size_t>(i + k) % clips.size()]);
        // Counted instead of asserted inside the threads; the one check comes after they have
        // joined.
        if (got != PENDING && !got.starts_with(R"({"model")")) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : clips)
      if (!r.get(c).starts_with(R"({"model")")) return false;
    return true;
  }));
  // 480 calls and the polling after them led to eight requests, one per clip.
  EXPECT_EQ(r.requests(), clips.size());
}

}  // namespace
}  // namespace kvt::radio
