// The car section: the session's derived tables refreshed when older than its car data, the
// analysis graph run over them, and its output tables condensed by column name with the circuit
// outline added. The catalogue guarantees the columns read here; a missing one reads as nulls.
#include "recap/recapcar.h"

#include <cmath>
#include <iostream>
#include <system_error>

#include "feed/cache.h"
#include "feed/pq.h"
#include "graph/run.h"
#include "numerics/py.h"
#include "tables/telemetry.h"
#include "views/outline.h"

namespace kvt::recapcar {

namespace {

namespace fs = std::filesystem;

using F64s = std::vector<std::optional<double>>;
using I64s = std::vector<std::optional<int64_t>>;
using Strs = std::vector<std::optional<std::string>>;

// A table's columns by name; a column that is missing or of another type reads as all nulls.
struct Columns {
  const pq::Table& table;
  size_t height = table.height();

  F64s f(std::string_view name) const {
    auto c = table.f64s(name);
    return c && c->size() == height ? std::move(*c) : F64s(height);
  }
  I64s i(std::string_view name) const {
    auto c = table.i64s(name);
    return c && c->size() == height ? std::move(*c) : I64s(height);
  }
  Strs s(std::string_view name) const {
    auto c = table.strs(name);
    return c && c->size() == height ? std::move(*c) : Strs(height);
  }
};

json::Value rounded(std::optional<double> v, int decimals) {
  if (!v || !std::isfinite(*v)) return json::Value();
  return json::Value(py::round(*v, decimals));
}

json::Value int_or_null(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value corners(const pq::Table& t) {
  Columns c{t};
  const Strs kind = c.s("kind"), label = c.s("label"), turns = c.s("turns"), name = c.s("name"), dir = c.s("direction"),
             cls = c.s("speed_class");
  const I64s number = c.i("corner");
  const F64s apex = c.f("apex_frac"), kmh = c.f("min_kmh"), flat = c.f("flat_share");
  json::Array out;
  for (size_t r = 0; r < c.height; ++r) {
    // Bends sit on the straights: the section lists the corners a driver brakes for.
    if (kind[r] != "corner" || !number[r]) continue;
    json::Object o;
    o.push_back("n", *number[r]);
    o.push_back("label", text_or_null(label[r]));
    o.push_back("turns", text_or_null(turns[r]));
    o.push_back("name", text_or_null(name[r]));
    o.push_back("dir", text_or_null(dir[r]));
    o.push_back("apex", rounded(apex[r], 4));
    o.push_back("kmh", r1(kmh[r]));
    o.push_back("cls", text_or_null(cls[r]));
    o.push_back("flat", r2(flat[r]));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// racing number -> [[place, delta, its standard error, laps], ...] over the rows measured on two
// laps at least; drivers in the order of their first row.
json::Value deltas(const pq::Table& t, std::string_view place_col, std::string_view delta_col, std::string_view se_col,
                   int decimals) {
  Columns c{t};
  const Strs driver = c.s("driver");
  const I64s place = c.i(place_col), n = c.i("n");
  const F64s delta = c.f(delta_col), se = c.f(se_col);
  json::Object out;
  for (size_t r = 0; r < c.height; ++r) {
    if (!driver[r] || !place[r] || !delta[r] || !n[r] || *n[r] < 2 || !std::isfinite(*delta[r])) continue;
    json::Value entry(json::Array{json::Value(*place[r]), json::Value(py::round(*delta[r], decimals)),
                                  rounded(se[r], decimals), json::Value(*n[r])});
    json::Value* list = out.find(*driver[r]);
    if (!list) {
      out.push_back(*driver[r], json::Value(json::Array{}));
      list = out.find(*driver[r]);
    }
    list->arr_mut().push_back(std::move(entry));
  }
  return json::Value(std::move(out));
}

json::Value drivers(const pq::Table& t) {
  Columns c{t};
  const Strs n = c.s("driver");
  // (key, column, decimals) of the rounded figures, in the entry's order.
  struct Figure {
    const char* key;
    const char* column;
    int decimals;
  };
  static constexpr Figure SPEEDS[] = {
      {"low", "corner_low_kmh", 1},       {"low_se", "corner_low_se", 1},       {"medium", "corner_medium_kmh", 1},
      {"medium_se", "corner_medium_se", 1}, {"high", "corner_high_kmh", 1},     {"high_se", "corner_high_se", 1},
      {"straight", "straight_kmh", 1},    {"straight_se", "straight_se", 1},    {"clip", "energy_clip_s", 2},
      {"coast", "lift_coast_s", 2}};
  std::vector<F64s> speeds;
  for (const Figure& f : SPEEDS) speeds.push_back(c.f(f.column));
  const I64s fastest = c.i("minisectors_fastest"), reach = c.i("corner_reach");
  const F64s consistency = c.f("consistency_s"), pressure = c.f("race_pressure_pct"), regret = c.f("regret_total_s");
  json::Array out;
  for (size_t r = 0; r < c.height; ++r) {
    if (!n[r]) continue;
    json::Object o;
    o.push_back("n", *n[r]);
    for (size_t k = 0; k < std::size(SPEEDS); ++k) o.push_back(SPEEDS[k].key, rounded(speeds[k][r], SPEEDS[k].decimals));
    o.push_back("ms_fastest", int_or_null(fastest[r]));
    o.push_back("consistency", rounded(consistency[r], 3));
    o.push_back("reach", int_or_null(reach[r]));
    o.push_back("pressure", r1(pressure[r]));
    o.push_back("regret", r1(regret[r]));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

json::Value straights(const pq::Table& t) {
  Columns c{t};
  const I64s number = c.i("straight");
  const Strs after = c.s("after");
  const F64s length = c.f("length_m"), top = c.f("top_kmh");
  json::Array out;
  for (size_t r = 0; r < c.height; ++r) {
    json::Object o;
    o.push_back("n", int_or_null(number[r]));
    o.push_back("after", text_or_null(after[r]));
    o.push_back("m", r1(length[r]));
    o.push_back("kmh", r1(top[r]));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

void session_keys(const pq::Table& t, json::Object& out) {
  Columns c{t};
  if (c.height == 0) return;
  out.push_back("line_m", r1(c.f("line_length_m")[0]));
  out.push_back("pit_loss", r1(c.f("pit_loss_s")[0]));
  out.push_back("pit_loss_n", int_or_null(c.i("pit_loss_n")[0]));
  out.push_back("dirty_air", r2(c.f("dirty_air_tax_s")[0]));
  out.push_back("dirty_air_se", r2(c.f("dirty_air_tax_se")[0]));
  out.push_back("minisectors", int_or_null(c.i("minisectors")[0]));
}

// [x, y, lap fraction] of each outline point with numbers there, x and y to whole metres.
json::Value outline_points(const views::Outline& outline) {
  json::Array out;
  out.reserve(outline.points.size());
  for (const json::Value& p : outline.points) {
    if (!p.is_arr() || p.as_arr().size() < 5) continue;
    const json::Array& a = p.as_arr();
    if (!a[0].is_number() || !a[1].is_number() || !a[4].is_number()) continue;
    const double x = a[0].number(), y = a[1].number();
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 9e15 || std::fabs(y) > 9e15) continue;
    // std::round is half away from zero, as the outline's whole metres are.
    out.emplace_back(json::Array{json::Value(static_cast<int64_t>(std::round(x))),
                                 json::Value(static_cast<int64_t>(std::round(y))), a[4]});
  }
  return json::Value(std::move(out));
}

// True when the table exists and was written no earlier than the car data.
bool fresh(const fs::path& table, fs::file_time_type car_data) {
  std::error_code ec;
  auto made = fs::last_write_time(table, ec);
  return !ec && made >= car_data;
}

void log_line(const std::string& line) {
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

}  // namespace

json::Value r1(std::optional<double> v) { return rounded(v, 1); }
json::Value r2(std::optional<double> v) { return rounded(v, 2); }

json::Value of_tables(const grid::tables::Tables& tables) {
  json::Object out;
  if (const pq::Table* t = tables.get("corner")) out.push_back("corners", corners(*t));
  if (const pq::Table* t = tables.get("driver_corner")) out.push_back("by_corner", deltas(*t, "corner", "min_delta", "min_se", 1));
  if (const pq::Table* t = tables.get("minisector")) out.push_back("by_ms", deltas(*t, "ms", "delta_s", "se_s", 3));
  if (const pq::Table* t = tables.get("driver")) out.push_back("drivers", drivers(*t));
  if (const pq::Table* t = tables.get("straight")) out.push_back("straights", straights(*t));
  if (const pq::Table* t = tables.get("session")) session_keys(*t, out);
  return json::Value(std::move(out));
}

Result<std::optional<json::Value>> part(std::string_view key, const std::filesystem::path& root, const laps::Laps& laps) {
  const fs::path car_data = cache::topic_file(key, "CarData", root);
  std::error_code ec;
  if (!fs::exists(car_data, ec) || !fs::exists(cache::topic_file(key, "Position", root), ec)) return std::nullopt;
  auto car_time = fs::last_write_time(car_data, ec);
  if (ec) return std::nullopt;
  const fs::path out = cache::out_dir(key, root);
  const fs::path laps_file = out / "laps.parquet", tel_file = out / "telemetry.parquet";
  if (!fresh(laps_file, car_time) || !fresh(tel_file, car_time)) {
    auto rebuilt = laps::write(key, root);
    const laps::Laps& lf = rebuilt ? *rebuilt : laps;  // the recap's own laps will do
    auto tel = telemetry::write(key, root, lf);
    if (!tel) return std::unexpected(tel.error());
    if (!tel->second.feed_ok()) return std::nullopt;
    if (auto ev = events::write(key, root, lf); !ev)
      log_line("recap " + std::string(key) + ": no events: " + ev.error().message() + "\n");
  } else {
    // A table written after a rejected feed is fresh too: its own mark still rules it out, or
    // every later recap would carry the section the first one refused.
    auto ok = telemetry::feed_ok(tel_file.string());
    if (!ok || !*ok) return std::nullopt;
  }

  grid::engine::RunOptions opts;
  opts.root = root;
  opts.write = false;
  opts.cache = true;
  auto run = grid::engine::run(key, opts);
  if (!run) return std::unexpected(run.error());
  for (const auto& [node, error] : run->errors) log_line("recap " + std::string(key) + ": " + node + ": " + error + "\n");
  auto tables = run->get<grid::tables::Tables>("tables");
  if (!tables) return std::nullopt;
  json::Value section = of_tables(*tables);

  auto lt = pq::Table::read(laps_file.string());
  auto tt = lt ? pq::Table::read(tel_file.string()) : Result<pq::Table>(std::unexpected(lt.error()));
  if (lt && tt)
    if (auto shape = views::outline(*lt, *tt)) section.obj_mut().push_back("outline", outline_points(*shape));
  return std::optional<json::Value>(std::move(section));
}

}  // namespace kvt::recapcar
