// Decoding car-data and position messages into the sample buffer, and the clock base.
#include "tables/telemetry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <sys/stat.h>

#include "feed/cache.h"
#include "numerics/clock.h"
#include "numerics/js.h"

namespace kvt::telemetry {

namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// A double truncated toward zero, saturating at the int64 limits (NaN gives 0).
int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return I64_MAX;
  if (d < -9223372036854775808.0) return I64_MIN;
  return static_cast<int64_t>(d);
}

// An integer channel: numbers (fractions truncated, saturating) and truth values; anything
// else is absent.
std::optional<int64_t> int_channel(const json::Value& v) {
  switch (v.type()) {
    case json::Type::I64: return v.as_i64();
    case json::Type::U64: return v.as_u64() > static_cast<uint64_t>(I64_MAX) ? I64_MAX : static_cast<int64_t>(v.as_u64());
    case json::Type::F64: return saturate(v.as_f64());
    case json::Type::Bool: return v.as_bool() ? 1 : 0;
    default: return std::nullopt;
  }
}

// A float channel or coordinate: any finite number as a double, truth values as 1.0 and 0.0.
// NaN and the infinities (NaN, Infinity, 1e400 in the feed) are no value a table may hold.
std::optional<double> float_channel(const json::Value& v) {
  if (v.is_number()) return std::isfinite(v.number()) ? std::optional<double>(v.number()) : std::nullopt;
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  return std::nullopt;
}

// A time stamp field in epoch ms; a missing or non-text value reads as the empty text.
Result<int64_t> stamp_ms(const json::Value& v) {
  return clock::feed_ms(v.is_str() ? std::string_view(v.as_str()) : std::string_view());
}

Error value_error(std::string message) { return Error(std::move(message), Error::Kind::Value); }

}  // namespace

int64_t median_upper(std::vector<int64_t> values) {
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

Result<void> Samples::car_data(int64_t t, const json::Value& message) {
  const json::Value& entries = js::get(message, "Entries");
  if (!entries.is_arr()) return std::unexpected(value_error("CarData without Entries"));
  const json::Array& list = entries.as_arr();
  if (list.empty()) return std::unexpected(value_error("CarData without entries"));

  auto last = stamp_ms(js::get(list.back(), "Utc"));
  if (!last) return std::unexpected(last.error());
  offsets_.push_back(*last - t);

  for (const json::Value& entry : list) {
    auto u = stamp_ms(js::get(entry, "Utc"));
    if (!u) return std::unexpected(u.error());
    const json::Value& cars = js::get(entry, "Cars");
    if (!cars.is_obj()) continue;
    for (const auto& [driver, car] : cars.as_obj()) {
      const json::Value& channels = js::get(car, "Channels");
      car_who_.push_back(who(driver));
      car_u_.push_back(*u);
      car_rpm_.push_back(int_channel(js::get(channels, "0")));
      car_speed_.push_back(float_channel(js::get(channels, "2")));
      car_gear_.push_back(int_channel(js::get(channels, "3")));
      car_throttle_.push_back(int_channel(js::get(channels, "4")));
      car_brake_.push_back(int_channel(js::get(channels, "5")));
    }
  }
  return {};
}

Result<void> Samples::position(const json::Value& message) {
  const json::Value& items = js::get(message, "Position");
  if (!items.is_arr()) return {};
  for (const json::Value& item : items.as_arr()) {
    auto u = stamp_ms(js::get(item, "Timestamp"));
    if (!u) return std::unexpected(u.error());
    const json::Value& entries = js::get(item, "Entries");
    if (!entries.is_obj()) continue;
    for (const auto& [driver, fix] : entries.as_obj()) {
      // A fix with a coordinate that is a number but not finite is dropped whole, like a blank one.
      auto not_finite = [](const json::Value& c) { return c.is_number() && !std::isfinite(c.number()); };
      if (not_finite(js::get(fix, "X")) || not_finite(js::get(fix, "Y")) || not_finite(js::get(fix, "Z"))) continue;
      std::optional<double> x = float_channel(js::get(fix, "X"));
      std::optional<double> y = float_channel(js::get(fix, "Y"));
      std::optional<double> z = float_channel(js::get(fix, "Z"));
      // The feed sends all-zero fixes for cars it has no position for.
      auto blank = [](const std::optional<double>& c) { return !c || *c == 0.0; };
      if (blank(x) && blank(y) && blank(z)) continue;
      if (!x || !y || !z) return std::unexpected(value_error("Position entry with a missing coordinate"));
      pos_who_.push_back(who(driver));
      pos_u_.push_back(*u);
      pos_x_.push_back(*x / 10.0);
      pos_y_.push_back(*y / 10.0);
      pos_z_.push_back(*z / 10.0);
    }
  }
  return {};
}

namespace {

using simdjson::dom::element;

// A parser per thread, kept between messages, refusing what the JSON reader refuses for depth;
// none when it cannot be set up (every message then goes the long way).
simdjson::dom::parser* dom_parser() {
  thread_local std::optional<simdjson::dom::parser> kept = [] {
    std::optional<simdjson::dom::parser> p(std::in_place);
    if (p->allocate(simdjson::SIMDJSON_PADDING, 128) != simdjson::SUCCESS) p.reset();
    return p;
  }();
  return kept ? &*kept : nullptr;
}

// Two keys alike, compared in line: the feed's keys are a few bytes long, shorter than the
// call to the library's compare would be.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The place of the k-th car of an entry: nearly always that of the k-th car of the entry before,
// taken from `hint` when the name there matches, else from `lookup` (and noted in `hint`). The
// name is checked against `names` each time, so a hint left by other samples is only a guess.
template <class Lookup>
uint32_t hinted_place(std::vector<uint32_t>& hint, size_t k, std::string_view driver,
                      const std::vector<std::string>& names, Lookup lookup) {
  if (k < hint.size() && hint[k] < names.size() && same_key(names[hint[k]], driver)) return hint[k];
  const uint32_t place = lookup(driver);
  if (k >= hint.size()) hint.resize(k + 1);
  hint[k] = place;
  return place;
}

// js::get on the DOM: the member of an object (a repeated key by its last value, as the JSON
// reader keeps it), none for a missing key or an element that is no object.
std::optional<element> member(const std::optional<element>& e, std::string_view key) {
  simdjson::dom::object o;
  if (!e || e->get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  std::optional<element> found;
  for (auto field : o)
    if (same_key(field.key, key)) found = field.value;
  return found;
}

// The members named by `keys` of an element, in one walk over its fields, each as member()
// gives it (none where absent or when the element is no object).
template <size_t N>
std::array<std::optional<element>, N> members(const std::optional<element>& e, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<element>, N> found;
  simdjson::dom::object o;
  if (!e || e->get_object().get(o) != simdjson::SUCCESS) return found;
  for (auto field : o)
    for (size_t i = 0; i < N; ++i)
      if (same_key(field.key, keys[i])) {
        found[i] = field.value;
        break;
      }
  return found;
}

// The object of an element whose members are walked in order, when it is one whose keys are
// all different: the reader folds a repeated key into its first place, which the walk would
// not, so such an object goes the long way.
std::optional<simdjson::dom::object> walked_object(const std::optional<element>& e, bool& plain) {
  simdjson::dom::object o;
  if (!e || e->get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  std::vector<std::string_view>& keys = [] -> std::vector<std::string_view>& {
    thread_local std::vector<std::string_view> k;
    return k;
  }();
  keys.clear();
  // A key whose bit is not yet set differs from every key before it; only the others are
  // compared one by one (twenty cars would otherwise take 190 comparisons).
  uint64_t seen[4] = {0, 0, 0, 0};
  for (auto field : o) {
    const std::string_view key = field.key;
    uint64_t head = key.size();
    for (size_t i = 0; i < std::min<size_t>(key.size(), 7); ++i) head |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * (i + 1));
    const auto bit = static_cast<unsigned>((head * 0x9E3779B97F4A7C15ull) >> 56);
    const uint64_t mask = uint64_t{1} << (bit & 63);
    if (seen[bit >> 6] & mask)
      for (std::string_view k : keys)
        if (same_key(k, key)) plain = false;
    seen[bit >> 6] |= mask;
    keys.push_back(key);
  }
  return o;
}

std::optional<int64_t> dom_int(const std::optional<element>& e) {
  if (!e) return std::nullopt;
  switch (e->type()) {
    case simdjson::dom::element_type::INT64: return e->get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64: {
      uint64_t u = e->get_uint64().value_unsafe();
      return u > static_cast<uint64_t>(I64_MAX) ? I64_MAX : static_cast<int64_t>(u);
    }
    case simdjson::dom::element_type::DOUBLE: return saturate(e->get_double().value_unsafe());
    case simdjson::dom::element_type::BOOL: return e->get_bool().value_unsafe() ? 1 : 0;
    default: return std::nullopt;
  }
}

// A number as the reader's Value::number gives it; none for anything else.
std::optional<double> dom_number(const std::optional<element>& e) {
  if (!e) return std::nullopt;
  switch (e->type()) {
    case simdjson::dom::element_type::INT64: return static_cast<double>(e->get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return static_cast<double>(e->get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return e->get_double().value_unsafe();
    default: return std::nullopt;
  }
}

// float_channel on the DOM.
std::optional<double> dom_float(const std::optional<element>& e) {
  if (auto n = dom_number(e)) return std::isfinite(*n) ? n : std::nullopt;
  if (e && e->type() == simdjson::dom::element_type::BOOL) return e->get_bool().value_unsafe() ? 1.0 : 0.0;
  return std::nullopt;
}

// stamp_ms on the DOM.
Result<int64_t> dom_stamp(const std::optional<element>& e) {
  std::string_view text;
  if (e && e->get_string().get(text) != simdjson::SUCCESS) text = {};
  return clock::feed_ms(text);
}

}  // namespace

std::optional<Result<void>> Samples::car_data_text(int64_t t, std::string_view text) {
  simdjson::dom::parser* parser = dom_parser();
  element root;
  if (!parser || parser->parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::optional<element> entries = member(root, "Entries");
  simdjson::dom::array list;
  if (!entries || entries->get_array().get(list) != simdjson::SUCCESS || list.size() == 0) return std::nullopt;
  std::optional<element> last;
  for (element e : list) last = e;
  auto last_u = dom_stamp(member(last, "Utc"));
  if (!last_u) return std::nullopt;
  const size_t mark = car_u_.size();
  auto undo = [&] {
    car_who_.resize(mark);
    car_u_.resize(mark);
    car_speed_.truncate(mark);
    car_rpm_.truncate(mark);
    car_gear_.truncate(mark);
    car_throttle_.truncate(mark);
    car_brake_.truncate(mark);
    return std::nullopt;
  };
  static constexpr std::array<std::string_view, 2> ENTRY = {"Utc", "Cars"};
  thread_local std::vector<uint32_t> hint;
  for (element entry : list) {
    auto fields = members(entry, ENTRY);
    auto u = dom_stamp(fields[0]);
    if (!u) return undo();
    bool plain = true;
    auto cars = walked_object(fields[1], plain);
    if (!plain) return undo();
    if (!cars) continue;
    static constexpr std::array<std::string_view, 5> CHANNELS = {"0", "2", "3", "4", "5"};
    size_t k = 0;
    for (auto [driver, car] : *cars) {
      auto c = members(member(car, "Channels"), CHANNELS);
      car_who_.push_back(hinted_place(hint, k++, driver, names_, [&](std::string_view d) { return who(d); }));
      car_u_.push_back(*u);
      car_rpm_.push_back(dom_int(c[0]));
      car_speed_.push_back(dom_float(c[1]));
      car_gear_.push_back(dom_int(c[2]));
      car_throttle_.push_back(dom_int(c[3]));
      car_brake_.push_back(dom_int(c[4]));
    }
  }
  offsets_.push_back(*last_u - t);
  return Result<void>();
}

std::optional<Result<void>> Samples::position_text(std::string_view text) {
  simdjson::dom::parser* parser = dom_parser();
  element root;
  if (!parser || parser->parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::optional<element> items = member(root, "Position");
  simdjson::dom::array list;
  if (!items || items->get_array().get(list) != simdjson::SUCCESS) return Result<void>();
  const size_t mark = pos_u_.size();
  auto undo = [&] {
    pos_who_.resize(mark);
    pos_u_.resize(mark);
    pos_x_.resize(mark);
    pos_y_.resize(mark);
    pos_z_.resize(mark);
    return std::nullopt;
  };
  static constexpr std::array<std::string_view, 2> ITEM = {"Timestamp", "Entries"};
  static constexpr std::array<std::string_view, 3> XYZ = {"X", "Y", "Z"};
  thread_local std::vector<uint32_t> hint;
  for (element item : list) {
    auto fields = members(item, ITEM);
    auto u = dom_stamp(fields[0]);
    if (!u) return undo();
    bool plain = true;
    auto entries = walked_object(fields[1], plain);
    if (!plain) return undo();
    if (!entries) continue;
    size_t k = 0;
    for (auto [driver, fix] : *entries) {
      const size_t slot = k++;  // counted before the fixes that are passed over
      auto [xe, ye, ze] = members(fix, XYZ);
      auto not_finite = [](const std::optional<element>& c) {
        auto n = dom_number(c);
        return n && !std::isfinite(*n);
      };
      if (not_finite(xe) || not_finite(ye) || not_finite(ze)) continue;
      std::optional<double> x = dom_float(xe), y = dom_float(ye), z = dom_float(ze);
      auto blank = [](const std::optional<double>& c) { return !c || *c == 0.0; };
      if (blank(x) && blank(y) && blank(z)) continue;
      if (!x || !y || !z) return undo();
      pos_who_.push_back(hinted_place(hint, slot, driver, names_, [&](std::string_view d) { return who(d); }));
      pos_u_.push_back(*u);
      pos_x_.push_back(*x / 10.0);
      pos_y_.push_back(*y / 10.0);
      pos_z_.push_back(*z / 10.0);
    }
  }
  return Result<void>();
}

uint32_t Samples::who(std::string_view driver) {
  if (auto it = places_.find(driver); it != places_.end()) return it->second;
  auto place = static_cast<uint32_t>(names_.size());
  names_.emplace_back(driver);
  places_.emplace(names_.back(), place);
  return place;
}

std::vector<std::string> Samples::named(const std::vector<uint32_t>& who) const {
  std::vector<std::string> out;
  out.reserve(who.size());
  for (uint32_t w : who) out.push_back(names_[w]);
  return out;
}

void Samples::release_positions() {
  std::vector<uint32_t>().swap(pos_who_);
  std::vector<int64_t>().swap(pos_u_);
  std::vector<double>().swap(pos_x_);
  std::vector<double>().swap(pos_y_);
  std::vector<double>().swap(pos_z_);
}

void Samples::reserve(size_t car_rows, size_t pos_rows) {
  auto more = [](auto& v, size_t n) { v.reserve(v.size() + n); };
  more(car_who_, car_rows);
  more(car_u_, car_rows);
  more(car_speed_, car_rows);
  more(car_rpm_, car_rows);
  more(car_gear_, car_rows);
  more(car_throttle_, car_rows);
  more(car_brake_, car_rows);
  more(pos_who_, pos_rows);
  more(pos_u_, pos_rows);
  more(pos_x_, pos_rows);
  more(pos_y_, pos_rows);
  more(pos_z_, pos_rows);
}

std::optional<int64_t> Samples::base() const {
  if (offsets_.empty()) return std::nullopt;
  return median_upper(offsets_);
}

namespace {

// The CarData table's identity: a rewrite (always by rename) gives another inode or time.
struct FileStamp {
  std::string path;
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_ns;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{file.string(), st.st_dev, st.st_ino, st.st_size,
                   int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The "Utc" text of the last entry of a car-data message, read straight off simdjson's DOM
// without building the message: none wherever the message is not plainly shaped (no object,
// no "Entries" array, an empty one, a last entry that is no object or has no "Utc" text), and
// the full reader then gives the exact result or error. A repeated key counts by its last
// value, as the JSON reader keeps it; the parser refuses the same depth the reader refuses, and
// a text the DOM accepts is one the reader reads to the same strings.
std::optional<int64_t> quick_last_utc(simdjson::dom::parser& parser, std::string_view text) {
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object top;
  if (root.get_object().get(top) != simdjson::SUCCESS) return std::nullopt;
  std::optional<simdjson::dom::element> entries;
  for (auto field : top)
    if (field.key == "Entries") entries = field.value;
  simdjson::dom::array list;
  if (!entries || entries->get_array().get(list) != simdjson::SUCCESS) return std::nullopt;
  std::optional<simdjson::dom::element> last;
  for (auto e : list) last = e;
  simdjson::dom::object entry;
  if (!last || last->get_object().get(entry) != simdjson::SUCCESS) return std::nullopt;
  std::optional<simdjson::dom::element> utc;
  for (auto field : entry)
    if (field.key == "Utc") utc = field.value;
  std::string_view stamp;
  if (!utc || utc->get_string().get(stamp) != simdjson::SUCCESS) return std::nullopt;
  auto ms = clock::feed_ms(stamp);
  if (!ms) return std::nullopt;
  return *ms;
}

// Depth the JSON reader refuses beyond; a deeper text must fall to it here too.
constexpr size_t READER_MAX_DEPTH = 128;

// The clock offset of one car-data message read whole: UTC ms of its last entry minus t.
Result<int64_t> message_offset(int64_t t, const json::Value& message) {
  const json::Value& entries = js::get(message, "Entries");
  if (!entries.is_arr() || entries.as_arr().empty()) return std::unexpected(value_error("CarData message without entries"));
  auto u = stamp_ms(js::get(entries.as_arr().back(), "Utc"));
  if (!u) return std::unexpected(u.error());
  return *u - t;
}

Result<int64_t> compute_clock_base(std::string_view session_path, const std::optional<std::filesystem::path>& root) {
  auto rows = cache::read_topic(session_path, "CarData", root);
  if (!rows) return std::unexpected(rows.error());
  if (!*rows) return std::unexpected(value_error("CarData is not cached for " + std::string(session_path)));
  std::vector<int64_t> offsets;
  offsets.reserve((*rows)->size());
  simdjson::dom::parser parser;
  bool quick = parser.allocate(simdjson::SIMDJSON_PADDING, READER_MAX_DEPTH) == simdjson::SUCCESS;
  for (size_t i = 0; i < (*rows)->size(); ++i) {
    if (quick)
      if (auto u = quick_last_utc(parser, (**rows)[i].data)) {
        offsets.push_back(*u - (**rows)[i].t);
        continue;
      }
    auto message = cache::row_message(session_path, "CarData", i, (**rows)[i], root);
    if (!message) return std::unexpected(message.error());
    auto offset = message_offset((**rows)[i].t, *message);
    if (!offset) return std::unexpected(offset.error());
    offsets.push_back(*offset);
  }
  if (offsets.empty()) return std::unexpected(value_error("CarData is empty for " + std::string(session_path)));
  return median_upper(std::move(offsets));
}

// The bases found so far in this process, by the CarData table they came from.
struct KnownBases {
  std::mutex mutex;
  std::vector<std::pair<FileStamp, int64_t>> known;

  std::optional<int64_t> find(const FileStamp& stamp) {
    std::lock_guard lock(mutex);
    for (const auto& [s, base] : known)
      if (s == stamp) return base;
    return std::nullopt;
  }
  // Kept only when the table is still the one stamped before it was read.
  void keep(const FileStamp& stamp, int64_t base) {
    if (stamp_of(stamp.path) != stamp) return;
    std::lock_guard lock(mutex);
    known.emplace_back(stamp, base);
  }
};

KnownBases& known_bases() {
  static KnownBases k;
  return k;
}

}  // namespace

Result<int64_t> clock_offset(int64_t t, std::string_view text) {
  if (simdjson::dom::parser* parser = dom_parser())
    if (auto u = quick_last_utc(*parser, text)) return *u - t;
  auto message = json::parse(text);
  if (!message) return std::unexpected(message.error());
  return message_offset(t, *message);
}

Result<int64_t> clock_base(std::string_view session_path, const std::optional<std::filesystem::path>& root) {
  // The lap facts and the events of one session both ask for the base, and the telemetry
  // intake finds it on its way: the car data is read and parsed once per process, not once per
  // table. Only bases found are kept.
  auto stamp = stamp_of(cache::topic_file(session_path, "CarData", root));
  if (stamp)
    if (auto base = known_bases().find(*stamp)) return *base;
  auto base = compute_clock_base(session_path, root);
  if (base && stamp) known_bases().keep(*stamp, *base);
  return base;
}

namespace {

// Rows the rest of a topic will give, from the rows the first message that gave any gave: in
// proportion to the texts' lengths, with a tenth to spare (room reserved and never used is never
// touched, so it costs no memory), and never more than a row per 16 bytes of text.
size_t expected_rows(size_t rows, size_t bytes, size_t bytes_rest) {
  if (bytes == 0) return 0;
  double more = static_cast<double>(rows) * static_cast<double>(bytes_rest) / static_cast<double>(bytes) * 1.1;
  return static_cast<size_t>(std::min(more, static_cast<double>(bytes_rest / 16)));
}

// Feeds every cached message of a topic to `append`; the first error ends it. After each message
// until it says it is done, `reserve` gets the message's text bytes and those still to come.
// `quick` takes a message's text straight into the samples where it can; `append` takes the
// message's value where it cannot.
template <class Q, class F, class R>
Result<void> feed(std::string_view session_path, const std::optional<std::filesystem::path>& root, const char* topic,
                  Q quick, F append, R reserve) {
  auto rows = cache::read_topic(session_path, topic, root);
  if (!rows) return std::unexpected(rows.error());
  if (!*rows) return std::unexpected(Error(std::string(topic) + " is not cached for " + std::string(session_path), Error::Kind::Value));
  size_t rest = 0;
  for (const cache::TopicRow& row : **rows) rest += row.data.size();
  bool reserved = false;
  for (size_t i = 0; i < (*rows)->size(); ++i) {
    const cache::TopicRow& row = (**rows)[i];
    std::optional<Result<void>> ok = quick(row.t, row.data);
    if (!ok) {
      auto message = cache::row_message(session_path, topic, i, row, root);
      if (!message) return std::unexpected(message.error());
      ok = append(row.t, *message);
    }
    if (!*ok) return std::unexpected(ok->error());
    rest -= row.data.size();
    if (!reserved) reserved = reserve(row.data.size(), rest);
  }
  return {};
}

}  // namespace

Result<Samples> intake(std::string_view session_path, const std::optional<std::filesystem::path>& root) {
  auto stamp = stamp_of(cache::topic_file(session_path, "CarData", root));
  Samples samples;
  auto car = feed(
      session_path, root, "CarData", [&](int64_t t, std::string_view text) { return samples.car_data_text(t, text); },
      [&](int64_t t, const json::Value& m) { return samples.car_data(t, m); },
      [&](size_t bytes, size_t rest) {
        samples.reserve(expected_rows(samples.car_u().size(), bytes, rest), 0);
        return !samples.car_u().empty();
      });
  if (!car) return std::unexpected(car.error());
  // Every message gave its offset, as compute_clock_base takes them.
  if (auto base = samples.base(); base && stamp) known_bases().keep(*stamp, *base);
  auto pos = feed(
      session_path, root, "Position", [&](int64_t, std::string_view text) { return samples.position_text(text); },
      [&](int64_t, const json::Value& m) { return samples.position(m); },
      [&](size_t bytes, size_t rest) {
        samples.reserve(0, expected_rows(samples.pos_u().size(), bytes, rest));
        return !samples.pos_u().empty();
      });
  if (!pos) return std::unexpected(pos.error());
  return samples;
}

}  // namespace kvt::telemetry
