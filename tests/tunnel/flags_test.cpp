// The command line: the caller's flag rules, help and malformed lines.
#include "tunnel/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel {
namespace {

// Runs argument lists through parse_flags and compares the outcome and the four options with a
// table, then pins the exact error texts and parts of the usage text. Each row lists the options
// in full, with the defaults standing for whatever its line leaves unset. No state passes from one
// row or test to the next, so a changed default shows up in many rows at once.
TEST(Flags, ReadsTheCallersRules) {
  // In a Bad row the four option values only fill the struct; the loop compares them for Run and
  // Help.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Parse outcome;
    std::string dir, hostname, target;
    bool probe;
  };
  // Reading stops at a plain word, a lone - or --: in {--dir /a word --dir /b} it stops at word,
  // and dir stays /a. A string option takes the next argument whatever it looks like, while
  // --probe takes a value only after =, so in {--probe false --dir /s} the word false ends the
  // options and dir stays empty.
  const Row rows[] = {
      {"defaults", {}, Parse::Run, "", "trelvane", "127.0.0.1:7272", true},
      {"the engine's line", {"--dir", "/s", "--hostname", "h", "--target", "127.0.0.1:9", "--probe=false"},
       Parse::Run, "/s", "h", "127.0.0.1:9", false},
      {"one dash and =", {"-dir=/s", "-hostname=h"}, Parse::Run, "/s", "h", "127.0.0.1:7272", true},
      {"an empty value after =", {"--dir="}, Parse::Run, "", "trelvane", "127.0.0.1:7272", true},
      {"a value that looks like a flag", {"--dir", "--target"}, Parse::Run, "--target", "trelvane", "127.0.0.1:7272", true},
      {"--probe alone is true", {"--probe=false", "--probe"}, Parse::Run, "", "trelvane", "127.0.0.1:7272", true},
      {"--probe false ends the options there", {"--probe", "false", "--dir", "/s"}, Parse::Run, "", "trelvane",
       "127.0.0.1:7272", true},
      {"a plain word ends them", {"--dir", "/a", "word", "--dir", "/b"}, Parse::Run, "/a", "trelvane", "127.0.0.1:7272", true},
      {"-- ends them", {"--", "--dir", "/b"}, Parse::Run, "", "trelvane", "127.0.0.1:7272", true},
      {"- alone ends them", {"-", "--dir", "/b"}, Parse::Run, "", "trelvane", "127.0.0.1:7272", true},
      {"probe=0", {"-probe=0"}, Parse::Run, "", "trelvane", "127.0.0.1:7272", false},
      {"-h", {"-h"}, Parse::Help, "", "trelvane", "127.0.0.1:7272", true},
      {"-help", {"--dir", "/s", "-help"}, Parse::Help, "/s", "trelvane", "127.0.0.1:7272", true},
      {"--help", {"--help"}, Parse::Help, "", "trelvane", "127.0.0.1:7272", true},
      {"unknown", {"--port", "1"}, Parse::Bad, "", "trelvane", "127.0.0.1:7272", true},
      {"a value missing", {"--dir"}, Parse::Bad, "", "trelvane", "127.0.0.1:7272", true},
      {"a bad truth value", {"--probe=maybe"}, Parse::Bad, "", "trelvane", "127.0.0.1:7272", true},
      {"three dashes", {"---dir", "x"}, Parse::Bad, "", "trelvane", "127.0.0.1:7272", true},
      {"no name", {"-=x"}, Parse::Bad, "", "trelvane", "127.0.0.1:7272", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Parsed p = parse_flags(r.args);
    EXPECT_EQ(p.outcome, r.outcome);
    if (r.outcome == Parse::Bad) {
      EXPECT_FALSE(p.error.empty());
      continue;
    }
    // Help rows are compared here too: {--dir /s -help} must keep the /s read before -help.
    EXPECT_EQ(p.options.dir, r.dir);
    EXPECT_EQ(p.options.hostname, r.hostname);
    EXPECT_EQ(p.options.target, r.target);
    EXPECT_EQ(p.options.probe, r.probe);
  }
}

TEST(Flags, ErrorsNameTheOption) {
  // The message writes the option with one dash, however many the caller typed.
  EXPECT_EQ(parse_flags(std::vector<std::string>{"--port", "1"}).error, "flag provided but not defined: -port");
  EXPECT_EQ(parse_flags(std::vector<std::string>{"--dir"}).error, "flag needs an argument: -dir");
  EXPECT_EQ(parse_flags(std::vector<std::string>{"--probe=maybe"}).error,
            "invalid boolean value \"maybe\" for -probe: parse error");
}

TEST(Flags, UsageListsEachOptionWithItsDefault) {
  std::string u = usage();
  // The line end in "-probe\n" checks that a boolean is listed without a type word, unlike "-dir
  // string".
  for (const char* part : {"-dir string", "state folder (the node's keys)", "-hostname string",
                           "the machine's name on the tailnet (default \"trelvane\")", "-target string",
                           "the display gateway (default \"127.0.0.1:7272\")", "-probe\n",
                           "starting again when it stops answering (default true)"})
    EXPECT_NE(u.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace tunnel
