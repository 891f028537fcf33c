// Recording the justaman62 captures through the local hub (snapshots with ts-carrying feed
// lines in both line formats) against the lines CPython's json.dumps makes of the same files.
#include <gtest/gtest.h>

#include <fstream>

#include "feed/recorder.h"
#include "hub/hub_server.h"
#include "testing/testing.h"

namespace kvt::recorder {
namespace {

std::string without_recv(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string out;
  for (std::string l; std::getline(in, l);) out += l.substr(l.find(",\"kind\":")) + "\n";
  return out;
}

TEST(RecordCapture, MatchesCPython) {
  const auto base = testing::data_dir() / "signalr-recordings/justaman62-undercut-f1/Sample Data";
  struct Row {
    const char* session;
    const char* subscribe;
    const char* live;  // nullptr: a snapshot alone
  } rows[] = {{"2024_Imola_Qualifying", "subscribe.txt", "live.txt"},
              {"2024_Silverstone_Practice_1", "subscribe.txt", "live.txt"},
              {"2024_Imola_Race", "subscribe_w_z.txt", nullptr}};  // its snapshot holds CarData.z and Position.z
  for (const Row& r : rows) {
    const auto sub = base / r.session / r.subscribe;
    const auto live = r.live ? base / r.session / r.live : std::filesystem::path("/dev/null");
    testing::HubServer hub(testing::HubOptions{.scripts = testing::subscribe_live_scripts(sub, live, 25)});
    testing::TempDir dir;
    RecordOptions o;
    // One connection's worth: a finished session's snapshot would otherwise be waited on for ever.
    int tokens = 0;
    o.token = [&]() -> Result<std::string> {
      if (tokens++) return fail("not signed in", Error::Kind::TokenNotSignedIn);
      return "tok";
    };
    o.out = dir.path() / "c.jsonl";
    o.idle_s = 0.5;
    o.connect.base_url = hub.base_url();
    auto recorded = record(o);
    ASSERT_FALSE(recorded) << r.session;
    EXPECT_EQ(recorded.error().kind(), Error::Kind::TokenNotSignedIn) << r.session;
    int code = 0;
    const std::string want = testing::run(testing::python() + " " + (testing::source_dir() / "tests/hub/expected_lines.py").string() +
                                              " '" + sub.string() + "' '" + live.string() + "'",
                                          "", &code);
    ASSERT_EQ(code, 0) << r.session;
    EXPECT_EQ(without_recv(o.out), want) << r.session;
  }
}

}  // namespace
}  // namespace kvt::recorder
