// The row types most nodes produce and the output tables are built from: a row is an ordered
// map of column name to cell, and an owned set maps a row key (list of key elements) to a row,
// both keeping insertion order, which is their column and row order. The analyses below the
// graph return them and the graph's nodes (as grid::Row and so on) pass them on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "feed/pq.h"

namespace kvt::rows {

// One element of a row key. Variant order Null, Int, Str is the compact encoding's.
struct K {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  std::variant<Null, std::int64_t, std::string> value;

  static K null() { return K{Null{}}; }
  static K of(std::int64_t v) { return K{v}; }
  static K of(std::string v) { return K{std::move(v)}; }
  bool operator==(const K&) const = default;
};

using Key = std::vector<K>;

// An insertion-ordered map kept as a list of pairs; a repeated key replaces the value in place.
template <class Name, class V>
class Ordered {
 public:
  using Entry = std::pair<Name, V>;
  Ordered() = default;
  Ordered(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
  }

  // Sets name to value: in place when present, else appended.
  void set(Name name, V value) {
    for (auto& e : entries_)
      if (e.first == name) {
        e.second = std::move(value);
        return;
      }
    entries_.emplace_back(std::move(name), std::move(value));
  }
  // Appends without looking for an earlier entry (decoders trust the writer's uniqueness).
  void append(Name name, V value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // The value under name, or null.
  const V* get(const Name& name) const {
    for (const auto& e : entries_)
      if (e.first == name) return &e.second;
    return nullptr;
  }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  bool operator==(const Ordered&) const = default;

 private:
  std::vector<Entry> entries_;
};

// A row: column name -> cell, in insertion order.
using Row = Ordered<std::string, pq::Cell>;
using Rows = std::vector<Row>;
// The rows one node owns in an output table, keyed by what identifies them.
using Owned = Ordered<Key, Row>;

// Empty for a row without columns, else the row under the empty key.
Owned session_owned(Row row);

}  // namespace kvt::rows
