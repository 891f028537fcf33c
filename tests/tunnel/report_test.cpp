// Report lines: the keys and their order, one line per change, and a failed write.
#include "tunnel/report.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "numerics/json.h"

namespace tunnel {
namespace {

// Each expected line ends in a newline, which belongs to the encoding. Fields keep one fixed
// order, and a false `reachable` looks the same as one never set. Quotes and control characters
// are escaped, while other UTF-8 text goes through as it is.
TEST(Report, EncodesOnlyTheFieldsThatAreSet) {
  struct Row {
    const char* name;
    Report r;
    std::string line;
  };
  const Row rows[] = {
      {"state alone", {.state = "starting"}, "{\"state\":\"starting\"}\n"},
      {"every field, in order",
       {.state = "approve", .url = "https://a/b", .user = "u@x", .host = "h.ts.net", .message = "m", .reachable = true},
       "{\"state\":\"approve\",\"url\":\"https://a/b\",\"user\":\"u@x\",\"host\":\"h.ts.net\",\"message\":\"m\","
       "\"reachable\":true}\n"},
      {"reachable false is left out", {.state = "ready", .user = "u", .host = "h"},
       "{\"state\":\"ready\",\"user\":\"u\",\"host\":\"h\"}\n"},
      {"quotes, controls and UTF-8", {.state = "error", .message = "can't \"x\"\n\u00e9"},
       "{\"state\":\"error\",\"message\":\"can't \\\"x\\\"\\n\u00e9\"}\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(encode(r.r), r.line);
  }
}

// Collects the written lines and can be told to fail. The reporter it hands out calls back through
// `this`, so the object must outlive that reporter and must not move.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  bool fail = false;
  // The first callback is the write, whose result says whether it worked; the second is called on
  // a failure and only counts.
  Reporter reporter() {
    return Reporter(
        [this](std::string_view l) {
          std::lock_guard lock(mu);
          if (fail) return false;
          lines.emplace_back(l);
          return true;
        },
        [this] { ++failures; });
  }
  int failures = 0;
};

// A report is compared with the one before it as a whole, so a new url or a changed `reachable`
// counts as a change even when the state stays the same. Eight reports leave five lines.
TEST(Reporter, WritesEachChangeOnce) {
  Lines out;
  Reporter r = out.reporter();
  r.send({.state = "starting"});
  r.send({.state = "starting"});
  r.send({.state = "login", .url = "https://l/1"});
  r.send({.state = "login", .url = "https://l/1"});
  r.send({.state = "login", .url = "https://l/2"});
  r.send({.state = "ready", .user = "u", .host = "h"});
  r.send({.state = "ready", .user = "u", .host = "h", .reachable = true});
  r.send({.state = "ready", .user = "u", .host = "h", .reachable = true});
  std::vector<std::string> want{
      "{\"state\":\"starting\"}\n",
      "{\"state\":\"login\",\"url\":\"https://l/1\"}\n",
      "{\"state\":\"login\",\"url\":\"https://l/2\"}\n",
      "{\"state\":\"ready\",\"user\":\"u\",\"host\":\"h\"}\n",
      "{\"state\":\"ready\",\"user\":\"u\",\"host\":\"h\",\"reachable\":true}\n",
  };
  EXPECT_EQ(out.lines, want);
}

TEST(Reporter, AFailedWriteIsToldOnceAndEndsTheLines) {
  Lines out;
  Reporter r = out.reporter();
  r.send({.state = "starting"});
  out.fail = true;
  r.send({.state = "login", .url = "https://l"});
  // Writing works again from here, so the "ready" line is missing only because the reporter gave
  // up after the first failure.
  out.fail = false;
  r.send({.state = "ready"});
  EXPECT_EQ(out.failures, 1);
  EXPECT_EQ(out.lines.size(), 1u);
}

TEST(Reporter, WritesNothingOnceClosed) {
  Lines out;
  Reporter r = out.reporter();
  r.send({.state = "signed_out"});
  r.close();
  // This report differs from the last one, so only the close can have held it back. A closed
  // reporter doesn't count that as a failed write.
  r.send({.state = "login", .url = "https://l"});
  EXPECT_EQ(out.lines, std::vector<std::string>{"{\"state\":\"signed_out\"}\n"});
  EXPECT_EQ(out.failures, 0);
}

TEST(Reporter, LinesFromManyThreadsStayWhole) {
  std::string all;
  // `all` has no lock of its own. The failure callback may be null here, since this write always
  // succeeds.
  Reporter r(
      [&](std::string_view l) {
        // Written in two pieces, as a short write would be: the reporter's lock alone keeps
        // them together.
        all.append(l.substr(0, 3));
        // Offers the processor to another thread in the middle of a line, which makes a missing
        // lock likely to show.
        std::this_thread::yield();
        all.append(l.substr(3));
        return true;
      },
      nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&r, t] {
      // Thread 3 sends 3000 to 3199, thread 4 sends 4000 to 4199, so no two messages are equal and
      // none is dropped as a repeat.
      for (int i = 0; i < 200; ++i) r.send({.state = "s", .message = std::to_string(t * 1000 + i)});
    });
  for (auto& t : ts) t.join();
  size_t lines = 0, at = 0;
  // Two mixed lines would give text that doesn't parse, or a last piece without a newline.
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    auto v = kvt::json::parse(std::string_view(all).substr(at, nl - at));
    ASSERT_TRUE(v) << all.substr(at, nl - at);
    at = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 1600u);  // every message differs from the one before
}

}  // namespace
}  // namespace tunnel
