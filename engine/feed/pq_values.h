// The buffers behind one column of the column table: the elements of one type in one vector
// (a null's slot holds T{}) beside a validity bitmap of one bit per element, 1 = present; texts
// as one byte buffer with end offsets, or as codes into a few distinct texts. Equality ignores
// what a null's slot holds. A buffer belongs to one thread while it grows.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kvt::pq {

// A column's type; the order is the variant index of the compact binary encoding.
enum class Dtype : std::uint8_t { I8, I32, I64, F32, F64, Bool, Str, Dt };

// One bit per element, least significant bit first; bits past size() are always 0, so equal
// bitmaps have equal words.
class Validity {
 public:
  std::size_t size() const { return size_; }
  std::size_t nulls() const { return nulls_; }
  bool operator[](std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  std::span<const std::uint64_t> words() const { return words_; }
  // Heap bytes held (capacity, not size).
  std::size_t memory_bytes() const { return words_.capacity() * sizeof(std::uint64_t); }

  void reserve(std::size_t n) { words_.reserve((n + 63) / 64); }
  void push(bool present) {
    if ((size_ & 63) == 0) words_.push_back(0);
    words_.back() |= std::uint64_t{present} << (size_ & 63);
    nulls_ += !present;
    ++size_;
  }
  // Appends n bits: bit i is levels[i] != 0, or 1 for all of them without levels.
  void append(const std::uint8_t* levels, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && (size_ & 63) != 0; ++i) push(!levels || levels[i]);
    for (; n - i >= 64; i += 64) {
      std::uint64_t w = ~std::uint64_t{0};
      if (levels) {
        w = 0;
        for (unsigned b = 0; b < 64; ++b) w |= std::uint64_t{levels[i + b] != 0} << b;
      }
      words_.push_back(w);
      nulls_ += static_cast<std::size_t>(64 - std::popcount(w));
      size_ += 64;
    }
    for (; i < n; ++i) push(!levels || levels[i]);
  }
  void set(std::size_t i, bool present) {
    std::uint64_t bit = std::uint64_t{1} << (i & 63);
    bool was = words_[i >> 6] & bit;
    if (was == present) return;
    words_[i >> 6] ^= bit;
    if (present) --nulls_;
    else ++nulls_;
  }
  // Shrinks to n bits, or grows with nulls.
  void resize(std::size_t n) {
    if (n >= size_) {
      nulls_ += n - size_;
      size_ = n;
      words_.resize((n + 63) / 64, 0);
      return;
    }
    for (std::size_t i = n; i < size_; ++i) nulls_ -= !(*this)[i];
    size_ = n;
    words_.resize((n + 63) / 64);
    if (n & 63) words_.back() &= (std::uint64_t{1} << (n & 63)) - 1;
  }

  bool operator==(const Validity&) const = default;

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
  std::size_t nulls_ = 0;
};

// One column's elements of a fixed-width type.
template <class T, Dtype D>
class Values {
 public:
  static constexpr Dtype dtype = D;
  using value_type = T;
  // Truth values take a byte each, so that every type's slots are a span.
  using Slot = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;

  Values() = default;
  Values(std::initializer_list<std::optional<T>> elements) {
    reserve(elements.size());
    for (const auto& e : elements) push(e);
  }
  // Every slot present, the vector taken over whole.
  static Values of(std::vector<Slot>&& slots) {
    Values v;
    v.valid_.append(nullptr, slots.size());
    v.slots_ = std::move(slots);
    return v;
  }

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  bool is_null(std::size_t i) const { return !valid_[i]; }
  std::size_t null_count() const { return valid_.nulls(); }
  // The element at i (below size()).
  std::optional<T> get(std::size_t i) const {
    if (!valid_[i]) return std::nullopt;
    return static_cast<T>(slots_[i]);
  }
  // The slot at i: the element, or T{} for a null.
  T value(std::size_t i) const { return static_cast<T>(slots_[i]); }
  std::span<const Slot> slots() const { return slots_; }
  const Validity& validity() const { return valid_; }
  // Heap bytes held (capacity, not size).
  std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot) + valid_.memory_bytes(); }

  void reserve(std::size_t n) {
    slots_.reserve(n);
    valid_.reserve(n);
  }
  void push(T v) {
    slots_.push_back(static_cast<Slot>(v));
    valid_.push(true);
  }
  void push(const std::optional<T>& v) {
    slots_.push_back(v ? static_cast<Slot>(*v) : Slot{});
    valid_.push(v.has_value());
  }
  void push_null() {
    slots_.push_back(Slot{});
    valid_.push(false);
  }
  void set(std::size_t i, const std::optional<T>& v) {
    slots_[i] = v ? static_cast<Slot>(*v) : Slot{};
    valid_.set(i, v.has_value());
  }
  // Shrinks to n elements, or grows with nulls.
  void resize(std::size_t n) {
    slots_.resize(n, Slot{});
    valid_.resize(n);
  }
  void pop_back() { resize(size() - 1); }
  // Appends n elements: the present ones (levels[i] != 0, or all without levels) take
  // next() in order; the others are nulls.
  template <class F>
  void append(std::size_t n, const std::uint8_t* levels, F&& next) {
    std::size_t at = slots_.size();
    slots_.resize(at + n);
    Slot* out = slots_.data() + at;
    if (!levels) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Slot>(next());
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (levels[i]) out[i] = static_cast<Slot>(next());
    }
    valid_.append(levels, n);
  }

  bool operator==(const Values& o) const {
    if (valid_ != o.valid_) return false;
    if (valid_.nulls() == 0) return slots_ == o.slots_;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (valid_[i] && !(slots_[i] == o.slots_[i])) return false;
    return true;
  }

 private:
  std::vector<Slot> slots_;
  Validity valid_;
};

// A text column: plain, each row's bytes in turn in one buffer; or coded, each row a code into
// a list of distinct texts kept the same way (a column that repeats a few values, such as the
// driver). The form is invisible to readers: view(i) is the same text either way.
template <>
class Values<std::string, Dtype::Str> {
 public:
  static constexpr Dtype dtype = Dtype::Str;
  using value_type = std::string;
  // A coded column with more distinct texts than this turns plain: the search per push and the
  // codes stop paying for themselves.
  static constexpr std::size_t CODED_MAX = 256;

  Values() = default;
  Values(std::initializer_list<std::optional<std::string>> elements) {
    reserve(elements.size(), 0);
    for (const auto& e : elements) push(e);
  }
  // An empty column in the coded form.
  static Values coded() {
    Values v;
    v.coded_ = true;
    return v;
  }

  std::size_t size() const { return valid_.size(); }
  bool empty() const { return valid_.size() == 0; }
  bool is_null(std::size_t i) const { return !valid_[i]; }
  std::size_t null_count() const { return valid_.nulls(); }
  bool is_coded() const { return coded_; }
  // The text at i: its bytes, empty for a null (below size()).
  std::string_view view(std::size_t i) const { return entry(coded_ ? codes_[i] : i); }
  std::optional<std::string_view> get(std::size_t i) const {
    if (!valid_[i]) return std::nullopt;
    return view(i);
  }
  const Validity& validity() const { return valid_; }
  // Heap bytes held (capacity, not size).
  std::size_t memory_bytes() const {
    return (bytes_.capacity() > 15 ? bytes_.capacity() + 1 : 0) + ends_.capacity() * sizeof(std::uint64_t) +
           codes_.capacity() * sizeof(std::uint32_t) + valid_.memory_bytes();
  }

  // Room for `rows` rows and `bytes` bytes of text.
  void reserve(std::size_t rows, std::size_t bytes = 0) {
    valid_.reserve(rows);
    if (coded_) {
      codes_.reserve(rows);
    } else {
      ends_.reserve(rows);
      bytes_.reserve(bytes);
    }
  }
  // Room for `more` bytes of text beyond those held, growing geometrically.
  void reserve_more_bytes(std::size_t more) {
    if (coded_) return;
    std::size_t want = bytes_.size() + more;
    if (want > bytes_.capacity()) bytes_.reserve(std::max(want, 2 * bytes_.capacity()));
  }
  void push(std::string_view s) {
    add(s);
    valid_.push(true);
  }
  void push(const std::optional<std::string>& s) {
    add(s ? std::string_view(*s) : std::string_view());
    valid_.push(s.has_value());
  }
  void push(const std::string& s) { push(std::string_view(s)); }
  void push(const char* s) { push(std::string_view(s)); }
  void push_null() {
    add({});
    valid_.push(false);
  }
  // Shrinks to n rows, or grows with nulls.
  void resize(std::size_t n) {
    if (n > size()) {
      for (std::size_t i = size(); i < n; ++i) add({});
    } else if (coded_) {
      codes_.resize(n);
    } else {
      ends_.resize(n);
      bytes_.resize(n ? ends_.back() : 0);
    }
    valid_.resize(n);
  }
  void pop_back() { resize(size() - 1); }
  // Appends n rows: the present ones (levels[i] != 0, or all without levels) take next() in
  // order, a text view; the others are nulls.
  template <class F>
  void append(std::size_t n, const std::uint8_t* levels, F&& next) {
    for (std::size_t i = 0; i < n; ++i) add(!levels || levels[i] ? std::string_view(next()) : std::string_view());
    valid_.append(levels, n);
  }

  bool operator==(const Values& o) const {
    if (valid_ != o.valid_) return false;
    for (std::size_t i = 0; i < size(); ++i)
      if (valid_[i] && view(i) != o.view(i)) return false;
    return true;
  }

 private:
  // Entry k of the plain list: row k when plain, dictionary entry k when coded.
  std::string_view entry(std::size_t k) const {
    std::size_t begin = k ? ends_[k - 1] : 0;
    return std::string_view(bytes_.data() + begin, ends_[k] - begin);
  }
  void add_entry(std::string_view s) {
    bytes_.append(s);
    ends_.push_back(bytes_.size());
  }
  void add(std::string_view s) {
    if (!coded_) return add_entry(s);
    if (!codes_.empty() && entry(codes_.back()) == s) return codes_.push_back(codes_.back());
    for (std::size_t k = 0; k < ends_.size(); ++k)
      if (entry(k) == s) return codes_.push_back(static_cast<std::uint32_t>(k));
    if (ends_.size() == CODED_MAX) {
      uncode();
      return add_entry(s);
    }
    codes_.push_back(static_cast<std::uint32_t>(ends_.size()));
    add_entry(s);
  }
  // The plain form of a coded column.
  void uncode() {
    std::string bytes;
    std::vector<std::uint64_t> ends;
    ends.reserve(codes_.capacity());
    for (auto c : codes_) {
      bytes.append(entry(c));
      ends.push_back(bytes.size());
    }
    bytes_ = std::move(bytes);
    ends_ = std::move(ends);
    std::vector<std::uint32_t>().swap(codes_);
    coded_ = false;
  }

  std::string bytes_;
  std::vector<std::uint64_t> ends_;   // end offsets into bytes_, one per entry
  std::vector<std::uint32_t> codes_;  // coded: one per row
  bool coded_ = false;
  Validity valid_;
};

}  // namespace kvt::pq
