// The column table: the in-memory form of every Parquet file the engine writes or reads.
// An ordered list of named columns, each the values of one type with a validity bitmap
// (feed/pq_values.h). The i-th name names the i-th column; a well-formed table has equal
// column lengths.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "feed/pq_values.h"
#include "numerics/error.h"

namespace kvt::pq {

// The type for a catalogue word ("int", "str", "bool", "float", "datetime"); any other word
// is a programming error and stops the process.
Dtype dtype_of_catalog(std::string_view word);

// One value as rows are built and read. Integers, floats, truth values, texts and optionals
// convert implicitly; a date-time is made explicitly with Cell::Dt{ms}.
class Cell {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Dt {
    std::int64_t ms;  // epoch milliseconds, UTC
    bool operator==(const Dt&) const = default;
  };
  // Variant order: Null, Int, Float, Bool, Str, Dt (the compact encoding's indices).
  using Value = std::variant<Null, std::int64_t, double, bool, std::string, Dt>;
  enum class Kind : std::uint8_t { Null, Int, Float, Bool, Str, Dt };

  Cell() noexcept : value_(std::in_place_index<0>) {}
  Cell(Null) noexcept : Cell() {}
  Cell(Dt v) : value_(v) {}
  Cell(bool v) : value_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Cell(T v) : value_(static_cast<std::int64_t>(v)) {}
  Cell(char) = delete;  // a character is neither a number nor a text here
  template <std::floating_point T>
  Cell(T v) : value_(static_cast<double>(v)) {}
  Cell(std::string v) : value_(std::move(v)) {}
  Cell(std::string_view v) : value_(std::string(v)) {}
  Cell(const char* v) : value_(std::string(v)) {}
  template <class T>
  Cell(const std::optional<T>& v) {
    if (v) *this = Cell(*v);
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  bool is_null() const { return kind() == Kind::Null; }
  // The variant's name and value, as in diagnostics: Int(3), Str("a"), Null.
  std::string show() const;

  bool operator==(const Cell&) const = default;

 private:
  Value value_;
};

// One column without its name: the variant is the column's type.
class Col {
 public:
  using I8 = Values<std::int8_t, Dtype::I8>;
  using I32 = Values<std::int32_t, Dtype::I32>;
  using I64 = Values<std::int64_t, Dtype::I64>;
  using F32 = Values<float, Dtype::F32>;
  using F64 = Values<double, Dtype::F64>;
  using Bool = Values<bool, Dtype::Bool>;
  using Str = Values<std::string, Dtype::Str>;
  using Dt = Values<std::int64_t, Dtype::Dt>;  // epoch milliseconds, UTC
  using Data = std::variant<I8, I32, I64, F32, F64, Bool, Str, Dt>;

  // An empty column of the given type.
  explicit Col(Dtype dtype);
  template <class T, Dtype D>
  Col(Values<T, D> values) : data_(std::move(values)) {}

  Dtype dtype() const { return static_cast<Dtype>(data_.index()); }
  // "Int8", "Int32", "Int64", "Float32", "Float64", "Boolean", "String" or "Datetime".
  std::string_view dtype_name() const;
  std::size_t size() const;
  bool is_null(std::size_t i) const;

  // Appends one element converted from the cell; a cell the column refuses stops the process.
  void push(const Cell& cell);
  // The element at i (below size(), else the process stops).
  Cell get(std::size_t i) const;

  const Data& data() const { return data_; }
  Data& data() { return data_; }
  // The typed elements; the column must be of that type (else std::get's exception).
  template <class V>
  const V& as() const { return std::get<V>(data_); }
  template <class V>
  V& as() { return std::get<V>(data_); }

  bool operator==(const Col&) const = default;

 private:
  Data data_;
};

// The display name of a type, as Col::dtype_name.
std::string_view dtype_name(Dtype dtype);

// The table: names and columns in the same order.
struct Table {
  std::vector<std::string> names;
  std::vector<Col> cols;

  // A table with these names in order and one empty column of each type.
  static Table with_schema(const std::vector<std::pair<std::string, Dtype>>& schema);

  // Appends one row: exactly one cell per column (else the process stops).
  void push_row(const std::vector<Cell>& cells);
  // 0 without columns, else the first column's element count.
  std::size_t height() const;

  // The first column of that name, or "no column {name}".
  [[nodiscard]] Result<const Col*> col(std::string_view name) const;
  // Numeric columns as doubles (integers rounded to nearest), or an error naming the type.
  [[nodiscard]] Result<std::vector<std::optional<double>>> f64s(std::string_view name) const;
  // Integer and date-time columns as signed 64-bit, or an error naming the type.
  [[nodiscard]] Result<std::vector<std::optional<std::int64_t>>> i64s(std::string_view name) const;
  // A text column's copies, or an error naming the type.
  [[nodiscard]] Result<std::vector<std::optional<std::string>>> strs(std::string_view name) const;
  // A truth-value column, or an error naming the type.
  [[nodiscard]] Result<std::vector<std::optional<bool>>> bools(std::string_view name) const;

  // Writes the table as one Parquet file beside `path` (path with ".tmp"), then renames it
  // over `path`. `metadata` goes into the footer in the given order. Creates no directory.
  [[nodiscard]] Result<void> write(const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& metadata = {}) const;
  // Reads a whole Parquet file of a flat schema; no partial table on failure.
  [[nodiscard]] static Result<Table> read(const std::string& path);

  bool operator==(const Table&) const = default;
};

// A Parquet file's footer key-value metadata (pairs without a value skipped; a repeated key
// keeps its later value).
[[nodiscard]] Result<std::map<std::string, std::string>> metadata(const std::string& path);

// One message of a topic table.
struct TopicRow {
  std::int64_t t;    // milliseconds, as the writer gives it
  std::int32_t seq;  // ordinal in the topic's stream
  std::string data;  // the message's JSON text
  bool operator==(const TopicRow&) const = default;
};

// Writes a topic table (columns t I64, seq I32, data Str; no nulls, no metadata).
[[nodiscard]] Result<void> write_topic(const std::string& path, const std::vector<TopicRow>& rows);
// write_topic of rows the caller lets go of; the same file, the texts written where they are.
[[nodiscard]] Result<void> write_topic(const std::string& path, std::vector<TopicRow>&& rows);
// Reads a topic table in file order: null t or seq give 0, a null data the empty text.
[[nodiscard]] Result<std::vector<TopicRow>> read_topic(const std::string& path);

}  // namespace kvt::pq
