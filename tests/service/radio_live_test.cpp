// The team-radio clips of live runs: the converted 2024 Qatar Sprint capture (KVT_TEST_RECORDINGS)
// replayed and followed, each run's last "timing" carrying its clips under "session"."radio".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "live_rig.h"

namespace kvt::service::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

fs::path qatar_sprint() {
  const char* dir = std::getenv("KVT_TEST_RECORDINGS");
  return fs::path(dir ? dir : "") / "2024_qatar_gp_sprint.jsonl";
}

// A follower's clock: the file is complete, so its first poll jumps past the idle limit.
class DoneClock : public replay::Clock {
 public:
  Instant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep(std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    now_ += std::chrono::nanoseconds(21601s);
  }

 private:
  std::mutex mu_;
  Instant now_{};
};

// The test's own reading of the recording: TimingData merged key by key (a snapshot replaces
// it), and for each TeamRadio line that brings one or two new captures the driver's
// NumberOfLaps + 1, capped by LapCount's TotalLaps; null for the rest.
void merge(json::Value& into, const json::Value& delta) {
  if (!into.is_obj() || !delta.is_obj()) {
    into = delta;
    return;
  }
  json::Object& o = into.obj_mut();
  for (const auto& [k, v] : delta.as_obj()) {
    if (json::Value* have = o.find(k)) merge(*have, v);
    else o.push_back(k, v);
  }
}

std::vector<std::string> expected_laps(const fs::path& file) {
  std::vector<std::string> out;
  json::Value timing, lap_count;
  std::set<std::string> seen;
  for (const std::string& line : lines_of(file)) {
    json::Value r = parse_or_null(line);
    const json::Value* topic = r.find("topic");
    if (!topic || !topic->is_str()) continue;
    const json::Value& data = *r.find("data");
    bool snapshot = r.find("kind")->as_str() == "snapshot";
    if (topic->as_str() == "TimingData") {
      if (snapshot) timing = data;
      else merge(timing, data);
    } else if (topic->as_str() == "LapCount") {
      if (snapshot) lap_count = data;
      else merge(lap_count, data);
    } else if (topic->as_str() == "TeamRadio") {
      std::vector<std::pair<std::string, std::string>> fresh;  // key, racing number
      const json::Value& caps = *data.find("Captures");
      if (caps.is_arr())
        for (size_t i = 0; i < caps.as_arr().size(); ++i)
          fresh.emplace_back(std::to_string(i), caps.as_arr()[i].find("RacingNumber")->as_str());
      else
        for (const auto& [k, v] : caps.as_obj()) fresh.emplace_back(k, v.find("RacingNumber")->as_str());
      std::erase_if(fresh, [&](const auto& f) { return !seen.insert(f.first).second; });
      for (const auto& [k, number] : fresh) {
        const json::Value* lines = timing.find("Lines");
        const json::Value* line = lines ? lines->find(number) : nullptr;
        const json::Value* done = line ? line->find("NumberOfLaps") : nullptr;
        if (fresh.size() > 2 || !done || !done->is_int()) {
          out.push_back("null");
          continue;
        }
        int64_t lap = static_cast<int64_t>(done->number()) + 1;
        if (const json::Value* total = lap_count.find("TotalLaps"); total && total->is_int())
          lap = std::min(lap, static_cast<int64_t>(total->number()));
        out.push_back(std::to_string(lap));
      }
    }
  }
  return out;
}

json::Value last_radio(const std::vector<Note>& notes) {
  json::Value out;
  for (const auto& n : notes)
    if (n.method == "timing") out = *n.params.find("session")->find("radio");
  return out;
}

TEST(RadioLive, QatarSprintReplayedAndFollowed) {
  struct Row {
    std::string name, params;
  };
  const std::vector<Row> rows{
      {"replayed", R"({"source":")" + qatar_sprint().string() + R"(","speed":null})"},
      {"followed", R"({"source":")" + qatar_sprint().string() + R"(","follow":true})"},
  };
  std::vector<std::string> seen;
  for (const Row& r : rows) {
    DoneClock clock;
    Rig rig(std::nullopt, fake_graph(), &clock);
    auto c = rig.client();
    auto started = rig.call(c.id, "live.start", r.params);
    ASSERT_TRUE(started) << r.name << ": " << started.error().message;
    auto notes = collect(c, "live_ended", 120s);
    ASSERT_EQ(notes.back().method, "live_ended") << r.name;
    json::Value radio = last_radio(notes);
    ASSERT_TRUE(radio.is_arr()) << r.name;
    const json::Array& clips = radio.as_arr();
    // 45 captures in 32 lines: the snapshot of seven, then one or two at a time.
    ASSERT_EQ(clips.size(), 45u) << r.name;
    // The opening snapshot's seven captures are no sign of when each was said.
    for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(clips[i].find("lap")->is_null()) << r.name << " " << i;
    // Later ones have their driver's lap, as the recording's own TimingData gives it.
    std::vector<std::string> laps;
    for (const auto& clip : clips) laps.push_back(compact(*clip.find("lap")));
    EXPECT_EQ(laps, expected_laps(qatar_sprint())) << r.name;
    EXPECT_EQ(compact(clips[0]),
              R"({"t":)" + compact(*clips[0].find("t")) +
                  R"(,"utc":"2024-11-30T13:30:29.1912145Z","driver":"27","path":"TeamRadio/NICHUL01_27_20241130_073017.mp3","lap":null,"local":"07:30:17"})");
    seen.push_back(compact(radio));
  }
  EXPECT_EQ(seen[0], seen[1]) << "a followed run lists what a replay lists";
}

}  // namespace
}  // namespace kvt::service::testing
