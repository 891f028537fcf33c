// The backfill's choice of sessions, its step on one session and its run with the log, against
// the local archive of real sessions and small trees of our own.
#include "season/backfill.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "archive/archive_server.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "graph/catalog.h"
#include "graph/node.h"
#include "graph/tables.h"
#include "testing/testing.h"

namespace kvt::backfill {
namespace {

namespace fs = std::filesystem;
using kvt::testing::TempDir;

// Paths in this file are relative to the archive or data root. This one keeps its trailing slash
// because tests append file names straight to it, such as "Index.json" and
// "TrackStatus.jsonStream".
constexpr const char* BRITISH_P1 = "2026/2026-07-05_British_Grand_Prix/2026-07-03_Practice_1/";

// KVT_TEST_ARCHIVE has to be set before a test calls this: getenv gives a null pointer otherwise,
// and a path cannot be built from one.
fs::path archive_root() { return std::getenv("KVT_TEST_ARCHIVE"); }

std::vector<std::string> paths_of(const std::vector<Todo>& todos) {
  std::vector<std::string> out;
  for (const auto& t : todos) out.push_back(t.path);
  return out;
}

// ---- choosing sessions ---------------------------------------------------------------------

TEST(Backfill, YearsBefore2026AreRefusedTogetherInTheOrderGiven) {
  // 2026 is the first year accepted and later years pass too. An empty list has nothing to refuse,
  // so it passes as well.
  EXPECT_TRUE(check_years({2026, 2030}).has_value());
  EXPECT_TRUE(check_years({}).has_value());
  // The message names only the refused years, in the order given rather than sorted, and keeps
  // repeats: {2025, 2026, 2024} gives "2025, 2024", and {2019, 2019} names 2019 twice.
  for (auto [years, message] : std::vector<std::pair<std::vector<int32_t>, std::string>>{
           {{2025, 2026, 2024}, "2025, 2024: metrics are built for the 2026 regulations only"},
           {{2024, 2026, 2019}, "2024, 2019: metrics are built for the 2026 regulations only"},
           {{2019, 2019}, "2019, 2019: metrics are built for the 2026 regulations only"},
       }) {
    auto refused = check_years(years);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), message);
  }
}

TEST(Backfill, WhichPracticeSessionsGetTelemetry) {
  const std::string p2 = "2026/2026-03-08_Australian_Grand_Prix/2026-03-06_Practice_2/";
  // The choice is a set of characters matched against the last character of the path once trailing
  // slashes are gone. Practice_2 ends in "2", so "12" takes it and "3" does not; an empty set
  // takes nothing.
  struct Row {
    std::string path;
    Telemetry choice;
    bool wanted;
  } rows[] = {
      {p2, Telemetry::of("12"), true},
      {p2, Telemetry::of("3"), false},
      {p2, Telemetry::first(), false},
      {p2, Telemetry::off(), false},
      {p2 + "//", Telemetry::of("2"), true},  // every trailing slash goes
      {"2026/m/2026-03-06_Practice_1", Telemetry::first(), true},
      {"2026/m/2026-03-06_Practice_1/", Telemetry::of(""), false},
  };
  for (const auto& r : rows) EXPECT_EQ(wants_telemetry(r.path, r.choice), r.wanted) << r.path << " " << r.choice.numbers;
  // No option at all means telemetry off, while "1" gives the same value as first(), so the two
  // spellings compare equal.
  EXPECT_EQ(Telemetry::from_option(std::nullopt), Telemetry::off());
  EXPECT_EQ(Telemetry::from_option("1"), Telemetry::first());
  EXPECT_EQ(Telemetry::from_option("12"), Telemetry::of("12"));
}

// Where a session's metrics.json stands against its tables.
enum class MetricsJson { Newer, Missing, Older };

// A session folder with the files that decide whether it is processed.
struct Files {
  // Writes laps.parquet beside the metrics folder, which is what a practice session without
  // telemetry is judged by.
  bool laps = false;
  const char* schema = nullptr;  // the nine tables, session.parquet with this kvt.schema_version
  // Writes a manifest.json marked stale. When false there is no manifest at all, and a session can
  // still count as done.
  bool stale = false;
  // Matters only when `schema` is set, since metrics.json is laid out together with the tables.
  MetricsJson json = MetricsJson::Newer;
};

// Lays the files out under `dir`. The ASSERT macros need a void function and return from this
// helper alone, so after a failed write the calling test still carries on to its own checks.
void lay_out(const fs::path& dir, const Files& f) {
  fs::create_directories(dir / "metrics");
  // One small table serves as laps.parquet and as each metrics table; the rows of the test differ
  // in which files exist, their footers and their times, not in table contents.
  auto t = pq::Table::with_schema({{"x", pq::Dtype::I64}});
  t.push_row({pq::Cell(int64_t{1})});
  if (f.laps) { ASSERT_TRUE(t.write((dir / "laps.parquet").string()).has_value()); }
  if (f.schema) {
    for (const auto& level : grid::catalog::levels())
      ASSERT_TRUE(t.write((dir / "metrics" / std::string(level.file)).string(), {{"kvt.schema_version", f.schema}})
                      .has_value());
    const fs::path json = dir / "metrics" / "metrics.json";
    // Written after the tables, so its modification time is not before theirs. Moving this above
    // the loop would turn the Newer case into the Older one.
    if (f.json != MetricsJson::Missing) kvt::testing::write_file(json, "{}");
    // The time is taken from a table just written and set five seconds back, a gap wide enough not
    // to vanish in coarse file timestamps.
    if (f.json == MetricsJson::Older)
      fs::last_write_time(json, fs::last_write_time(dir / "metrics" / "drivers.parquet") - std::chrono::seconds(5));
  }
  if (f.stale) kvt::testing::write_file(dir / "manifest.json", R"({"stale": true})");
}

TEST(Backfill, WhenASessionCountsAsDone) {
  // Two rules are at work. A race, a qualifying or a practice with telemetry needs tables of
  // schema 2.5 and a metrics.json no older than they are. A practice without telemetry needs
  // laps.parquet and its metrics do not count: Practice_1 with the choice "23" is done on laps
  // alone, yet with telemetry off and only 2.5 tables it is not. A stale manifest overrides both.
  struct Row {
    const char* name;
    const char* path;
    Files files;
    Telemetry choice;
    bool done;
  } rows[] = {
      {"metrics of this schema", "2026/m/2026-03-08_Race/", {.schema = "2.5"}, Telemetry::of("123"), true},
      {"metrics of an older schema", "2026/m/2026-03-08_Race/", {.schema = "2.4"}, Telemetry::of("123"), false},
      {"a qualifying with 2.4", "2026/m/2026-03-07_Qualifying/", {.schema = "2.4"}, Telemetry::off(), false},
      {"laps alone are not enough for a race", "2026/m/2026-03-08_Race/", {.laps = true}, Telemetry::of("123"), false},
      {"a stale cache is never done", "2026/m/2026-03-08_Race/", {.schema = "2.5", .stale = true}, Telemetry::of("123"), false},
      {"practice with telemetry needs metrics", "2026/m/2026-03-06_Practice_1/", {.laps = true}, Telemetry::of("123"), false},
      {"practice without telemetry: laps suffice", "2026/m/2026-03-06_Practice_1/", {.laps = true}, Telemetry::of("23"), true},
      {"practice without telemetry but stale", "2026/m/2026-03-06_Practice_1/", {.laps = true, .stale = true}, Telemetry::off(), false},
      {"practice without telemetry and no laps", "2026/m/2026-03-06_Practice_1/", {.schema = "2.5"}, Telemetry::off(), false},
      {"the first practice in full", "2026/m/2026-03-06_Practice_1/", {.schema = "2.5"}, Telemetry::first(), true},
      {"the choice names the last character", "2026/m/2026-03-06_Practice_2", {.laps = true}, Telemetry::of("1"), true},
      {"nothing there", "2026/m/2026-03-08_Sprint/", {}, Telemetry::of("123"), false},
      // A save cut short after the tables: no metrics file, or one older than the tables.
      {"tables without metrics.json", "2026/m/2026-03-08_Race/", {.schema = "2.5", .json = MetricsJson::Missing},
       Telemetry::off(), false},
      {"metrics.json older than a table", "2026/m/2026-03-08_Race/", {.schema = "2.5", .json = MetricsJson::Older},
       Telemetry::off(), false},
  };
  // Many rows share a session path, so each gets its own root; files left by one row would
  // otherwise decide the next.
  for (const auto& r : rows) {
    TempDir root;
    lay_out(root / r.path, r.files);
    EXPECT_EQ(done(r.path, root.path(), r.choice), r.done) << r.name;
  }
  // A footer that cannot be read is a doubt, and a doubt is not done.
  TempDir root;
  fs::create_directories(root / "2026/m/2026-03-08_Race/metrics");
  // The text starts with the Parquet magic bytes but has no footer at its end, so the file exists
  // and still gives no schema version.
  kvt::testing::write_file(root / "2026/m/2026-03-08_Race/metrics/session.parquet", "PAR1 not really");
  EXPECT_FALSE(done("2026/m/2026-03-08_Race/", root.path(), Telemetry::off()));
}

// A cached session: its folder and, unless `info` is empty, a SessionInfo keyframe.
void cache_session(const fs::path& root, const std::string& path, const std::string& info) {
  fs::create_directories(root / path);
  kvt::testing::write_file(root / path / "manifest.json", R"({"schema_version": 1, "topics": {}})");
  // Stopping here leaves a folder with a manifest but no keyframe, which the listing skips without
  // an error.
  if (info.empty()) return;
  fs::create_directories(root / path / "keyframes");
  kvt::testing::write_file(root / path / "keyframes" / "SessionInfo.json", info);
}

// The JSON is put together by plain concatenation with no escaping, so the arguments must not
// contain quotes or backslashes.
std::string info(const std::string& name, const std::string& start, const std::string& meeting) {
  return R"({"Name": ")" + name + R"(", "StartDate": ")" + start + R"(", "Meeting": {"Name": ")" + meeting + R"("}})";
}

TEST(Backfill, CachedSessionsFromTheDataRoot) {
  TempDir root;
  // The sessions are created out of time order, and the race sits in a folder that sorts before
  // the sprint's. Only sorting by StartDate gives the expected result: Qualifying and Sprint on
  // the 7th, then Race on the 8th.
  cache_session(root.path(), "2026/b_meeting/2026-03-08_Race", info("Race", "2026-03-08T15:00:00", "B"));
  cache_session(root.path(), "2026/a_meeting/2026-03-06_Practice_2", info("Practice 2", "2026-03-06T15:00:00", "A"));
  cache_session(root.path(), "2026/a_meeting/2026-03-07_Qualifying", info("Qualifying", "2026-03-07T15:00:00", "A"));
  // Same start: ordered by path.
  cache_session(root.path(), "2026/c_meeting/2026-03-07_Sprint", info("Sprint", "2026-03-07T15:00:00", "C"));
  // Three things the walk has to pass over: a session folder without a keyframe, a plain file
  // where a meeting folder would be, and a year folder with nothing in it.
  cache_session(root.path(), "2026/a_meeting/only_a_manifest", "");
  kvt::testing::write_file(root / "2026" / "a file, not a meeting", "");
  fs::create_directories(root / "2027");

  auto weekend = cached({2026, 2027}, WEEKEND_KINDS, root.path());
  ASSERT_TRUE(weekend.has_value()) << weekend.error().message();
  // The paths come back with a trailing slash although the folders were made without one.
  // Qualifying and Sprint start at the same moment, so "a_meeting" goes before "c_meeting".
  // Practice 2 is left out by its kind.
  EXPECT_EQ(paths_of(*weekend), (std::vector<std::string>{"2026/a_meeting/2026-03-07_Qualifying/",
                                                          "2026/c_meeting/2026-03-07_Sprint/",
                                                          "2026/b_meeting/2026-03-08_Race/"}));
  // The meeting and session names come from the keyframe, not the folders: the meeting is "A", not
  // "a_meeting".
  EXPECT_EQ(weekend->front(), (Todo{"2026/a_meeting/2026-03-07_Qualifying/", "A", "Qualifying"}));

  // Adding the practice kinds brings in the fourth session, which starts on the 6th and so moves
  // to the front.
  std::vector<std::string> all = WEEKEND_KINDS;
  all.insert(all.end(), PRACTICE_KINDS.begin(), PRACTICE_KINDS.end());
  auto with_practice = cached({2026}, all, root.path());
  ASSERT_TRUE(with_practice.has_value());
  ASSERT_EQ(with_practice->size(), 4u);
  EXPECT_EQ(with_practice->front().session, "Practice 2");

  // There is no 2025 folder here. The refusal shows that the years are checked and not simply
  // reported as a year without sessions.
  auto early = cached({2025}, WEEKEND_KINDS, root.path());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "2025: metrics are built for the 2026 regulations only");

  // An unreadable keyframe fails the whole call, naming the file.
  cache_session(root.path(), "2026/d_meeting/2026-03-09_Race", "{not json");
  auto broken = cached({2026}, WEEKEND_KINDS, root.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("SessionInfo.json"), std::string::npos) << broken.error().message();
}

TEST(Backfill, SortedFoldersFollowLinksAndSkipFiles) {
  TempDir dir;
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "a");
  kvt::testing::write_file(dir / "c", "");
  // A link to a folder is listed under its own name, "d", and not under the folder it points to.
  fs::create_directory_symlink(dir / "a", dir / "d");
  EXPECT_EQ(sorted_dirs(dir.path()), (std::vector<fs::path>{dir / "a", dir / "b", dir / "d"}));
  // A missing path and a path to a plain file both give an empty list instead of an exception, so
  // callers need not test for the folder first.
  EXPECT_TRUE(sorted_dirs(dir / "missing").empty());
  EXPECT_TRUE(sorted_dirs(dir / "c").empty());
}

// The local archive, with a handler that serves season indexes of our own for some years.
struct Archive {
  std::map<std::string, std::string> bodies;  // archive path -> body served instead of the tree
  // The handler captures `this` and reads `bodies` at each request. `bodies` is declared first so
  // that it is built before the server and destroyed after it, and the object must stay where it
  // was made. Returning nothing leaves the request to the tree under the archive root.
  kvt::testing::ArchiveServer server{kvt::testing::ArchiveServerOptions{
      .root = archive_root(), .handler = [this](std::string_view target) -> std::optional<kvt::testing::Rule> {
        constexpr std::string_view prefix = "/static/";
        // The rest of the target after the prefix is the key: "/static/2031/Index.json" looks up
        // "2031/Index.json".
        if (!target.starts_with(prefix)) return std::nullopt;
        auto it = bodies.find(std::string(target.substr(prefix.size())));
        if (it == bodies.end()) return std::nullopt;
        return kvt::testing::Rule{.body = it->second};
      }}};
  // Held by pointer so that it can be made in the constructor body, after the server's address is
  // in the environment; a plain member would be built before that.
  std::unique_ptr<archive::Archive> client;
  Archive() {
    setenv("KVT_FEED_URL", server.base_url().c_str(), 1);
    client = std::make_unique<archive::Archive>(std::nullopt, 30);
  }
  // The variable belongs to the whole process. Clearing it keeps later tests from being pointed at
  // a server that has stopped, and it means two of these cannot be alive at once without upsetting
  // each other.
  ~Archive() { unsetenv("KVT_FEED_URL"); }
};

TEST(Backfill, IndexKindsOrderAndSkippedEntries) {
  Archive a;
  // Besides good entries this holds a practice of an unwanted kind, a session with an empty path,
  // one without a name and one whose path climbs out of the root. Those are dropped one by one
  // while their neighbours stay, as are a meeting without sessions and an entry that is not an
  // object.
  a.bodies["2031/Index.json"] = R"({"Meetings": [
    {"Name": "Late", "Sessions": [
      {"Name": "Race", "StartDate": "2031-05-02T15:00:00", "Path": "2031/late/race/"},
      {"Name": "Practice 1", "StartDate": "2031-05-01T11:00:00", "Path": "2031/late/p1/"},
      {"Name": "Qualifying", "StartDate": "2031-05-01T15:00:00", "Path": ""},
      {"StartDate": "2031-05-01T16:00:00", "Path": "2031/late/nameless/"},
      {"Name": "Sprint", "StartDate": "2031-05-01T17:00:00", "Path": "../../etc/passwd/"}]},
    {"Sessions": [
      {"Name": "Sprint", "StartDate": "2031-05-02T15:00:00", "Path": "2031/early/sprint/"},
      {"Name": "Sprint Shootout", "Path": "2031/early/shootout/"}]},
    {"Name": "No sessions"},
    "not a meeting"]})";
  // A "Meetings" value of the wrong type gives a year with no sessions, not an error.
  a.bodies["2032/Index.json"] = R"({"Meetings": "not a list"})";
  auto entries = index(*a.client, {2031, 2032}, WEEKEND_KINDS);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  // The shoot-out has no StartDate; its start is the empty string, which sorts before any date.
  // The sprint and the race start together, so "2031/early" comes before "2031/late". The meeting
  // without a name gives an empty one.
  std::vector<Entry> want{
      {"", {"2031/early/shootout/", "", "Sprint Shootout"}},
      {"2031-05-02T15:00:00", {"2031/early/sprint/", "", "Sprint"}},
      {"2031-05-02T15:00:00", {"2031/late/race/", "Late", "Race"}},
  };
  EXPECT_EQ(*entries, want);
  // An empty list of kinds selects nothing; it does not mean every kind.
  auto none = index(*a.client, {2031}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // One failing year fails all, earlier years' sessions included; the check of years is not
  // the index's.
  auto failed = index(*a.client, {2031, 1999}, WEEKEND_KINDS);
  EXPECT_FALSE(failed.has_value());
  // sessions() applies the check of years that index() leaves out, so 2025 refuses the whole call
  // even though 2031 is served.
  auto refused = sessions(*a.client, {2031, 2025}, WEEKEND_KINDS);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "2025: metrics are built for the 2026 regulations only");
}

TEST(Backfill, RealSeasonIndexes) {
  Archive a;
  std::vector<std::string> all = WEEKEND_KINDS;
  all.insert(all.end(), PRACTICE_KINDS.begin(), PRACTICE_KINDS.end());
  // BOMs, indented and compact forms, São Paulo's path and the shoot-out's name.
  auto entries = index(*a.client, {2019, 2021, 2022, 2023}, all);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::map<std::string, int> by_kind;
  bool sao_paulo = false;
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& [start, todo] = (*entries)[i];
    ++by_kind[todo.session];
    // The two escaped bytes are the UTF-8 form of "ã", so the path must come through with its
    // bytes unchanged.
    sao_paulo = sao_paulo || todo.path.find("S\xC3\xA3o_Paulo") != std::string::npos;
    EXPECT_TRUE(cache::session_path_form(todo.path)) << todo.path;
    // Starts are compared as text, which matches time order for dates written in this form. Equal
    // starts are allowed.
    if (i > 0) { EXPECT_LE((*entries)[i - 1].first, start); }
  }
  EXPECT_TRUE(sao_paulo);
  EXPECT_GT(by_kind["Sprint Shootout"], 0);
  EXPECT_GT(by_kind["Race"], 60);
  EXPECT_GT(by_kind["Practice 1"], 60);
  auto weekend = index(*a.client, {2023}, WEEKEND_KINDS);
  ASSERT_TRUE(weekend.has_value());
  // Kinds are chosen by session name; looking for "_Practice_" in the path checks that choice from
  // an independent side.
  for (const auto& [_, t] : *weekend) EXPECT_EQ(t.path.find("_Practice_"), std::string::npos) << t.path;
}

// ---- the log line --------------------------------------------------------------------------

TEST(Backfill, OutcomeLineHasFifteenKeysInOrder) {
  Outcome o;
  o.path = "2026/m/s/";
  o.at = "2026-03-08T15:00:00Z";
  // A fresh outcome already has status "ok", and unset optional values are written as null rather
  // than left out. Whole seconds keep their decimal, as "0.0", and the line carries its own
  // newline.
  EXPECT_EQ(o.line(),
            R"({"path": "2026/m/s/", "meeting": "", "session": "", "status": "ok", "stage": "", "seconds": 0.0, "topics_fetched": 0, "topics_missing": 0, "topics_failed": 0, "drivers": null, "laps": null, "model_laps": null, "telemetry": null, "error": null, "at": "2026-03-08T15:00:00Z"})"
            "\n");
  o.meeting = "\xC3\x89milia \xF0\x9F\x8F\x81";  // Émilia and a chequered flag above U+FFFF
  o.seconds = 12.3;
  o.drivers = 20;
  o.telemetry = false;
  o.error = "a \"quoted\" cause";
  const std::string line = o.line();
  EXPECT_NE(line.find(R"("meeting": "\u00c9milia \ud83c\udfc1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("seconds": 12.3, )"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("drivers": 20, )"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("telemetry": false, "error": "a \"quoted\" cause", )"), std::string::npos) << line;
  // JSON has no NaN, so null is written to keep the line parseable.
  o.seconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(o.line().find(R"("seconds": null, )"), std::string::npos);
}

TEST(Backfill, FailuresBecomeWaitingOrErrorWithTheTextCutToCharacters) {
  Outcome o;
  // Each context goes in front of the text, so the last one added is read first. The error's kind
  // survives the wrapping, and it, not the text, makes the status "waiting".
  o.failed(Error("not yet", Error::Kind::ArchiveNotReady).context("pulling").context("2026/m/s/"));
  EXPECT_EQ(o.status, "waiting");
  EXPECT_EQ(o.error, "2026/m/s/: pulling: not yet");
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\xC3\xA9";  // é, two bytes each
  // The same outcome is used again, so the new failure has to replace both status and error. The
  // 600 characters take 1200 bytes; cutting to 500 characters leaves 1000 bytes and never splits
  // an "é".
  o.failed(Error(long_text));
  EXPECT_EQ(o.status, "error");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->size(), 1000u) << "500 characters, not 500 bytes";
  // Text shorter than the limit comes back whole, and an empty text with a limit of zero is fine.
  EXPECT_EQ(first_chars("abc", 5), "abc");
  EXPECT_EQ(first_chars("", 0), "");
}

TEST(Backfill, TwoProcessesAppendWholeLines) {
  TempDir dir;
  // The "out" folder does not exist yet, so both children may try to create it at the same time
  // and neither may fail for that.
  const fs::path log = dir / "out" / "backfill.jsonl";
  constexpr int LINES = 500;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // Long lines, so that a line split across two writes would show.
      const std::string line = std::string(4000, c == 0 ? 'a' : 'b') + "\n";
      // The child leaves through _exit, which skips destructors and exit handlers; a normal return
      // would run the rest of the test twice and let the child remove the shared temporary folder.
      for (int i = 0; i < LINES; ++i)
        if (!append_line(log, line)) ::_exit(1);
      ::_exit(0);
    }
  }
  // Both children must have ended before the log is read, or the counts would be taken from a file
  // still growing.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(log);
  std::map<char, int> whole;
  int lines = 0;
  // A line counts as whole when it has 4000 characters that are all the same letter. The size is
  // compared first, so l[0] is not looked at for an empty line. Mixed or broken lines raise the
  // total without raising either count.
  for (std::string l; std::getline(in, l); ++lines)
    if (l.size() == 4000 && l.find_first_not_of(l[0]) == std::string::npos) ++whole[l[0]];
  EXPECT_EQ(lines, 2 * LINES);
  EXPECT_EQ(whole['a'], LINES);
  EXPECT_EQ(whole['b'], LINES);
  // The log of the test above is a plain file, so no folder can be made beneath it; the failure
  // comes back as an error.
  auto refused = append_line(dir / "out" / "backfill.jsonl" / "not a folder" / "x", "line\n");
  EXPECT_FALSE(refused.has_value());
}

// ---- the session step and the run ----------------------------------------------------------

// A registry whose "tables" node gives the tables built by `make`.
grid::engine::Registry tables_registry(std::function<grid::tables::Tables()> make) {
  // `make` is copied into the node's body and called when the node runs, so it may throw there and
  // act as a failing node.
  return grid::engine::Registry({grid::engine::NodeDef::make<grid::tables::Tables>(
      "tables", {}, [make](const grid::engine::Ctx&) -> grid::tables::Tables { return make(); })});
}

pq::Table session_table(std::vector<std::pair<std::string, pq::Cell>> cells, bool row = true) {
  std::vector<std::pair<std::string, pq::Dtype>> schema;
  std::vector<pq::Cell> values;
  for (const auto& [name, cell] : cells) {
    // The column type follows the cell: Bool and Str keep theirs, and any other kind is declared
    // I64, so pass only integers besides those two.
    pq::Dtype d = cell.kind() == pq::Cell::Kind::Bool ? pq::Dtype::Bool
                  : cell.kind() == pq::Cell::Kind::Str ? pq::Dtype::Str
                                                       : pq::Dtype::I64;
    schema.emplace_back(name, d);
    values.push_back(cell);
  }
  auto t = pq::Table::with_schema(schema);
  // Without the row the table still has its columns, which separates "no row" from "no laps
  // column".
  if (row) t.push_row(values);
  return t;
}

TEST(Backfill, ATablesValueWithoutItsSessionCountsFailsTheStep) {
  struct Row {
    const char* name;
    std::function<grid::tables::Tables()> make;
    std::string error;
  } rows[] = {
      {"no session table", [] { return grid::tables::Tables{}; }, "tables failed: no session table"},
      {"no laps column", [] { return grid::tables::Tables{{"session", session_table({{"drivers", int64_t{1}}, {"model_laps", int64_t{1}}})}}; },
       "tables failed: no laps column in the session table"},
      {"no row", [] { return grid::tables::Tables{{"session", session_table({{"drivers", int64_t{1}}, {"laps", int64_t{1}}, {"model_laps", int64_t{1}}}, false)}}; },
       "tables failed: the session table has no row"},
      {"a body that fails", []() -> grid::tables::Tables { throw std::runtime_error("graph broke"); }, "tables failed: "},
  };
  for (const auto& r : rows) {
    TempDir root;
    auto registry = tables_registry(r.make);
    Outcome o;
    o.path = "2026/m/2026-03-08_Race/";
    Options opts;
    opts.root = root.path();
    // The options hold a pointer, so the registry has to outlive the call. No archive is set, so
    // the step fetches nothing and goes on to the metrics.
    opts.registry = &registry;
    auto step = session(o, opts, {});
    ASSERT_FALSE(step.has_value()) << r.name;
    // Only the start is compared, because the text after "tables failed: " for a thrown exception
    // is not pinned down here.
    EXPECT_TRUE(step.error().message().starts_with(r.error)) << r.name << ": " << step.error().message();
    // The stage stays where the step stopped, which is how the log tells a failed pull from failed
    // metrics.
    EXPECT_EQ(o.stage, "metrics") << r.name;
  }
}

// Every level's table, empty but for the session table given.
grid::tables::Tables all_levels(pq::Table session) {
  grid::tables::Tables t;
  // Each level of the catalog gets an entry, since the step saves the tables after reading the
  // counts; the ones besides session have neither columns nor rows.
  for (const auto& level : grid::catalog::levels())
    t.set(std::string(level.name), level.name == std::string_view("session") ? session : pq::Table{});
  return t;
}

TEST(Backfill, OfflineTheStepGoesStraightToTheMetrics) {
  TempDir root;
  // Laps as a truth value, model laps as text: 1 and none, as the step reads cells.
  auto registry = tables_registry([] {
    return all_levels(session_table({{"drivers", int64_t{20}}, {"laps", true}, {"model_laps", "many"}}));
  });
  Outcome o;
  o.path = "2026/m/2026-03-08_Race/";
  Options opts;
  opts.root = root.path();
  opts.registry = &registry;
  std::vector<cache::TopicResult> seen;
  auto step = session(o, opts, [&](const cache::TopicResult& r) { seen.push_back(r); });
  ASSERT_TRUE(step.has_value()) << step.error().message();
  // Without an archive the callback is called once, with an empty topic and the status "metrics",
  // to tell the listener that this part has begun.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, "metrics");
  EXPECT_EQ(seen[0].topic, "");
  EXPECT_EQ(o.topics_fetched + o.topics_missing + o.topics_failed, 0);
  EXPECT_EQ(o.stage, "done");
  EXPECT_EQ(o.drivers, 20);
  // The truth value true is read as 1, while text in a count column gives no value instead of
  // failing the step.
  EXPECT_EQ(o.laps, 1);
  EXPECT_EQ(o.model_laps, std::nullopt);
  // The session table given here has no telemetry column, and the outcome says false. A practice
  // that only gets its laps leaves this null instead.
  EXPECT_EQ(o.telemetry, false);
  EXPECT_TRUE(fs::exists(cache::out_dir(o.path, root.path()) / "metrics" / "session.parquet"));
}

// A row node that failed keeps the saved tables: the step fails naming it and writes nothing.
TEST(Backfill, AFailedRowNodeLeavesTheSavedTables) {
  TempDir root;
  const std::string path = "2026/m/2026-03-08_Race/";
  const auto good = all_levels(session_table({{"drivers", int64_t{20}}, {"laps", int64_t{57}}, {"model_laps", int64_t{900}}}));
  // Saved through the real save, so the folder holds what an earlier successful run would have
  // left.
  ASSERT_TRUE(grid::tables::save(path, root.path(), good).has_value());
  const fs::path saved = cache::out_dir(path, root.path()) / "metrics" / "session.parquet";
  const std::string before = kvt::testing::read_file(saved);
  grid::engine::Registry registry({
      grid::engine::NodeDef::make<grid::Rows>("rows.driver", {},
                                              [](const grid::engine::Ctx&) -> Result<grid::Rows> { return fail("no laps"); }),
      grid::engine::NodeDef::make<grid::tables::Tables>("tables", {}, [](const grid::engine::Ctx&) {
        return all_levels(session_table({{"drivers", int64_t{0}}, {"laps", int64_t{0}}, {"model_laps", int64_t{0}}}));
      }).optional({"rows.driver"}),
  });
  Outcome o;
  o.path = path;
  Options opts;
  opts.root = root.path();
  opts.registry = &registry;
  auto step = session(o, opts, {});
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().message(), "tables not saved: rows.driver failed: no laps");
  // The bytes are compared, so even a rewrite with a different footer would show.
  EXPECT_EQ(kvt::testing::read_file(saved), before);
  // The earlier result still counts as done after the failed step.
  EXPECT_TRUE(done(path, root.path(), Telemetry::off()));
}

TEST(Backfill, PracticeWithoutTelemetryLeavesTheFourFeedsOutAndCountsItsLaps) {
  Archive a;
  // The session index names the four feeds, two with ".z" and two without; none is fetched.
  std::string feeds = kvt::testing::read_file(archive_root() / BRITISH_P1 / "Index.json");
  const std::string extra =
      R"("CarData.z":{"KeyFramePath":"CarData.z.json","StreamPath":"CarData.z.jsonStream"},)"
      R"("Position":{"KeyFramePath":"Position.json","StreamPath":"Position.jsonStream"},)"
      R"("AudioStreams.z":{"KeyFramePath":"AudioStreams.z.json","StreamPath":"AudioStreams.z.jsonStream"},)"
      R"("ContentStreams":{"KeyFramePath":"ContentStreams.json","StreamPath":"ContentStreams.jsonStream"},)";
  // The text searched for is ten characters long, so at + 10 is just inside the "Feeds" object.
  // The inserted entries end with a comma and therefore fit in front of the first real one.
  const size_t at = feeds.find("{\"Feeds\":{");
  ASSERT_NE(at, std::string::npos);
  feeds.insert(at + 10, extra);
  a.bodies[std::string(BRITISH_P1) + "Index.json"] = feeds;

  TempDir root;
  Outcome o;
  o.path = BRITISH_P1;
  Options opts;
  opts.root = root.path();
  opts.archive = a.client.get();
  std::vector<std::string> topics;
  auto step = session(o, opts, [&](const cache::TopicResult& r) { topics.push_back(r.topic); });
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(o.stage, "done");
  for (const char* skipped : {"CarData.z", "Position", "AudioStreams.z", "ContentStreams"})
    EXPECT_EQ(std::count(topics.begin(), topics.end(), skipped), 0) << skipped;
  // Each call of the callback was for a fetched topic, so this path sends no "metrics" call like
  // the one the offline step makes.
  EXPECT_EQ(o.topics_fetched, static_cast<int64_t>(topics.size()));
  EXPECT_EQ(o.topics_missing, 0);
  EXPECT_TRUE(fs::exists(cache::out_dir(BRITISH_P1, root.path()) / "laps.parquet"));
  // The lap table itself says how many drivers and the highest lap.
  auto table = pq::Table::read((cache::out_dir(BRITISH_P1, root.path()) / "laps.parquet").string());
  ASSERT_TRUE(table.has_value());
  auto drivers = table->strs("driver");
  auto laps = table->i64s("lap");
  ASSERT_TRUE(drivers && laps);
  std::set<std::string> distinct;
  int64_t highest = 0;
  // The expected numbers are worked out from the saved table in the simplest way: a null driver
  // counts as one more name, "", and a null lap as 0.
  for (const auto& d : *drivers) distinct.insert(d.value_or(""));
  for (const auto& l : *laps) highest = std::max(highest, l.value_or(0));
  EXPECT_EQ(o.drivers, static_cast<int64_t>(distinct.size()));
  EXPECT_EQ(o.laps, highest);
  // Keeps the comparison above from passing on an empty table, where both sides would be 0.
  EXPECT_GT(highest, 10);
  EXPECT_EQ(o.model_laps, std::nullopt);
  EXPECT_EQ(o.telemetry, std::nullopt);
  EXPECT_TRUE(done(BRITISH_P1, root.path(), Telemetry::off()));
}

TEST(Backfill, RunPausesOnlyAfterADownloadThatIsNotLastAndLogsTwoFailedTopics) {
  Archive a;
  // Two topics fail with different server errors. The pull carries on past them, so the others are
  // fetched and both failures end up in one error text.
  a.server.set_rule(std::string(BRITISH_P1) + "TrackStatus.jsonStream", kvt::testing::Rule{.status = 500});
  a.server.set_rule(std::string(BRITISH_P1) + "WeatherData.jsonStream", kvt::testing::Rule{.status = 503});
  TempDir root;
  auto registry = tables_registry([] { return grid::tables::Tables{}; });
  std::vector<double> pauses;
  Options opts;
  opts.root = root.path();
  opts.archive = a.client.get();
  opts.pause = 2.5;
  opts.practice_telemetry = Telemetry::first();  // in full, so never done with these tables
  opts.registry = &registry;
  // Records the pause instead of waiting, so the test is quick and can check the exact length.
  opts.sleep = [&](std::chrono::duration<double> d) { pauses.push_back(d.count()); };
  const Todo p1{BRITISH_P1, "British Grand Prix", "Practice 1"};
  std::vector<std::string> told;
  // The same session twice: the first pass downloads, the second finds those topics cached and
  // only fails again on the two refused ones. Failed sessions are outcomes, so the run itself
  // still succeeds.
  auto outcomes = run({p1, p1}, opts, [&](const Outcome& o) { told.push_back(o.status); });
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().message();
  ASSERT_EQ(outcomes->size(), 2u);
  const Outcome& first = (*outcomes)[0];
  EXPECT_EQ(first.status, "error");
  EXPECT_EQ(first.stage, "pull");
  EXPECT_EQ(first.topics_failed, 2);
  EXPECT_GT(first.topics_fetched, 0);
  ASSERT_TRUE(first.error);
  // The causes are joined with "; " in the order TrackStatus, WeatherData, each led by its topic's
  // name.
  const size_t track = first.error->find("TrackStatus: "), weather = first.error->find("; WeatherData: ");
  EXPECT_EQ(track, 0u) << *first.error;
  EXPECT_NE(weather, std::string::npos) << *first.error;
  // The first fetched something and is not last: one pause. The second fetched nothing new.
  EXPECT_EQ((*outcomes)[1].topics_fetched, 0);
  EXPECT_EQ(pauses, std::vector<double>{2.5});
  EXPECT_EQ(told, (std::vector<std::string>{"error", "error"}));
  EXPECT_GE(first.seconds, 0.0);

  // The log holds one line per session, in order.
  std::ifstream log(log_path(root.path()));
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  // getline drops the newline that line() ends with, so it is added back before comparing.
  EXPECT_EQ(lines[0] + "\n", first.line());

  // With the rules lifted the last two topics come; after that everything is cached, the
  // sessions fetch nothing and no pause follows any of them.
  a.server.set_rule(std::string(BRITISH_P1) + "TrackStatus.jsonStream", kvt::testing::Rule{});
  a.server.set_rule(std::string(BRITISH_P1) + "WeatherData.jsonStream", kvt::testing::Rule{});
  // With the pull complete the step reaches the metrics and fails there, because the registry
  // gives no tables. The error moves from stage "pull" to stage "metrics".
  auto last = run({p1}, opts, {});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->front().topics_fetched, 2);
  EXPECT_EQ(last->front().stage, "metrics");
  EXPECT_EQ(last->front().error, "tables failed: no session table");
  pauses.clear();
  // Two of these three are not last, so the lack of any pause shows that a download is needed as
  // well as a following session.
  auto again = run({p1, p1, p1}, opts, {});
  ASSERT_TRUE(again.has_value());
  for (const auto& o : *again) EXPECT_EQ(o.topics_fetched, 0);
  EXPECT_TRUE(pauses.empty());
}

TEST(Backfill, ALogThatCannotBeWrittenFailsTheRunBeforeAnySession) {
  TempDir root;
  kvt::testing::write_file(root / "file", "");
  Options opts;
  // The root is a plain file, so the log's folder cannot be made. Unlike a failed session, which
  // becomes an outcome, this makes the run itself return an error.
  opts.root = root / "file";
  auto refused = run({Todo{BRITISH_P1, "", "Practice 1"}}, opts, {});
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace kvt::backfill
