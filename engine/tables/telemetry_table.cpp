// The telemetry table's column layout, its read-back and the file's metadata.
#include "tables/telemetry_table.h"

#include <fmt/format.h>

#include "numerics/py.h"

namespace kvt::telemetry {

namespace {

// The names pair with the columns by position alone, so this order must match the emplace_back
// order in both to_table and into_table. from_table looks columns up by name and does not depend
// on it.
constexpr const char* NAMES[] = {"driver", "lap", "utc", "t", "speed", "rpm", "gear", "throttle",
                                 "brake", "x", "y", "z", "dist", "lap_dist", "lap_frac"};

// A column of optional elements.
template <class V, class T>
V column(const std::vector<std::optional<T>>& values) {
  V out;
  out.reserve(values.size());
  for (const auto& v : values) out.push(v);
  return out;
}

// A column of optional elements; the source is let go at once.
template <class V, class T>
V column(std::vector<std::optional<T>>&& values) {
  // A named rvalue reference is an lvalue, so this call picks the copying overload above and does
  // not recurse.
  V out = column<V>(values);
  // Swapping with an empty temporary gives the buffer back, which clear() would not do, so
  // into_table holds only one such column in both forms at a time.
  std::vector<std::optional<T>>().swap(values);
  return out;
}

// The drivers, coded: a session has a few of them over many rows.
pq::Col::Str drivers(const std::vector<std::string>& driver) {
  // The texts are copied into the coded column, so the caller's strings can be freed as soon as
  // this returns.
  auto out = pq::Col::Str::coded();
  out.reserve(driver.size());
  for (const auto& d : driver) out.push(d);
  return out;
}

// The elements of an integer or date-time column, each through `make` (a null as nothing);
// the integer getter's own error for a column of another type.
template <class Out, class F>
Result<std::vector<Out>> ints(const pq::Table& table, const char* name, F make) {
  auto c = table.col(name);
  if (!c) return std::unexpected(c.error());
  std::vector<Out> out;
  // The visitor is compiled once per column type, and the dtype test picks the branch at compile
  // time, so `make` is only instantiated for the integer and date-time getters.
  bool read = std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (V::dtype == pq::Dtype::I8 || V::dtype == pq::Dtype::I32 || V::dtype == pq::Dtype::I64 ||
                      V::dtype == pq::Dtype::Dt) {
          out.reserve(v.size());
          for (size_t i = 0; i < v.size(); ++i) out.push_back(make(v.get(i)));
          return true;
        } else {
          return false;
        }
      },
      (*c)->data());
  if (read) return out;
  // The values are not wanted here: the call is made for its error, which relies on i64s refusing
  // every type the visitor refused.
  auto refused = table.i64s(name);
  return std::unexpected(refused.error());
}

// Low bits of each present integer.
template <class T>
auto low_bits() {
  // The cast wraps and never fails: read into int8_t, 300 becomes 44 and 200 becomes -56. A null
  // stays null.
  return [](const auto& e) { return e ? std::optional<T>(static_cast<T>(*e)) : std::nullopt; };
}

// An F32 column as it is; any other numeric column read as doubles and rounded to float.
Result<std::vector<std::optional<float>>> floats(const pq::Table& table, const char* name) {
  auto c = table.col(name);
  if (!c) return std::unexpected(c.error());
  std::vector<std::optional<float>> out;
  // Floats are taken directly, without a detour through double, and nulls stay null.
  if (auto* f = std::get_if<pq::Col::F32>(&(*c)->data())) {
    out.reserve(f->size());
    for (size_t i = 0; i < f->size(); ++i) out.push_back(f->get(i));
    return out;
  }
  auto d = table.f64s(name);
  if (!d) return std::unexpected(d.error());
  out.reserve(d->size());
  // Rounding can merge neighbouring values: 16777217.0 becomes 16777216.0f.
  for (const auto& v : *d) out.push_back(v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt);
  return out;
}

}  // namespace

pq::Table Tel::to_table() const {
  pq::Table table;
  table.names.assign(std::begin(NAMES), std::end(NAMES));
  table.cols.reserve(table.names.size());
  table.cols.emplace_back(drivers(driver));
  table.cols.emplace_back(column<pq::Col::I32>(lap));
  // The explicit copy gives the column a vector of its own, because this Tel is const and keeps
  // its data; into_table moves the vector instead.
  table.cols.emplace_back(pq::Col::Dt::of(std::vector<int64_t>(utc)));
  table.cols.emplace_back(pq::Col::I64::of(std::vector<int64_t>(t)));
  table.cols.emplace_back(column<pq::Col::F32>(speed));
  table.cols.emplace_back(column<pq::Col::I32>(rpm));
  table.cols.emplace_back(column<pq::Col::I8>(gear));
  table.cols.emplace_back(column<pq::Col::I8>(throttle));
  table.cols.emplace_back(column<pq::Col::Bool>(brake));
  for (const auto* c : {&x, &y, &z, &dist, &lap_dist, &lap_frac}) table.cols.emplace_back(column<pq::Col::F32>(*c));
  return table;
}

pq::Table Tel::into_table() && {
  pq::Table table;
  table.names.assign(std::begin(NAMES), std::end(NAMES));
  table.cols.reserve(table.names.size());
  table.cols.emplace_back(drivers(driver));
  // The text column cannot be moved because drivers() recodes it, so its strings are freed by hand
  // before the next column is built.
  std::vector<std::string>().swap(driver);
  table.cols.emplace_back(column<pq::Col::I32>(std::move(lap)));
  table.cols.emplace_back(pq::Col::Dt::of(std::move(utc)));
  table.cols.emplace_back(pq::Col::I64::of(std::move(t)));
  table.cols.emplace_back(column<pq::Col::F32>(std::move(speed)));
  table.cols.emplace_back(column<pq::Col::I32>(std::move(rpm)));
  table.cols.emplace_back(column<pq::Col::I8>(std::move(gear)));
  table.cols.emplace_back(column<pq::Col::I8>(std::move(throttle)));
  table.cols.emplace_back(column<pq::Col::Bool>(std::move(brake)));
  // These six continue the order of NAMES from "x" on. The pointers are non-const so that each
  // vector can be moved from and freed in turn.
  for (auto* c : {&x, &y, &z, &dist, &lap_dist, &lap_frac}) table.cols.emplace_back(column<pq::Col::F32>(std::move(*c)));
  *this = Tel();
  return table;
}

// Columns are read one by one and the first failure returns at once, so a partly filled Tel never
// reaches the caller. Lengths are compared only at the end, when all columns are in.
Result<Tel> Tel::from_table(const pq::Table& table) {
  Tel tel;
  auto driver = table.col("driver");
  if (!driver) return std::unexpected(driver.error());
  const auto* texts = std::get_if<pq::Col::Str>(&(*driver)->data());
  if (!texts) return std::unexpected(table.strs("driver").error());
  tel.driver.reserve(texts->size());
  // Each view is copied into a string of its own, so the Tel does not depend on the table's
  // lifetime.
  for (size_t i = 0; i < texts->size(); ++i) tel.driver.emplace_back(texts->view(i));

  auto lap = ints<std::optional<int32_t>>(table, "lap", low_bits<int32_t>());
  if (!lap) return std::unexpected(lap.error());
  tel.lap = std::move(*lap);
  // utc and t have no null form in a Tel, so a null in the file is read as 0, which for utc is the
  // start of the epoch.
  auto required = [](const auto& e) { return static_cast<int64_t>(e.value_or(0)); };
  auto utc = ints<int64_t>(table, "utc", required);
  if (!utc) return std::unexpected(utc.error());
  tel.utc = std::move(*utc);
  auto t = ints<int64_t>(table, "t", required);
  if (!t) return std::unexpected(t.error());
  tel.t = std::move(*t);
  auto speed = floats(table, "speed");
  if (!speed) return std::unexpected(speed.error());
  tel.speed = std::move(*speed);
  auto rpm = ints<std::optional<int32_t>>(table, "rpm", low_bits<int32_t>());
  if (!rpm) return std::unexpected(rpm.error());
  tel.rpm = std::move(*rpm);
  auto gear = ints<std::optional<int8_t>>(table, "gear", low_bits<int8_t>());
  if (!gear) return std::unexpected(gear.error());
  tel.gear = std::move(*gear);
  auto throttle = ints<std::optional<int8_t>>(table, "throttle", low_bits<int8_t>());
  if (!throttle) return std::unexpected(throttle.error());
  tel.throttle = std::move(*throttle);
  auto brake = table.col("brake");
  if (!brake) return std::unexpected(brake.error());
  // Only a true Bool column is accepted; an integer column of zeros and ones fails with the error
  // of bools().
  const auto* flags = std::get_if<pq::Col::Bool>(&(*brake)->data());
  if (!flags) return std::unexpected(table.bools("brake").error());
  tel.brake.reserve(flags->size());
  for (size_t i = 0; i < flags->size(); ++i) tel.brake.push_back(flags->get(i));
  std::pair<const char*, std::vector<std::optional<float>>*> float_cols[] = {
      {"x", &tel.x}, {"y", &tel.y}, {"z", &tel.z}, {"dist", &tel.dist}, {"lap_dist", &tel.lap_dist}, {"lap_frac", &tel.lap_frac}};
  for (auto& [name, out] : float_cols) {
    auto v = floats(table, name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }

  // A hand-made table may have ragged columns; a Tel never does.
  const size_t n = tel.driver.size();
  // The driver column sets the expected length, so a mismatch is reported against the other column
  // even if driver is the odd one out. With 3 drivers and 2 laps the text is "column lap has 2
  // rows, not 3".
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
  // With complete_laps at 0.95 this gives "0.95" and "true", since the limit is 0.9. Without a
  // value it gives "None" and "false", because Report::feed_ok needs one.
  return {{"kvt.complete_laps", report.complete_laps ? py::repr_f64(*report.complete_laps) : "None"},
          {"kvt.feed_ok", report.feed_ok() ? "true" : "false"}};
}

Result<bool> feed_ok(const std::string& path) {
  auto meta = pq::metadata(path);
  if (!meta) return std::unexpected(meta.error());
  auto it = meta->find("kvt.feed_ok");
  // A file without the key passes, while one written from a report without complete_laps holds
  // "false" and does not.
  return it == meta->end() || it->second == "true";
}

}  // namespace kvt::telemetry
