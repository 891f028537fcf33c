// The pace pack's fuel, stint-model and fuel-corrected nodes.
#include "packs/pace.h"

#include "models/dirty_air.h"
#include "models/singular.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"

namespace kvt::packs::pace {

namespace {

using grid::Row;
using grid::engine::Ctx;
using grid::engine::Live;
using grid::engine::NodeDef;
using pq::Cell;

// For nodes that need the seconds per lap alone, without the calibration's other fields. A node
// calling it must list "fuel" among its inputs, as stint_model and fuel_corrected do.
Result<double> fuel_effect(const Ctx& ctx) {
  auto f = ctx.need<fuel::Calibration>("fuel");
  if (!f) return std::unexpected(f.error());
  return (*f)->s_per_lap;
}

}  // namespace

std::optional<double> fuel_corrected_of(std::optional<double> lap_time, double f, int64_t lap) {
  if (!lap_time || *lap_time == 0) return std::nullopt;
  // The product is added before rounding, so only the sum loses digits: lap 10 in 90.123 s with f
  // = 0.05 becomes 90.123 + 0.5 = 90.623.
  return py::round(*lap_time + f * static_cast<double>(lap), 3);
}

std::optional<double> median3(std::span<const double> xs) {
  auto m = py::median(xs);
  // The empty case is passed on as none, so that no number can be mistaken for the median of an
  // empty list.
  if (!m) return std::nullopt;
  return py::round(*m, 3);
}

Result<std::optional<model::Fit>> stint_model(const laps::Laps& laps, double f) {
  // The first try carries the gap at the start of each lap and the field's terms; f goes unchanged
  // into both tries, so they differ in the dirty-air part alone.
  auto first = model::fit(dirty_air::with_gap_start(laps), f, dirty_air::field());
  // A result counts as success even when the optional inside it is empty, so too little data is
  // returned at once and not tried again. Of the errors only a singular model goes on to the
  // second fit.
  if (first || !model::is_singular(first.error())) return first;
  // The second fit is final: whatever it gives, an error included, is the node's result.
  return model::fit(dirty_air::rows(laps), f);
}

Fc fuel_corrected(const laps::Laps& laps, double f) {
  Fc out;
  // Assignment through the key lets a later fact for the same (driver, lap) replace the earlier
  // one. A lap without a usable time still gets its key, holding none, so a reader can tell it
  // from a lap that has no fact. The map's order is by driver and lap, not by fact.
  for (const auto& l : laps) out[{l.driver, l.lap}] = fuel_corrected_of(l.lap_time, f, l.lap);
  return out;
}

grid::Owned session_fuel(const fuel::Calibration& c) {
  Row r;
  // The calibration's numbers go out unrounded, unlike the sigma in session_model.
  r.append("fuel_s_per_lap", Cell(c.s_per_lap));
  r.append("fuel_s_per_lap_sd", Cell(c.sd));
  r.append("fuel_kg_per_lap", Cell(c.kg_per_lap));
  return grid::session_owned(std::move(r));
}

grid::Owned session_model(const std::optional<model::Fit>& fit) {
  Row r;
  // Both columns are written even without a fit, as Null, so the row has the same shape in either
  // case.
  r.append("model_laps", fit ? Cell(static_cast<int64_t>(fit->n)) : Cell());
  // Without degrees of freedom sigma is NaN, written as it is (rounding would keep it anyway).
  r.append("model_sigma_s", fit ? Cell(py::round(fit->sigma, 3)) : Cell());
  return grid::session_owned(std::move(r));
}

std::vector<NodeDef> nodes() {
  std::vector<NodeDef> out;
  // Each lambda below follows one pattern: it asks for its inputs in turn, returns the first error
  // it meets without asking for the rest, and hands the plain values to a function that knows
  // nothing of the graph. The names asked for match the declared input list; keep the two in step
  // when changing either.
  out.push_back(NodeDef::make<fuel::Calibration>("fuel", {"laps", "info", "total_laps"}, [](const Ctx& ctx)
                                                     -> Result<fuel::Calibration> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto info = ctx.need<json::Value>("info");
                  if (!info) return std::unexpected(info.error());
                  // The value is itself optional. The test below catches a failed input only; a
                  // session with no known total passes and reaches for_session as an empty
                  // optional.
                  auto total = ctx.need<std::optional<int64_t>>("total_laps");
                  if (!total) return std::unexpected(total.error());
                  return fuel::for_session(**lf, **info, **total);
                }).use({"packs::pace", "fuel"}));
  // An empty fit is a valid value of this node, not an error, so the nodes reading it still run
  // and must handle the none case themselves.
  out.push_back(NodeDef::make_cached<std::optional<model::Fit>>("stint_model", {"laps", "fuel"}, [](const Ctx& ctx)
                                                                     -> Result<std::optional<model::Fit>> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto f = fuel_effect(ctx);
                  if (!f) return std::unexpected(f.error());
                  return stint_model(**lf, *f);
                })
                    .use({"packs::pace", "model", "dirty_air"})
                    .cadence(Live::PerLap));
  out.push_back(NodeDef::make<Fc>("fuel_corrected", {"laps", "fuel"}, [](const Ctx& ctx) -> Result<Fc> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto f = fuel_effect(ctx);
                  if (!f) return std::unexpected(f.error());
                  return fuel_corrected(**lf, *f);
                })
                    .use({"packs::pace"})
                    .cadence(Live::PerLap));
  // It depends on "fuel" alone, so the laps reach it only through the calibration.
  out.push_back(NodeDef::make<grid::Owned>("session.fuel", {"fuel"}, [](const Ctx& ctx) -> Result<grid::Owned> {
                  auto c = ctx.need<fuel::Calibration>("fuel");
                  if (!c) return std::unexpected(c.error());
                  return session_fuel(**c);
                }).use({"packs::pace"}));
  out.push_back(NodeDef::make<grid::Owned>("session.model", {"stint_model"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  // Two levels again: the test is for a node that failed, while **fit may still be
                  // an empty optional, which session_model writes as Null cells.
                  auto fit = ctx.need<std::optional<model::Fit>>("stint_model");
                  if (!fit) return std::unexpected(fit.error());
                  return session_model(**fit);
                }).use({"packs::pace"}));
  // No fuel input is needed here, since the residuals come from a fit that was already given the
  // fuel effect.
  out.push_back(NodeDef::make<Consistency>("consistency", {"laps", "stint_model"}, [](const Ctx& ctx)
                                               -> Result<Consistency> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto fit = ctx.need<std::optional<model::Fit>>("stint_model");
                  if (!fit) return std::unexpected(fit.error());
                  return consistency(**lf, **fit);
                })
                    .use({"packs::pace", "minisectors"})
                    .cadence(Live::PerLap));
  // The columns are a node of their own because they are rounded: true_pace reads "consistency"
  // directly and so works from the unrounded values.
  out.push_back(NodeDef::make<grid::Owned>("consistency.cols", {"consistency"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto c = ctx.need<Consistency>("consistency");
                  if (!c) return std::unexpected(c.error());
                  return consistency_cols(**c);
                })
                    .use({"packs::pace"})
                    .cadence(Live::PerLap));
  out.push_back(NodeDef::make<grid::Owned>("true_pace", {"laps", "fuel", "consistency", "stint_model"},
                                           [](const Ctx& ctx) -> Result<grid::Owned> {
                                             auto lf = ctx.need<laps::Laps>("laps");
                                             if (!lf) return std::unexpected(lf.error());
                                             // The whole calibration is passed on here, not just
                                             // the seconds per lap that fuel_effect would give;
                                             // deg does the same.
                                             auto f = ctx.need<fuel::Calibration>("fuel");
                                             if (!f) return std::unexpected(f.error());
                                             auto c = ctx.need<Consistency>("consistency");
                                             if (!c) return std::unexpected(c.error());
                                             auto fit = ctx.need<std::optional<model::Fit>>("stint_model");
                                             if (!fit) return std::unexpected(fit.error());
                                             return true_pace(**lf, **f, **c, **fit);
                                           })
                    .use({"packs::pace"})
                    .cadence(Live::PerLap));
  // The one node of this pack with the per-stint cadence; the others that set a cadence run per
  // lap.
  out.push_back(NodeDef::make<grid::Owned>("deg", {"laps", "stint_model", "fuel"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto fit = ctx.need<std::optional<model::Fit>>("stint_model");
                  if (!fit) return std::unexpected(fit.error());
                  auto f = ctx.need<fuel::Calibration>("fuel");
                  if (!f) return std::unexpected(f.error());
                  return deg(**lf, **fit, **f);
                })
                    .use({"packs::pace", "stint_se"})
                    .cadence(Live::PerStint));
  out.push_back(NodeDef::make<grid::Owned>("lap.pace", {"laps", "fuel_corrected", "true_pace", "stint_model"},
                                           [](const Ctx& ctx) -> Result<grid::Owned> {
                                             auto lf = ctx.need<laps::Laps>("laps");
                                             if (!lf) return std::unexpected(lf.error());
                                             auto fc = ctx.need<Fc>("fuel_corrected");
                                             if (!fc) return std::unexpected(fc.error());
                                             // This is the finished table of "true_pace", with its
                                             // rows keyed by driver, not the PaceValue list. A
                                             // change to that node's columns or rounding therefore
                                             // reaches lap_pace too.
                                             auto tp = ctx.need<grid::Owned>("true_pace");
                                             if (!tp) return std::unexpected(tp.error());
                                             auto fit = ctx.need<std::optional<model::Fit>>("stint_model");
                                             if (!fit) return std::unexpected(fit.error());
                                             return lap_pace(**lf, **fc, **tp, **fit);
                                           })
                    .use({"packs::pace"})
                    .cadence(Live::PerLap));
  return out;
}

}  // namespace kvt::packs::pace
