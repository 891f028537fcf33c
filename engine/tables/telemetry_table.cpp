// The telemetry table's column layout, its read-back and the file's metadata.
#include "tables/telemetry_table.h"

#include <fmt/format.h>

#include "numerics/py.h"

namespace kvt::telemetry {

namespace {

template <class V, class T>
V column(const std::vector<T>& values) {
  V out;
  out.values.assign(values.begin(), values.end());
  return out;
}

template <class T>
std::vector<std::optional<T>> low_bits(const std::vector<std::optional<int64_t>>& in) {
  std::vector<std::optional<T>> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt);
  return out;
}

// An F32 column as it is; any other numeric column read as doubles and rounded to float.
Result<std::vector<std::optional<float>>> floats(const pq::Table& table, const char* name) {
  auto c = table.col(name);
  if (!c) return std::unexpected(c.error());
  if (auto* f = std::get_if<pq::Col::F32>(&(*c)->data())) return f->values;
  auto d = table.f64s(name);
  if (!d) return std::unexpected(d.error());
  std::vector<std::optional<float>> out;
  out.reserve(d->size());
  for (const auto& v : *d) out.push_back(v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt);
  return out;
}

Result<std::vector<int64_t>> required_ints(const pq::Table& table, const char* name) {
  auto v = table.i64s(name);
  if (!v) return std::unexpected(v.error());
  std::vector<int64_t> out;
  out.reserve(v->size());
  for (const auto& e : *v) out.push_back(e.value_or(0));
  return out;
}

}  // namespace

pq::Table Tel::to_table() const {
  pq::Table table;
  table.names = {"driver", "lap", "utc", "t", "speed", "rpm", "gear", "throttle",
                 "brake", "x", "y", "z", "dist", "lap_dist", "lap_frac"};
  table.cols.reserve(table.names.size());
  table.cols.emplace_back(column<pq::Col::Str>(driver));
  table.cols.emplace_back(column<pq::Col::I32>(lap));
  table.cols.emplace_back(column<pq::Col::Dt>(utc));
  table.cols.emplace_back(column<pq::Col::I64>(t));
  table.cols.emplace_back(column<pq::Col::F32>(speed));
  table.cols.emplace_back(column<pq::Col::I32>(rpm));
  table.cols.emplace_back(column<pq::Col::I8>(gear));
  table.cols.emplace_back(column<pq::Col::I8>(throttle));
  table.cols.emplace_back(column<pq::Col::Bool>(brake));
  for (const auto* c : {&x, &y, &z, &dist, &lap_dist, &lap_frac}) table.cols.emplace_back(column<pq::Col::F32>(*c));
  return table;
}

namespace {

// A column whose elements are already the table's: moved in whole.
template <class V, class T>
V moved_column(std::vector<std::optional<T>>&& values) {
  V out;
  out.values = std::move(values);
  return out;
}

// A column of plain values: each becomes a present element, the source let go at once.
template <class V, class T>
V present_column(std::vector<T>&& values) {
  V out;
  out.values.reserve(values.size());
  for (T& v : values) out.values.emplace_back(std::move(v));
  std::vector<T>().swap(values);
  return out;
}

}  // namespace

pq::Table Tel::into_table() && {
  pq::Table table;
  table.names = {"driver", "lap", "utc", "t", "speed", "rpm", "gear", "throttle",
                 "brake", "x", "y", "z", "dist", "lap_dist", "lap_frac"};
  table.cols.reserve(table.names.size());
  table.cols.emplace_back(present_column<pq::Col::Str>(std::move(driver)));
  table.cols.emplace_back(moved_column<pq::Col::I32>(std::move(lap)));
  table.cols.emplace_back(present_column<pq::Col::Dt>(std::move(utc)));
  table.cols.emplace_back(present_column<pq::Col::I64>(std::move(t)));
  table.cols.emplace_back(moved_column<pq::Col::F32>(std::move(speed)));
  table.cols.emplace_back(moved_column<pq::Col::I32>(std::move(rpm)));
  table.cols.emplace_back(moved_column<pq::Col::I8>(std::move(gear)));
  table.cols.emplace_back(moved_column<pq::Col::I8>(std::move(throttle)));
  table.cols.emplace_back(moved_column<pq::Col::Bool>(std::move(brake)));
  for (auto* c : {&x, &y, &z, &dist, &lap_dist, &lap_frac}) table.cols.emplace_back(moved_column<pq::Col::F32>(std::move(*c)));
  *this = Tel();
  return table;
}

Result<Tel> Tel::from_table(const pq::Table& table) {
  Tel tel;
  auto drivers = table.strs("driver");
  if (!drivers) return std::unexpected(drivers.error());
  tel.driver.reserve(drivers->size());
  for (auto& d : *drivers) tel.driver.push_back(d ? std::move(*d) : std::string());

  auto lap = table.i64s("lap");
  if (!lap) return std::unexpected(lap.error());
  tel.lap = low_bits<int32_t>(*lap);
  auto utc = required_ints(table, "utc");
  if (!utc) return std::unexpected(utc.error());
  tel.utc = std::move(*utc);
  auto t = required_ints(table, "t");
  if (!t) return std::unexpected(t.error());
  tel.t = std::move(*t);
  auto speed = floats(table, "speed");
  if (!speed) return std::unexpected(speed.error());
  tel.speed = std::move(*speed);
  auto rpm = table.i64s("rpm");
  if (!rpm) return std::unexpected(rpm.error());
  tel.rpm = low_bits<int32_t>(*rpm);
  auto gear = table.i64s("gear");
  if (!gear) return std::unexpected(gear.error());
  tel.gear = low_bits<int8_t>(*gear);
  auto throttle = table.i64s("throttle");
  if (!throttle) return std::unexpected(throttle.error());
  tel.throttle = low_bits<int8_t>(*throttle);
  auto brake = table.bools("brake");
  if (!brake) return std::unexpected(brake.error());
  tel.brake = std::move(*brake);
  std::pair<const char*, std::vector<std::optional<float>>*> float_cols[] = {
      {"x", &tel.x}, {"y", &tel.y}, {"z", &tel.z}, {"dist", &tel.dist}, {"lap_dist", &tel.lap_dist}, {"lap_frac", &tel.lap_frac}};
  for (auto& [name, out] : float_cols) {
    auto v = floats(table, name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }

  // A hand-made table may have ragged columns; a Tel never does.
  const size_t n = tel.driver.size();
  std::pair<const char*, size_t> sizes[] = {
      {"lap", tel.lap.size()},     {"utc", tel.utc.size()},           {"t", tel.t.size()},
      {"speed", tel.speed.size()}, {"rpm", tel.rpm.size()},           {"gear", tel.gear.size()},
      {"throttle", tel.throttle.size()}, {"brake", tel.brake.size()}, {"x", tel.x.size()},
      {"y", tel.y.size()},         {"z", tel.z.size()},               {"dist", tel.dist.size()},
      {"lap_dist", tel.lap_dist.size()}, {"lap_frac", tel.lap_frac.size()}};
  for (const auto& [name, size] : sizes)
    if (size != n) return fail(fmt::format("column {} has {} rows, not {}", name, size, n));
  return tel;
}

std::vector<std::pair<std::string, std::string>> file_metadata(const Report& report) {
  return {{"kvt.complete_laps", report.complete_laps ? py::repr_f64(*report.complete_laps) : "None"},
          {"kvt.feed_ok", report.feed_ok() ? "true" : "false"}};
}

Result<bool> feed_ok(const std::string& path) {
  auto meta = pq::metadata(path);
  if (!meta) return std::unexpected(meta.error());
  auto it = meta->find("kvt.feed_ok");
  return it == meta->end() || it->second == "true";
}

}  // namespace kvt::telemetry
