// The live graph over small hand-made registries and messages: when it ticks, which nodes run,
// keep or wait, the live sources, the console block, the check's details and the safety of
// its work and batch folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "feed/cache.h"
#include "graph/live.h"
#include "graph/live_check.h"
#include "graph/tables.h"
#include "graph/tel_value.h"
#include "graph/tick_console.h"
#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "graph/key.h"
#include "testing/testing.h"

namespace kvt::grid::live {
namespace {

using Cadence = engine::Live;
using engine::NodeDef;
using engine::Registry;
using Names = std::vector<std::string>;

// Drives a Live by hand: short JSON texts become deltas, small() supplies nodes whose outcome is
// known in advance, and each test feeds messages and then reads the returned tick or the Live's
// public state (values, versions, keys, errors, ticks). A completed lap counts once a later
// message finalises it, so the sequences feed one lap more than they expect to see ticked. Nodes
// without a due cadence wait for close(), which is why tests of such nodes close first. The later
// tests cover paths, the folders on disk, the comparison with a batch run and the console text.
json::Value J(std::string_view text) { return *json::parse(text); }

replay::Delta D(std::string topic, int64_t t, std::string_view data) {
  replay::Delta d;
  d.topic = std::move(topic);
  d.t = t;
  d.data = J(data);
  return d;
}

// A message that completes lap n of car c (finalised by a later message).
replay::Delta lap_msg(const std::string& car, int n, int64_t t, bool pit = false) {
  // The flag is spliced in after the lap count: car "1", n 3 and pit true give {"Lines": {"1":
  // {"NumberOfLaps": 3, "InPit": true}}}.
  std::string extra = pit ? R"(, "InPit": true)" : "";
  return D("TimingData", t, R"({"Lines": {")" + car + R"(": {"NumberOfLaps": )" + std::to_string(n) + extra + "}}}");
}

// The result grows with each finalised lap, so a node with this body changes its value whenever a
// new lap arrives. Both nodes that use it list laps as their input.
int64_t count_laps(const engine::Ctx& ctx) { return static_cast<int64_t>((*ctx.need<laps::Laps>("laps"))->size()); }

// The five sources (their bodies are never called live), a per-lap, a per-stint and a
// session-end node, a failing node and one that requires it.
Registry small() {
  auto src = [](std::string n) { return NodeDef::make<int64_t>(n, {}, [](const engine::Ctx&) { return int64_t{0}; }); };
  std::vector<NodeDef> nodes;
  nodes.push_back(NodeDef::make<json::Value>("info", {}, [](const engine::Ctx&) { return json::Value(); }));
  nodes.push_back(NodeDef::make<std::optional<int64_t>>("total_laps", {}, [](const engine::Ctx&) {
    return std::optional<int64_t>();
  }));
  nodes.push_back(NodeDef::make<laps::Laps>("laps", {}, [](const engine::Ctx&) { return laps::Laps{}; }));
  // This node and stint share one body and one input, so a difference between them in a tick comes
  // from the cadence alone.
  nodes.push_back(NodeDef::make<int64_t>("per_lap", {"laps"}, count_laps).cadence(Cadence::PerLap));
  nodes.push_back(NodeDef::make<int64_t>("stint", {"laps"}, count_laps).cadence(Cadence::PerStint));
  // No cadence is set, so this node is deferred at every lap tick and first runs at the close.
  nodes.push_back(NodeDef::make<int64_t>("at_end", {"info"}, [](const engine::Ctx&) { return int64_t{1}; }));
  // Reruns whenever per_lap changes but gives 7 each time. That makes it the point where a change
  // stops: after_flat, which depends on it, has no reason to run again.
  nodes.push_back(NodeDef::make<int64_t>("flat", {"per_lap"}, [](const engine::Ctx&) { return int64_t{7}; })
                      .cadence(Cadence::PerLap));
  nodes.push_back(NodeDef::make<int64_t>("after_flat", {"flat"}, [](const engine::Ctx&) { return int64_t{8}; })
                      .cadence(Cadence::PerLap));
  // Fails with a fixed text, which the tests find again in live.errors. With no cadence it is not
  // reached before the close.
  nodes.push_back(NodeDef::make<int64_t>("boom", {}, [](const engine::Ctx&) -> Result<int64_t> {
    return fail("no luck");
  }));
  // Its body would succeed; it exists to show that a node whose input failed is recorded as
  // skipped instead of run.
  nodes.push_back(NodeDef::make<int64_t>("needs_boom", {"boom"}, [](const engine::Ctx&) { return int64_t{2}; }));
  (void)src;
  return Registry(std::move(nodes));
}

// Live::make takes the registry by pointer. The static outlives the Live objects that the tests
// hold as locals.
const Registry& small_reg() {
  static Registry r = small();
  return r;
}

// The two nullopt arguments leave out the base folder for the mirror and the cache root, which the
// nodes of small_reg() do not need, as none of them reads a file.
Live make(Names targets, const Registry& reg = small_reg()) {
  auto l = Live::make("2025/m/s/", targets, {}, std::nullopt, std::nullopt, &reg);
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  return std::move(*l);
}

TEST(Live, TicksOnTheFirstCompletionOfEachNewLap) {
  Live live = make({"per_lap"});
  struct Step {
    const char* name;
    replay::Delta d;
    std::optional<int64_t> tick;
  };
  // Lap 1 ticks at 2000, when car 1's completion is finalised; car 2's lap 1 is finalised at 3000
  // and gives no second tick. The weather message at 4000 leaves car 1's lap 2 open, so the tick
  // for lap 2 comes at 5000.
  std::vector<Step> steps = {
      {"car 1 reaches lap 1", lap_msg("1", 1, 1000), std::nullopt},
      {"car 2 reaches lap 1, finalising car 1's lap 1", lap_msg("2", 1, 2000), 1},
      {"car 1 reaches lap 2, finalising car 2's lap 1", lap_msg("1", 2, 3000), std::nullopt},
      {"an unrelated topic finalises car 1's lap 2", D("WeatherData", 4000, "{}"), std::nullopt},
      {"car 2 reaches lap 2, finalising car 1's lap 2", lap_msg("2", 2, 5000), 2},
      {"car 1 reaches lap 3, finalising car 2's lap 2", lap_msg("1", 3, 6000), std::nullopt},
  };
  for (auto& s : steps) {
    auto r = live.feed(s.d);
    ASSERT_TRUE(r) << s.name;
    // r holds an error or an optional tick, and the tick's lap is itself optional. Both sides are
    // brought to one plain optional, so "no tick" compares as nullopt.
    EXPECT_EQ(r->has_value() ? std::optional<int64_t>((*r)->lap) : std::nullopt,
              s.tick ? std::optional<int64_t>(*s.tick) : std::nullopt)
        << s.name;
  }
  // Only messages that reach the lap builder finalise laps: the weather did not.
  EXPECT_EQ(live.ticks.size(), 2u);
}

TEST(Live, DeferSetsPendingAndStillMovesMaxLap) {
  Live live = make({"per_lap"});
  // The second message below finalises lap 1, which would normally tick. With defer set, feed
  // returns no tick and records none, but sets pending and raises max_lap to 1.
  live.defer = true;
  ASSERT_TRUE(live.feed(lap_msg("1", 1, 1000)));
  auto r = live.feed(lap_msg("1", 2, 2000));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(live.pending);
  EXPECT_EQ(live.max_lap, 1);
  EXPECT_TRUE(live.ticks.empty());
}

TEST(Live, CadencesKeptRanChangedAndSkipped) {
  // Inputs need not be named: laps, flat, info and boom are missing from this list, yet they turn
  // up in the ticks because the named nodes depend on them.
  Live live = make({"per_lap", "stint", "at_end", "after_flat", "needs_boom"});
  ASSERT_TRUE(live.feed(lap_msg("1", 1, 1000)));
  auto t1 = live.feed(lap_msg("1", 2, 2000));
  ASSERT_TRUE(t1 && t1->has_value());
  const Tick& a = **t1;
  EXPECT_EQ(a.ran, (Names{"laps", "per_lap", "flat", "after_flat"}));
  // On the first tick no node has an earlier value to compare with, so all that ran also count as
  // changed.
  EXPECT_EQ(a.changed, a.ran);
  // laps sets no cadence either, yet it ran, since per_lap needs it. info waits here together with
  // at_end, the node that needs it.
  EXPECT_EQ(a.deferred, (Names{"stint", "info", "at_end", "boom", "needs_boom"}));
  // Lap 2: laps and per_lap change; flat is recomputed equal, so after_flat is kept.
  auto t2 = live.feed(lap_msg("1", 3, 3000));
  ASSERT_TRUE(t2 && t2->has_value());
  EXPECT_EQ((*t2)->ran, (Names{"laps", "per_lap", "flat"}));
  EXPECT_EQ((*t2)->changed, (Names{"laps", "per_lap"}));
  EXPECT_EQ((*t2)->kept, (Names{"after_flat"}));
  // The pit flag goes to the lap being driven (4); its finalisation makes stint due once.
  auto has = [](const Names& v, const char* n) { return std::find(v.begin(), v.end(), n) != v.end(); };
  // Repeats lap 3 and adds the pit flag, so the message brings no new lap of its own.
  ASSERT_TRUE(live.feed(lap_msg("1", 3, 3500, true)));
  auto t3 = live.feed(lap_msg("1", 4, 4000));
  ASSERT_TRUE(t3 && t3->has_value());
  EXPECT_TRUE(has((*t3)->deferred, "stint"));
  auto t4 = live.feed(lap_msg("1", 5, 5000));
  ASSERT_TRUE(t4 && t4->has_value());
  // The count of in-laps goes up when the flagged lap is finalised, and in the same tick stint
  // runs. The next tick brings no further in-lap, so stint is back among the deferred.
  EXPECT_EQ(live.inputs.in_laps, 1u);
  EXPECT_TRUE(has((*t4)->ran, "stint"));
  EXPECT_TRUE(has((*t4)->ran, "laps"));
  auto t5 = live.feed(lap_msg("1", 6, 6000));
  ASSERT_TRUE(t5 && t5->has_value());
  EXPECT_TRUE(has((*t5)->deferred, "stint"));
  // The close runs everything; the failure and the skip are recorded.
  auto fin = live.close();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->final);
  // The closing tick belongs to no lap; it is told apart by final.
  EXPECT_FALSE(fin->lap);
  EXPECT_TRUE(fin->deferred.empty());
  EXPECT_EQ(live.errors.at("boom"), "no luck");
  EXPECT_EQ(live.errors.at("needs_boom"), "skipped: boom failed");
  // The skipped node counts as an error of the tick beside the one that really failed.
  ASSERT_EQ(fin->errors.size(), 2u);
  // A failure counts as a change too: boom had no outcome before the close and has one now.
  EXPECT_NE(std::find(fin->changed.begin(), fin->changed.end(), "boom"), fin->changed.end());
  // Nothing changed since lap 5 but the closed flag: after_flat stays kept.
  EXPECT_NE(std::find(fin->kept.begin(), fin->kept.end(), "after_flat"), fin->kept.end());
}

TEST(Live, VersionsMoveOnlyWhenAValueChanges) {
  Live live = make({"per_lap", "after_flat"});
  ASSERT_TRUE(live.feed(lap_msg("1", 1, 1000)));
  ASSERT_TRUE(live.feed(lap_msg("1", 2, 2000)));
  // Copies, not references, because the next tick updates both maps in place.
  const auto v1 = live.versions;
  const auto k1 = live.keys;
  for (const char* n : {"laps", "per_lap", "flat", "after_flat"}) EXPECT_TRUE(v1.contains(n)) << n;
  auto t2 = live.feed(lap_msg("1", 3, 3000));
  ASSERT_TRUE(t2 && t2->has_value());
  // The source ran on new messages and per_lap counted one more lap: both move.
  EXPECT_GT(live.versions.at("laps"), v1.at("laps"));
  EXPECT_GT(live.versions.at("per_lap"), v1.at("per_lap"));
  // flat ran again on the new per_lap and gave the same value: its version, and so the key of
  // after_flat, stay, and after_flat is kept.
  EXPECT_EQ(live.versions.at("flat"), v1.at("flat"));
  // A key stands for a node's inputs and a version for its value. per_lap's new version alters
  // flat's key and forces the rerun; the result is 7 again, so flat's version stays.
  EXPECT_NE(live.keys.at("flat"), k1.at("flat"));
  EXPECT_EQ(live.keys.at("after_flat"), k1.at("after_flat"));
  EXPECT_EQ(live.versions.at("after_flat"), v1.at("after_flat"));
  EXPECT_EQ((*t2)->kept, (Names{"after_flat"}));
}

TEST(Live, EachNodeKeepsItsScratchFromTickToTick) {
  // A node counting its own calls in its scratch, beside one that only looks for a scratch.
  std::vector<NodeDef> nodes;
  nodes.push_back(NodeDef::make<laps::Laps>("laps", {}, [](const engine::Ctx&) { return laps::Laps{}; }));
  nodes.push_back(NodeDef::make<int64_t>("calls", {"laps"}, [](const engine::Ctx& ctx) -> int64_t {
                    // The counter in a fresh scratch starts at 0, so the first call returns 1. The
                    // -1 marks a context without a scratch and cannot be mistaken for a count.
                    return ctx.scratch() ? ++ctx.scratch()->get<int64_t>() : -1;
                  }).cadence(Cadence::PerLap));
  // Has to stay at 0 while calls counts up to 3. If the two nodes shared one scratch, this one
  // would read the other's counter.
  nodes.push_back(NodeDef::make<int64_t>("other", {"laps"}, [](const engine::Ctx& ctx) -> int64_t {
                    return ctx.scratch() ? ctx.scratch()->get<int64_t>() : -1;
                  }).cadence(Cadence::PerLap));
  const Registry reg(std::move(nodes));
  Live live = make({"calls", "other"}, reg);
  ASSERT_TRUE(live.feed(lap_msg("1", 1, 1000)));
  for (int64_t want = 1; want <= 3; ++want) {
    // Feeds laps 2, 3 and 4 at 2000, 3000 and 4000. Each finalises the lap before it, so both
    // nodes run once per round.
    auto t = live.feed(lap_msg("1", static_cast<int>(want) + 1, 1000 * (want + 1)));
    ASSERT_TRUE(t && t->has_value());
    EXPECT_EQ(*live.values.at("calls").as<int64_t>(), want);
    EXPECT_EQ(*live.values.at("other").as<int64_t>(), 0);
  }
  // A batch context has none.
  EXPECT_EQ(engine::Ctx("p", std::nullopt, false, {}).scratch(), nullptr);
}

TEST(Live, ProvisionalTicksReplaceOnlyTheirOwnEntry) {
  Live live = make({"per_lap"});
  ASSERT_TRUE(live.feed(lap_msg("1", 1, 1000)));
  ASSERT_TRUE(live.feed(lap_msg("1", 2, 2000)));
  auto p1 = live.provisional();
  auto p2 = live.provisional();
  ASSERT_TRUE(p1 && p2);
  // One lap tick and two provisional ones: the second provisional call adds an entry and leaves
  // the first in place.
  ASSERT_EQ(live.ticks.size(), 3u);
  EXPECT_FALSE(live.ticks[0].provisional);
  EXPECT_TRUE(live.ticks[1].provisional && live.ticks[2].provisional);
  // A provisional tick carries the highest finalised lap. Lap 2 has been reported but is still
  // open, so the number is 1.
  EXPECT_EQ(live.ticks[2].lap, 1);
  EXPECT_FALSE(live.ticks[2].final);
}

TEST(Live, CloseWithoutMessages) {
  Live live = make({"per_lap"});
  auto fin = live.close();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->final);
  EXPECT_FALSE(fin->lap.has_value());
}

// A lap count above the bound (500, or the LapCount's TotalLaps + 5) neither ticks nor moves
// the highest lap; the merged state keeps the line as it came.
TEST(Live, LapCountsAboveTheBoundAreIgnored) {
  Live live = make({"per_lap"});
  struct Step {
    const char* name;
    replay::Delta d;
    std::optional<int64_t> tick;
  };
  // The bound starts at 500, so 1e15 is refused as a lap, though its message still finalises lap
  // 1. TotalLaps 3 moves the bound to 3 + 5 = 8: lap 9 is refused, lap 8 is just allowed. Car 2's
  // line at 6000 carries no lap count and still finalises it, giving tick 8 with laps 2 to 7 never
  // seen.
  std::vector<Step> steps = {
      {"car 1 reaches lap 1", lap_msg("1", 1, 1000), std::nullopt},
      {"1e15, finalising lap 1", D("TimingData", 2000, R"({"Lines": {"1": {"NumberOfLaps": 1e15}}})"), 1},
      {"2^63 - 1", D("TimingData", 3000, R"({"Lines": {"1": {"NumberOfLaps": 9223372036854775807}}})"), std::nullopt},
      {"a race of 3 laps", D("LapCount", 3500, R"({"TotalLaps": 3})"), std::nullopt},
      {"lap 9 of 3", lap_msg("1", 9, 4000), std::nullopt},
      {"lap 8 of 3", lap_msg("1", 8, 5000), std::nullopt},
      {"finalising lap 8", D("TimingData", 6000, R"({"Lines": {"2": {"Position": "2"}}})"), 8},
  };
  for (auto& s : steps) {
    auto r = live.feed(s.d);
    ASSERT_TRUE(r) << s.name;
    EXPECT_EQ(r->has_value() ? std::optional<int64_t>((*r)->lap) : std::nullopt, s.tick) << s.name;
    for (const laps::Lap& l : live.completed) EXPECT_LE(l.lap, 8) << s.name;
  }
  EXPECT_EQ(live.max_lap, 8);
  // The merged line holds the last count sent, 8, which has replaced the refused values before it.
  const json::Value& line = *live.inputs.state.get("TimingData")->find("Lines")->find("1");
  EXPECT_EQ(pyjson::dumps(line, pyjson::COMPACT_UTF8), R"({"NumberOfLaps":8})");
}

TEST(Live, InfoAndTotalLapsSources) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> msgs;
    std::string info;
    std::optional<int64_t> total;
  };
  // The total is taken from a JSON integer only: 58 counts, while the text "58" and the float 58.0
  // leave it empty. A null SessionInfo gives an empty object, the same as no message.
  std::vector<Row> rows = {
      {"nothing", {}, "{}", std::nullopt},
      {"archive status dropped", {{"SessionInfo", R"({"Name": "Race", "ArchiveStatus": {"Status": "Complete"}})"}},
       R"({"Name":"Race"})", std::nullopt},
      {"null info", {{"SessionInfo", "null"}}, "{}", std::nullopt},
      {"integer 58", {{"LapCount", R"({"TotalLaps": 58})"}}, "{}", 58},
      {"text 58", {{"LapCount", R"({"TotalLaps": "58"})"}}, "{}", std::nullopt},
      {"float 58.0", {{"LapCount", R"({"TotalLaps": 58.0})"}}, "{}", std::nullopt},
  };
  for (const auto& r : rows) {
    Live live = make({"info", "total_laps"});
    for (const auto& [topic, data] : r.msgs) ASSERT_TRUE(live.feed(D(topic, 10, data)));
    // Neither node has a cadence and no row completes a lap, so the values exist only after the
    // close.
    ASSERT_TRUE(live.close()) << r.name;
    EXPECT_EQ(pyjson::dumps(*live.values.at("info").as<json::Value>(), pyjson::COMPACT_UTF8), r.info) << r.name;
    EXPECT_EQ(*live.values.at("total_laps").as<std::optional<int64_t>>(), r.total) << r.name;
  }
}

TEST(Live, UnknownTopicChangesNoSourceAndBadInputIsReturned) {
  Live live = make({"per_lap"});
  // The version of the topics that laps reads. If it moved on an unrelated topic, laps would look
  // out of date without new data.
  const std::string before = live.inputs.version(*topics_of("laps"));
  ASSERT_TRUE(live.feed(D("Mystery", 5, "{}")));
  EXPECT_EQ(live.inputs.version(*topics_of("laps")), before);
  EXPECT_EQ(live.inputs.state.count("Mystery"), 1u);
  // The entry has X but neither Y nor Z. feed returns this as an error instead of filling in a
  // coordinate.
  auto bad = live.feed(D("Position", 6, R"({"Position": [{"Timestamp": "2025-01-01T00:00:00Z", "Entries": {"1": {"X": 1}}}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Position entry with a missing coordinate");
  auto hb = live.feed(D("Heartbeat", 7, R"({"Utc": "not a time"})"));
  EXPECT_FALSE(hb);
  EXPECT_EQ(live.inputs.state.count("Position"), 1u);  // applied, yet no tick and no sample
  // After two refused messages the same Live still takes laps and ticks.
  ASSERT_TRUE(live.feed(lap_msg("1", 1, 1000)));
  auto t = live.feed(lap_msg("1", 2, 2000));
  ASSERT_TRUE(t && t->has_value());
  // A version text lists each name with its state: no CarData message has come, so its count is 0,
  // and ":closed" stands for the flag that close() sets.
  EXPECT_EQ(live.inputs.version({"CarData", ":closed"}), "CarData=0,:closed=False");
}

TEST(Live, Canonical) {
  struct Row {
    const char* in;
    const char* out;
  };
  // An object whose keys run from "0" without a gap becomes an array, at any depth: {"x": {"0":
  // 1}} gives {"x":[1]}. Keys that start at "1" stay an object, and so does the empty object,
  // which could be either.
  for (const Row& r : std::vector<Row>{{R"({"0": "a", "1": "b"})", R"(["a","b"])"},
                                      {R"({"x": {"0": 1}})", R"({"x":[1]})"},
                                      {"{}", "{}"},
                                      {"[]", "[]"},
                                      {R"({"1": "a"})", R"({"1":"a"})"},
                                      {R"([{"0": 2}])", "[[2]]"}}) {
    EXPECT_EQ(pyjson::dumps(canonical(J(r.in)), pyjson::COMPACT_UTF8), r.out) << r.in;
  }
}

TEST(Live, PathsAreTrimmedAndCheckedForEscapes) {
  const Registry& reg = small_reg();
  for (const char* ok : {"live/", "2025/m/s/", "/2025/m/s"}) {
    EXPECT_TRUE(Live::make(ok, Names{"per_lap"}, {}, std::nullopt, std::nullopt, &reg)) << ok;
  }
  for (const char* bad : {"2025/../../etc/", "a\\b", ".."}) {
    EXPECT_FALSE(Live::make(bad, Names{"per_lap"}, {}, std::nullopt, std::nullopt, &reg)) << bad;
  }
  // The length is given because a string_view built from the bare literal would end at the NUL and
  // pass on just "a".
  auto nul = Live::make(std::string_view("a\0b", 3), Names{"per_lap"}, {}, std::nullopt, std::nullopt, &reg);
  EXPECT_FALSE(nul);
  EXPECT_FALSE(archive_run("2025/../x/", std::nullopt, Names{"per_lap"}, &reg));
  // An unknown target is refused when the Live is made, before any message is fed.
  auto unknown = Live::make("s", Names{"nope"}, {}, std::nullopt, std::nullopt, &reg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown node \"nope\"");
}

TEST(LinkWeekend, LinksTheOtherSessionsOnly) {
  testing::TempDir root, dest;
  std::filesystem::create_directories(root.path() / "2025/m/q");
  std::filesystem::create_directories(root.path() / "2025/m/r");
  testing::write_file(root.path() / "2025/m/notes.txt", "x");
  // This path has no meeting folder above the session, so there is nothing to link, and the call
  // still succeeds.
  ASSERT_TRUE(link_weekend("live/", root.path(), dest.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dest.path()));
  ASSERT_TRUE(link_weekend("/2025/m/q/", root.path(), dest.path()));
  EXPECT_TRUE(std::filesystem::is_symlink(dest.path() / "2025/m/r"));
  // symlink_status looks at the entry itself, so a link whose target is missing would also be
  // found here.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest.path() / "2025/m/q")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest.path() / "2025/m/notes.txt")));
}

// A file node over TimingData.parquet: its row count, read from the context's root.
Registry with_file_node() {
  std::vector<NodeDef> nodes = small().nodes();
  nodes.push_back(NodeDef::make<int64_t>("timing_rows", {}, [](const engine::Ctx& ctx) -> Result<int64_t> {
                    // Path and root come from the context, so under a Live the node reads the
                    // mirror that the Live wrote. A topic without a file gives -1, distinct from a
                    // file with 0 rows.
                    auto rows = cache::read_topic(ctx.path(), "TimingData", ctx.root());
                    if (!rows) return std::unexpected(rows.error());
                    return *rows ? static_cast<int64_t>((*rows)->size()) : -1;
                  })
                      .fingerprint_by(engine::files_of({"TimingData.parquet"}))
                      .cadence(Cadence::PerLap));
  return Registry(std::move(nodes));
}

TEST(LiveFolders, MirrorsArePrivateAndRemoved) {
  static Registry reg = with_file_node();
  testing::TempDir base;
  auto feed_two_laps = [](Live& l) {
    ASSERT_TRUE(l.feed(lap_msg("1", 1, 1000)));
    ASSERT_TRUE(l.feed(lap_msg("1", 2, 2000)));
  };
  // Two Lives over the same session, base folder and process, the case in which folder names could
  // collide.
  auto a = Live::make("2025/m/q/", Names{"timing_rows"}, {}, base.path(), std::nullopt, &reg);
  auto b = Live::make("2025/m/q/", Names{"timing_rows"}, {}, base.path(), std::nullopt, &reg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->file_nodes, Names{"timing_rows"});
  feed_two_laps(*a);
  feed_two_laps(*b);
  ASSERT_TRUE(a->work() && b->work());
  EXPECT_NE(*a->work(), *b->work());  // same pid, same tick count, two folders
  EXPECT_TRUE(a->work()->filename().string().starts_with("kvt-live-" + std::to_string(::getpid()) + "-0-"));
  struct stat st{};
  ASSERT_EQ(::stat(a->work()->c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto sess = *a->work() / "2025/m/q";
  EXPECT_TRUE(std::filesystem::exists(sess / "TimingData.parquet"));
  EXPECT_TRUE(std::filesystem::exists(sess / "keyframes/TimingData.json"));
  // Both messages are in the file, including the lap 2 report that is not yet finalised: rows
  // count messages, not completed laps.
  EXPECT_EQ(*a->values.at("timing_rows").as<int64_t>(), 2);
  auto manifest = json::parse(testing::read_file(sess / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(pyjson::dumps(*manifest, pyjson::COMPACT_UTF8),
            R"({"schema_version":1,"path":"2025/m/q/","topics":{"TimingData":{"status":"ok","file":"TimingData.parquet","rows":2}}})");
  // The path is copied now, because work() on b is empty after the move below.
  const auto b_work = *b->work();
  ASSERT_TRUE(a->close());
  EXPECT_TRUE(std::filesystem::exists(b_work / "2025/m/q/TimingData.parquet"));
  {
    // The move hands over the folder together with the duty to remove it, so b must no longer name
    // it. dropped removes it at the end of this block.
    Live dropped = std::move(*b);
    EXPECT_FALSE(b->work());
  }
  EXPECT_FALSE(std::filesystem::exists(b_work));  // dropped without close: removed all the same
}

TEST(LiveCheck, Details) {
  const Registry& reg = small_reg();
  Live live = make({"per_lap", "needs_boom", "at_end"});
  ASSERT_TRUE(live.close());
  struct Row {
    const char* name;
    std::function<void(Live&, engine::Run&)> setup;
    std::string node, verdict;
    std::optional<std::string> detail;
  };
  // Stands in for a batch run by copying the live outcome, so each row starts from two equal sides
  // and its setup introduces the single difference.
  auto base_run = [&] {
    engine::Run r;
    r.values = live.values;
    r.errors = {live.errors.begin(), live.errors.end()};
    return r;
  };
  (void)reg;
  // A failure on one side gives "error", with both texts shown in quotes and escaped. A value
  // missing on both sides is not taken as equal: it "differs" with 0 vs 0 bytes. In the per_lap
  // row the live count is 0, since no lap was fed, against 5 in the batch.
  std::vector<Row> rows = {
      {"equal values", [](Live&, engine::Run&) {}, "per_lap", "equal", std::nullopt},
      {"same failure both sides", [](Live&, engine::Run&) {}, "needs_boom", "equal", std::nullopt},
      {"fails only live", [](Live&, engine::Run& r) { r.errors.erase("boom"); }, "boom", "error",
       R"(live Some("no luck"), batch None)"},
      {"escaped error text", [](Live& l, engine::Run&) { l.errors["at_end"] = "a \"q\" \\ b\n"; }, "at_end", "error",
       R"(live Some("a \"q\" \\ b\n"), batch None)"},
      {"value lengths", [](Live&, engine::Run& r) { r.values["per_lap"] = engine::Value::of<int64_t>(5); }, "per_lap",
       "differs", std::nullopt},
      {"missing both sides", [](Live& l, engine::Run& r) { l.values.erase("laps"); r.values.erase("laps"); }, "laps",
       "differs", "0 vs 0 bytes"},
  };
  for (auto& row : rows) {
    // Made anew for each row, because some setups also edit the live side.
    Live copy = make({"per_lap", "needs_boom", "at_end"});
    ASSERT_TRUE(copy.close());
    engine::Run r = base_run();
    row.setup(copy, r);
    auto checks = check(copy, r);
    auto it = std::find_if(checks.begin(), checks.end(), [&](const NodeCheck& c) { return c.node == row.node; });
    ASSERT_NE(it, checks.end()) << row.name;
    EXPECT_EQ(it->verdict, row.verdict) << row.name;
    // A row that expects "differs" but gives no detail means the plain byte count, tested in the
    // other branch.
    if (row.verdict != "differs" || row.detail) {
      EXPECT_EQ(it->detail, row.detail) << row.name;
    } else {
      EXPECT_EQ(it->detail, "8 vs 8 bytes") << row.name;  // two i64 values of other content
    }
  }
}

// A registry with one node of each kind of value the detail distinguishes.
TEST(LiveCheck, TableAndByteDetails) {
  std::vector<NodeDef> nodes;
  nodes.push_back(NodeDef::make<tables::Tables>("tables", {}, [](const engine::Ctx&) { return tables::Tables{}; }));
  nodes.push_back(NodeDef::make<std::string>("blob", {}, [](const engine::Ctx&) { return std::string(); }));
  Registry reg(std::move(nodes));
  auto table = [](std::vector<std::string> names, std::vector<std::vector<int64_t>> cols) {
    pq::Table t;
    t.names = std::move(names);
    for (auto& c : cols) {
      pq::Col col(pq::Dtype::I64);
      for (int64_t v : c) col.push(pq::Cell(v));
      t.cols.push_back(std::move(col));
    }
    return t;
  };
  // A fixed one-row session table and a driver table of the given length, where column b is 2
  // except for its last cell. tabs(20, 2) and tabs(20, 3) thus differ in one cell. The test on
  // rows keeps back() away from an empty vector.
  auto tabs = [&](size_t rows, int64_t cell) {
    tables::Tables t;
    t.set("session", table({"a"}, {{1}}));
    std::vector<int64_t> a(rows, 1), b(rows, 2);
    if (rows) b.back() = cell;
    t.set("driver", table({"a", "b"}, {a, b}));
    return t;
  };
  struct Row {
    const char* name;
    tables::Tables live, batch;
    std::string detail;
  };
  tables::Tables cols_differ;
  cols_differ.set("session", table({"z"}, {{1}}));
  tables::Tables only_session;
  only_session.set("session", table({"a"}, {{1}}));
  // The detail names the first difference found. cols_differ also lacks the driver table, but the
  // column names of session are reported.
  std::vector<Row> rows = {
      {"rows", tabs(20, 2), tabs(19, 2), "/driver: 20 vs 19 rows"},
      {"one cell", tabs(20, 2), tabs(20, 3), "/driver/b"},
      {"columns", tabs(1, 2), cols_differ, "/session: columns"},
      {"missing table", tabs(1, 2), only_session, "/driver: missing"},
  };
  for (auto& r : rows) {
    auto l = Live::make("s", Names{"tables", "blob"}, {}, std::nullopt, std::nullopt, &reg);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->close());
    // The node bodies return empty values, so the row's own are put in after the close, which
    // would otherwise compute over them.
    l->values["tables"] = engine::Value::of<tables::Tables>(r.live);
    l->values["blob"] = engine::Value::of<std::string>(std::string(112, 'x'));
    engine::Run run;
    run.values["tables"] = engine::Value::of<tables::Tables>(r.batch);
    run.values["blob"] = engine::Value::of<std::string>(std::string(110, 'x'));
    auto c = check(*l, run);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].detail, r.detail) << r.name;
    // A text encodes as an 8-byte length and its bytes.
    EXPECT_EQ(c[1].detail, "120 vs 118 bytes") << r.name;
  }
}

TEST(TickConsole, Blocks) {
  // Builds a tick from counts, as the block prints how many nodes ran, were kept or waited. The
  // names matter only in changed, in errors and in the timings.
  auto tk = [](std::optional<int64_t> lap, bool final, int64_t clock, size_t ran, size_t changed, size_t kept,
               size_t deferred, double elapsed, std::vector<std::pair<std::string, double>> secs,
               std::vector<std::string> errs) {
    Tick t;
    t.lap = lap;
    t.final = final;
    t.clock_ms = clock;
    for (size_t i = 0; i < ran; ++i) t.ran.push_back("n" + std::to_string(i));
    for (size_t i = 0; i < changed; ++i) t.changed.push_back("c" + std::to_string(i));
    for (size_t i = 0; i < kept; ++i) t.kept.push_back("k");
    for (size_t i = 0; i < deferred; ++i) t.deferred.push_back("d");
    t.elapsed_s = elapsed;
    t.seconds = std::move(secs);
    for (auto& e : errs) t.errors.emplace_back(e, "x");
    return t;
  };
  struct Row {
    const char* name;
    Tick tick;
    bool verbose;
    std::string out;
  };
  // The clock is cut to whole seconds: 5025000 ms is 1:23:45 and 59999 ms is 0:00:59. The three
  // slowest nodes are listed, slowest first, so x at 0.01 drops out. The changed line needs both
  // verbose and a change, and a tick that has no lap and is not final prints as lap 0.
  std::vector<Row> rows = {
      {"lap 12", tk(12, false, 5025000, 14, 3, 21, 19, 0.85, {{"laps", 0.22}, {"rows.lap", 0.31}, {"rows.driver", 0.10}, {"x", 0.01}}, {}), false,
       "lap  12  1:23:45  ran 14 (3 changed) \u00b7 kept 21 \u00b7 deferred 19 \u00b7   0.85s  rows.lap 0.31, laps 0.22, "
       "rows.driver 0.10\n"},
      {"close with errors", tk(std::nullopt, true, 7267000, 54, 12, 0, 0, 12.40,
                               {{"rows.corner", 1.20}, {"session.model", 3.95}, {"strategy.regret", 4.10}},
                               {"straight_time.cols", "rows.straight"}),
       false,
       "close    2:01:07  ran 54 (12 changed) \u00b7 kept  0 \u00b7 deferred  0 \u00b7  12.40s  strategy.regret 4.10, "
       "session.model 3.95, rows.corner 1.20\n  errors: straight_time.cols, rows.straight\n"},
      {"ties by name descending", tk(1, false, 59999, 3, 0, 0, 0, 0.0, {{"a", 0.5}, {"b", 0.5}, {"c", 0.2}}, {}), true,
       "lap   1  0:00:59  ran  3 (0 changed) \u00b7 kept  0 \u00b7 deferred  0 \u00b7   0.00s  b 0.50, a 0.50, c 0.20\n"},
      {"an hour, verbose with changes", tk(std::nullopt, false, 3600000, 1, 2, 0, 0, 0.0, {}, {}), true,
       "lap   0  1:00:00  ran  1 (2 changed) \u00b7 kept  0 \u00b7 deferred  0 \u00b7   0.00s  \n         changed: c0, c1\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(tick_block(r.tick, r.verbose), r.out) << r.name;
}

}  // namespace
}  // namespace kvt::grid::live
