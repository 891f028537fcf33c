// Following a real recording while a writer thread appends it: the Dutch Practice 3 and
// Qualifying captures joined (KVT_TEST_RECORDINGS), behind the SessionInfo of a finished
// session and with a SessionStatus "Ends" written into the Qualifying. The follower polls on a
// clock that does not really sleep, so the run keeps pace with the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "feed/recorder.h"
#include "live_rig.h"
#include "service/live_grid.h"

namespace kvt::service::testing {
namespace {

using namespace std::chrono_literals;

const char* const P2 = "2025/2025-08-31_Dutch_Grand_Prix/2025-08-29_Practice_2";
const char* const P3 = "2025/2025-08-31_Dutch_Grand_Prix/2025-08-30_Practice_3";
const char* const Q = "2025/2025-08-31_Dutch_Grand_Prix/2025-08-30_Qualifying";

// Each poll moves 0.25 s on and yields for a moment; once the writer is done, the next poll
// jumps past the six-hour idle limit so that the run ends by itself.
class PaceClock : public replay::Clock {
 public:
  std::atomic<bool> writer_done{false};
  std::atomic<int> polls{0};
  Instant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      now_ += writer_done ? std::chrono::nanoseconds(21601s) : d;
    }
    ++polls;
    std::this_thread::sleep_for(200us);
  }

 private:
  std::mutex mu_;
  Instant now_{};
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l + "\n");
  return out;
}

// Epoch ms of a recording time "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
int64_t epoch_ms(const std::string& iso) {
  std::tm tm{};
  EXPECT_EQ(std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec),
            6)
      << iso;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t ms = static_cast<int64_t>(timegm(&tm)) * 1000;
  if (iso.size() > 20 && iso[19] == '.') ms += std::stoi(iso.substr(20, 3));
  return ms;
}

json::Value parsed(const std::string& line) { return parse_or_null(std::string_view(line).substr(0, line.size() - 1)); }

// The joined recording, and the feed time of each of its lines split by session.
struct Joined {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, int64_t>> times;  // (session path, feed ms) per feed line
};

Joined joined(const fs::path& dir) {
  std::vector<std::string> p3 = lines_of(dir / "2025_dutch_practice3.jsonl");
  std::vector<std::string> q = lines_of(dir / "2025_dutch_qualifying.jsonl");
  EXPECT_GT(p3.size(), 10000u);
  EXPECT_GT(q.size(), 10000u);
  Joined j;
  // The waiting screen: the Practice 2 that ended before Practice 3, a second before it.
  const std::string first = parsed(p3.front()).find("recv")->as_str();
  const auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(epoch_ms(first) - 1000));
  j.lines.push_back(recorder::line(
      recorder::iso_of(before), "feed", "SessionInfo",
      parse_or_null(R"({"Meeting":{"Name":"Dutch Grand Prix"},"Type":"Practice","Name":"Practice 2","Path":")" +
                    std::string(P2) + R"(/","SessionStatus":"Finalised","ArchiveStatus":{"Status":"Complete"}})"),
      json::null()));
  j.lines.insert(j.lines.end(), p3.begin(), p3.end());
  // The Qualifying's last "Finished" is followed by "Ends", as the live feed sends it.
  size_t last_finished = 0;
  for (size_t i = 0; i < q.size(); ++i)
    if (q[i].find(R"("topic":"SessionStatus")") != std::string::npos &&
        q[i].find(R"("Status":"Finished")") != std::string::npos)
      last_finished = i;
  EXPECT_GT(last_finished, 0u);
  for (size_t i = 0; i < q.size(); ++i) {
    j.lines.push_back(q[i]);
    if (i == last_finished)
      j.lines.push_back(recorder::line(parsed(q[i]).find("recv")->as_str(), "feed", "SessionStatus",
                                       parse_or_null(R"({"Status":"Ends"})"), json::null()));
  }
  int64_t base = 0, last = 0;
  std::string session = P2;
  for (size_t i = 0; i < j.lines.size(); ++i) {
    json::Value v = parsed(j.lines[i]);
    const int64_t ms = epoch_ms(v.find("recv")->as_str());
    if (i == 0) base = ms;
    last = std::max(last, ms - base);
    if (i == 1) session = P3;
    if (i == 1 + p3.size()) session = Q;
    j.times.emplace_back(session, last);
  }
  return j;
}

int64_t int_of(const json::Value& v) {
  return v.type() == json::Type::I64 ? v.as_i64() : static_cast<int64_t>(v.as_u64());
}

std::string text_of(const json::Value& params, const char* key) {
  const json::Value* v = params.find(key);
  return v && v->is_str() ? v->as_str() : "";
}

// The feed times at which a followed session that is not a race makes its provisional ticks:
// the first message after its first lap tick at `t0` that is 300 000 ms or more past it, and so
// on from each of them, up to the session's "Ends" (the close) or its last message.
std::vector<int64_t> provisional_times(const Joined& j, const std::string& session, int64_t t0, size_t end_line) {
  std::vector<int64_t> out;
  int64_t anchor = t0;
  bool after_t0 = false;
  for (size_t i = 0; i < j.times.size() && i <= end_line; ++i) {
    const auto& [s, t] = j.times[i];
    if (s != session) continue;
    if (!after_t0) {
      after_t0 = t >= t0;
      continue;
    }
    if (t - anchor >= 300000) {
      out.push_back(t);
      anchor = t;
    }
  }
  return out;
}

TEST(FollowReal, DutchPracticeThreeThenQualifyingWrittenWhileFollowed) {
  const char* dir = std::getenv("KVT_TEST_RECORDINGS");
  ASSERT_NE(dir, nullptr);
  const Joined j = joined(dir);
  size_t ends_line = 0;
  for (size_t i = 0; i < j.lines.size(); ++i)
    if (j.lines[i].find(R"("Status":"Ends")") != std::string::npos) ends_line = i;

  PaceClock clock;
  Rig rig(std::nullopt, grid_graph(), &clock);
  const fs::path file = rig.root() / "dutch.jsonl";
  kvt::testing::write_file(file, j.lines.front());
  auto c = rig.client();
  auto r = rig.call(c.id, "live.start", R"({"source":")" + file.string() + R"(","follow":true})");
  ASSERT_TRUE(r) << shown(r);

  // The writer starts once the follower has caught up on the waiting screen, then appends 32 KiB
  // at a time, cutting lines anywhere, with a pause after each write.
  std::thread writer([&] {
    while (clock.polls.load() < 1) std::this_thread::sleep_for(100us);
    std::string rest;
    for (size_t i = 1; i < j.lines.size(); ++i) rest += j.lines[i];
    std::ofstream out(file, std::ios::binary | std::ios::app);
    for (size_t at = 0; at < rest.size(); at += 32768) {
      out.write(rest.data() + at, static_cast<std::streamsize>(std::min<size_t>(32768, rest.size() - at)));
      out.flush();
      std::this_thread::sleep_for(1ms);
    }
    clock.writer_done = true;
  });
  std::vector<Note> notes = collect(c, "live_ended", 120s);
  writer.join();
  ASSERT_FALSE(notes.empty());
  ASSERT_EQ(notes.back().method, "live_ended");
  EXPECT_EQ(text_of(notes.back().params, "ended"), "end") << compact(notes.back().params);
  EXPECT_EQ(text_of(notes.back().params, "path"), Q);

  // The screens: the waiting one of Practice 2, then Practice 3, then the Qualifying.
  std::vector<std::string> screens;
  bool first = true;
  for (const auto& n : notes) {
    if (n.method != "timing") continue;
    const std::string path = text_of(n.params, "path");
    if (first) {
      const json::Value* waiting = n.params.find("waiting");
      EXPECT_TRUE(waiting && waiting->is_bool() && waiting->as_bool()) << compact(n.params);
      first = false;
    }
    if (screens.empty() || screens.back() != path) screens.push_back(path);
  }
  EXPECT_EQ(screens, (std::vector<std::string>{P2, P3, Q}));

  // The graph's ticks of each session, in order.
  struct Tick {
    int64_t t;
    bool provisional, final;
  };
  std::map<std::string, std::vector<Tick>> ticks;
  for (const auto& n : notes)
    if (n.method == "metrics_updated")
      ticks[text_of(n.params, "path")].push_back(
          {int_of(*n.params.find("t")), n.params.find("provisional")->as_bool(), n.params.find("final")->as_bool()});
  EXPECT_EQ(ticks.count(P2), 0u);
  for (const char* session : {P3, Q}) {
    SCOPED_TRACE(session);
    const auto& ts = ticks[session];
    ASSERT_FALSE(ts.empty());
    ASSERT_FALSE(ts.front().provisional);
    std::vector<int64_t> provisional;
    size_t finals = 0;
    for (const auto& t : ts) {
      if (t.provisional) provisional.push_back(t.t);
      finals += t.final;
    }
    const size_t end = session == std::string(Q) ? ends_line : j.lines.size();
    EXPECT_EQ(provisional, provisional_times(j, session, ts.front().t, end));
    EXPECT_GE(provisional.size(), 5u);
    // Practice 3 is left for the Qualifying without an "Ends": no final tick.
    EXPECT_EQ(finals, session == std::string(Q) ? 1u : 0u);
    if (session == std::string(Q)) {
      EXPECT_TRUE(ts.back().final);
    }
  }
}

}  // namespace
}  // namespace kvt::service::testing
