// The column table: conversions of cells into columns and back, typed getters by name.
#include "feed/pq.h"

#include <algorithm>
#include <type_traits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace kvt::pq {

namespace {

// A broken caller contract: never data, never an input error.
[[noreturn]] void contract(const std::string& what) {
  // stderr is flushed before the abort because abort() need not write out buffered streams, and
  // this message is the only trace of which rule was broken.
  std::fprintf(stderr, "kvt::pq contract violation: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Each alternative of the variant must give the same return type, so callers whose branches differ
// spell out the lambda's result, as get does with Cell and f64s with its Result.
template <class F>
decltype(auto) visit_col(const Col::Data& d, F&& f) {
  return std::visit(std::forward<F>(f), d);
}

}  // namespace

std::string_view dtype_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::I8: return "Int8";
    case Dtype::I32: return "Int32";
    case Dtype::I64: return "Int64";
    case Dtype::F32: return "Float32";
    case Dtype::F64: return "Float64";
    case Dtype::Bool: return "Boolean";
    case Dtype::Str: return "String";
    case Dtype::Dt: return "Datetime";
  }
  // A value outside the listed enumerators is undefined behaviour here, so a new Dtype needs its
  // own case above.
  std::unreachable();
}

// The words lead to only five of the column types: "int" gives the 32-bit one and "float" the
// 64-bit one, while Int8, Int64 and Float32 have no word. An unknown word aborts instead of
// returning an error.
Dtype dtype_of_catalog(std::string_view word) {
  if (word == "int") return Dtype::I32;
  if (word == "str") return Dtype::Str;
  if (word == "bool") return Dtype::Bool;
  if (word == "float") return Dtype::F64;
  if (word == "datetime") return Dtype::Dt;
  contract(fmt::format("unknown catalog dtype {}", word));
}

// Text for messages, such as push's refusals: a string is quoted but not escaped, and a datetime
// appears as its bare millisecond count.
std::string Cell::show() const {
  switch (kind()) {
    case Kind::Null: return "Null";
    case Kind::Int: return fmt::format("Int({})", std::get<std::int64_t>(value_));
    case Kind::Float: return fmt::format("Float({})", std::get<double>(value_));
    case Kind::Bool: return fmt::format("Bool({})", std::get<bool>(value_));
    case Kind::Str: return fmt::format("Str(\"{}\")", std::get<std::string>(value_));
    case Kind::Dt: return fmt::format("Dt({})", std::get<Dt>(value_).ms);
  }
  std::unreachable();
}

// The alternative set here fixes the column's type. push picks its branch by dtype() and then
// calls std::get on the matching alternative, which throws if the two disagree.
Col::Col(Dtype dtype) {
  switch (dtype) {
    case Dtype::I8: data_ = I8{}; break;
    case Dtype::I32: data_ = I32{}; break;
    case Dtype::I64: data_ = I64{}; break;
    case Dtype::F32: data_ = F32{}; break;
    case Dtype::F64: data_ = F64{}; break;
    case Dtype::Bool: data_ = Bool{}; break;
    case Dtype::Str: data_ = Str{}; break;
    case Dtype::Dt: data_ = Dt{}; break;
  }
}

std::string_view Col::dtype_name() const { return pq::dtype_name(dtype()); }

std::size_t Col::size() const {
  return visit_col(data_, [](const auto& c) { return c.size(); });
}

bool Col::is_null(std::size_t i) const {
  return visit_col(data_, [i](const auto& c) { return c.is_null(i); });
}

// Null fits every column type. Beyond exact matches, integer columns take bools, float columns
// take integers and Boolean columns take integers; any other pairing aborts through contract.
void Col::push(const Cell& cell) {
  const Cell::Value& v = cell.value();
  // This never returns, which the integer branch relies on: past a refusal x would still be empty
  // and would be stored as a null.
  auto refuse = [&](const std::string& text) { contract(text); };
  auto kind_text = [&](std::string_view kind) {
    return fmt::format("cell {} doesn't fit a {} column", cell.show(), kind);
  };
  switch (dtype()) {
    case Dtype::I8:
    case Dtype::I32:
    case Dtype::I64: {
      // Stays empty for a null cell; a bool becomes 1 or 0. The three integer widths then share
      // this one value.
      std::optional<std::int64_t> x;
      if (auto* i = std::get_if<std::int64_t>(&v)) x = *i;
      else if (auto* b = std::get_if<bool>(&v)) x = *b ? 1 : 0;
      else if (!cell.is_null()) refuse(dtype() == Dtype::I32 ? "int cell, got " + cell.show() : "int cell");
      if (auto* c = std::get_if<I8>(&data_)) {
        c->push(x ? std::optional<std::int8_t>(static_cast<std::int8_t>(*x)) : std::nullopt);
      } else if (auto* c32 = std::get_if<I32>(&data_)) {
        c32->push(x ? std::optional<std::int32_t>(static_cast<std::int32_t>(*x)) : std::nullopt);
      } else {
        std::get<I64>(data_).push(x);
      }
      return;
    }
    case Dtype::F32: {
      auto& c = std::get<F32>(data_);
      // Going through double gives an integer the same rounding as a Float cell holding that
      // number.
      if (auto* i = std::get_if<std::int64_t>(&v)) c.push(static_cast<float>(static_cast<double>(*i)));
      else if (auto* f = std::get_if<double>(&v)) c.push(static_cast<float>(*f));
      else if (cell.is_null()) c.push_null();
      else refuse("float cell");
      return;
    }
    case Dtype::F64: {
      auto& c = std::get<F64>(data_);
      if (auto* i = std::get_if<std::int64_t>(&v)) c.push(static_cast<double>(*i));
      else if (auto* f = std::get_if<double>(&v)) c.push(*f);
      else if (cell.is_null()) c.push_null();
      else refuse("float cell, got " + cell.show());
      return;
    }
    case Dtype::Bool: {
      auto& c = std::get<Bool>(data_);
      // Any nonzero integer counts as true, so 2 and -1 are both stored as true and the number
      // itself is not kept.
      if (auto* i = std::get_if<std::int64_t>(&v)) c.push(*i != 0);
      else if (auto* b = std::get_if<bool>(&v)) c.push(*b);
      else if (cell.is_null()) c.push_null();
      else refuse(kind_text("Boolean"));
      return;
    }
    case Dtype::Str: {
      auto& c = std::get<Str>(data_);
      if (auto* s = std::get_if<std::string>(&v)) c.push(std::string_view(*s));
      else if (cell.is_null()) c.push_null();
      else refuse(kind_text("String"));
      return;
    }
    case Dtype::Dt: {
      auto& c = std::get<Dt>(data_);
      // Only a Dt cell fits: a plain integer is refused even though the column stores a count of
      // milliseconds.
      if (auto* d = std::get_if<Cell::Dt>(&v)) c.push(d->ms);
      else if (cell.is_null()) c.push_null();
      else refuse(kind_text("Datetime"));
      return;
    }
  }
}

Cell Col::get(std::size_t i) const {
  if (i >= size()) contract(fmt::format("get at {} past a column of {}", i, size()));
  return visit_col(data_, [i](const auto& c) -> Cell {
    using V = std::decay_t<decltype(c)>;
    // Nulls leave first, since the optional read below is dereferenced without a test.
    if (c.is_null(i)) return Cell();
    auto e = c.get(i);
    // Datetime elements are bare counts, so they are wrapped to come back as Dt cells and not as
    // integers. A Float32 element widens to double but keeps its narrower precision: 0.1 pushed
    // comes back as about 0.100000001.
    if constexpr (V::dtype == Dtype::Dt) return Cell(Cell::Dt{*e});
    else if constexpr (V::dtype == Dtype::F32) return Cell(static_cast<double>(*e));
    else return Cell(*e);
  });
}

// Names and columns are filled in step, so position i in both belongs to schema entry i. The
// columns start empty.
Table Table::with_schema(const std::vector<std::pair<std::string, Dtype>>& schema) {
  Table t;
  t.names.reserve(schema.size());
  t.cols.reserve(schema.size());
  for (const auto& [name, dtype] : schema) {
    t.names.push_back(name);
    t.cols.emplace_back(dtype);
  }
  return t;
}

// Cells match columns by position, not by name. The count is checked before the first push, so
// columns filled only through here stay equally long.
void Table::push_row(const std::vector<Cell>& cells) {
  if (cells.size() != cols.size())
    contract(fmt::format("row of {} cells for {} columns", cells.size(), cols.size()));
  for (std::size_t i = 0; i < cells.size(); ++i) cols[i].push(cells[i]);
}

// Reads the first column alone, so it holds for the table only while all columns have the same
// length.
std::size_t Table::height() const { return cols.empty() ? 0 : cols.front().size(); }

// The first match wins when a name repeats. The pointer leads into cols, so it is valid only until
// that vector reallocates or the table goes away. An unknown name is an ordinary error, not a
// contract violation.
Result<const Col*> Table::col(std::string_view name) const {
  std::size_t n = std::min(names.size(), cols.size());
  for (std::size_t i = 0; i < n; ++i)
    if (names[i] == name) return &cols[i];
  return fail(fmt::format("no column {}", name));
}

namespace {

// The column's elements as optionals of Out, each present one through f.
template <class Out, class V, class F>
std::vector<std::optional<Out>> convert(const V& in, F f) {
  // The result keeps the column's length and order, with an empty optional for each null, so index
  // i is still row i.
  std::vector<std::optional<Out>> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in.is_null(i)) out.emplace_back();
    else out.emplace_back(f(*in.get(i)));
  }
  return out;
}

}  // namespace

// Integers above 2^53 in size may be rounded on the way to double. Boolean, string and datetime
// columns give an error.
Result<std::vector<std::optional<double>>> Table::f64s(std::string_view name) const {
  auto c = col(name);
  if (!c) return std::unexpected(c.error());
  return visit_col((*c)->data(), [&](const auto& v) -> Result<std::vector<std::optional<double>>> {
    using V = std::decay_t<decltype(v)>;
    // The test is made at compile time, so the cast to double is never instantiated for string
    // elements, where it would not compile.
    if constexpr (V::dtype == Dtype::I8 || V::dtype == Dtype::I32 || V::dtype == Dtype::I64 ||
                  V::dtype == Dtype::F32 || V::dtype == Dtype::F64)
      return convert<double>(v, [](auto x) { return static_cast<double>(x); });
    else return fail(fmt::format("{} is not numeric: {}", name, dtype_name(V::dtype)));
  });
}

// Datetime columns come out as their millisecond counts. Float columns are refused, not truncated,
// and so are Boolean ones.
Result<std::vector<std::optional<std::int64_t>>> Table::i64s(std::string_view name) const {
  auto c = col(name);
  if (!c) return std::unexpected(c.error());
  return visit_col((*c)->data(), [&](const auto& v) -> Result<std::vector<std::optional<std::int64_t>>> {
    using V = std::decay_t<decltype(v)>;
    if constexpr (V::dtype == Dtype::I8 || V::dtype == Dtype::I32 || V::dtype == Dtype::I64 || V::dtype == Dtype::Dt)
      return convert<std::int64_t>(v, [](auto x) { return static_cast<std::int64_t>(x); });
    else return fail(fmt::format("{} is not an integer column: {}", name, dtype_name(V::dtype)));
  });
}

// Each string is copied, so the result does not depend on the table staying alive.
Result<std::vector<std::optional<std::string>>> Table::strs(std::string_view name) const {
  auto c = col(name);
  if (!c) return std::unexpected(c.error());
  if (auto* s = std::get_if<Col::Str>(&(*c)->data()))
    return convert<std::string>(*s, [](std::string_view x) { return std::string(x); });
  return fail(fmt::format("{} is not a string column: {}", name, (*c)->dtype_name()));
}

// Only a Boolean column will do: integers are not turned into truth values here, although push
// does so when filling one.
Result<std::vector<std::optional<bool>>> Table::bools(std::string_view name) const {
  auto c = col(name);
  if (!c) return std::unexpected(c.error());
  if (auto* b = std::get_if<Col::Bool>(&(*c)->data())) return convert<bool>(*b, [](bool x) { return x; });
  return fail(fmt::format("{} is not a boolean column: {}", name, (*c)->dtype_name()));
}

}  // namespace kvt::pq
