// The time on straights of the real 2025 Mexico City Qualifying against the Python transcription
// (tests/oracles/straighttime.py --stdin), bit for bit: the layout's straight passes and the lap
// facts go in, every value of the estimate comes back.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "track/mexico_layout.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "testing/testing.h"
#include "track/corners_segment.h"
#include "track/straighttime.h"

namespace kvt::straighttime {
namespace {

// Seventeen significant digits are enough to read back the same double, so the transcription
// starts from identical inputs. A missing value becomes an empty field, which keeps the number of
// tabs fixed.
std::string num(const std::optional<double>& v) {
  if (!v) return "";
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", *v);
  return b;
}

// Writes the eight bytes in hex, lowest byte first whatever the machine's byte order: 1.0 is
// 0x3ff0000000000000 and gives "000000000000f03f". Comparing this text is stricter than comparing
// doubles, since 0.0 and -0.0 differ.
std::string bits(const std::optional<double>& v) {
  if (!v) return "";
  uint64_t u = std::bit_cast<uint64_t>(*v);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((u >> (8 * i)) & 0xff));
    out += b;
  }
  return out;
}

TEST(MexicoQualifyingStraightTimeOracle, SameBitsAsTranscription) {
  auto layout = testing::mexico_layout();
  ASSERT_TRUE(layout) << layout.error().message();
  const laps::Laps* lf = &layout->laps;
  const corners::Segment* seg = &layout->seg;

  std::ostringstream in;
  in << "case\tmexico_q\t1\n";
  for (const laps::Lap& l : *lf) in << "lap\t" << l.driver << '\t' << l.lap << '\t' << l.clean << '\t' << num(l.lap_time) << '\n';
  for (const corners::SMeas& m : seg->smeas)
    in << "pass\t" << m.driver << '\t' << m.lap << '\t' << m.straight << '\t' << num(m.ahead_s) << '\t' << num(m.time_s)
       << '\t' << num(m.v0_kmh) << '\n';
  in << "end\n";
  int rc = 0;
  // The whole case goes in on standard input; a non-zero exit code stops the test and shows the
  // captured output.
  const std::string want = testing::run(
      testing::python() + " " + (testing::source_dir() / "tests/oracles/straighttime.py").string() + " --stdin", in.str(), &rc);
  ASSERT_EQ(rc, 0) << want;

  std::ostringstream got;
  const Estimate e = estimate(seg->smeas, *lf, true);
  for (const auto& [driver, cols] : e.entries())
    for (const auto& [k, v] : cols.entries()) got << "est\t" << driver << '\t' << k << '\t' << bits(v) << '\n';
  got << "end\n";
  // An estimate without rows prints just "end" and a newline, four characters, so this keeps two
  // empty results from passing as equal.
  EXPECT_GT(want.size(), 100u);
  // One string comparison covers the values and also the order of drivers and columns.
  EXPECT_EQ(got.str(), want);
}

}  // namespace
}  // namespace kvt::straighttime
