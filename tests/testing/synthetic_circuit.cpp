// The synthetic circuit: geometry from pieces, a point-mass speed profile on a 0.5 m grid
// (lateral-g, braking and drag-limited acceleration, v_max), and cars sampled on one clock.
#include "testing/synthetic_circuit.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

#include "numerics/pymath_random.h"

namespace kvt::testing {
namespace {

constexpr double PI = std::numbers::pi;
constexpr double V_MAX = 88.0;     // m/s: the drag asymptote, never quite reached
constexpr double A_LAT = 40.0;     // m/s^2 of cornering
constexpr double A_BRAKE = 30.0;   // m/s^2 of braking
constexpr double A_ACC = 12.0;     // m/s^2 of acceleration at low speed
constexpr double GRID_M = 0.5;     // profile step

// Straights and arcs in driving order; the first two straights close the loop (see below).
struct Shape {
  bool arc;
  double a;  // straight: length; arc: radius
  double deg;
};
// The angles sum to 360 degrees, so the heading closes by itself and only x and y need solving.
// The two zero-length straights are the unknowns that closed_shapes fills in.
const std::vector<Shape> SHAPES = {
    {false, 0.0, 0},   {true, 40, 90},   {false, 0.0, 0},  {true, 80, 90},  {false, 800, 0}, {true, 450, 30},
    {false, 800, 0},   {true, 150, 60},  {false, 800, 0},  {true, 300, 30}, {false, 800, 0}, {true, 50, -40},
    {false, 20, 0},    {true, 50, 40},   {false, 1100, 0}, {true, 80, 60},
};

struct Pose {
  double x, y, h;
};

// Moves a pose `along` metres into a shape. An arc's centre lies one radius to the left for a
// positive angle and to the right for a negative one. From the origin with heading 0, a 90 degree
// left arc of radius 40 has its centre at (0, 40) and ends at (40, 40), heading pi/2.
Pose advance(Pose p, const Shape& s, double along) {
  if (!s.arc) return {p.x + along * std::cos(p.h), p.y + along * std::sin(p.h), p.h};
  double sgn = s.deg > 0 ? 1.0 : -1.0;
  double cx = p.x - sgn * s.a * std::sin(p.h), cy = p.y + sgn * s.a * std::cos(p.h);
  double h2 = p.h + sgn * along / s.a;
  return {cx + sgn * s.a * std::sin(h2), cy - sgn * s.a * std::cos(h2), h2};
}

double length_of(const Shape& s) { return s.arc ? s.a * std::fabs(s.deg) * PI / 180.0 : s.a; }

// The shapes with the two free straights set so that the loop closes: the first runs along
// +x and the second along +y, so their lengths are minus the open end's coordinates.
std::vector<Shape> closed_shapes() {
  std::vector<Shape> shapes = SHAPES;
  Pose p{0, 0, 0};
  // Walked with both free straights still at zero. Changing a straight's length shifts what
  // follows without turning it, so the gap found here can be cancelled one axis at a time.
  for (const Shape& s : shapes) p = advance(p, s, length_of(s));
  shapes[0].a = -p.x;
  shapes[2].a = -p.y;
  return shapes;
}

struct Profile {
  std::vector<double> v;  // m/s at each grid point
  std::vector<double> t;  // s at each grid point (t[n] is the lap time)
  std::vector<double> kappa;
};

// Computes the fastest speed at each grid point: first the cornering limit, then a forward pass
// that caps acceleration and a backward pass that caps braking. The passes only ever lower a
// speed, so no earlier limit is broken by a later pass.
Profile profile(const CircuitTruth& truth) {
  // Rounding up keeps the step at or below GRID_M, and dividing the perimeter by n makes the grid
  // meet the line exactly, which the modulo indexing below relies on.
  size_t n = static_cast<size_t>(std::ceil(truth.perimeter_m / GRID_M));
  double step = truth.perimeter_m / static_cast<double>(n);
  Profile p;
  p.kappa.resize(n);
  std::vector<double> lim(n);
  // Only moves forward, since s rises with i. A grid point exactly on a boundary belongs to the
  // next piece.
  size_t piece = 0;
  for (size_t i = 0; i < n; ++i) {
    double s = static_cast<double>(i) * step;
    while (piece + 1 < truth.pieces.size() && s >= truth.pieces[piece].s_end) ++piece;
    const Piece& pc = truth.pieces[piece];
    p.kappa[i] = pc.arc ? 1.0 / pc.radius_m : 0.0;
    // From v²/R = A_LAT: a 40 m radius gives sqrt(1600) = 40 m/s, while 300 m gives about 109.5
    // and is capped at V_MAX.
    lim[i] = pc.arc ? std::min(V_MAX, std::sqrt(A_LAT * pc.radius_m)) : V_MAX;
  }
  p.v = lim;
  // Two laps of forward and backward passes settle the speed across the line.
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 1; k <= n; ++k) {
      // At k = n this wraps to point 0, carrying the speed at the end of the lap over the line.
      size_t i = k % n, j = k - 1;
      // Available acceleration fades to zero at V_MAX. Since no speed in p.v exceeds V_MAX, it
      // can't turn negative and the square root below stays valid.
      double a = A_ACC * (1.0 - (p.v[j] * p.v[j]) / (V_MAX * V_MAX));
      p.v[i] = std::min(p.v[i], std::sqrt(p.v[j] * p.v[j] + 2.0 * a * step));
    }
    for (size_t k = n; k >= 1; --k) {
      size_t i = k - 1, j = k % n;
      // The highest speed from which braking over one step still meets the next point: with 40 m/s
      // ahead and a 0.5 m step, sqrt(1600 + 30) is about 40.4 m/s.
      p.v[i] = std::min(p.v[i], std::sqrt(p.v[j] * p.v[j] + 2.0 * A_BRAKE * step));
    }
  }
  p.t.resize(n + 1);
  p.t[0] = 0.0;
  // Each step takes its length over the mean of its two end speeds. The last one uses v[0] as its
  // far end, so t has one entry more than v.
  for (size_t i = 0; i < n; ++i) p.t[i + 1] = p.t[i] + 2.0 * step / (p.v[i] + p.v[(i + 1) % n]);
  return p;
}

// Arc length, speed and pedal state at time tau since the line (within one lap, pace 1).
struct State {
  double s, v;
  int throttle;
  bool brake;
};

State state_at(const Profile& p, double step, double tau) {
  size_t n = p.v.size();
  auto it = std::upper_bound(p.t.begin(), p.t.end(), tau);
  // upper_bound gives the first time after tau, so the interval starts one before it. The clamp
  // keeps i within 0 to n - 1: tau equal to the lap time falls in the last interval with w = 1,
  // not past the end of t.
  size_t i = std::clamp<size_t>(static_cast<size_t>(it - p.t.begin()), 1, n) - 1;
  double w = (tau - p.t[i]) / (p.t[i + 1] - p.t[i]);
  double v0 = p.v[i], v1 = p.v[(i + 1) % n];
  State st;
  st.s = (static_cast<double>(i) + w) * step;
  st.v = v0 + (v1 - v0) * w;
  // Pedals follow the sign of the speed change over the interval, not the interpolated speed. A
  // level stretch, such as a corner held at its limit, gets 40 % throttle and no brake.
  st.brake = v1 < v0;
  st.throttle = v1 > v0 ? 100 : (v1 < v0 ? 0 : 40);
  return st;
}

}  // namespace

// Replays the pieces from the origin until one contains s, so a call costs time in proportion to
// the pieces passed. It does not wrap: s beyond the perimeter returns the closing point.
std::pair<double, double> loop_point(const CircuitTruth& truth, double s) {
  Pose p{0, 0, 0};
  for (const Piece& pc : truth.pieces) {
    Shape sh{pc.arc, pc.arc ? pc.radius_m : pc.length_m, pc.angle_deg};
    if (s <= pc.s_end) {
      Pose q = advance(p, sh, s - pc.s_start);
      return {q.x, q.y};
    }
    p = advance(p, sh, pc.length_m);
  }
  return {p.x, p.y};
}

namespace {
// The profile of the last circuit asked about: the helpers below are called per position.
const Profile& cached_profile(const CircuitTruth& truth) {
  // The perimeter alone is the key, which is enough for circuits built by circuit(), as their
  // shapes are fixed. The initial -1 matches no real length, so the first call fills the cache.
  // The returned reference is to shared storage that a call with another perimeter overwrites.
  static double perimeter = -1.0;
  static Profile p;
  if (perimeter != truth.perimeter_m) {
    p = profile(truth);
    perimeter = truth.perimeter_m;
  }
  return p;
}
}  // namespace

double profile_time(const CircuitTruth& truth, double s) {
  const Profile& p = cached_profile(truth);
  const size_t n = p.v.size();
  const double step = truth.perimeter_m / static_cast<double>(n);
  double g = std::clamp(s / step, 0.0, static_cast<double>(n));
  // At s equal to the perimeter g is n, so the cap picks the last interval and w becomes 1, giving
  // t[n], the full lap time.
  size_t i = std::min(static_cast<size_t>(g), n - 1);
  double w = g - static_cast<double>(i);
  // Within one grid step the cars move on at a steady rate, as state_at places them.
  return p.t[i] + (p.t[i + 1] - p.t[i]) * w;
}

// Interpolates between the same grid speeds as state_at, so a sampled speed at pace 1 agrees with
// this one at the same s. The last interval wraps to v[0].
double profile_speed(const CircuitTruth& truth, double s) {
  const Profile& p = cached_profile(truth);
  const size_t n = p.v.size();
  const double step = truth.perimeter_m / static_cast<double>(n);
  double g = std::clamp(s / step, 0.0, static_cast<double>(n));
  size_t i = std::min(static_cast<size_t>(g), n - 1);
  double w = g - static_cast<double>(i);
  return p.v[i] + (p.v[(i + 1) % n] - p.v[i]) * w;
}

std::vector<double> brake_starts(const CircuitTruth& truth) {
  const Profile& p = cached_profile(truth);
  const size_t n = p.v.size();
  const double step = truth.perimeter_m / static_cast<double>(n);
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    // Adding n before subtracting keeps the unsigned index from underflowing at i = 0.
    size_t prev = (i + n - 1) % n, next = (i + 1) % n;
    // Recorded once per braking zone: in speeds 60, 60, 59, 58 the second 60 qualifies, while 59
    // does not because the speed was already falling into it.
    if (p.v[next] < p.v[i] && !(p.v[i] < p.v[prev])) out.push_back(static_cast<double>(i) * step);
  }
  return out;
}

// Builds the loop and its profile, then places the cars, then samples each car in turn. One random
// generator serves all cars, so the order of cars and the one draw per sample decide every noise
// value.
SyntheticCircuit circuit(const CircuitPlan& plan) {
  SyntheticCircuit out;
  CircuitTruth& truth = out.truth;
  double s = 0.0;
  for (const Shape& sh : closed_shapes()) {
    Piece pc;
    pc.arc = sh.arc;
    pc.radius_m = sh.arc ? sh.a : 0.0;
    pc.angle_deg = sh.arc ? sh.deg : 0.0;
    pc.length_m = length_of(sh);
    pc.s_start = s;
    s += pc.length_m;
    // Each piece starts at the very value where the previous one ended, and the last s_end is the
    // perimeter, so lookups by s meet no rounding gaps.
    pc.s_end = s;
    truth.pieces.push_back(pc);
  }
  truth.perimeter_m = s;
  Profile prof = profile(truth);
  const double step = truth.perimeter_m / static_cast<double>(prof.v.size());
  truth.lap_time_s = prof.t.back();

  // Start offsets that are no multiple of the sample period.
  int64_t start = 5000;
  for (int k = 0; k < plan.cars; ++k) {
    CarTruth car;
    car.driver = std::to_string(k + 1);
    bool slow = plan.slow_car && k == plan.cars - 1;
    // The gap differs from car to car: the second car starts 1.637 s after the first and the third
    // 1.774 s after that, giving 5000, 6637 and 8411 ms.
    double gap = slow ? 5.0 : 1.5 + 0.137 * k;
    if (k > 0) start += static_cast<int64_t>(std::llround(gap * 1000.0));
    car.start_ms = start;
    car.pace = slow ? plan.slow_pace : 1.0;
    // Rounded to whole milliseconds like start_ms, so the stated gap matches the difference of the
    // two starts.
    if (k > 0 && !slow) car.gap_s = static_cast<double>(static_cast<int64_t>(std::llround(gap * 1000.0))) / 1000.0;
    truth.cars.push_back(car);
  }
  // Indices from 0, so these are drivers "6" and "8". With too few cars the truth fields stay
  // empty and the channel edits below are skipped.
  const size_t frozen_car = 5, gap_car = 7;
  if (plan.frozen_speed && truth.cars.size() > frozen_car) truth.frozen = {{truth.cars[frozen_car].driver, 2}};
  if (plan.position_gap && truth.cars.size() > gap_car) truth.position_gap = {{truth.cars[gap_car].driver, 2}};

  auto rng = pymath::Random::from_str("synthetic circuit " + std::to_string(plan.seed));
  const double period_ms = 1000.0 / plan.hz;
  telemetry::Tel& tel = out.tel;
  std::vector<CarTruth> order = truth.cars;
  // Drivers compare as text, so "10" comes before "2"; the table's rows follow this order.
  std::sort(order.begin(), order.end(), [](const CarTruth& a, const CarTruth& b) { return a.driver < b.driver; });
  for (const CarTruth& car : order) {
    double car_lap_s = truth.lap_time_s / car.pace;
    double end_ms = static_cast<double>(car.start_ms) + plan.laps * car_lap_s * 1000.0;
    size_t first_row = tel.len();
    std::vector<double> laps_seen;
    for (int64_t j = 0;; ++j) {
      // All cars share one clock counted from stream time 0. Rounding j times the period, instead
      // of adding rounded periods, avoids drift: at 3.7 Hz the ticks are 0, 270, 541 and 811 ms.
      int64_t t = static_cast<int64_t>(std::llround(static_cast<double>(j) * period_ms));
      if (t < car.start_ms) continue;
      // The end is exclusive, so no sample is taken for a lap after the last planned one.
      if (static_cast<double>(t) >= end_ms) break;
      // Scaling time by pace lets one profile serve every car: at pace 0.8, ten real seconds cover
      // eight profile seconds. The speed written below needs the same factor to agree with the
      // distance covered.
      double tau = (static_cast<double>(t - car.start_ms) / 1000.0) * car.pace;  // profile seconds
      auto lap_index = static_cast<int64_t>(std::floor(tau / truth.lap_time_s));
      double in_lap = tau - static_cast<double>(lap_index) * truth.lap_time_s;
      State st = state_at(prof, step, in_lap);
      // The fix: on the loop, pushed sideways by the noise, rounded like the feed.
      double ds = 0.05;
      auto [x0, y0] = loop_point(truth, st.s);
      // A second point 5 cm further on gives the direction of travel. It is capped because
      // loop_point does not wrap at the line.
      auto [x1, y1] = loop_point(truth, std::min(st.s + ds, truth.perimeter_m));
      double hx = x1 - x0, hy = y1 - y0, hn = std::hypot(hx, hy);
      double off = rng.gauss(0.0, plan.noise_m);
      // (-hy, hx) / hn is the unit normal to the left, so a positive offset moves the fix left of
      // the path.
      double x = x0 - hy / hn * off, y = y0 + hx / hn * off;
      x = std::round(x / plan.quantum_m) * plan.quantum_m;
      y = std::round(y / plan.quantum_m) * plan.quantum_m;
      // The columns are parallel arrays, so each sample must push to every one of them, empty
      // values included.
      tel.driver.push_back(car.driver);
      tel.lap.push_back(static_cast<int32_t>(lap_index + 1));
      tel.utc.push_back(t + SYNTHETIC_BASE_MS);
      tel.t.push_back(t);
      tel.speed.push_back(static_cast<float>(st.v * car.pace * 3.6));
      tel.rpm.push_back(std::nullopt);
      tel.gear.push_back(std::nullopt);
      tel.throttle.push_back(static_cast<int8_t>(st.throttle));
      tel.brake.push_back(st.brake);
      tel.x.push_back(static_cast<float>(x));
      tel.y.push_back(static_cast<float>(y));
      tel.z.push_back(0.0f);
      tel.dist.push_back(static_cast<float>(static_cast<double>(lap_index) * truth.perimeter_m + st.s));
      tel.lap_dist.push_back(static_cast<float>(st.s));
      tel.lap_frac.push_back(static_cast<float>(st.s / truth.perimeter_m));
    }
    size_t last_row = tel.len();
    if (truth.frozen && truth.frozen->first == car.driver) {
      // The speed channel sticks from four samples before the first braking sample of lap 2.
      for (size_t i = first_row; i < last_row; ++i) {
        if (*tel.lap[i] != truth.frozen->second || !*tel.brake[i]) continue;
        // Rows before the first braking sample of lap 2 include those of lap 1, which keeps this
        // subtraction in range. Ten rows end up with one speed: the row at `from` and the nine
        // after it.
        size_t from = i - 4;
        for (size_t q = from; q < from + 10 && q < last_row; ++q) tel.speed[q] = tel.speed[from];
        break;
      }
    }
    if (truth.position_gap && truth.position_gap->first == car.driver) {
      // Two seconds without fixes in the middle of lap 2.
      for (size_t i = first_row; i < last_row; ++i) {
        if (*tel.lap[i] != truth.position_gap->second || *tel.lap_frac[i] < 0.5f) continue;
        // Only the position is cleared; time, speed and distance stay. At 3.7 Hz this empties
        // eight rows, the last about 1.89 s after the first. Clearing after sampling leaves the
        // noise draws of other rows unchanged.
        for (size_t q = i; q < last_row && tel.t[q] < tel.t[i] + 2000; ++q) tel.x[q] = tel.y[q] = tel.z[q] = std::nullopt;
        break;
      }
    }
    for (int l = 0; l < plan.laps; ++l) {
      laps::Lap lap;
      lap.driver = car.driver;
      lap.lap = l + 1;
      // Both ends are rounded from the car's start, so one lap's t_end equals the next lap's
      // t_start. lap_time stays unrounded and can differ slightly from their difference.
      lap.t_start = car.start_ms + static_cast<int64_t>(std::llround(l * car_lap_s * 1000.0));
      lap.t_end = car.start_ms + static_cast<int64_t>(std::llround((l + 1) * car_lap_s * 1000.0));
      lap.utc_end = lap.t_end + SYNTHETIC_BASE_MS;
      lap.lap_time = car_lap_s;
      lap.clean = true;
      out.laps.push_back(lap);
    }
  }
  std::sort(out.laps.begin(), out.laps.end(),
            [](const laps::Lap& a, const laps::Lap& b) { return std::tie(a.t_end, a.driver) < std::tie(b.t_end, b.driver); });
  return out;
}

PushSession push_laps(const PushPlan& plan) {
  PushSession out;
  PushTruth& truth = out.truth;
  // Only the radii matter here, so the unclosed shapes serve. Corner numbers follow arc order: the
  // 40 m arc gives 144 km/h, and the 300 and 450 m arcs are capped at 316.8.
  for (const Shape& sh : SHAPES)
    if (sh.arc) truth.corner_kmh.push_back(std::min(V_MAX, std::sqrt(A_LAT * sh.a)) * 3.6);
  truth.straight_kmh = {300.0, 310.0, 305.0, 315.0, 325.0};
  auto rng = pymath::Random::from_str("push laps " + std::to_string(plan.seed));
  constexpr double SLOW_KMH = 30.0;
  // Adds one lap's corner and straight measurements for a driver. The driver's pace must already
  // be in truth.pace, or at() throws. Draws go minimum, entry, exit for each corner and then the
  // straights; reordering them would change the values for a given seed.
  auto pass = [&](const std::string& d, int64_t lap, double base, bool slow) {
    const double pace = truth.pace.at(d);
    for (size_t c = 0; c < truth.corner_kmh.size(); ++c) {
      corners::CMeas m;
      m.driver = d;
      m.lap = lap;
      m.corner = static_cast<int64_t>(c + 1);
      double v = pace * truth.corner_kmh[c] + base - (slow ? SLOW_KMH : 0.0);
      m.min_kmh = v + rng.gauss(0.0, plan.noise_kmh);
      m.min_raw_kmh = m.min_kmh;
      m.entry_kmh = v + 40.0 + rng.gauss(0.0, plan.noise_kmh);
      m.exit_kmh = v + 20.0 + rng.gauss(0.0, plan.noise_kmh);
      out.cmeas.push_back(m);
    }
    for (size_t k = 0; k < truth.straight_kmh.size(); ++k) {
      corners::SMeas m;
      m.driver = d;
      m.lap = lap;
      m.straight = static_cast<int64_t>(k + 1);
      m.top_kmh = pace * truth.straight_kmh[k] - (slow ? SLOW_KMH : 0.0) + rng.gauss(0.0, plan.noise_kmh);
      m.top_raw_kmh = m.top_kmh;
      out.smeas.push_back(m);
    }
  };
  for (int k = 0; k < plan.cars; ++k) {
    const std::string d = std::to_string(k + 1);
    const double pace = 1.0 - 0.002 * k;
    truth.pace[d] = pace;
    // Integer division pairs the cars: k = 0 and 1 give "T1", 2 and 3 give "T2".
    const std::string team = "T" + std::to_string(k / 2 + 1);
    const double push_s = 78.0 / pace;
    // Derives the lap's end from its start. Callers feed that end back as the next start, so
    // consecutive laps in a run or race leave no gap.
    auto lap_fact = [&](int64_t n, int64_t t_start, double lap_s, bool clean) {
      laps::Lap l;
      l.driver = d;
      l.lap = n;
      l.team = team;
      l.t_start = t_start;
      l.lap_time = lap_s;
      l.t_end = t_start + static_cast<int64_t>(std::llround(lap_s * 1000.0));
      l.utc_end = l.t_end + SYNTHETIC_BASE_MS;
      l.clean = clean;
      return l;
    };
    int64_t n = 0;
    if (plan.race) {
      int64_t t = 60000 + 2000 * k;
      const int64_t dirty = 4;  // the lap after one run 1.0 s behind a car
      for (int j = 0; j < plan.race_laps; ++j) {
        laps::Lap l = lap_fact(++n, t, 80.0 / pace, true);
        // Lap 3 carries the 1.0 s interval but keeps full speed; lap 4 is the slow one. Lap 4 is
        // still marked clean, so only the interval of the lap before it gives it away, and it gets
        // no entry in truth.lap.
        l.interval_s = n == dirty - 1 ? 1.0 : 5.0;
        l.tyre_age = n;
        t = l.t_end;
        out.laps.push_back(l);
        pass(d, n, 0.0, n == dirty);
        if (n != dirty) truth.lap[{d, n}] = {0.0, 0.0};
      }
      continue;
    }
    for (int r = 0; r < plan.runs; ++r) {
      // Three runs over one hour start at 0, 0.5 and 1 h. A single run starts at 0, which avoids
      // dividing by zero.
      const double run_h = plan.runs > 1 ? plan.span_h * r / (plan.runs - 1) : 0.0;
      int64_t t = static_cast<int64_t>(std::llround(run_h * 3.6e6)) + 40000 * k;
      // Ages above 2 count as used below. Starting at 2, the push laps have ages 2 and 4, fresh
      // then used; the second run has 5 and 7, both used. This keeps tyre use from simply
      // following the order within a run.
      const int64_t age0 = r == 1 ? 5 : 2;
      const struct {
        double lap_s;
        bool push;
        int64_t age;
      } seq[] = {{110.0, false, age0 - 1}, {push_s, true, age0}, {100.0, false, age0 + 1}, {push_s, true, age0 + 2}};
      for (const auto& s : seq) {
        laps::Lap l = lap_fact(++n, t, s.lap_s, s.push);
        l.tyre_age = s.age;
        t = l.t_end;
        out.laps.push_back(l);
        // Hours count from the first car's first out-lap at stream time 0.
        const double h = static_cast<double>(*l.t_start) / 3.6e6;
        const double used = s.age > 2 ? 1.0 : 0.0;
        // For the first car's second push lap, the start is 288 s or 0.08 h, so with the default
        // plan the base is 4 × 0.08 - 1.5 = -1.18 km/h.
        pass(d, n, plan.slope_kmh_h * h - plan.used_kmh * used, !s.push);
        if (s.push) truth.lap[{d, n}] = {h, used};
      }
    }
  }
  // Only the laps are reordered; cmeas and smeas stay grouped by car and lap as they were
  // generated.
  std::stable_sort(out.laps.begin(), out.laps.end(), [](const laps::Lap& a, const laps::Lap& b) {
    return std::tie(a.t_end, a.driver) < std::tie(b.t_end, b.driver);
  });
  return out;
}

}  // namespace kvt::testing
