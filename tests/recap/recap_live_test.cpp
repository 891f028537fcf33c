// The instant recap over small recordings of a synthetic session: which messages belong to the
// session, when it has ended, what the working folder holds (tables timed from the first stored
// message, ASCII-escaped rows and keyframes), that each run starts from a fresh folder, that a
// second run of the same key is refused while one holds its lock, and that KVT_OUT does not
// reach the user's own tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "feed/cache.h"
#include "feed/lock_holder.h"
#include "feed/recorder.h"
#include "graph/tables.h"
#include "recap/recap.h"
#include "recap/recap_fixture.h"
#include "testing/synthetic_session.h"
#include "testing/testing.h"

namespace kvt::recap {
namespace {

namespace fs = std::filesystem;
using kvt::testing::TempDir;
using kvt::testing::TopicMessage;
using testing::at;

constexpr const char* MEETING = "2030/2030-01-01_Synthetic_Grand_Prix/";

std::string key_of(std::string_view session) { return MEETING + std::string(session); }

// The synthetic race's messages under `key` named `name`, with no archive status (so only the
// session's own statuses end it), then the given SessionStatus texts one second apart.
std::vector<TopicMessage> session(const std::string& key, std::string_view name, const std::vector<std::string>& statuses,
                                  bool stewards = true) {
  const auto race = kvt::testing::simulate({.drivers = 3, .laps = 4, .safety_car = false});
  auto msgs = kvt::testing::race_messages(race, kvt::testing::pit_events(race), key + "/");
  int64_t end = 0;
  for (auto& m : msgs) {
    end = std::max(end, m.t);
    if (m.topic != "SessionInfo") continue;
    m.data.obj_mut().erase("ArchiveStatus");
    m.data.obj_mut().set("Name", json::Value(name));
  }
  std::erase_if(msgs, [&](const TopicMessage& m) { return !stewards && m.topic == "RaceControlMessages"; });
  if (stewards)
    msgs.push_back({"RaceControlMessages", end,
                    testing::obj(R"({"Messages":[{"Utc":"2030-01-01T15:00:00","Category":"Other","Lap":2,)"
                                 R"("Message":"FIA STEWARDS: 5 SECOND TIME PENALTY FOR CAR 1 (D01) - CAUSING A COLLISION"}]})")});
  for (const std::string& s : statuses) msgs.push_back({"SessionStatus", end += 1000, json::Value(json::Object{{"Status", json::Value(s)}})});
  return msgs;
}

// Recording lines of the messages, the first at 2030-01-01T14:00:00Z plus its stream time.
std::string lines(const std::vector<TopicMessage>& msgs, int64_t from_ms = 1'893'506'400'000) {
  std::string text;
  for (const auto& m : msgs) {
    const std::string when = grid::tables::iso_ms(from_ms + m.t);
    text += recorder::line(when, "feed", m.topic, m.data, json::Value(when));
  }
  return text;
}

fs::path write(const TempDir& dir, std::string_view name, const std::string& text) {
  const fs::path file = dir / std::string(name);
  kvt::testing::write_file(file, text);
  return file;
}

std::vector<pq::TopicRow> rows_of(const fs::path& root, const std::string& key, std::string_view topic) {
  auto rows = pq::read_topic(cache::topic_file(key, topic, root / "recaps" / ".live").string());
  return rows ? *rows : std::vector<pq::TopicRow>{};
}

// When the session has ended, by its name's number of parts and the statuses seen.
TEST(RecapLive, TheSessionsEnd) {
  TempDir root;
  struct Row {
    std::string session, name;
    std::vector<std::string> statuses;
    bool ends;
  } rows[] = {
      {"2030-01-01_Sprint_Qualifying", "Sprint Qualifying", {"Started", "Finished", "Finished"}, false},
      {"2030-01-01_Sprint_Qualifying", "Sprint Qualifying", {"Finished", "Finished", "Finished"}, true},
      {"2030-01-01_Qualifying", "Qualifying", {"Finished", "Finished", "Ends"}, true},
      {"2030-01-01_Sprint_Shootout", "Sprint Shootout", {"Finished", "Aborted", "Finished"}, false},
      {"2030-01-01_Practice_3", "Practice 3", {"Finished"}, true},
      {"2030-01-01_Practice_3", "Practice 3", {"Started", "Aborted"}, false},
      {"2030-01-01_Race", "Race", {"Finalised"}, true},
  };
  for (const Row& r : rows) {
    const std::string key = key_of(r.session);
    const fs::path rec = write(root, "r.jsonl", lines(session(key, r.name, r.statuses)));
    auto got = build_from_recording(rec, key, root.path());
    if (r.ends) {
      ASSERT_TRUE(got) << r.session << ": " << got.error().message();
      const json::Object& o = got->as_obj();
      EXPECT_EQ(o[o.size() - 1].first, "provisional");
      EXPECT_EQ(o[o.size() - 1].second, json::Value("recording"));
      EXPECT_EQ(o[o.size() - 2].first, "stewards") << "no car data, so no car section";
    } else {
      ASSERT_FALSE(got) << r.session;
      EXPECT_EQ(got.error().message(), key + ": the recording hasn't seen the session end");
    }
  }
  // A SessionInfo whose own status is "Finalised" ends it too; so does its archive status.
  const std::string key = key_of("2030-01-01_Practice_3");
  for (const char* info : {R"({"SessionStatus":"Finalised"})", R"({"ArchiveStatus":{"Status":"Complete"}})"}) {
    auto msgs = session(key, "Practice 3", {});
    msgs.push_back({"SessionInfo", msgs.back().t + 1, testing::obj(info)});
    auto got = build_from_recording(write(root, "r.jsonl", lines(msgs)), key, root.path());
    EXPECT_TRUE(got) << info << ": " << got.error().message();
  }
}

// Which messages are the session's: from its SessionInfo (a closing "/" or none) to the next
// naming another session; timed from the first stored one.
TEST(RecapLive, TheSessionsOwnMessages) {
  TempDir root;
  const std::string q = key_of("2030-01-01_Qualifying"), p3 = key_of("2030-01-01_Practice_3");
  auto practice = session(p3, "Practice 3", {"Finished"});
  auto quali = session(q, "Qualifying", {"Finished", "Finished", "Finished"});
  const size_t timing_q = std::count_if(quali.begin(), quali.end(), [](const auto& m) { return m.topic == "TimingData"; });
  const size_t status_q = std::count_if(quali.begin(), quali.end(), [](const auto& m) { return m.topic == "SessionStatus"; });
  // Before its first SessionInfo: a stray TimingData and status that are not the session's.
  std::vector<TopicMessage> joined = {{"TimingData", 0, testing::obj(R"({"Lines":{"99":{"NumberOfLaps":1}}})")},
                                      {"SessionStatus", 0, testing::obj(R"({"Status":"Finished"})")}};
  const int64_t shift = 10'000'000;
  for (auto m : practice) joined.push_back(std::move(m));
  for (auto m : quali) {
    m.t += shift;
    joined.push_back(std::move(m));
  }
  // A topic outside the 17 is not stored.
  joined.push_back({"WeatherData", joined.back().t + 1, testing::obj(R"({"AirTemp":"20"})")});
  const fs::path rec = write(root, "joined.jsonl", lines(joined));
  for (std::string key : {q, q + "/", "/" + q + "/"}) {
    auto got = build_from_recording(rec, key, root.path());
    ASSERT_TRUE(got) << key << ": " << got.error().message();
    EXPECT_EQ(at(*got, "path"), json::Value(q));
    const auto timing = rows_of(root.path(), q, "TimingData");
    ASSERT_EQ(timing.size(), timing_q) << "another session's timing was stored";
    EXPECT_EQ(rows_of(root.path(), q, "SessionStatus").size(), status_q);
    EXPECT_EQ(rows_of(root.path(), q, "SessionInfo").front().t, 0) << "not timed from its first message";
    for (size_t i = 0; i < timing.size(); ++i) EXPECT_EQ(timing[i].seq, static_cast<int32_t>(i));
    EXPECT_FALSE(fs::exists(cache::topic_file(q, "WeatherData", root.path() / "recaps" / ".live")));
  }
  // The practice, with its single "Finished", from the same recording: none of the qualifying's rows.
  auto got = build_from_recording(rec, p3, root.path());
  ASSERT_TRUE(got) << got.error().message();
  const size_t timing_p = std::count_if(practice.begin(), practice.end(), [](const auto& m) { return m.topic == "TimingData"; });
  EXPECT_EQ(rows_of(root.path(), p3, "TimingData").size(), timing_p);
}

// Refusals that write nothing: a session the recording never names, a recording without the
// session's timing, a line that cannot be read, a key that would leave the data root.
TEST(RecapLive, RefusalsWriteNothing) {
  TempDir dir, root;
  const std::string q = key_of("2030-01-01_Qualifying");
  const std::string other = lines(session(key_of("2030-01-01_Practice_3"), "Practice 3", {"Finished"}));
  auto untimed = session(q, "Qualifying", {"Finished", "Finished", "Finished"});
  std::erase_if(untimed, [](const TopicMessage& m) { return m.topic == "TimingData"; });
  const std::string good = lines(session(q, "Qualifying", {"Finished", "Finished", "Finished"}));
  const size_t cut = good.find('\n', good.size() / 2) + 1;
  struct Row {
    const char* what;
    std::string text, key, err;
  } rows[] = {
      {"another session", other, q, q + ": not in the recording " + (dir / "r.jsonl").string()},
      {"no timing", lines(untimed), q, q + ": not in the recording " + (dir / "r.jsonl").string()},
      {"a broken line", good.substr(0, cut) + "{\"recv\":\n" + good.substr(cut), q,
       (dir / "r.jsonl").string() + ":" + std::to_string(std::count(good.begin(), good.begin() + cut, '\n') + 1) + ": "},
      {"a line without a topic", R"({"recv":"2030-01-01T14:00:00+00:00","kind":"feed","data":{}})" "\n" + good, q,
       (dir / "r.jsonl").string() + ":1: recording line without a topic"},
      {"a key leaving the root", good, "2030/../../x", "not a session path: \"2030/../../x\""},
  };
  for (const Row& r : rows) {
    auto got = build_from_recording(write(dir, "r.jsonl", r.text), r.key, root.path());
    ASSERT_FALSE(got) << r.what;
    EXPECT_TRUE(got.error().message().starts_with(r.err)) << r.what << ": " << got.error().message();
    EXPECT_TRUE(fs::is_empty(root.path())) << r.what << ": something was written";
  }
  auto missing = build_from_recording(dir / "none.jsonl", q, root.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with((dir / "none.jsonl").string() + ": ")) << missing.error().message();
}

// The working folder's rows and keyframes are ASCII-escaped (keyframes with ", " and ": "); the
// recap keeps its texts as raw UTF-8.
TEST(RecapLive, EscapedRowsRawRecap) {
  TempDir root;
  const std::string key = key_of("2030-01-01_Race");
  auto msgs = session(key, "Race", {"Finished"});
  for (auto& m : msgs)
    if (m.topic == "SessionInfo") m.data.obj_mut().find("Meeting")->obj_mut().set("Name", json::Value("São Paulo Grand Prix"));
  auto got = build_from_recording(write(root, "r.jsonl", lines(msgs)), key, root.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(at(*got, "meeting"), json::Value("São Paulo Grand Prix"));
  EXPECT_NE(text(*got).find("\"meeting\":\"São Paulo Grand Prix\""), std::string::npos);
  const auto info = rows_of(root.path(), key, "SessionInfo");
  ASSERT_FALSE(info.empty());
  EXPECT_NE(info[0].data.find(R"("Name":"S\u00e3o Paulo Grand Prix")"), std::string::npos) << info[0].data;
  const std::string keyframe =
      kvt::testing::read_file(cache::session_dir(key, root.path() / "recaps" / ".live") / "keyframes" / "SessionInfo.json");
  EXPECT_NE(keyframe.find(R"("Name": "S\u00e3o Paulo Grand Prix", )"), std::string::npos) << keyframe;
  EXPECT_TRUE(fs::exists(cache::session_dir(key, root.path() / "recaps" / ".live") / "keyframes" / "DriverList.json"));
}

// A second recording of the session without race-control messages: nothing of the first run's
// folder is left to mix in.
TEST(RecapLive, EachRunStartsAfresh) {
  TempDir root;
  const std::string key = key_of("2030-01-01_Race");
  auto first = build_from_recording(write(root, "a.jsonl", lines(session(key, "Race", {"Finished"}))), key, root.path());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(at(*first, "stewards", "calls", 0, "n"), json::Value("1"));
  auto second =
      build_from_recording(write(root, "b.jsonl", lines(session(key, "Race", {"Finished"}, false))), key, root.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(at(*second, "stewards"), testing::obj(R"({"calls":[],"limits":{}})"));
  const fs::path live = root.path() / "recaps" / ".live";
  EXPECT_FALSE(fs::exists(cache::topic_file(key, "RaceControlMessages", live)));
  // A run killed midway left its folders; the next run of the key clears them, and no other's.
  const std::string flat = "2030_2030-01-01_Synthetic_Grand_Prix_2030-01-01_Race";
  for (const std::string& name : {".build-1-" + flat, ".old-22-" + flat, ".build-3-x" + flat})
    fs::create_directories(live / name / "2030");
  ASSERT_TRUE(build_from_recording(root / "b.jsonl", key, root.path()));
  EXPECT_TRUE(fs::exists(live / (".build-3-x" + flat)));
  fs::remove_all(live / (".build-3-x" + flat));
  // Only the session's folders and the lock file stay: no build or old folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(live)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".2030_2030-01-01_Synthetic_Grand_Prix_2030-01-01_Race.lock", "2030"}));
}

// While another process holds the key's lock, a second recap of it fails at once and writes
// nothing; once it is let go, the recap runs.
TEST(RecapLive, OneRecapOfAKeyAtATime) {
  TempDir root;
  const std::string key = key_of("2030-01-01_Race");
  const fs::path rec = write(root, "r.jsonl", lines(session(key, "Race", {"Finished"})));
  const fs::path live = root.path() / "recaps" / ".live";
  fs::create_directories(live);
  kvt::testing::LockHolder holder(live / ".2030_2030-01-01_Synthetic_Grand_Prix_2030-01-01_Race.lock");
  ASSERT_TRUE(holder.holds());
  auto refused = build_from_recording(rec, key, root.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "another recap of " + key + " is running");
  EXPECT_FALSE(fs::exists(live / "2030"));
  // Another session is not held up.
  const std::string p3 = key_of("2030-01-01_Practice_3");
  EXPECT_TRUE(build_from_recording(write(root, "p.jsonl", lines(session(p3, "Practice 3", {"Finished"}))), p3, root.path()));
  holder.release();
  EXPECT_TRUE(build_from_recording(rec, key, root.path()));
}

// An absolute KVT_OUT holds the user's own tables of the session: the instant recap neither
// deletes nor reads them, and its own tables stay in the live folder.
TEST(RecapLive, KeepsOutOfTheUsersTables) {
  TempDir root, out;
  const std::string key = key_of("2030-01-01_Race");
  const fs::path mine = out.path() / key / "laps.parquet";
  fs::create_directories(mine.parent_path());
  ASSERT_TRUE(laps::to_table({testing::lap("77", 1, 1000, 1.0)}).write(mine.string()));
  // Newer than any topic table the recap writes, so a build that looked there would take it.
  fs::last_write_time(mine, fs::file_time_type::clock::now() + std::chrono::hours(1));
  const std::string before = kvt::testing::read_file(mine);
  ::setenv("KVT_OUT", out.path().c_str(), 1);
  auto got = build_from_recording(write(root, "r.jsonl", lines(session(key, "Race", {"Finished"}))), key, root.path());
  ::unsetenv("KVT_OUT");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(kvt::testing::read_file(mine), before);
  ASSERT_TRUE(at(*got, "laps", "1").is_arr());
  EXPECT_EQ(at(*got, "laps", "1").as_arr().size(), 4u) << "the user's laps table was read";
}

}  // namespace
}  // namespace kvt::recap
