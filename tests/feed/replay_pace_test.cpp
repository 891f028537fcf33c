// Pacing in session time on a fake clock (speeds, pauses, speed changes and stops that other
// code makes while a wait runs) and following a recording while it grows.
#include "feed/replay_pace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "testing/testing.h"

namespace kvt::replay {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Time moves only when someone sleeps; a hook runs after each sleep with the new fake time,
// standing in for the other thread that changes the shared cells.
class FakeClock final : public Clock {
 public:
  Instant now() override { return now_; }
  void sleep(std::chrono::nanoseconds d) override {
    ++sleeps;
    slept += d;
    now_ += d;
    if (hook) hook(elapsed_s());
  }
  double elapsed_s() const { return std::chrono::duration<double>(now_ - Instant()).count(); }
  std::function<void(double)> hook;
  int sleeps = 0;
  std::chrono::nanoseconds slept{0};

 private:
  Instant now_{};
};

Pacer paced(double speed, FakeClock& clock) {
  auto p = Pacer::make(speed);
  EXPECT_TRUE(p);
  p->clock = &clock;
  return std::move(*p);
}

TEST(Pacer, MakeChecksTheSpeed) {
  struct Row {
    std::optional<double> speed;
    const char* error;
  } rows[] = {
      {std::nullopt, nullptr},
      {1.0, nullptr},
      {50.0, nullptr},
      {0.5, "speed must be 1–50 (or None for as fast as possible), not 0.5"},
      {51.0, "speed must be 1–50 (or None for as fast as possible), not 51"},
      {60.0, "speed must be 1–50 (or None for as fast as possible), not 60"},
      {std::nan(""), "speed must be 1–50 (or None for as fast as possible), not NaN"},
  };
  for (const auto& r : rows) {
    auto p = Pacer::make(r.speed);
    if (!r.error) {
      EXPECT_TRUE(p) << (r.speed ? *r.speed : 0.0);
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), r.error);
  }
}

// How long (fake seconds) the second of two waits takes, with changes made during it.
TEST(Pacer, WaitsInSessionTime) {
  struct Case {
    const char* name;
    std::optional<double> speed;
    int64_t first, second;
    std::function<void(Pacer&, double)> during;  // called after every sleep with the fake time
    double want_s;
  } cases[] = {
      {"fast", std::nullopt, 0, 10'000, nullptr, 0.0},
      {"speed 1", 1.0, 0, 1'000, nullptr, 1.0},
      {"speed 2", 2.0, 0, 10'000, nullptr, 5.0},
      {"speed 10", 10.0, 0, 1'000, nullptr, 0.1},
      {"earlier than the anchor", 1.0, 5'000, 1'000, nullptr, 0.0},
      {"speed 1 to 4 after 3 s", 1.0, 0, 10'000,
       [](Pacer& p, double s) {
         if (s >= 3.0) p.speed->store(4.0);
       },
       3.0 + 1.75},
      {"pause from 1 s to 4 s, then the next message is released at once", 1.0, 0, 10'000,
       [](Pacer& p, double s) {
         if (!p.pause) p.pause = std::make_shared<std::atomic<bool>>(false);
         p.pause->store(s >= 1.0 && s < 4.0);
       },
       4.0},
      {"stop during a pause ends it", 1.0, 0, 10'000,
       [](Pacer& p, double s) {
         if (!p.pause) p.pause = std::make_shared<std::atomic<bool>>(false);
         if (!p.stop) p.stop = std::make_shared<std::atomic<bool>>(false);
         p.pause->store(s >= 1.0);
         p.stop->store(s >= 2.0);
       },
       2.0},
      {"stop during a wait", 1.0, 0, 10'000,
       [](Pacer& p, double s) {
         if (!p.stop) p.stop = std::make_shared<std::atomic<bool>>(false);
         p.stop->store(s >= 0.5);
       },
       0.5},
      // The cell is set by another thread: NaN or a negative speed must not make the wait
      // undefined; it means no waiting.
      {"speed set to NaN", 1.0, 0, 10'000, [](Pacer& p, double s) { p.speed->store(std::nan("")); }, 0.05},
      {"speed set to -3", 1.0, 0, 10'000, [](Pacer& p, double s) { p.speed->store(-3.0); }, 0.05},
      {"a wait is at most a day", 1.0, 0, std::numeric_limits<int64_t>::max(), nullptr, 86'400.0},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Pacer p = c.speed ? paced(*c.speed, clock) : *Pacer::make(std::nullopt);
    p.clock = &clock;
    p.wait(c.first);
    double start = clock.elapsed_s();
    if (c.during) clock.hook = [&](double s) { c.during(p, s - start); };
    p.wait(c.second);
    EXPECT_NEAR(clock.elapsed_s() - start, c.want_s, 1e-6) << c.name;
    // Never a sleep longer than one slice.
    EXPECT_LE(clock.slept, std::chrono::nanoseconds(clock.sleeps * 50ms)) << c.name;
  }
}

TEST(Pacer, FastDoesNotReadTheClock) {
  struct Counting final : Clock {
    Instant now() override {
      ++reads;
      return {};
    }
    void sleep(std::chrono::nanoseconds) override { ++reads; }
    int reads = 0;
  } clock;
  auto p = Pacer::make(std::nullopt);
  p->clock = &clock;
  for (int64_t t = 0; t < 1000; t += 10) p->wait(t);
  EXPECT_EQ(clock.reads, 0);
}

// The real clock and another thread: a stop set while a long wait runs ends it within a slice.
TEST(Pacer, StopFromAnotherThread) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto p = Pacer::make(1.0, stop);
  ASSERT_TRUE(p);
  p->wait(0);
  auto began = std::chrono::steady_clock::now();
  std::thread other([&] {
    std::this_thread::sleep_for(5ms);
    stop->store(true, std::memory_order_release);
  });
  p->wait(3'600'000);
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST(PlainNumber, Texts) {
  struct Row {
    double x;
    const char* text;
  } rows[] = {{50, "50"}, {0.5, "0.5"}, {2.5, "2.5"}, {1, "1"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
              {1e-7, "0.0000001"}, {std::nan(""), "NaN"}};
  for (const auto& r : rows) EXPECT_EQ(plain_number(r.x), r.text) << r.text;
}

// ---- follow -------------------------------------------------------------------------------

std::string rec_line(const char* topic, int second) {
  char buf[200];
  std::snprintf(buf, sizeof buf, R"({"recv":"2024-03-01T12:00:%02dZ","kind":"feed","topic":"%s","data":{},"ts":null})",
                second, topic);
  return std::string(buf) + "\n";
}

void append(const std::filesystem::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << text;
}

// An item as text: the delta's topic and time, "caught up", or "error".
std::string text_of(const FollowItem& item) {
  if (auto* d = std::get_if<Delta>(&item)) return d->topic + "@" + std::to_string(d->t);
  if (std::holds_alternative<CaughtUp>(item)) return "caught up";
  const Error& e = std::get<Error>(item);
  return (e.kind() == Error::Kind::BadLine ? "bad line: " : "error: ") + e.message();
}

// Each case appends to the file on the follower's polls (the fake clock's sleeps) and lists
// the items it must see, up to the end of the iteration.
TEST(Follow, GrowingRecording) {
  struct Case {
    const char* name;
    std::string initial;
    std::vector<std::string> on_poll;  // appended at the 1st, 2nd, ... poll
    double idle_limit_s;
    std::vector<std::string> want;
    int polls;  // sleeps in all
  } cases[] = {
      {"two lines, then a third at the next poll",
       rec_line("A", 0) + rec_line("B", 1),
       {rec_line("C", 3)},
       1.0,
       {"A@0", "B@1000", "caught up", "C@3000", "caught up"},
       1 + 5},  // one poll brings C; idle after it: 5 polls of 0.25 s pass 1 s
      {"a line in two pieces is yielded when its line feed arrives",
       rec_line("A", 0),
       {rec_line("B", 2).substr(0, 20), "", rec_line("B", 2).substr(20)},
       1.0,
       {"A@0", "caught up", "B@2000", "caught up"},  // a part line is not a new line: no second marker
       3 + 5},
      {"an empty file is caught up at once and ends after the idle limit", "", {}, 1.0, {"caught up"}, 5},
      {"a blank line gives nothing", "\n" + rec_line("A", 0), {}, 0.0, {"A@0", "caught up"}, 1},
      {"a bad line is an error item naming its place, and the next is read",
       rec_line("A", 0) + "\n" + "oops\n" + rec_line("B", 1), {}, 0.0,
       {"A@0", "bad line: {path}:3: invalid JSON at byte 0: ", "B@1000", "caught up"}, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "live.jsonl";
    testing::write_file(path, c.initial);
    FakeClock clock;
    size_t polls = 0;
    clock.hook = [&](double) {
      if (polls < c.on_poll.size()) append(path, c.on_poll[polls]);
      ++polls;
    };
    auto f = follow(path, std::make_shared<std::atomic<bool>>(false), c.idle_limit_s, 0.25, clock);
    ASSERT_TRUE(f) << c.name;
    std::vector<std::string> got;
    while (auto item = f->next()) {
      got.push_back(text_of(*item));
      ASSERT_LT(got.size(), 100u) << c.name;
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = c.want[i];
      if (size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path.string());
      EXPECT_TRUE(got[i].starts_with(want)) << c.name << ": " << got[i];
    }
    EXPECT_EQ(clock.sleeps, c.polls) << c.name;
  }
}

// A file truncated below the reader's place, rewritten past it with other lines, or replaced
// by another file at its path ends the follow with one error: its lines would go on with the
// old recording's times and counts. The same lines written again with more after them, or the
// path removed, are not a change.
TEST(Follow, ATruncatedOrReplacedFileEndsTheFollow) {
  const std::string start = rec_line("A", 0) + rec_line("B", 1);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;  // at the first poll
    std::vector<std::string> after;                             // the items after the first "caught up"
  } cases[] = {
      {"truncated below the place", [](const auto& p) { testing::write_file(p, rec_line("X", 0)); },
       {"error: {path} was truncated or replaced"}},
      {"emptied", [](const auto& p) { testing::write_file(p, ""); }, {"error: {path} was truncated or replaced"}},
      {"rewritten past the place",
       [](const auto& p) { testing::write_file(p, rec_line("C", 5) + rec_line("D", 6) + rec_line("E", 7)); },
       {"error: {path} was truncated or replaced"}},
      {"replaced by another file",
       [&](const auto& p) {
         testing::write_file(p.string() + ".new", start + rec_line("C", 2));
         std::filesystem::rename(p.string() + ".new", p);
       },
       {"error: {path} was truncated or replaced"}},
      {"the same lines again and one more",
       [&](const auto& p) { testing::write_file(p, start + rec_line("C", 2)); }, {"C@2000", "caught up"}},
      {"removed", [](const auto& p) { std::filesystem::remove(p); }, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "live.jsonl";
    testing::write_file(path, start);
    FakeClock clock;
    bool changed = false;
    clock.hook = [&](double) {
      if (!changed) c.change(path);
      changed = true;
    };
    auto f = follow(path, std::make_shared<std::atomic<bool>>(false), 1.0, 0.25, clock);
    ASSERT_TRUE(f) << c.name;
    std::vector<std::string> got;
    while (auto item = f->next()) {
      got.push_back(text_of(*item));
      ASSERT_LT(got.size(), 20u) << c.name;
    }
    std::vector<std::string> want{"A@0", "B@1000", "caught up"};
    for (std::string w : c.after) {
      if (size_t at = w.find("{path}"); at != std::string::npos) w.replace(at, 6, path.string());
      want.push_back(w);
    }
    EXPECT_EQ(got, want) << c.name;
    EXPECT_FALSE(f->next()) << c.name;
  }
}

TEST(Follow, StopEndsWithinOnePoll) {
  TempDir dir;
  testing::write_file(dir / "live.jsonl", rec_line("A", 0));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  FakeClock clock;
  clock.hook = [&](double s) { stop->store(s >= 1.0); };
  auto f = follow(dir / "live.jsonl", stop, 21'600, 0.25, clock);
  ASSERT_TRUE(f);
  EXPECT_EQ(text_of(*f->next()), "A@0");
  EXPECT_EQ(text_of(*f->next()), "caught up");
  EXPECT_FALSE(f->next());
  EXPECT_NEAR(clock.elapsed_s(), 1.0, 1e-9);
}

// Complete lines are delivered even when the stop flag is already set; the flag is looked at
// after a poll (or a part line or a blank line), so the end comes one poll after catching up.
TEST(Follow, CompleteLineBeforeTheStop) {
  TempDir dir;
  testing::write_file(dir / "live.jsonl", rec_line("A", 0) + rec_line("B", 1));
  FakeClock clock;
  auto f = follow(dir / "live.jsonl", std::make_shared<std::atomic<bool>>(true), 21'600, 0.25, clock);
  ASSERT_TRUE(f);
  EXPECT_EQ(text_of(*f->next()), "A@0");
  EXPECT_EQ(text_of(*f->next()), "B@1000");
  EXPECT_EQ(text_of(*f->next()), "caught up");
  EXPECT_FALSE(f->next());
  EXPECT_EQ(clock.sleeps, 1);
}

// A read that keeps failing (here: the path is a directory) gives one error per poll interval,
// not a busy loop.
TEST(Follow, PersistentReadErrorWaitsBetweenTries) {
  TempDir dir;
  FakeClock clock;
  auto f = follow(dir.path(), std::make_shared<std::atomic<bool>>(false), 21'600, 0.25, clock);
  ASSERT_TRUE(f);
  for (int i = 0; i < 5; ++i) {
    auto item = f->next();
    ASSERT_TRUE(item);
    EXPECT_TRUE(text_of(*item).starts_with("error: ")) << text_of(*item);
  }
  EXPECT_EQ(clock.sleeps, 4);
  EXPECT_NEAR(clock.elapsed_s(), 1.0, 1e-9);
  EXPECT_FALSE(follow(dir / "missing.jsonl", nullptr, 1, 1, clock));
}

// The real clock: a writer thread appends lines, some in two pieces, while the follower polls;
// every line arrives once, whole and in order.
TEST(Follow, WriterThread) {
  TempDir dir;
  auto path = dir / "live.jsonl";
  testing::write_file(path, "");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto f = follow(path, stop, 21'600, 0.001);
  ASSERT_TRUE(f);
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      std::string l = rec_line("A", i);
      append(path, l.substr(0, 30));
      std::this_thread::sleep_for(100us);
      append(path, l.substr(30));
    }
  });
  std::vector<int64_t> times;
  while (times.size() < 20) {
    auto item = f->next();
    ASSERT_TRUE(item);
    ASSERT_FALSE(std::holds_alternative<Error>(*item)) << text_of(*item);
    if (auto* d = std::get_if<Delta>(&*item)) times.push_back(d->t);
  }
  writer.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(times[i], i * 1000);
  stop->store(true);
  while (auto item = f->next()) EXPECT_TRUE(std::holds_alternative<CaughtUp>(*item));
}

}  // namespace
}  // namespace kvt::replay
