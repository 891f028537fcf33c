// The gap to the car ahead against a NumPy transcription (tests/oracles/gap_ahead.py, one
// np.interp per ordered pair of cars), bit for bit: the synthetic circuit with and without the
// pace test, and the real 2025 Mexico City Qualifying with the layout's pace share.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "numerics/py.h"
#include "tables/laps.h"
#include "tables/telemetry.h"
#include "testing/synthetic_circuit.h"
#include "testing/testing.h"
#include "track/track.h"

namespace kvt::track {
namespace {

void same_as_numpy(const telemetry::Tel& tel, double pace_min) {
  std::string input = py::repr_f64(pace_min) + "\n";
  for (size_t i = 0; i < tel.len(); ++i) {
    if (!tel.lap[i] || !tel.lap_frac[i] || !std::isfinite(*tel.lap_frac[i])) continue;
    input += tel.driver[i] + "\t" + std::to_string(tel.utc[i]) + "\t" + std::to_string(*tel.lap[i]) + "\t" +
             py::repr_f64(static_cast<double>(*tel.lap_frac[i])) + "\n";
  }
  int code = 0;
  std::string want = testing::run(
      testing::python() + " '" + (testing::source_dir() / "tests/oracles/gap_ahead.py").string() + "'", input, &code);
  ASSERT_EQ(code, 0) << want;
  Gaps g = gap_ahead(tel, pace_min);
  std::string got;
  size_t finite = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    got += g.driver[i] + "\t" + std::to_string(g.utc[i]) + "\t" + py::repr_f64(g.gap_s[i]) + "\n";
    finite += std::isfinite(g.gap_s[i]);
  }
  EXPECT_GT(finite, g.size() / 2);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
}

TEST(GapAheadOracle, SyntheticCircuit) {
  auto sc = testing::circuit();
  for (double pace_min : {TOW_PACE, 0.0}) {
    SCOPED_TRACE(pace_min);
    same_as_numpy(sc.tel, pace_min);
  }
}

TEST(GapAheadOracle, MexicoCityQualifying) {
  auto& pulled = testing::PulledSession::get();
  auto lf = laps::build(testing::MEXICO_Q, pulled.root.path());
  ASSERT_TRUE(lf.has_value()) << lf.error().message();
  auto built = telemetry::build(testing::MEXICO_Q, pulled.root.path(), *lf);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  same_as_numpy(built->first, TOW_PACE);
}

}  // namespace
}  // namespace kvt::track
