// Corner, bend and straight detection on the curvature of a racing line, and official turn
// labels from the circuit catalogue compiled into the engine.
#include "track/corners.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "numerics/json.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"

namespace kvt::track {
namespace detail {
// The bytes of engine/data/circuits.json (generated at build time).
std::string_view circuits_json();
}  // namespace detail

namespace {

// Index arithmetic on a closed line of n points.
struct Ring {
  // Must be above 0, since at() divides by it; corners() returns early on an empty line for this
  // reason.
  size_t n;
  // The remainder in C++ takes the sign of the dividend, hence the correction: with n = 10, -3
  // gives -3 and then 7, while 23 gives 3.
  size_t at(int64_t i) const {
    int64_t m = static_cast<int64_t>(n);
    int64_t r = i % m;
    return static_cast<size_t>(r < 0 ? r + m : r);
  }
  // next and prev wrap by one step only and need i already in [0, n); use at() for anything
  // further out.
  size_t next(size_t i) const { return i + 1 == n ? 0 : i + 1; }
  size_t prev(size_t i) const { return i == 0 ? n - 1 : i - 1; }
};

// Zero counts as -1, so a point of no curvature sides with right-hand corners and breaks a
// left-hand one.
int sign_of(double k) { return k > 0 ? 1 : -1; }

// The catalogue's "circuits" object, parsed once; a broken catalogue is a build defect.
const json::Value& circuits() {
  static std::once_flag once;
  static json::Value value;
  // Callers that arrive during the first parse wait for it. Afterwards the value is never written
  // again, so the returned reference can be read from several threads without a lock.
  std::call_once(once, [] {
    auto parsed = json::parse(detail::circuits_json());
    const json::Value* c = parsed ? parsed->find("circuits") : nullptr;
    if (!c || !c->is_obj()) {
      std::fprintf(stderr, "circuits.json\n");
      std::abort();
    }
    // Copied because c points into `parsed`, which dies with the lambda.
    value = *c;
  });
  return value;
}

// Markers of one circuit entry of a "circuits" object.
std::vector<Turn> markers(const json::Value& circuits, std::string_view key) {
  // An unknown circuit, or one without a "turns" array, gives an empty list, and a field that is
  // absent or of the wrong type leaves that member of Turn at its default.
  std::vector<Turn> out;
  const json::Value* entry = circuits.find(key);
  const json::Value* turns = entry ? entry->find("turns") : nullptr;
  if (!turns || !turns->is_arr()) return out;
  for (const json::Value& m : turns->as_arr()) {
    Turn t;
    if (const json::Value* n = m.find("n")) {
      if (n->type() == json::Type::I64) t.n = n->as_i64();
      else if (n->type() == json::Type::U64 && n->as_u64() <= static_cast<uint64_t>(INT64_MAX))
        t.n = static_cast<int64_t>(n->as_u64());
    }
    if (const json::Value* x = m.find("x"); x && x->is_number()) t.x = x->number();
    if (const json::Value* y = m.find("y"); y && y->is_number()) t.y = y->number();
    if (const json::Value* name = m.find("name"); name && name->is_str()) t.name = name->as_str();
    out.push_back(std::move(t));
  }
  return out;
}

// The points strictly after p and strictly before q going forward (all but p when q == p).
template <class F>
void each_between(const Ring& r, size_t p, size_t q, F f) {
  // With n = 10, p = 8 and q = 1 this visits 9 and 0; neighbouring points give no visit at all.
  for (size_t i = r.next(p); i != q && i != p; i = r.next(i)) f(i);
}

}  // namespace

// kappa is signed curvature, positive to the left. Peaks of its magnitude are found and merged,
// each is grown into an extent, and those that turn far enough become corners, numbered from 1 by
// apex fraction.
std::vector<Corner> corners(const Line& line, std::span<const double> kappa, const CornerOpts& opts) {
  std::vector<Corner> out;
  size_t n = std::min(line.size(), kappa.size());
  if (n == 0) return out;
  Ring r{n};
  std::vector<double> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = std::fabs(kappa[i]);
  auto sign = [&](size_t i) { return sign_of(kappa[i]); };

  // 1. Candidate peaks: a rise to at least the threshold, then (after any plateau) a fall.
  std::set<size_t> found;
  // Curvature is one over radius, so a max_radius of 200 m asks for at least 0.005 per metre.
  const double min_a = 1.0 / opts.max_radius;
  for (size_t i = 0; i < n; ++i) {
    // The strict rise lets only the first point of a plateau start a peak, and a line of constant
    // curvature has none. A NaN fails the test and is skipped.
    if (!(a[i] >= min_a && a[i] > a[r.prev(i)])) continue;
    size_t j = i;  // unwrapped: may run past n - 1
    while (a[r.at(static_cast<int64_t>(j) + 1)] == a[i] && r.at(static_cast<int64_t>(j) + 1) != i) ++j;
    // A plateau followed by a further rise is only a step on the way up and is not kept. Otherwise
    // its middle is: on 10 points, a plateau over 8, 9 and 0 has i = 8 and j = 10, which gives 9.
    if (a[r.at(static_cast<int64_t>(j) + 1)] < a[i]) found.insert(r.at(static_cast<int64_t>(i + (j - i) / 2)));
  }
  std::vector<size_t> peaks(found.begin(), found.end());
  if (peaks.empty()) return out;

  // 2. Merge same-direction neighbours whose dip stays near the lower peak.
  bool merged = true;
  while (merged && peaks.size() > 1) {
    merged = false;
    for (size_t k = 0; k < peaks.size(); ++k) {
      // The modulo pairs the last peak with the first, so a corner lying across the start of the
      // line is merged like the others.
      size_t p = peaks[k], q = peaks[(k + 1) % peaks.size()];
      if (sign(p) != sign(q)) continue;
      bool mixed = false;
      double lo = std::min(a[p], a[q]), dip = lo;
      bool any = false;
      each_between(r, p, q, [&](size_t i) {
        // A point of the other sign in between keeps the two peaks apart, however shallow the dip.
        if (sign(i) != sign(p)) mixed = true;
        dip = any ? std::min(dip, a[i]) : a[i];
        any = true;
      });
      if (mixed) continue;
      // With a split_ratio of 0.5 and peaks of 0.02 and 0.01, a dip to 0.006 merges them and a dip
      // to 0.004 does not. The weaker peak goes, or p on a tie. The scan then starts again,
      // because the neighbours have changed.
      if (dip >= opts.split_ratio * lo) {
        size_t drop = a[q] < a[p] ? (k + 1) % peaks.size() : k;
        peaks.erase(peaks.begin() + static_cast<std::ptrdiff_t>(drop));
        merged = true;
        break;
      }
    }
  }

  // 3. Bounds: the weakest point between consecutive peaks.
  size_t m = peaks.size();
  std::vector<size_t> bound(m);  // bound[k]: between peaks[k] and peaks[k + 1]
  if (m > 1) {
    for (size_t k = 0; k < m; ++k) {
      size_t p = peaks[k], q = peaks[(k + 1) % m];
      size_t b = p;
      bool any = false;
      each_between(r, p, q, [&](size_t i) {
        if (!any || a[i] < a[b]) b = i;
        any = true;
      });
      bound[k] = b;
    }
  }

  for (size_t k = 0; k < m; ++k) {
    size_t p = peaks[k];
    // 4. Extent between the limits, while the sign holds and the curvature stays up.
    size_t lim_back, lim_fwd;
    // A lone peak has no neighbour to bound it, so the point half a lap away limits it on both
    // sides.
    if (m > 1) lim_back = bound[(k + m - 1) % m], lim_fwd = bound[k];
    else lim_back = lim_fwd = r.at(static_cast<int64_t>(p + n / 2));
    auto walk = [&](bool forward, size_t limit) {
      size_t at = p;
      for (;;) {
        size_t q = forward ? r.next(at) : r.prev(at);
        // The limit point itself is never entered, so the point that separates two corners belongs
        // to neither.
        if (q == limit || q == p || sign(q) != sign(p) || a[q] < opts.edge_ratio * a[p]) return at;
        at = q;
      }
    };
    size_t s0 = walk(false, lim_back), s1 = walk(true, lim_fwd);

    // 5. Apex: the middle of the span at 0.85 of the peak.
    auto ip = static_cast<int64_t>(p);
    // lo and hi count the points behind and ahead of the peak that stay strong enough, so the span
    // runs from ip - lo to ip + hi.
    int64_t lo = 0, hi = 0;
    auto apex_ok = [&](size_t i) { return a[i] >= APEX_RATIO * a[p] && sign(i) == sign(p); };
    while (r.at(ip - lo - 1) != s0 && apex_ok(r.at(ip - lo - 1))) ++lo;
    while (r.at(ip + hi + 1) != s1 && apex_ok(r.at(ip + hi + 1))) ++hi;
    int64_t diff = hi - lo;
    // Division in C++ rounds towards zero, so negative values are rounded down by hand: lo = 3 and
    // hi = 0 give -2, not -1.
    int64_t half = diff >= 0 ? diff / 2 : -((-diff + 1) / 2);
    size_t apex = r.at(ip + half);

    // 6. Radius from the points at 0.95 of the peak.
    std::vector<double> strong;
    for (int64_t i = ip - lo; i <= ip + hi; ++i)
      if (a[r.at(i)] >= RADIUS_RATIO * a[p]) strong.push_back(a[r.at(i)]);
    // The peak always qualifies, so `strong` is never empty. The curvatures are averaged before
    // inverting: 0.02 and 0.019 give 1 / 0.0195, about 51.3 m.
    double radius = 1.0 / (py::sum(strong) / static_cast<double>(strong.size()));

    // 7. Angle over the extent.
    size_t count = r.at(static_cast<int64_t>(s1) - static_cast<int64_t>(s0)) + 1;
    std::vector<double> turn(count);
    // Curvature times step is the angle turned in radians: 0.01 per metre held for 100 m is 1
    // radian, about 57.3 degrees. The sum keeps its sign, hence the fabs in the test below.
    for (size_t i = 0; i < count; ++i) turn[i] = kappa[r.at(static_cast<int64_t>(s0 + i))] * line.ds;
    double angle = py::degrees(py::sum(turn));
    if (std::fabs(angle) < opts.min_angle) continue;

    Corner c;
    c.direction = kappa[p] > 0 ? "L" : "R";
    c.s_start = static_cast<double>(s0) * line.ds;
    c.s_apex = static_cast<double>(apex) * line.ds;
    c.s_end = static_cast<double>(s1) * line.ds;
    c.frac_start = line.frac[s0];
    c.frac_apex = line.frac[apex];
    c.frac_end = line.frac[s1];
    c.radius_m = radius;
    c.angle_deg = angle;
    // Counts points, so it is one ds more than the way from s_start to s_end; s_end is the smaller
    // of the two when the corner crosses the start of the line.
    c.length_m = static_cast<double>(count) * line.ds;
    c.kind = "corner";
    out.push_back(std::move(c));
  }
  // Fractions can be NaN on a damaged line: the NaN-safe sort keeps them in place.
  py::stable_sort(out, [](const Corner& x, const Corner& y) { return x.frac_apex < y.frac_apex; });
  // Numbers are given only now, after weak candidates are dropped and the order is final, so they
  // have no gaps.
  for (size_t i = 0; i < out.size(); ++i) out[i].number = static_cast<int64_t>(i + 1);
  return out;
}

std::vector<Corner> bends(const Line& line, const std::vector<Corner>& found) {
  std::vector<double> kappa = curvature(line, BEND_SMOOTH_M);
  std::vector<Corner> cand = corners(line, kappa, {BEND_RADIUS_M, SPLIT_RATIO, EDGE_RATIO, MIN_ANGLE_DEG});
  const double len = line.length();
  std::vector<Corner> out;
  for (Corner& b : cand) {
    // The test compares forward distances from the corner's start, so it needs py::fmod to give a
    // result in [0, len) for negative input. With len 5000, a corner from 4900 to 100 and an apex
    // at 50, it compares 150 with 200 and finds the bend inside.
    bool inside = false;
    for (const Corner& c : found)
      if (py::fmod(b.s_apex - c.s_start, len) <= py::fmod(c.s_end - c.s_start, len)) inside = true;
    if (inside) continue;
    b.kind = "bend";
    // Replaces the number from corners(), which also counted the candidates dropped here.
    b.number = static_cast<int64_t>(out.size() + 1);
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<Straight> straights(const Line& line, const std::vector<Corner>& cs) {
  const double len = line.length();
  if (cs.empty()) {
    Straight whole;
    whole.s_end = len;
    whole.length_m = len;
    return {whole};
  }
  std::vector<Straight> out;
  for (size_t k = 0; k < cs.size(); ++k) {
    const Corner& c = cs[k];
    // cs must be in track order, as corners() returns it. A single corner is its own successor,
    // which gives one straight from its end round to its start.
    const Corner& d = cs[(k + 1) % cs.size()];
    out.push_back(Straight{.after = c.number,
                           .s_start = c.s_end,
                           .s_end = d.s_start,
                           .frac_start = c.frac_end,
                           .frac_end = d.frac_start,
                           .length_m = py::fmod(d.s_start - c.s_end, len)});
  }
  return out;
}

std::vector<Turn> official(std::string_view circuit_key) { return markers(circuits(), circuit_key); }

std::optional<double> lap_km(std::string_view circuit_key) {
  const json::Value* entry = circuits().find(circuit_key);
  const json::Value* km = entry ? entry->find("length_km") : nullptr;
  // Written as a negation so that a NaN is refused along with zero and negative lengths.
  if (!km || !km->is_number() || !(km->number() > 0.0)) return std::nullopt;
  return km->number();
}

std::vector<Turn> official(const json::Value& catalogue, std::string_view circuit_key) {
  // Unlike the built-in catalogue, a passed one without "circuits" gives an empty list and does
  // not abort.
  const json::Value* c = catalogue.find("circuits");
  return c ? markers(*c, circuit_key) : std::vector<Turn>{};
}

namespace {

// Each marker's position along the line: the nearest point's index times ds.
std::vector<double> project(const Line& line, std::span<const Turn> turns) {
  // The result runs parallel to `turns`, which pair_up and label rely on when they index both with
  // k.
  std::vector<double> s(turns.size());
  for (size_t k = 0; k < turns.size(); ++k) s[k] = static_cast<double>(nearest(line, turns[k].x, turns[k].y).first) * line.ds;
  return s;
}

std::vector<TurnMatch> pair_up(const Line& line, const std::vector<Corner>& cs, std::span<const Turn> turns,
                               std::span<const double> s, double max_m) {
  const double len = line.length();
  // Every turn is paired with every corner at the shorter way round. With len 5000, a marker at
  // 4990 and an apex at 10, the shift by half a lap gives 2480 - 2500, so 20 m.
  std::vector<TurnMatch> all;
  for (size_t k = 0; k < turns.size(); ++k)
    for (const Corner& c : cs)
      all.push_back({turns[k].n, c.number, std::fabs(py::fmod(s[k] - c.s_apex + len / 2, len) - len / 2)});
  // A NaN distance compares as equal to every other: the NaN-safe sort keeps it in bounds.
  auto less = [](const TurnMatch& x, const TurnMatch& y) {
    if (x.distance_m < y.distance_m) return true;
    if (y.distance_m < x.distance_m) return false;
    // Equal distances are settled by turn and then corner number, so the pairing does not depend
    // on input order.
    if (x.turn != y.turn) return x.turn < y.turn;
    return x.corner < y.corner;
  };
  py::stable_sort(all, less);
  std::set<int64_t> turns_done, corners_done;
  std::vector<TurnMatch> out;
  for (const TurnMatch& t : all) {
    if (t.distance_m > max_m) break;
    // The closest pairs win greedily. With turns 1 and 2 at 100 and 120 m and apexes A and B at
    // 115 and 150 m, turn 2 takes A at 5 m, and turn 1 is left with B at 50 m, if max_m allows it.
    if (turns_done.contains(t.turn) || corners_done.contains(t.corner)) continue;
    turns_done.insert(t.turn);
    corners_done.insert(t.corner);
    out.push_back(t);
  }
  py::stable_sort(out, less);
  return out;
}

}  // namespace

std::vector<TurnMatch> match_turns(const Line& line, const std::vector<Corner>& cs, std::span<const Turn> turns,
                                   double max_m) {
  return pair_up(line, cs, turns, project(line, turns), max_m);
}

void label(const Line& line, std::vector<Corner>& cs, std::string_view circuit_key) {
  // An unknown key gives no turns, and the overload below then leaves the corners' labels as they
  // were.
  std::vector<Turn> turns = official(circuit_key);
  label(line, cs, turns);
}

void label(const Line& line, std::vector<Corner>& cs, std::span<const Turn> turns) {
  if (turns.empty() || line.size() == 0) return;
  std::vector<double> s = project(line, turns);
  std::map<int64_t, size_t> by_number;  // a number with two markers keeps the later one
  for (size_t k = 0; k < turns.size(); ++k) by_number[turns[k].n] = k;
  std::vector<TurnMatch> pairs = pair_up(line, cs, turns, s, MATCH_M);
  const double len = line.length();
  for (Corner& c : cs) {
    std::set<int64_t> numbers;
    // A corner gets the turns lying within its extent and also its matched one, which may lie just
    // outside. One turn can therefore label two corners.
    double extent = py::fmod(c.s_end - c.s_start, len);
    for (size_t k = 0; k < turns.size(); ++k)
      if (py::fmod(s[k] - c.s_start, len) <= extent) numbers.insert(turns[k].n);
    // Pairs refer to corners by number, so the numbers in cs must be distinct.
    for (const TurnMatch& p : pairs)
      if (p.corner == c.number) numbers.insert(p.turn);
    c.turns.assign(numbers.begin(), numbers.end());
    std::vector<std::string> names;
    for (int64_t t : c.turns) {
      // Each number here came from `turns`, so the lookup always finds an entry and never inserts
      // one.
      const std::optional<std::string>& nm = turns[by_number[t]].name;
      if (!nm || nm->empty()) continue;
      bool seen = false;
      // Names are kept once, in order of turn number: "Esses", "Esses" and "Hairpin" become "Esses
      // / Hairpin".
      for (const auto& have : names) seen = seen || have == *nm;
      if (!seen) names.push_back(*nm);
    }
    if (names.empty()) {
      // Clears a name left from an earlier labelling.
      c.name = std::nullopt;
      continue;
    }
    std::string joined = names[0];
    for (size_t i = 1; i < names.size(); ++i) joined += " / " + names[i];
    c.name = joined;
  }
}

}  // namespace kvt::track
