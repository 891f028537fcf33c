// The track pack's node list, its shared helpers, and the track model, qualifying parts and
// mini-sector nodes with the session, driver and mini-sector rows built on them.
#include "packs/track.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>

#include "graph/key.h"
#include "numerics/js.h"
#include "numerics/py.h"
#include "packs/core.h"
#include "packs/track_detail.h"

namespace kvt::packs::track {

namespace detail {

// The pointer is borrowed from the value's own holder, so it must not be used after the TelValue
// is gone.
const telemetry::Tel* tel_of(const core::TelValue& v) {
  // The order matters: the optional is tested first, then the pointer in it, and len() is read
  // last, once both are known to be there.
  if (!v.tel || !*v.tel || (**v.tel).len() == 0) return nullptr;
  return v.tel->get();
}

// None and an empty list differ here: none means there is no track model, while a model without
// straight passes gives an empty list. The passes are copied, so the result does not depend on seg
// staying alive.
std::optional<std::vector<corners::SMeas>> tows(const std::optional<corners::Segment>& seg) {
  if (!seg) return std::nullopt;
  return seg->smeas;
}

pq::Cell rounded(std::optional<double> v, int k) { return v ? pq::Cell(py::round(*v, k)) : pq::Cell(); }

// The kind is tested before std::get, which would throw on a cell of another type. Rows without a
// text driver all share the empty text as their key in the lookups of track_cols.
std::string driver_of(const grid::Row& row) {
  const pq::Cell* c = row.get("driver");
  return c && c->kind() == pq::Cell::Kind::Str ? std::get<std::string>(c->value()) : std::string();
}

pq::Cell tla_cell(const Tlas& tla, const std::string& driver) {
  const pq::Cell* c = tla.get(driver);
  return c ? *c : pq::Cell();
}

}  // namespace detail

namespace {

using detail::rounded;
using detail::tel_of;
using detail::tows;
using grid::K;
using grid::Row;
using grid::engine::Ctx;
using grid::engine::NodeDef;
using pq::Cell;

// A score cell read as a number, Int or Float; anything else (or no cell) is absent.
std::optional<double> number(const Row* row, const std::string& key) {
  // A missing row is accepted so that track_cols can pass a null score for a driver the signature
  // does not cover and get Null cells out of rounded.
  if (!row) return std::nullopt;
  const Cell* c = row->get(key);
  if (!c) return std::nullopt;
  if (c->kind() == Cell::Kind::Int) return static_cast<double>(std::get<int64_t>(c->value()));
  if (c->kind() == Cell::Kind::Float) return std::get<double>(c->value());
  return std::nullopt;
}

}  // namespace

// The result is a reference that can point into info, so info has to outlive its use.
const json::Value& circuit_key(const json::Value& info) {
  return js::get(js::get(js::get(info, "Meeting"), "Circuit"), "Key");
}

std::optional<std::string> key_str(const json::Value& key) {
  if (key.is_null()) return std::nullopt;
  return py::str_of(key);
}

// Integers and booleans are converted by JSON type, and text goes through py::int_str. This is
// separate from key_str, which keeps the key as text for the corner segmentation.
Cell key_cell(const json::Value& key) {
  switch (key.type()) {
    case json::Type::I64:
      return Cell(key.as_i64());
    case json::Type::U64:
      // A larger value would not fit the signed cell: 9223372036854775807 is kept,
      // 9223372036854775808 becomes Null instead of wrapping to a negative number.
      if (key.as_u64() <= static_cast<uint64_t>(INT64_MAX)) return Cell(static_cast<int64_t>(key.as_u64()));
      return Cell();
    case json::Type::Bool:
      // The explicit int64_t makes this an integer cell, so the column keeps one type whatever the
      // JSON held.
      return Cell(int64_t{key.as_bool() ? 1 : 0});
    case json::Type::Str:
      return Cell(py::int_str(key.as_str()));
    default:
      return Cell();  // a number written with a fraction or exponent, null, arrays, objects
  }
}

// There are three outcomes: no value without usable telemetry, where the segmentation is not even
// tried; no value when caught finds too little data; and an error for any other failure, which the
// track node passes on.
Result<std::optional<corners::Segment>> track_of(const core::TelValue& tel, const laps::Laps& laps,
                                                 const json::Value& info) {
  const telemetry::Tel* t = tel_of(tel);
  if (!t || !tel.feed_ok) return std::optional<corners::Segment>();
  const std::optional<std::string> key = key_str(circuit_key(info));
  // The view borrows the text of key, which is why key is a named local that lives past the call.
  // A null circuit key is passed as none, not as an empty text.
  return caught(corners::segment(*t, laps, key ? std::optional<std::string_view>(*key) : std::nullopt));
}

// Times the mini-sectors in three steps: gates from the clean laps, times of the telemetry between
// those gates, then a profile that brings the laps and the towed laps back in. Any step's lack of
// data ends as an empty Ms.
Result<Ms> minisectors_of(const core::TelValue& tel, const laps::Laps& laps, const std::optional<corners::Segment>& seg) {
  const telemetry::Tel* t = tel_of(tel);
  if (!t || !tel.feed_ok) return Ms();
  // Without a track model this call is given none, so the profile can still be made when the track
  // could not be segmented.
  const std::optional<corners::LapSet> towed = corners::towed_laps(tows(seg));
  // The lambda gives the gates and the profile one common exit: an early return on a gates error
  // passes through the same caught below as an error of the profile itself.
  auto profile = [&]() -> Result<minisectors::Profile> {
    // The gates are placed from clean laps, but times below takes no lap filter. Which laps count
    // is settled later, in profile, which receives laps and towed.
    auto gates = minisectors::gates(*t, corners::clean_set(laps), minisectors::N);
    if (!gates) return std::unexpected(gates.error());
    const std::vector<minisectors::MsTime> times = minisectors::times(*t, *gates);
    // Read once because it decides two things that must agree: the minimum lap count and the mode
    // passed to profile.
    const bool quali = minisectors::is_quali(laps);
    return minisectors::profile(times, laps, quali ? minisectors::MIN_LAPS_Q : minisectors::MIN_LAPS, quali, towed);
  };
  return caught(profile());
}

// The same six columns are appended in the same order whatever is missing, with Null for what is
// not known, so the session row keeps its shape for sessions without telemetry.
grid::Owned session_track(const std::optional<corners::Segment>& seg, const std::optional<corners::Signature>& sig,
                          const Ms& ms, const core::TelValue& tel, const json::Value& info) {
  Row r;
  // This is the fixed number of mini-sectors the gates were asked for, not a count of the rows
  // found. It is Null when there is no profile.
  r.append("minisectors", ms ? Cell(minisectors::N) : Cell());
  // Null means no telemetry value at all, false means a broken feed. Unlike tel_of this does not
  // look at the length, so a table without samples still reports its flag.
  r.append("position_feed_ok", tel.tel ? Cell(tel.feed_ok) : Cell());
  r.append("circuit_key", key_cell(circuit_key(info)));
  Cell corners, bends, length;
  // Both parts are required, although the counts come from seg alone. A track model without a
  // signature leaves all three cells Null, in step with the corner and straight tables, which are
  // empty in that case.
  if (seg && sig) {
    int64_t nc = 0, nb = 0;
    for (const auto& c : seg->corners) {
      // The comparison adds 0 or 1. Kinds corner, corner, bend give nc = 2 and nb = 1; a corner of
      // another kind would count in neither.
      nc += c.kind == "corner";
      nb += c.kind == "bend";
    }
    corners = Cell(nc);
    bends = Cell(nb);
    // The line length is stored on the corners, so it is read from the first one. A model with no
    // corners therefore has counts of 0 but a Null length.
    if (!seg->corners.empty()) length = Cell(py::round(seg->corners.front().line_length_m, 1));
  }
  r.append("corners", std::move(corners));
  r.append("bends", std::move(bends));
  r.append("line_length_m", std::move(length));
  return grid::session_owned(std::move(r));
}

// Produces one row per driver row, with every column present, so drivers without a summary or a
// score get Nulls instead of dropping out. The two lookup maps hold pointers into ms and sig,
// which the caller keeps alive during the call.
grid::Owned track_cols(const grid::Rows& drivers, const std::optional<corners::Signature>& sig, const Ms& ms) {
  std::map<std::string, const minisectors::MsSummary*> summary;
  // try_emplace keeps the first summary should a driver occur twice; the scores below follow the
  // same rule.
  if (ms)
    for (const auto& s : ms->second) summary.try_emplace(s.driver, &s);
  std::map<std::string, const Row*> scores;
  if (sig)
    for (const auto& row : sig->scores) scores.try_emplace(detail::driver_of(row), &row);
  grid::Owned out;
  out.reserve(drivers.size());
  for (const auto& d : drivers) {
    const std::string driver = detail::driver_of(d);
    auto s = summary.find(driver);
    const minisectors::MsSummary* sum = s == summary.end() ? nullptr : s->second;
    auto sc = scores.find(driver);
    const Row* score = sc == scores.end() ? nullptr : sc->second;
    Row r;
    r.append("minisectors_fastest", sum ? Cell(sum->fastest) : Cell());
    r.append("minisectors_contested", sum ? Cell(sum->contested) : Cell());
    // The column name and the score's key differ. For corner_low the first 7 characters are cut,
    // so column corner_low_kmh reads the key low_kmh; straight has no such prefix, and
    // straight_kmh is both column and key.
    for (std::string_view group : {"corner_low", "corner_medium", "corner_high", "straight"}) {
      const std::string key = std::string(group.starts_with("corner_") ? group.substr(7) : group);
      for (std::string_view suffix : {"kmh", "se"})
        r.append(std::string(group) + "_" + std::string(suffix), rounded(number(score, key + "_" + std::string(suffix)), 2));
    }
    // The mate columns exist for the corner classes but not for the straight, and keep 3 decimals
    // where the ones above keep 2. Column corner_low_mate_se reads the key low_mate_se.
    for (std::string_view cls : {"low", "medium", "high"})
      for (std::string_view suffix : {"kmh", "se"})
        r.append("corner_" + std::string(cls) + "_mate_" + std::string(suffix),
                 rounded(number(score, std::string(cls) + "_mate_" + std::string(suffix)), 3));
    // The cell is passed through as it is, with no rounding or change of type. Both a missing
    // score and a missing reach end as Null.
    const Cell* reach = score ? score->get("reach") : nullptr;
    r.append("corner_reach", reach ? *reach : Cell());
    out.set({K::of(driver)}, std::move(r));
  }
  return out;
}

// The rows keep the profile's order. The tla is joined on here, so a driver missing from the map
// still has its times, with a Null tla.
grid::Rows minisector_rows(const Ms& ms, const Tlas& tla) {
  grid::Rows out;
  if (!ms) return out;
  out.reserve(ms->first.size());
  for (const auto& m : ms->first) {
    Row r;
    r.reserve(7);
    r.append("driver", Cell(m.driver));
    r.append("ms", Cell(m.ms));
    r.append("n", Cell(m.n));
    // Unrounded, unlike every other float of the pack: mini-sector times differ in the last digits.
    r.append("median_s", Cell(m.median_s));
    r.append("se_s", Cell(m.se_s));
    r.append("delta_s", Cell(m.delta_s));
    r.append("tla", detail::tla_cell(tla, m.driver));
    out.push_back(std::move(r));
  }
  return out;
}

// The absence of a track model is settled here, before the analysis runs, while too little data
// inside the analysis is turned into no value by caught. Callers see the same empty result for
// both.
Result<std::optional<corners::Signature>> corner_signature(const laps::Laps& laps,
                                                           const std::optional<corners::Segment>& seg,
                                                           const corners::Parts& parts) {
  if (!seg) return std::optional<corners::Signature>();
  // The same passes fill two of the arguments below, so they are copied into one optional that
  // serves both.
  const std::optional<std::vector<corners::SMeas>> smeas = seg->smeas;
  // caught deduces its type from a Result, so the outcome is given that type explicitly here.
  return caught(Result<corners::Signature>(
      corners::signature(seg->cmeas, laps, smeas, std::nullopt, smeas, parts, corners::EVO_TERMS)));
}

// An estimate without drivers stands for a missing model, so this value needs no optional.
// straight_time_cols then finds no columns for any driver and writes Nulls.
straighttime::Estimate straight_time(const laps::Laps& laps, const std::optional<corners::Segment>& seg) {
  if (!seg) return {};
  return straighttime::estimate(seg->smeas, laps);
}

// Each body that has inputs fetches them with ctx.need under the declared names and returns the
// first error unchanged, then hands over to a plain function. The type in need has to be the one
// the named node was made with. The analyses are made with make_cached, the rows and columns built
// from them with make. The list is not in dependency order: minisectors stands before the track
// node it needs.
std::vector<NodeDef> nodes() {
  using core::TelValue;
  using Seg = std::optional<corners::Segment>;
  using Sig = std::optional<corners::Signature>;
  const std::string_view pack = "packs::track";
  std::vector<NodeDef> out;
  out.push_back(NodeDef::make_cached<Ms>("minisectors", {"laps", "telemetry", "track"}, [](const Ctx& ctx) -> Result<Ms> {
                  auto tel = ctx.need<TelValue>("telemetry");
                  if (!tel) return std::unexpected(tel.error());
                  // Telemetry is tested before the laps and the track are asked for, since neither
                  // can help without it. minisectors_of repeats the test because it can also be
                  // called directly.
                  if (!tel_of(**tel) || !(*tel)->feed_ok) return Ms();
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto seg = ctx.need<Seg>("track");
                  if (!seg) return std::unexpected(seg.error());
                  return minisectors_of(**tel, **lf, **seg);
                }).use({pack, "minisectors", "corners", "dirty_air"}));
  // Takes info for the circuit key alone. There is no early return here, as track_of makes the
  // telemetry test itself, so all three inputs are always requested unless one fails.
  out.push_back(NodeDef::make_cached<Seg>("track", {"laps", "telemetry", "info"}, [](const Ctx& ctx) -> Result<Seg> {
                  auto tel = ctx.need<TelValue>("telemetry");
                  if (!tel) return std::unexpected(tel.error());
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto info = ctx.need<json::Value>("info");
                  if (!info) return std::unexpected(info.error());
                  return track_of(**tel, **lf, **info);
                }).use({pack, "corners", "track", "minisectors"}));
  // This node has no input nodes: it reads the session by path. The fingerprint on
  // TimingData.parquet is therefore what ties the cached value to the session's data. The result
  // is not passed through caught, so an error of any kind fails the node.
  out.push_back(NodeDef::make_cached<corners::Parts>("quali_parts", {}, [](const Ctx& ctx) {
                  return corners::session_parts(ctx.path(), ctx.root());
                })
                    .fingerprint_by(grid::engine::files_of({"TimingData.parquet"}))
                    .use({pack, "corners"}));
  out.push_back(NodeDef::make_cached<Sig>("corner_signature", {"laps", "track", "quali_parts"},
                                          [](const Ctx& ctx) -> Result<Sig> {
                                            auto seg = ctx.need<Seg>("track");
                                            if (!seg) return std::unexpected(seg.error());
                                            // The first star opens the Result and the second the
                                            // pointer inside it, so this tests the optional
                                            // Segment itself. Without a model neither the laps nor
                                            // the qualifying parts are requested.
                                            if (!**seg) return Sig();
                                            auto lf = ctx.need<laps::Laps>("laps");
                                            if (!lf) return std::unexpected(lf.error());
                                            auto parts = ctx.need<corners::Parts>("quali_parts");
                                            if (!parts) return std::unexpected(parts.error());
                                            return corner_signature(**lf, **seg, **parts);
                                          })
                    .use({pack, "corners", "minisectors", "dirty_air"}));
  // Unlike corner_signature there is no early return for a missing model; straight_time handles
  // that case and returns an empty estimate.
  out.push_back(NodeDef::make_cached<straighttime::Estimate>("straight_time", {"laps", "track"},
                                                             [](const Ctx& ctx) -> Result<straighttime::Estimate> {
                                                               auto lf = ctx.need<laps::Laps>("laps");
                                                               if (!lf) return std::unexpected(lf.error());
                                                               auto seg = ctx.need<Seg>("track");
                                                               if (!seg) return std::unexpected(seg.error());
                                                               return straight_time(**lf, **seg);
                                                             })
                    .use({pack, "straighttime", "corners", "minisectors", "dirty_air"}));
  // Kept apart from the estimate so that the cached analysis does not depend on rows.driver. Only
  // this join to the driver rows does.
  out.push_back(NodeDef::make<grid::Owned>("straight_time.cols", {"rows.driver", "straight_time"},
                                           [](const Ctx& ctx) -> Result<grid::Owned> {
                                             auto rows = ctx.need<grid::Rows>("rows.driver");
                                             if (!rows) return std::unexpected(rows.error());
                                             auto est = ctx.need<straighttime::Estimate>("straight_time");
                                             if (!est) return std::unexpected(est.error());
                                             return straight_time_cols(**rows, **est);
                                           })
                    .use({pack}));
  // Needs telemetry and info directly, besides the values derived from them, because the feed flag
  // and the circuit key are reported even when no track model exists.
  out.push_back(NodeDef::make<grid::Owned>(
                    "session.track", {"track", "corner_signature", "minisectors", "telemetry", "info"},
                    [](const Ctx& ctx) -> Result<grid::Owned> {
                      auto seg = ctx.need<Seg>("track");
                      if (!seg) return std::unexpected(seg.error());
                      auto sig = ctx.need<Sig>("corner_signature");
                      if (!sig) return std::unexpected(sig.error());
                      auto ms = ctx.need<Ms>("minisectors");
                      if (!ms) return std::unexpected(ms.error());
                      auto tel = ctx.need<TelValue>("telemetry");
                      if (!tel) return std::unexpected(tel.error());
                      auto info = ctx.need<json::Value>("info");
                      if (!info) return std::unexpected(info.error());
                      return session_track(**seg, **sig, **ms, **tel, **info);
                    })
                    .use({pack}));
  out.push_back(NodeDef::make<grid::Owned>("track.cols", {"rows.driver", "corner_signature", "minisectors"},
                                           [](const Ctx& ctx) -> Result<grid::Owned> {
                                             auto rows = ctx.need<grid::Rows>("rows.driver");
                                             if (!rows) return std::unexpected(rows.error());
                                             auto sig = ctx.need<Sig>("corner_signature");
                                             if (!sig) return std::unexpected(sig.error());
                                             auto ms = ctx.need<Ms>("minisectors");
                                             if (!ms) return std::unexpected(ms.error());
                                             return track_cols(**rows, **sig, **ms);
                                           })
                    .use({pack}));
  // The body does not ask for rows.driver by name; it is declared for the tla map that
  // core::tla_of takes through ctx. That map comes back by value, hence one star on tla and two on
  // ms.
  out.push_back(NodeDef::make<grid::Rows>("rows.minisector", {"minisectors", "rows.driver"},
                                          [](const Ctx& ctx) -> Result<grid::Rows> {
                                            auto ms = ctx.need<Ms>("minisectors");
                                            if (!ms) return std::unexpected(ms.error());
                                            auto tla = core::tla_of(ctx);
                                            if (!tla) return std::unexpected(tla.error());
                                            return minisector_rows(**ms, *tla);
                                          })
                    .use({pack}));
  // Takes the laps as well, unlike rows.straight, because corner_rows selects the corner passes
  // again to work out the flat share.
  out.push_back(NodeDef::make<grid::Rows>("rows.corner", {"track", "corner_signature", "laps"},
                                          [](const Ctx& ctx) -> Result<grid::Rows> {
                                            auto seg = ctx.need<Seg>("track");
                                            if (!seg) return std::unexpected(seg.error());
                                            auto sig = ctx.need<Sig>("corner_signature");
                                            if (!sig) return std::unexpected(sig.error());
                                            auto lf = ctx.need<laps::Laps>("laps");
                                            if (!lf) return std::unexpected(lf.error());
                                            return corner_rows(**seg, **sig, **lf);
                                          })
                    .use({pack}));
  out.push_back(NodeDef::make<grid::Rows>("rows.straight", {"track", "corner_signature"},
                                          [](const Ctx& ctx) -> Result<grid::Rows> {
                                            auto seg = ctx.need<Seg>("track");
                                            if (!seg) return std::unexpected(seg.error());
                                            auto sig = ctx.need<Sig>("corner_signature");
                                            if (!sig) return std::unexpected(sig.error());
                                            return straight_rows(**seg, **sig);
                                          })
                    .use({pack}));
  // As in rows.minisector, the rows.driver input is there for the tla map. The laps are not
  // needed, since the signature already holds one entry per row to be written.
  out.push_back(NodeDef::make<grid::Rows>("rows.driver_corner", {"track", "corner_signature", "rows.driver"},
                                          [](const Ctx& ctx) -> Result<grid::Rows> {
                                            auto seg = ctx.need<Seg>("track");
                                            if (!seg) return std::unexpected(seg.error());
                                            auto sig = ctx.need<Sig>("corner_signature");
                                            if (!sig) return std::unexpected(sig.error());
                                            auto tla = core::tla_of(ctx);
                                            if (!tla) return std::unexpected(tla.error());
                                            return driver_corner_rows(**seg, **sig, *tla);
                                          })
                    .use({pack}));
  out.push_back(NodeDef::make<grid::Rows>("rows.driver_straight", {"track", "corner_signature", "rows.driver"},
                                          [](const Ctx& ctx) -> Result<grid::Rows> {
                                            auto seg = ctx.need<Seg>("track");
                                            if (!seg) return std::unexpected(seg.error());
                                            auto sig = ctx.need<Sig>("corner_signature");
                                            if (!sig) return std::unexpected(sig.error());
                                            auto tla = core::tla_of(ctx);
                                            if (!tla) return std::unexpected(tla.error());
                                            return driver_straight_rows(**seg, **sig, *tla);
                                          })
                    .use({pack}));
  return out;
}

}  // namespace kvt::packs::track
