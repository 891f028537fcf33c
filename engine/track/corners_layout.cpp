// A session's corner and straight layout, and the segment: the layout with every lap's
// measurements through it.
#include <tuple>

#include "numerics/py_seq.h"
#include "track/corners.h"
#include "track/corners_segment.h"

namespace kvt::corners {

namespace {

// Turns telemetry into a numbered track layout and then into measurements of every lap through it.
// The layout step takes a racing line from the clean laps, finds corners, bends and straights on
// it, labels them and converts them to records. The segment step then places gates at the ends of
// each record, adds brake gates where one can be found, and hands everything to a single measuring
// pass. Gate lists match their records by index, and a failure in the line or the gates is
// returned at once.
CornerRec record(const track::Corner& c, double line_length) {
  CornerRec r;
  r.kind = c.kind;
  r.label = (c.kind == "bend" ? "B" : "C") + std::to_string(c.number);
  r.turns = c.turns;
  r.name = c.name;
  r.direction = c.direction;
  r.radius_m = c.radius_m;
  r.angle_deg = c.angle_deg;
  r.length_m = c.length_m;
  r.entry_frac = c.frac_start;
  r.apex_frac = c.frac_apex;
  r.exit_frac = c.frac_end;
  r.s_apex = c.s_apex;
  r.line_length_m = line_length;
  return r;
}

}  // namespace

Result<std::pair<std::vector<CornerRec>, std::vector<StraightRec>>> layout(
    const telemetry::Tel& tel, const LapSet& clean, std::optional<std::string_view> circuit_key) {
  auto line = track::racing_line(tel, clean, track::N_FRAC, track::DS_M);
  if (!line) return std::unexpected(line.error());
  auto cs = track::corners(*line, track::curvature(*line, track::SMOOTH_M));
  auto bs = track::bends(*line, cs);
  // Labelling has to come before the conversion below, since record copies the turns and names.
  if (circuit_key) {
    track::label(*line, cs, *circuit_key);
    track::label(*line, bs, *circuit_key);
  }
  // Straights are cut by the corners alone, so a bend can lie within a straight.
  return std::pair{records(cs, bs, line->length()), listed(track::straights(*line, cs))};
}

std::vector<CornerRec> records(const std::vector<track::Corner>& cs, const std::vector<track::Corner>& bs,
                               double line_length_m) {
  // These point into the two input vectors, which stay unchanged for the whole call.
  std::vector<const track::Corner*> all;
  for (const auto& c : cs) all.push_back(&c);
  for (const auto& b : bs) all.push_back(&b);
  // Fractions that don't compare count as equal: a NaN never jumps ahead.
  py::stable_sort(all, [](const track::Corner* a, const track::Corner* b) { return a->frac_apex < b->frac_apex; });
  std::vector<CornerRec> out;
  for (const track::Corner* c : all) {
    out.push_back(record(*c, line_length_m));
    // Taken after the push, so numbering starts at 1 and runs through both kinds: C1, B1, C2
    // become corners 1, 2 and 3, while the labels keep their per-kind numbers.
    out.back().corner = static_cast<int64_t>(out.size());
  }
  return out;
}

std::vector<StraightRec> listed(const std::vector<track::Straight>& straights) {
  std::vector<StraightRec> out;
  for (const track::Straight& s : straights) {
    // The whole-lap straight follows no corner and is left out. The negated comparison also drops
    // a NaN length.
    if (!s.after || !(s.length_m >= MIN_STRAIGHT_M)) continue;
    StraightRec r;
    // Counts only the straights kept, so the numbers have no gaps even when short ones are
    // skipped.
    r.straight = static_cast<int64_t>(out.size()) + 1;
    r.after = "C" + std::to_string(*s.after);
    r.start_frac = s.frac_start.value_or(0.0);
    r.end_frac = s.frac_end.value_or(0.0);
    r.length_m = s.length_m;
    out.push_back(std::move(r));
  }
  return out;
}

Result<Segment> segment(const telemetry::Tel& tel, const laps::Laps& laps,
                        std::optional<std::string_view> circuit_key) {
  LapSet clean;
  for (const laps::Lap& l : laps)
    if (l.clean) clean.insert({l.driver, l.lap});
  auto lay = layout(tel, clean, circuit_key);
  if (!lay) return std::unexpected(lay.error());
  Segment out;
  out.corners = std::move(lay->first);
  out.straights = std::move(lay->second);
  // With no layout there is nothing to measure, so the gap and gate work is skipped.
  if (out.corners.empty() && out.straights.empty()) return Segment{};

  const Ahead ahead = track::gap_ahead(tel, track::TOW_PACE);
  auto fracs = [](auto const& list, auto field) {
    std::vector<double> f;
    for (const auto& r : list) f.push_back(r.*field);
    return f;
  };
  std::vector<Gate> entry, exit, start, end;
  std::vector<std::optional<Gate>> brake;
  if (!out.corners.empty()) {
    auto e = minisectors::gates_at(tel, clean, fracs(out.corners, &CornerRec::entry_frac));
    if (!e) return std::unexpected(e.error());
    auto x = minisectors::gates_at(tel, clean, fracs(out.corners, &CornerRec::exit_frac));
    if (!x) return std::unexpected(x.error());
    entry = std::move(*e);
    exit = std::move(*x);
  }
  if (!out.straights.empty()) {
    // A listed straight follows a corner, so there is a first record here, and every record
    // carries the same line length.
    const double L = out.corners.front().line_length_m;
    auto bf = brake_fracs(tel, clean, out.straights, L);
    // Gates are requested only for the fractions that exist, then spread back to their straights.
    // Fractions 0.1, none, 0.4 give two gates, which land at positions 0 and 2 of brake with
    // position 1 empty.
    std::vector<double> present;
    for (size_t j = 0; j < out.straights.size(); ++j) {
      out.straights[j].brake_frac = bf[j];
      if (bf[j]) present.push_back(*bf[j]);
    }
    auto bg = minisectors::gates_at(tel, clean, present);
    if (!bg) return std::unexpected(bg.error());
    size_t next = 0;
    for (const auto& b : bf) brake.push_back(b ? std::optional<Gate>((*bg)[next++]) : std::nullopt);
    auto s = minisectors::gates_at(tel, clean, fracs(out.straights, &StraightRec::start_frac));
    if (!s) return std::unexpected(s.error());
    auto e = minisectors::gates_at(tel, clean, fracs(out.straights, &StraightRec::end_frac));
    if (!e) return std::unexpected(e.error());
    start = std::move(*s);
    end = std::move(*e);
  }
  // One pass over the samples serves both the corners and the straights.
  std::tie(out.cmeas, out.smeas) = measure_all(tel, out.corners, entry, exit, out.straights, start, end, brake, &ahead);
  return out;
}

}  // namespace kvt::corners
