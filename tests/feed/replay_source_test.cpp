// Replay sources: real recordings against the conversion script's own merge, bad lines as
// error items, the merge order of a cached session (the real Mexico City Qualifying and small
// hand-made caches), topic listing and the raw stream fallback.
#include "feed/replay_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "archive/archive_server.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "feed/pulled_session.h"
#include "feed/replay_check.h"
#include "numerics/base64.h"
#include "numerics/js.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::replay {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

fs::path recordings_dir() {
  const char* v = std::getenv("KVT_TEST_RECORDINGS");
  return v ? fs::path(v) : fs::path();
}

// Every item of a source; errors as their message.
struct Drained {
  std::vector<Delta> deltas;
  std::vector<std::string> items;  // topic, "bad line: ..." or "error: ..." per item, in order
};

Drained drain(Source& s) {
  Drained d;
  while (auto item = s.next()) {
    if (*item) {
      d.items.push_back((*item)->topic);
      d.deltas.push_back(std::move(**item));
    } else {
      const bool bad = item->error().kind() == Error::Kind::BadLine;
      d.items.push_back((bad ? "bad line: " : "error: ") + item->error().message());
    }
  }
  return d;
}

Deltas open_or_fail(std::string_view target, const std::optional<fs::path>& root = std::nullopt,
                    const std::optional<std::vector<std::string>>& topics = std::nullopt) {
  auto s = source(target, root, topics);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// ---- real recordings --------------------------------------------------------------------------

// Each converted capture replays to what the conversion script's own merge says, with times
// that never decrease and per-topic counts that run from 0.
TEST(Recording, RealCapturesMatchTheScriptsMerge) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(recordings_dir())) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    auto expect = json::parse(testing::read_file(fs::path(entry.path()).replace_extension(".expect.json")));
    ASSERT_TRUE(expect);
    Deltas s = open_or_fail(entry.path().string());
    ASSERT_TRUE(s);
    State state;
    std::map<std::string, uint64_t> seq;
    int64_t t = 0;
    uint64_t n = 0;
    while (auto item = s->next()) {
      ASSERT_TRUE(*item) << item->error().message();
      const Delta& d = **item;
      EXPECT_GE(d.t, t);
      t = d.t;
      EXPECT_EQ(d.seq, seq[d.topic]++);
      state.apply(d);
      ++n;
    }
    EXPECT_EQ(n, js::get(*expect, "deltas").as_u64());
    EXPECT_EQ(state.t(), static_cast<int64_t>(js::get(*expect, "t").as_u64()));
    const json::Object& counts = js::get(*expect, "counts").as_obj();
    EXPECT_EQ(state.size(), counts.size());
    for (const auto& [topic, count] : counts) EXPECT_EQ(state.count(topic), count.as_u64()) << topic;
    for (const auto& [topic, value] : js::get(*expect, "state").as_obj()) {
      ASSERT_NE(state.get(topic), nullptr) << topic;
      // Same members in the same order, same number kinds.
      EXPECT_TRUE(*state.get(topic) == value) << topic;
    }
  }
  EXPECT_EQ(files, 12);
}

// test.txt: four snapshot blocks (reconnections), the third and fourth adjacent.
TEST(Recording, SnapshotBlocksOfReconnections) {
  Deltas s = open_or_fail((recordings_dir() / "test.jsonl").string());
  ASSERT_TRUE(s);
  std::vector<std::pair<size_t, size_t>> blocks;  // (first delta index, size)
  size_t i = 0;
  bool in_block = false;
  while (auto item = s->next()) {
    ASSERT_TRUE(*item);
    const Delta& d = **item;
    if (d.snapshot && d.topic == "SessionInfo") {
      blocks.push_back({i, 0});
      in_block = true;
    }
    if (!d.snapshot) in_block = false;
    if (in_block) ++blocks.back().second;
    ++i;
  }
  ASSERT_EQ(blocks.size(), 4u);
  for (const auto& [from, size] : blocks) EXPECT_EQ(size, 13u);  // 13 topics in each response
  // The fourth block starts right where the third ends: no feed delta between them.
  EXPECT_EQ(blocks[3].first, blocks[2].first + blocks[2].second);
}

// Two real recordings joined: the second session's snapshot replaces every topic, so the
// final state is the second recording's own, while counts and time carry on.
TEST(Recording, SessionSwitchResetsState) {
  auto replayed = [](const char* name) {
    State state;
    Deltas s = open_or_fail((recordings_dir() / name).string());
    while (auto item = s->next()) {
      EXPECT_TRUE(*item);
      if (*item) state.apply(**item);
    }
    return state;
  };
  State first = replayed("2025_hungary_qualifying.jsonl");
  State second = replayed("test.jsonl");
  State joined = replayed("switch.jsonl");
  std::set<std::string> topics;
  for (const auto& [topic, v] : first.values()) topics.insert(topic);
  for (const auto& [topic, v] : second.values()) topics.insert(topic);
  ASSERT_EQ(joined.size(), topics.size());
  for (const auto& [topic, value] : second.values()) {
    EXPECT_TRUE(*joined.get(topic) == value) << topic;
    EXPECT_EQ(joined.count(topic), first.count(topic) + second.count(topic)) << topic;
  }
  EXPECT_GT(joined.t(), first.t() + second.t());
}

// ---- bad recording lines ------------------------------------------------------------------

std::string z_payload(std::string_view json_text) {
  // A stored (uncompressed) raw DEFLATE block holding the text.
  std::string raw;
  raw += '\x01';
  uint16_t n = static_cast<uint16_t>(json_text.size());
  raw += static_cast<char>(n & 0xff);
  raw += static_cast<char>(n >> 8);
  raw += static_cast<char>(~n & 0xff);
  raw += static_cast<char>((~n >> 8) & 0xff);
  raw += json_text;
  return base64::encode(raw);
}

// Each line that cannot be read is one error item that names the file and the line (blank
// lines count), and the lines after it still arrive.
TEST(Recording, BadLinesAreErrorItemsAndGoodLinesStillArrive) {
  const std::string good = R"(,"kind":"feed","data":{"a":1},"ts":null})";
  struct Row {
    std::string line;
    std::string item;  // topic, "bad line: " and the error after the line's place, or "" for no item
    int64_t t = -1;    // expected t of a delta
  };
  std::vector<Row> rows = {
      {R"({"recv":"2024-03-01T12:00:00+00:00","topic":"A")" + good, "A", 0},
      {"not json", "bad line: invalid JSON at byte 0: "},
      {R"({"recv":"2024-03-01T12:00:01+00:00","kind":"feed","data":1})", "bad line: recording line without a topic"},
      {R"({"topic":"A","data":1})", "bad line: recording line without a time"},
      {R"({"recv":"yesterday","topic":"A","data":1})", "bad line: not an ISO time: \"yesterday\""},
      {R"({"recv":"2024-03-01T12:00:02+00:00","topic":"CarData.z","data":"%%%"})", "bad line: "},
      {"", ""},
      {"   \r", ""},
      {R"({"recv":"2024-03-01T12:00:02.5+00:00","topic":"Unknown.Topic")" + good, "Unknown.Topic", 2500},
      {R"({"recv":"2024-03-01T11:00:00+00:00","topic":"A")" + good, "A", 2500},  // time goes back
      {R"({"recv":"2024-03-01T12:00:03+00:00","topic":"CarData.z","data":")" + z_payload(R"({"Entries":[]})") +
           R"(","ts":null})",
       "CarData", 3000},
      {R"({"recv":"2024-03-01T12:00:04Z","topic":"B","ts":"2024-03-01T12:00:05.1239Z"})", "B", 5123},
      {"{\"recv\":\"2024-03-01T12:00:06Z\",\"topic\":\"\xff\",\"data\":1}", "bad line: "},
      {R"({"recv":"2024-03-01T13:00:07.123+01:00","kind":"snapshot","topic":"A","data":{"s":1},"ts":null})", "A", 7123},
  };
  TempDir dir;
  std::string text;
  for (const auto& r : rows) text += r.line + "\n";
  const std::string path = (dir / "bad.jsonl").string();
  testing::write_file(path, text);
  Deltas s = open_or_fail(path);
  ASSERT_TRUE(s);
  Drained got = drain(*s);
  std::vector<std::string> want;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& item = rows[i].item;
    if (item.starts_with("bad line: "))
      want.push_back("bad line: " + path + ":" + std::to_string(i + 1) + ": " + item.substr(10));
    else if (!item.empty())
      want.push_back(item);
  }
  ASSERT_EQ(got.items.size(), want.size());
  size_t k = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with("bad line: "))
      EXPECT_TRUE(got.items[i].starts_with(want[i])) << i << ": " << got.items[i];
    else
      EXPECT_EQ(got.items[i], want[i]) << i;
  }
  std::vector<int64_t> times;
  for (const auto& r : rows)
    if (r.t >= 0) times.push_back(r.t);
  ASSERT_EQ(got.deltas.size(), times.size());
  for (k = 0; k < times.size(); ++k) EXPECT_EQ(got.deltas[k].t, times[k]) << k;
  EXPECT_EQ(got.deltas[1].data, json::Value(json::Object{{"a", 1}}));
  EXPECT_TRUE(got.deltas[3].data.is_obj());  // the .z payload, decoded
  EXPECT_TRUE(got.deltas[4].data.is_null());  // no "data": null
  EXPECT_EQ(got.deltas[2].seq, 1u);          // A's second delta
  EXPECT_TRUE(got.deltas[5].snapshot);
  EXPECT_FALSE(got.deltas[0].snapshot);
}

// A recorder that died mid-line leaves text without a line feed: later replays deliver every
// complete line and end without an error.
TEST(Recording, CutOffLastLineDoesNotEndReplays) {
  std::string real = testing::read_file(recordings_dir() / "test.jsonl");
  size_t lines = static_cast<size_t>(std::count(real.begin(), real.end(), '\n'));
  struct Row {
    const char* name;
    std::string tail;
    size_t deltas;
  } rows[] = {
      {"cut inside the JSON", real.substr(0, 150), lines},
      {"a whole last line without its line feed", R"({"recv":"2025-10-04T10:00:00Z","topic":"X","data":1})", lines + 1},
  };
  for (const auto& r : rows) {
    TempDir dir;
    testing::write_file(dir / "cut.jsonl", real + r.tail);
    Deltas s = open_or_fail((dir / "cut.jsonl").string());
    Drained got = drain(*s);
    EXPECT_EQ(got.deltas.size(), r.deltas) << r.name;
    EXPECT_EQ(got.items.size(), r.deltas) << r.name << ": no error item";
  }
}

// A read that fails (the path is a directory) is one error item, then the end.
TEST(Recording, ReadFailureEndsTheReader) {
  TempDir dir;
  auto r = recording(dir.path());
  ASSERT_TRUE(r);
  Drained got = drain(**r);
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_TRUE(got.items[0].starts_with("error: ")) << got.items[0];  // not a line to skip
  EXPECT_TRUE(got.items[0].ends_with("Is a directory")) << got.items[0];
  auto missing = recording(dir / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (dir / "none.jsonl").string() + ": No such file or directory");
}

// ---- the recording's data as text ------------------------------------------------------------

// recording_texts against recording() over the same file: the same items in the same order, each
// delta's text the compact UTF-8 JSON of recording()'s value for a kept topic and empty for the
// others, each error item the same message.
void expect_same_texts(const fs::path& file, const std::vector<std::string>& keep) {
  Deltas values = open_or_fail(file.string());
  auto texts = recording_texts(file, keep);
  ASSERT_TRUE(values && texts);
  for (size_t i = 0;; ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    auto v = values->next();
    auto t = (*texts)->next();
    ASSERT_EQ(v.has_value(), t.has_value());
    if (!v) break;
    ASSERT_EQ(v->has_value(), t->has_value()) << (*v ? (*t)->topic : v->error().message());
    if (!*v) {
      EXPECT_EQ(t->error().message(), v->error().message());
      EXPECT_EQ(t->error().kind(), v->error().kind());
      continue;
    }
    const Delta& d = **v;
    const TextDelta& td = **t;
    EXPECT_EQ(td.topic, d.topic);
    EXPECT_EQ(td.t, d.t);
    EXPECT_EQ(td.seq, d.seq);
    EXPECT_EQ(td.snapshot, d.snapshot);
    const bool kept = std::find(keep.begin(), keep.end(), d.topic) != keep.end();
    EXPECT_EQ(td.text, kept ? pyjson::dumps(d.data, pyjson::COMPACT_UTF8) : "") << d.topic;
  }
}

// The recorder's own lines are handed on as they stand; every other form, every damaged line
// and every value the writer would spell otherwise goes through the reader and comes out the same.
TEST(RecordingTexts, TheSameItemsAsTheValues) {
  auto line = [](std::string_view topic, std::string_view data, std::string_view ts = "null",
                 std::string_view kind = "feed") {
    return "{\"recv\":\"2024-03-01T12:00:01+00:00\",\"kind\":\"" + std::string(kind) + "\",\"topic\":\"" +
           std::string(topic) + "\",\"data\":" + std::string(data) + ",\"ts\":" + std::string(ts) + "}";
  };
  std::string deep(70, '[');
  deep += std::string(70, ']');
  const std::vector<std::string> lines = {
      line("A", R"({"a":1,"b":[true,null,"x"],"c":-2.5})"),
      line("A", R"({"n":"P\u00e9rez \ud83c\udfc1"})"),              // written back as UTF-8
      line("A", R"({"n":"tab\tquote\"slash\\"})"),
      line("A", R"({"x":1.50,"y":1e5,"z":-0,"w":12345678901234567890})"),  // spelt otherwise by the writer
      line("A", R"({"a":1,"a":2})"),                                        // a repeated key
      line("A", R"({ "a" : 1 })"),
      line("A", R"({"s":",\"ts\":\"2024-03-01T12:00:09Z\"}"})", R"("2024-03-01T12:00:02Z")"),
      line("A", deep),
      line("A", "1", R"("")"),                                   // an empty time: the receive time
      line("A", "2", "12"),                                      // a time that is no text
      line("A", "3", R"("2024-03-01T12:00:03.5Z")", "snapshot"),
      line("A", "4", R"("noon")"),
      line("B", R"({"b":"not kept"})"),
      line("B.z", R"("%%%")"),                                   // not kept, still read
      line("CarData.z", "\"" + z_payload(R"({"Entries":[{"Utc":"2024-03-01T12:00:00Z"}]})") + "\""),
      line("CarData.z", "\"" + z_payload(R"({"Entries": [], "x": 1.50})") + "\""),
      line("CarData.z", "\"" + z_payload(R"({"Entries":[)") + "\""),
      line("CarData.z", "\" " + z_payload(R"([1])") + " \""),       // white space around the payload
      line("CarData.z", R"("AA\/A")"),                           // an escape in the payload
      line("CarData.z", R"({"Entries":[]})"),                    // no payload: the value itself
      line("CarData.z", R"("QQ==")"),
      "{\"recv\":\"2024-03-01T12:00:04Z\",\"topic\":\"A\",\"kind\":\"feed\",\"data\":[5],\"ts\":null}",  // another order
      line("A", "6") + "\r",
      "",
      "not json",
      line("A\xff", "7"),
      line("A", "[8]") + " ",
  };
  TempDir dir;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  testing::write_file(dir / "forms.jsonl", text);
  expect_same_texts(dir / "forms.jsonl", {"A", "CarData"});
}

// The converted captures, every topic kept and none.
TEST(RecordingTexts, RealCapturesGiveTheValuesTexts) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(recordings_dir())) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    std::set<std::string> topics;
    Deltas s = open_or_fail(entry.path().string());
    while (auto item = s->next())
      if (*item) topics.insert((*item)->topic);
    expect_same_texts(entry.path(), std::vector<std::string>(topics.begin(), topics.end()));
    expect_same_texts(entry.path(), {});
  }
  EXPECT_EQ(files, 12);
}

// ---- what a target names ------------------------------------------------------------------

TEST(Source, TargetsAndTopicFilter) {
  TempDir dir;
  const std::string line = R"({"recv":"2024-03-01T12:00:00Z","kind":"feed","topic":"CarData.z","data":{},"ts":null})"
                           "\n"
                           R"({"recv":"2024-03-01T12:00:00Z","kind":"feed","topic":"Position.z","data":{},"ts":null})"
                           "\nbroken\n";
  for (const char* name : {"rec.jsonl", "rec.JSONL", "rec.json"}) testing::write_file(dir / name, line);
  struct Row {
    std::string target;
    std::optional<std::vector<std::string>> topics;
    std::string first;  // the first item, or the opening error
  } rows[] = {
      {(dir / "rec.jsonl").string(), std::nullopt, "CarData"},
      {(dir / "rec.jsonl").string(), std::vector<std::string>{"Position.z"}, "Position"},
      {(dir / "rec.JSONL").string(), std::nullopt,
       "nothing cached for " + (dir / "rec.JSONL").string() + "/. Run `kvt-engine pull " + (dir / "rec.JSONL").string() +
           "/`."},
      {(dir / "rec.json").string(), std::nullopt, "nothing cached for " + (dir / "rec.json").string() + "/."},
      {(dir / "missing.jsonl").string(), std::nullopt, "nothing cached for " + (dir / "missing.jsonl").string() + "/."},
  };
  for (const auto& r : rows) {
    auto s = source(r.target, dir.path(), r.topics);
    if (!s) {
      EXPECT_TRUE(s.error().message().starts_with(r.first)) << r.target << ": " << s.error().message();
      continue;
    }
    Drained got = drain(**s);
    ASSERT_FALSE(got.items.empty());
    EXPECT_EQ(got.items[0], r.first);
    // The broken line passes the filter as an error item.
    EXPECT_TRUE(got.items.back().starts_with("bad line: ")) << got.items.back();
    EXPECT_EQ(got.items.size(), r.topics ? 2u : 3u);
  }
}

// ---- cached sessions ----------------------------------------------------------------------

// A scratch cache: topic tables, an optional manifest and raw stream files.
struct Cache {
  TempDir root;
  std::string session = "2024/m/s/";

  void table(const std::string& topic, const std::vector<std::pair<int64_t, std::string>>& rows) {
    std::vector<pq::TopicRow> out;
    for (size_t i = 0; i < rows.size(); ++i) out.push_back({rows[i].first, static_cast<int32_t>(i), rows[i].second});
    fs::create_directories(cache::session_dir(session, root.path()));
    auto w = pq::write_topic(cache::topic_file(session, topic, root.path()).string(), out);
    ASSERT_TRUE(w) << w.error().message();
  }
  void raw(const std::string& feed, const std::string& text) {
    fs::path p = stream_file(session, feed, root.path());
    fs::create_directories(p.parent_path());
    testing::write_file(p, text);
  }
  void manifest(const std::string& text) {
    fs::create_directories(cache::session_dir(session, root.path()));
    testing::write_file(cache::session_dir(session, root.path()) / "manifest.json", text);
  }
  std::vector<std::string> order() {
    auto s = archive(session, root.path());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) return {};
    std::vector<std::string> out;
    while (auto item = (*s)->next())
      out.push_back(*item ? (*item)->topic + "@" + std::to_string((*item)->t) + "#" + std::to_string((*item)->seq)
                          : "error");
    return out;
  }
};

TEST(Merge, FixedOrderOfTimeAndTopicRank) {
  using Order = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::pair<int64_t, std::string>>>> tables;
    Order want;
  } cases[] = {
      {"TimingData before WeatherData at the same time",
       {{"WeatherData", {{0, "{}"}}}, {"TimingData", {{0, "{}"}}}},
       {"TimingData@0#0", "WeatherData@0#0"}},
      {"CarData before Position by name",
       {{"Position.z", {{5, "{}"}}}, {"CarData.z", {{5, "{}"}}}},
       {"CarData@5#0", "Position@5#0"}},
      {"SessionStatus, TrackStatus, TimingAppData, TimingData ranks",
       {{"SessionStatus", {{0, "{}"}, {5000, "{}"}}},
        {"TrackStatus", {{5000, "{}"}}},
        {"TimingData", {{5000, "{}"}}},
        {"TimingAppData", {{5000, "{}"}}},
        {"Heartbeat", {{4999, "{}"}}}},
       {"SessionStatus@0#0", "Heartbeat@4999#0", "SessionStatus@5000#1", "TrackStatus@5000#0", "TimingAppData@5000#0",
        "TimingData@5000#0"}},
      {"equal times keep stored order; a bad row is an error item",
       {{"RaceControlMessages", {{7, R"({"n":1})"}, {7, "{broken"}, {7, R"({"n":3})"}, {3, "{}"}}}},
       {"RaceControlMessages@7#0", "error", "RaceControlMessages@7#2", "RaceControlMessages@3#3"}},
  };
  for (const auto& c : cases) {
    Cache cache;
    for (const auto& [topic, rows] : c.tables) cache.table(topic, rows);
    EXPECT_EQ(cache.order(), c.want) << c.name;
  }
}

TEST(Merge, TopicListingAndRawStreams) {
  Cache c;
  c.table("TimingData", {{0, "{}"}});
  c.table("CarData", {{1, "{}"}});
  // Listed "ok" but without its table: not replayable; WeatherData has no entry at all.
  c.manifest(R"({"topics":{"CarData.z":{"status":"ok"},"TimingData":{"status":"error"},"Heartbeat":{"status":"ok"}}})");
  c.table("WeatherData", {{2, "{}"}});
  c.raw("CarData", "\xEF\xBB\xBF" "00:00:01.000{\"Entries\":[]}\r\n");
  c.raw("TeamRadio", "00:00:00.500{\"Captures\":[]}\r\n\r\n00:01:00.000{\"Captures\":{\"1\":{}}}\r\n");
  auto topics = cached_topics(c.session, c.root.path());
  ASSERT_TRUE(topics);
  EXPECT_EQ(*topics, (std::vector<std::string>{"CarData", "CarData.z", "TeamRadio"}));
  // The table wins over the raw file, and "CarData" and "CarData.z" are one topic, replayed
  // once; TeamRadio comes from its raw stream.
  EXPECT_EQ(c.order(), (std::vector<std::string>{"CarData@1#0", "TeamRadio@500#0", "TeamRadio@60000#1"}));

  auto filtered = archive(c.session.substr(0, c.session.size() - 1), c.root.path(), std::vector<std::string>{"X"});
  ASSERT_FALSE(filtered);
  EXPECT_EQ(filtered.error().message(), "nothing cached for 2024/m/s/. Run `kvt-engine pull 2024/m/s/`.");
  auto missing = topic_stream(c.session, "Position.z", c.root.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Position is not cached for 2024/m/s/. Run `kvt-engine pull 2024/m/s/` or `kvt-engine replay 2024/m/s/ "
            "--fetch`.");
  EXPECT_EQ(stream_file("/2024/m/s/", "CarData.z", fs::path("/r")), fs::path("/r/streams/2024/m/s/CarData.z.jsonStream"));
}

TEST(Merge, NoManifestListsUpperCaseTables) {
  Cache c;
  c.table("TimingData", {{0, "{}"}});
  c.table("Émission", {{0, "{}"}});
  c.table("laps", {{0, "{}"}});
  testing::write_file(cache::session_dir(c.session, c.root.path()) / ".parquet", "");
  auto topics = cached_topics(c.session, c.root.path());
  ASSERT_TRUE(topics);
  EXPECT_EQ(*topics, (std::vector<std::string>{"TimingData", "Émission"}));
}

// The real session: one stream of every cached message in the fixed order, each topic's
// messages in their stored order and all of them there.
TEST(Merge, RealSessionOrder) {
  auto& pulled = testing::PulledSession::get();
  Deltas s = open_or_fail(testing::MEXICO_Q, pulled.root.path());
  ASSERT_TRUE(s);
  auto rank = [](const std::string& n) {
    return n == "SessionStatus" ? 0 : n == "TrackStatus" ? 1 : n == "TimingAppData" ? 2 : n == "TimingData" ? 3 : 4;
  };
  std::map<std::string, uint64_t> counts;
  std::optional<Delta> prev;
  uint64_t n = 0;
  while (auto item = s->next()) {
    ASSERT_TRUE(*item) << item->error().message();
    Delta d = std::move(**item);
    EXPECT_EQ(d.seq, counts[d.topic]++);
    if (prev) {
      ASSERT_GE(d.t, prev->t);
      if (d.t == prev->t && d.topic != prev->topic) {
        int a = rank(prev->topic), b = rank(d.topic);
        EXPECT_TRUE(a < b || (a == b && a == 4 && prev->topic < d.topic)) << prev->topic << " then " << d.topic;
      }
    }
    prev = std::move(d);
    ++n;
  }
  // Every line of every stream file, counted here from the files themselves.
  fs::path folder = testing::test_archive() / testing::MEXICO_Q;
  uint64_t lines = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() != ".jsonStream") continue;
    std::string text = testing::read_file(e.path());
    std::string topic(cache::plain_topic(e.path().stem().string()));
    uint64_t k = 0;
    size_t from = 0;
    while (from < text.size()) {
      size_t nl = text.find('\n', from);
      std::string_view l(text.data() + from, (nl == std::string::npos ? text.size() : nl) - from);
      if (l.find_first_not_of("\r \t") != std::string_view::npos) ++k;
      from = nl == std::string::npos ? text.size() : nl + 1;
    }
    EXPECT_EQ(counts[topic], k) << topic;
    lines += k;
  }
  EXPECT_EQ(n, lines);
  EXPECT_GT(n, 20000u);
}

// Lists that arrive as arrays and then grow by index keys read back as lists, in the order and
// with the number of elements of the keyframe the fixture builder merged in Python.
TEST(Merge, RealListsReadBack) {
  auto& pulled = testing::PulledSession::get();
  Deltas s = open_or_fail(testing::MEXICO_Q, pulled.root.path(),
                          std::vector<std::string>{"RaceControlMessages", "TeamRadio"});
  State state;
  while (auto item = s->next()) {
    ASSERT_TRUE(*item);
    state.apply(**item);
  }
  struct Row {
    const char* topic;
    const char* member;
  } rows[] = {{"RaceControlMessages", "Messages"}, {"TeamRadio", "Captures"}};
  for (const auto& r : rows) {
    const json::Value* v = state.get(r.topic);
    ASSERT_NE(v, nullptr) << r.topic;
    EXPECT_TRUE(js::get(*v, r.member).is_obj()) << r.topic << ": merged into, so index-keyed";
    auto list = as_list(js::get(*v, r.member));
    ASSERT_TRUE(list) << r.topic;
    auto keyframe = cache::read_keyframe(testing::MEXICO_Q, r.topic, pulled.root.path());
    ASSERT_TRUE(keyframe && *keyframe) << r.topic;
    auto want = as_list(js::get(**keyframe, r.member));
    ASSERT_TRUE(want) << r.topic;
    ASSERT_EQ(list->size(), want->size()) << r.topic;
    EXPECT_GT(list->size(), 5u) << r.topic;
    for (size_t i = 0; i < list->size(); ++i) EXPECT_TRUE(py_eq(*(*list)[i], *(*want)[i])) << r.topic << " " << i;
  }
}

}  // namespace
}  // namespace kvt::replay
