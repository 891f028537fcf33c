// The track model of a session from position data alone: the field's median racing line
// (a closed polyline every ~2 m with lap fractions), its signed curvature, the nearest line
// point to a position, per-driver ordering of telemetry rows, frozen speed channels and the
// time gap to the car ahead on the road. Pure functions of their arguments, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/error.h"
#include "tables/telemetry_table.h"

namespace kvt::track {

inline constexpr int N_FRAC = 2000;          // lap fractions sampled for the line
inline constexpr double DS_M = 2.0;          // requested spacing of line points
inline constexpr double SMOOTH_M = 24.0;     // curvature window for corners
inline constexpr double STALE_S = 2.0;       // frozen speed while braking, or flat out under 250 km/h
inline constexpr double STALE_LONG_S = 4.0;  // frozen speed with any pedal event
inline constexpr double TOW_PACE = 0.85;     // share of the car's own pace the car ahead must keep
inline constexpr double PACE_WIN_S = 1.0;    // half-width of the pace window

// The racing line: closed (the point after the last is the first), three lists of one length.
struct Line {
  std::vector<double> x;     // metres, position-feed frame
  std::vector<double> y;     // metres
  std::vector<double> frac;  // lap fraction of each point, in [0, 1)
  double ds = 0.0;           // metres between points: total length / point count
  double spread_m = 0.0;     // median distance of the contributing laps from the line

  size_t size() const { return x.size(); }
  // ds times the number of points.
  double length() const { return ds * static_cast<double>(x.size()); }
};

// A set of (driver, lap) pairs; here the clean laps.
using LapSet = std::set<std::pair<std::string, int64_t>>;

// Indices 0..len-1 for which keep holds, stably sorted by (driver bytes, utc).
std::vector<size_t> by_driver_utc(const telemetry::Tel& tel, const std::function<bool(size_t)>& keep);
// Maximal runs of consecutive entries with one driver, in order; views into idx.
std::vector<std::span<const size_t>> driver_runs(const telemetry::Tel& tel, std::span<const size_t> idx);

// The median line over the clean laps at n fractions, resampled every ds metres. Fails with
// the value error "too few clean laps with position data for a racing line" when fewer than
// n / 2 fractions are covered. Rows with a non-finite x, y or lap fraction are left out.
[[nodiscard]] Result<Line> racing_line(const telemetry::Tel& tel, const LapSet& clean, int n = N_FRAC,
                                       double ds = DS_M);
// The closed polyline (equal-length px, py, pf) as points every ds metres of arc length, with
// spread as spread_m. Fails with "list index out of range" when the walk runs past the last
// segment; lists of unequal length fail with "resample needs lists of one length", a spacing
// that is not positive with "resample needs a positive spacing", and a polyline without
// length (or with NaN) with the value error "the polyline for the racing line has no length".
[[nodiscard]] Result<Line> resample(std::span<const double> px, std::span<const double> py,
                                    std::span<const double> pf, double ds, double spread);
// Signed curvature (1/m, positive turning left) at each point over a window of h metres.
std::vector<double> curvature(const Line& line, double h);
// The index of the point closest to (x, y) (ties: the lower index) and the distance to it.
// Requires a non-empty line.
std::pair<size_t, double> nearest(const Line& line, double x, double y);

// The larger of a and b, NaN when either is NaN; on equality a.
double np_max(double a, double b);
// The smaller of a and b, NaN when either is NaN; on equality a.
double np_min(double a, double b);

// Whether one lap's speed channel froze: samples in time order (seconds, km/h, throttle %,
// brake). Lists of unequal length are read up to the shortest.
bool stale(std::span<const double> s, std::span<const double> v_kmh, std::span<const double> thr,
           const std::vector<bool>& brake);

// The gap of every sample with a lap and a lap fraction to the car ahead: sorted by (driver
// bytes, utc), one entry per key (a later sample with the same key wins).
struct Gaps {
  std::vector<std::string> driver;
  std::vector<int64_t> utc;
  std::vector<double> gap_s;  // +inf when no car qualified

  size_t size() const { return driver.size(); }
  // The gap of (driver, utc), or none when the table has no such sample.
  std::optional<double> get(std::string_view driver, int64_t utc) const;
  bool operator==(const Gaps&) const = default;
};

struct GapOptions {
  std::optional<int> threads;  // workers splitting the target cars; none: the shared pool's width
};

// For every sample with a lap and a lap fraction, the time since another car was at the same
// lap fraction on the road, among cars keeping at least pace_min of its pace (0: any car).
// Samples with a non-finite lap fraction get no entry. The result does not depend on the
// number of workers.
Gaps gap_ahead(const telemetry::Tel& tel, double pace_min, GapOptions options = {});

}  // namespace kvt::track
