// The command-line grammar: records of good command lines, and how the rest end (help and
// version on stdout with 0, usage errors on stderr with 2).
#include "cli/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

namespace kvt::cli {
namespace {

// Puts a program name in front because parse expects the whole argv, program first. The directory
// in it matters: the usage checks look for "Usage: kvt-engine " with no path, so they also show
// that only the last path component is printed. The vector is taken by value, so the insert leaves
// the caller's words alone.
std::variant<Cli, Exit> parse_line(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/kvt-engine");
  return parse(words);
}

// For lines that must parse. A usage error is recorded with ADD_FAILURE, which doesn't stop the
// test, and an empty Cli comes back so that a table loop can go on to its next row.
Cli record(std::vector<std::string> words) {
  auto parsed = parse_line(words);
  if (auto* e = std::get_if<Exit>(&parsed)) {
    ADD_FAILURE() << "usage error: " << e->err;
    return Cli{};
  }
  return std::get<Cli>(parsed);
}

// The counterpart of record(), for lines that must end the run. If the line parses after all, the
// returned code is -1, which matches neither 0 nor 2, so the caller's own checks on the code fail
// as well.
Exit ended(std::vector<std::string> words) {
  auto parsed = parse_line(words);
  if (auto* e = std::get_if<Exit>(&parsed)) return *e;
  ADD_FAILURE() << "parsed, expected the run to end";
  return Exit{-1, "", ""};
}

TEST(Args, Records) {
  Backfill bare_telemetry;
  bare_telemetry.years = {2024, 2025};
  // An option given with no value is recorded as "1", here because nothing follows it on the line.
  // Giving it an explicit empty value, as `--practice-telemetry=` does in the full record, stores
  // "" instead.
  bare_telemetry.practice_telemetry = "1";
  // The default has to be spelled out in the expected record; the help test pins the same 5 as
  // "[default: 5]".
  bare_telemetry.pause = 5;
  Backfill telemetry_then_year;
  telemetry_then_year.years = {2024};
  telemetry_then_year.practice_telemetry = "12";
  telemetry_then_year.pause = 5;
  Backfill year_taken_as_value;  // the year right after the option is its value, not a year
  // With 2024 consumed as the value, years stays empty, and the line still parses.
  year_taken_as_value.practice_telemetry = "2024";
  year_taken_as_value.pause = 5;
  Backfill full;
  // The -5 stands after a bare "--", which turns a word with a leading dash into a positional.
  // Without the separator it would be read as an option.
  full.years = {2026, -5};
  full.dry_run = full.force = full.practice = full.only_practice = full.offline = true;
  full.limit = 3;
  full.practice_telemetry = "";
  full.pause = 0.25;
  // The byte 0xff can't occur in valid UTF-8, so this shows that a path option skips the text
  // check. The same byte in fetch's --out, a text option, is a usage error below.
  full.root = Path("/tmp/r\xff");  // paths are raw OS strings
  Replay only_twice;
  only_twice.target = "2025/x/";
  only_twice.speed = 1;
  only_twice.grid = true;
  // Repeating --only appends in command-line order, whether the value is separate or attached.
  // Repeating --topics, in contrast, is a usage error.
  only_twice.only = {"a", "b"};
  Replay fast_negative;
  fast_negative.target = "t.jsonl";
  // Only the attached form --speed=-1 can give this value; with a space, -1 isn't taken as the
  // value and the option counts as having none.
  fast_negative.speed = -1;
  fast_negative.fast = fast_negative.verbose = true;
  Replay speed_80;
  speed_80.target = "p";
  // The help gives the range as 1–50, but the parser doesn't enforce it and records 80 unchanged.
  speed_80.speed = 80;
  Serve serve_max;
  // Largest accepted port; 65536 is refused in the usage error table.
  serve_max.port = 65535;
  // These initialisers go by field order: path, topic, the stream flag, limit, output. Path and
  // topic are both text, so swapping them would still compile and only show up as a failed row.
  Fetch fetch_defaults{"latest", "TimingData", false, 0, std::nullopt};
  Fetch fetch_all{"p", "CarData.z", true, 3, "out.jsonl"};
  // Only "p" comes from the command line; the other values are the defaults the parser must fill
  // in.
  Rehearse rehearse{"p", "recordings/rehearsal.jsonl", 1, 0, std::nullopt, 5};
  // The qualification is needed: a TEST body is a member of a class derived from testing::Test,
  // whose own Run() would hide the command's type.
  kvt::cli::Run run{{"a", "b"}, true, true, true, true};
  Pull pull_two{{"a", "b"}, std::nullopt, false, std::nullopt};
  Live live_defaults{std::nullopt, std::nullopt, 3600};

  struct Row {
    const char* name;
    std::vector<std::string> words;
    // The leading bool in each expected value says whether --token-stdin was given. The flag is
    // global, so its place on the line must not change the rest of the record.
    Cli want;
  } rows[] = {
      {"session with a root", {"session", "a", "--root", "r"}, {false, Session{{"a"}, Path("r")}}},
      {"token-stdin before", {"--token-stdin", "status"}, {true, Status{}}},
      {"token-stdin after", {"status", "--token-stdin"}, {true, Status{}}},
      {"token-stdin between positionals", {"pull", "a", "--token-stdin", "b"}, {true, pull_two}},
      {"serve defaults", {"serve"}, {false, Serve{}}},
      {"serve top port", {"serve", "--port", "65535"}, {false, serve_max}},
      {"serve all", {"serve", "--port=8080", "--root", "r", "--forecasts", "f", "--recordings", "rec", "--record"},
       {false, Serve{8080, Path("r"), Path("f"), Path("rec"), true}}},
      {"login defaults", {"login"}, {false, Login{false, 600, false}}},
      {"login plus sign", {"login", "--timeout", "+7", "--paste", "--debug"}, {false, Login{true, 7, true}}},
      {"fetch defaults", {"fetch", "latest", "TimingData"}, {false, fetch_defaults}},
      {"fetch everything", {"fetch", "--stream", "p", "--limit=3", "CarData.z", "--out", "out.jsonl"},
       {false, fetch_all}},
      {"sessions negative year", {"sessions", "--", "-1"}, {false, Sessions{-1}}},
      {"sessions", {"sessions", "2023"}, {false, Sessions{2023}}},
      {"only twice in order", {"replay", "2025/x/", "--grid", "--only", "a", "--only=b"}, {false, only_twice}},
      {"speed 80 parses", {"replay", "p", "--speed", "80"}, {false, speed_80}},
      {"negative speed attached", {"replay", "t.jsonl", "--speed=-1", "--fast", "-v"}, {false, fast_negative}},
      {"bare practice-telemetry", {"backfill", "2024", "2025", "--practice-telemetry"}, {false, bare_telemetry}},
      {"practice-telemetry value then year", {"backfill", "--practice-telemetry", "12", "2024"},
       {false, telemetry_then_year}},
      {"practice-telemetry takes a year", {"backfill", "--practice-telemetry", "2024"}, {false, year_taken_as_value}},
      {"backfill everything",
       {"backfill", "--dry-run", "--limit", "3", "--force", "--practice", "--only-practice", "--practice-telemetry=",
        "--pause", "0.25", "--offline", "--root", "/tmp/r\xff", "2026", "--", "-5"},
       {false, full}},
      {"outlines default out", {"outlines"}, {false, Outlines{std::nullopt, Path(OUTLINES_FILE)}}},
      {"rehearse defaults", {"rehearse", "p"}, {false, rehearse}},
      {"live defaults", {"live"}, {false, live_defaults}},
      {"run flags", {"run", "a", "--save", "--no-cache", "b", "--write", "--verbose"}, {false, run}},
      {"recap-live", {"recap-live", "p", "--recording", "x.jsonl", "--save"},
       {false, RecapLive{"p", Path("x.jsonl"), std::nullopt, true}}},
      {"pull topics", {"pull", "a", "--topics", "TimingData,,CarData.z", "--force"},
       {false, Pull{{"a"}, "TimingData,,CarData.z", true, std::nullopt}}},
      {"cached root", {"cached", "--root", "d"}, {false, Cached{Path("d")}}},
  };
  // Compares whole records, so a wrong subcommand, a wrong default and a stray flag fail alike.
  // Being EXPECT, it lets the remaining rows run, and the name tells which one failed.
  for (const auto& r : rows) EXPECT_EQ(record(r.words), r.want) << r.name;
}

TEST(Args, RealSpellings) {
  struct Row {
    const char* text;
    // Values are compared exactly. 1e400 is beyond the largest double, about 1.8e308, and must
    // become infinity and not an error.
    double want;
  } rows[] = {{"1", 1}, {"2.5", 2.5}, {".5", 0.5}, {"5.", 5}, {"1e3", 1000}, {"-1E-2", -0.01}, {"+3", 3},
              {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e400", INFINITY}};
  for (const auto& r : rows) {
    // The attached form is needed for spellings such as -1E-2, which would be taken for an option
    // if they stood as a separate word.
    Cli c = record({"replay", "p", "--speed=" + std::string(r.text)});
    EXPECT_EQ(std::get<Replay>(c.cmd).speed, r.want) << r.text;
  }
  // NaN is unequal even to itself, so it can't be a row in the table above.
  EXPECT_TRUE(std::isnan(std::get<Replay>(record({"replay", "p", "--speed", "NaN"}).cmd).speed));
}

// Usage errors: status 2, nothing on stdout, the message and the usage line on stderr.
TEST(Args, UsageErrors) {
  struct Row {
    const char* name;
    std::vector<std::string> words;
    // The match is exact, quoting included. A byte that isn't valid UTF-8 is shown escaped: the
    // single input byte 0xe9 must appear as the four characters \xe9.
    const char* message;  // the first line after "usage error: "
  } rows[] = {
      {"version after a subcommand", {"serve", "--version"}, "unexpected argument \"--version\""},
      {"port out of range", {"serve", "--port", "65536"},
       "invalid value \"65536\" for '--port <PORT>': not a whole number from 0 to 65535"},
      {"negative port attached", {"serve", "--port=-1"},
       "invalid value \"-1\" for '--port <PORT>': not a whole number from 0 to 65535"},
      {"topics twice", {"replay", "p", "--topics", "a", "--topics", "b"},
       "the argument '--topics <TOPICS>' cannot be used multiple times"},
      {"flag twice", {"replay", "p", "--fast", "--fast"}, "the argument '--fast' cannot be used multiple times"},
      {"token-stdin twice", {"--token-stdin", "probe", "--token-stdin"},
       "the argument '--token-stdin' cannot be used multiple times"},
      {"negative speed separate", {"replay", "p", "--speed", "-1"},
       "a value is required for '--speed <SPEED>' but none was supplied"},
      {"fetch without topic", {"fetch", "p"}, "the following required argument was not provided: <TOPIC>"},
      {"session without paths", {"session"}, "the following required argument was not provided: <PATHS>..."},
      {"run without paths", {"run", "-v"}, "the following required argument was not provided: <PATHS>..."},
      {"sessions without year", {"sessions"}, "the following required argument was not provided: <YEAR>"},
      {"year with letters", {"sessions", "2025x"},
       "invalid value \"2025x\" for '<YEAR>': not a whole number from -2147483648 to 2147483647"},
      {"negative timeout", {"login", "--timeout=-1"},
       "invalid value \"-1\" for '--timeout <TIMEOUT>': not a whole number from 0 to 18446744073709551615"},
      {"fractional timeout", {"login", "--timeout", "1.5"},
       "invalid value \"1.5\" for '--timeout <TIMEOUT>': not a whole number from 0 to 18446744073709551615"},
      {"abbreviated subcommand", {"sess"}, "the subcommand \"sess\" wasn't recognized"},
      {"case folded subcommand", {"Session"}, "the subcommand \"Session\" wasn't recognized"},
      {"flag with a value", {"replay", "p", "--fast=yes"}, "unexpected value \"yes\" for '--fast': it is a flag"},
      {"unknown option", {"cached", "--rooot", "x"}, "unexpected argument \"--rooot\""},
      {"extra positional", {"feeds", "a", "b"}, "unexpected argument \"b\""},
      {"args on a bare command", {"probe", "x"}, "unexpected argument \"x\""},
      {"not UTF-8 text", {"feeds", "caf\xe9"}, "invalid value \"caf\\xe9\" for '<PATH>': not valid UTF-8"},
      {"text option not UTF-8", {"fetch", "p", "t", "--out=\xff"},
       "invalid value \"\\xff\" for '--out <OUT>': not valid UTF-8"},
      {"real with junk", {"replay", "p", "--speed", "1x"}, "invalid value \"1x\" for '--speed <SPEED>': not a number"},
      {"option before the subcommand", {"--root", "x", "cached"}, "unexpected argument \"--root\""},
      {"only a global flag", {"--token-stdin"}, "a subcommand is required but one was not provided"},
      {"short verbose only where declared", {"pull", "-v"}, "unexpected argument \"-v\""},
      {"lone dash is an option", {"feeds", "-"}, "unexpected argument \"-\""},
      {"help of an unknown command", {"help", "nope"}, "the subcommand \"nope\" wasn't recognized"},
  };
  for (const auto& r : rows) {
    Exit e = ended(r.words);
    EXPECT_EQ(e.code, 2) << r.name;
    EXPECT_EQ(e.out, "") << r.name;
    // Cuts the error at its first newline. If there is none, find gives npos and substr keeps the
    // whole text.
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), "usage error: " + std::string(r.message)) << r.name;
    // The leading newline requires the usage text to start a line of its own after the message.
    EXPECT_NE(e.err.find("\nUsage: kvt-engine "), std::string::npos) << r.name;
  }
}

TEST(Args, HelpAndVersion) {
  // An empty command line prints the help text too, but as an error: on stderr with status 2,
  // whereas help that was asked for goes to stdout with 0.
  Exit none = ended({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("F1 live timing: session files, metric tables and the service")) << none.err;
  EXPECT_NE(none.err.find("Usage: kvt-engine [OPTIONS] <COMMAND>"), std::string::npos);

  // The parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(ended({"--version"}), (Exit{0, "kvt-engine 1.4.0\n", ""}));
  EXPECT_EQ(ended({"-V"}), (Exit{0, "kvt-engine 1.4.0\n", ""}));

  Exit top = ended({"--help"});
  EXPECT_EQ(top.code, 0);
  EXPECT_EQ(top.out, ended({"help"}).out);
  EXPECT_EQ(top.out, ended({"-h"}).out);
  // Every subcommand in declared order, then help.
  size_t at = 0;
  for (const char* c : {"session", "run", "ported", "login", "status", "refresh", "logout", "probe", "sessions",
                        "feeds", "fetch", "pull", "outlines", "cached", "backfill", "replay", "serve", "station",
                        "recap", "recap-live", "rehearse", "live", "help"}) {
    // Searching from `at` checks order as well as presence. The newline and two spaces tie the
    // match to the start of a list entry, and the trailing space keeps "recap" from matching
    // "recap-live", or "session" from matching "sessions".
    size_t found = top.out.find("\n  " + std::string(c) + " ", at);
    // Must be ASSERT: going on with npos would make the next line wrap `at` round to 0 and restart
    // the search from the top.
    ASSERT_NE(found, std::string::npos) << c;
    at = found + 1;
  }

  struct Row {
    std::vector<std::string> words;
    // A literal piece of the help, column padding included, so a longer option name that shifts
    // the columns can break a row without its text having changed.
    const char* contains;
  } rows[] = {
      {{"backfill", "--help"}, "--pause <PAUSE>                              Seconds between downloaded sessions [default: 5]"},
      {{"help", "live"}, "Stop after this many seconds with no data (waiting for a session to start doesn't count) [default: 3600]"},
      {{"login", "-h"}, "--timeout <TIMEOUT>  [default: 600]"},
      {{"replay", "-h"}, "Times the session clock, 1\u201350 [default: 1]"},
      {{"replay", "-h"}, "-v, --verbose"},
      {{"fetch", "-h"}, "Usage: kvt-engine fetch [OPTIONS] <PATH> <TOPIC>"},
      {{"fetch", "-h"}, "<TOPIC>  e.g. TimingData, CarData.z"},
      {{"pull", "--help"}, "Usage: kvt-engine pull [OPTIONS] [PATHS]..."},
      {{"backfill", "-h"}, "--practice-telemetry [<PRACTICE_TELEMETRY>]"},
      {{"serve", "--help"}, "--token-stdin"},
      {{"outlines", "--help"}, "[default: engine/data/circuit_outlines.json]"},
      {{"--token-stdin", "help", "cached"}, "List cached sessions"},
  };
  for (const auto& r : rows) {
    Exit e = ended(r.words);
    EXPECT_EQ(e.code, 0) << r.words[0];
    EXPECT_EQ(e.err, "") << r.words[0];
    EXPECT_NE(e.out.find(r.contains), std::string::npos) << r.words[0] << " lacks " << r.contains << "\n" << e.out;
  }
  // Help wins over a missing positional; the usage line uses the name the program was started as.
  EXPECT_EQ(ended({"fetch", "--help"}).code, 0);
  // Calls parse directly because parse_line fixes the program name. The unknown -x is there to end
  // the run with a usage line, which must say "engine-copy" without the "./".
  auto renamed = parse(std::vector<std::string>{"./engine-copy", "cached", "-x"});
  EXPECT_NE(std::get<Exit>(renamed).err.find("Usage: engine-copy cached [OPTIONS]"), std::string::npos);
}

// Default-constructs the command at each index of the pack and collects the names in index order,
// so each alternative of Cmd has to be default constructible.
template <size_t... I>
std::vector<std::string> all_names(std::index_sequence<I...>) {
  return {std::string(name(Cmd(std::in_place_index<I>)))...};
}

// Each variant names its command, in the declared order, and the parse picks the variant.
// On Linux the token lives in the login keyring or, when asked, a file: no help names another
// platform's store.
TEST(Args, HelpNamesThisPlatformsSecretStores) {
  const char* names[] = {"session", "run", "ported", "login", "status", "refresh", "logout", "probe", "sessions",
                         "feeds", "fetch", "pull", "outlines", "cached", "backfill", "replay", "serve", "station",
                         "recap", "recap-live", "rehearse", "live"};
  std::string all = ended({"--help"}).out;
  // Needs no positionals even for commands that require them, since help wins over a missing
  // argument. Joining the pages lets one search per foreign store name cover them all.
  for (const char* c : names) all += ended({c, "--help"}).out;
  for (const char* other : {"macOS", "Keychain", "Windows", "Credential Manager"})
    EXPECT_EQ(all.find(other), std::string::npos) << other;
  const std::string login = ended({"login", "--help"}).out;
  EXPECT_NE(login.find("login keyring (Secret Service)"), std::string::npos) << login;
  EXPECT_NE(login.find("KVT_SECRETS=file"), std::string::npos) << login;
}

// Ties three things together: the order of the variant's alternatives, the name each one reports,
// and the alternative that parsing that name selects.
TEST(Args, NamesFollowTheRecord) {
  const std::vector<std::string> declared = {
      "session", "run",    "ported",  "login",    "status", "refresh", "logout", "probe",
      "sessions", "feeds", "fetch",   "pull",     "outlines", "cached", "backfill", "replay",
      "serve",   "station", "recap",  "recap-live", "rehearse", "live"};
  // Comparing the whole vectors checks the length too, so adding a command to Cmd without listing
  // it here fails.
  EXPECT_EQ(all_names(std::make_index_sequence<std::variant_size_v<Cmd>>()), declared);
  for (size_t i = 0; i < declared.size(); ++i) {
    std::vector<std::string> words{declared[i]};
    // From here to the fetch case, the words add what a command requires: a numeric year for
    // sessions, two positionals for fetch, one for the group in between. The rest parse bare. A
    // new command with a required argument needs its own case, or record() reports a usage error.
    if (declared[i] == "sessions") words.push_back("2024");
    if (declared[i] == "session" || declared[i] == "run" || declared[i] == "feeds" || declared[i] == "replay" ||
        declared[i] == "recap" || declared[i] == "recap-live" || declared[i] == "rehearse")
      words.push_back("p");
    if (declared[i] == "fetch") words.insert(words.end(), {"p", "t"});
    // The position in the list doubles as the expected variant index, for example 0 for session
    // and 1 for run.
    EXPECT_EQ(record(words).cmd.index(), i) << declared[i];
  }
}

}  // namespace
}  // namespace kvt::cli
