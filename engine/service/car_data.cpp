// Car data and positions: one conversion per message, no batching or thinning.
#include "service/car_data.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "service/feed_values.h"

namespace kvt::service {

namespace {

json::Value params(const RunInfo& run, int64_t t, json::Array samples) {
  json::Object o;
  o.push_back("path", run.path);
  o.push_back("run", run.id);
  o.push_back("t", t);
  o.push_back("samples", std::move(samples));
  return json::Value(std::move(o));
}

// The text writer for the two high-rate events: the same bytes as the value tree written with
// WIRE, without building the tree (its allocations were most of a live run's cost).
class TextWriter {
 public:
  TextWriter(const RunInfo& run, int64_t t, size_t reserve) {
    out_.reserve(reserve);
    out_.append(R"({"path":)");
    pyjson::string(out_, run.path, false);
    out_.append(R"(,"run":)");
    integer(run.id);
    out_.append(R"(,"t":)");
    integer(t);
    out_.append(R"(,"samples":[)");
  }

  // Opens a sample [stamp,{ and remembers the stamp as the latest.
  void open_sample(std::string_view feed_stamp) {
    if (samples_ > 0) out_ += ',';
    ++samples_;
    stamp_ = utc_ms(feed_stamp);
    out_ += '[';
    pyjson::string(out_, stamp_, false);
    out_.append(",{");
    cars_ = 0;
  }
  // Opens a car's "n":[ in the open sample.
  void open_car(std::string_view n) {
    if (cars_ > 0) out_ += ',';
    ++cars_;
    pyjson::string(out_, n, false);
    out_.append(":[");
  }
  void close_car() { out_ += ']'; }
  void close_sample() { out_.append("}]"); }

  // One double of a car's list; `first` in the list or after a comma.
  void number(double d, bool first) {
    if (!first) out_ += ',';
    // Whole numbers below 2^53 are their digits and ".0" (what the shortest round trip gives);
    // zero goes the general way for its sign.
    if (d != 0 && std::fabs(d) < TWO_53 && std::trunc(d) == d) {
      integer(static_cast<int64_t>(d));
      out_.append(".0");
    } else if (!std::isfinite(d)) {
      out_.append("null");  // as the WIRE writer puts it: no strict reader takes NaN
    } else {
      py::append_repr_f64(out_, d);
    }
  }

  // A tenth of a number, as number(v.number() / 10) writes it. For an integer n below 2^53 the
  // nearest double to n/10 has the decimal n/10 as its shortest round trip: doubles there are
  // at most 1/8 apart, so no other decimal of one place or fewer rounds to the same double.
  void tenth(const json::Value& v, bool first) {
    uint64_t n = 0;
    bool negative = false;
    if (v.type() == json::Type::U64) n = v.as_u64();
    else if (v.type() == json::Type::I64) negative = true, n = 0 - static_cast<uint64_t>(v.as_i64());
    if (!v.is_int() || n >= static_cast<uint64_t>(TWO_53)) return number(v.number() / 10, first);
    if (!first) out_ += ',';
    if (negative) out_ += '-';
    integer(n / 10);
    out_ += '.';
    out_ += static_cast<char>('0' + n % 10);
  }

  std::optional<ParamsText> finish() {
    if (samples_ == 0) return std::nullopt;
    out_.append("]}");
    return ParamsText{std::move(out_), std::move(stamp_)};
  }

 private:
  template <class I>
  void integer(I i) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, i);
    out_.append(b, r.ptr);
  }

  static constexpr double TWO_53 = 9007199254740992.0;

  std::string out_;
  std::string stamp_;
  size_t samples_ = 0;
  size_t cars_ = 0;
};

constexpr std::string_view CHANNELS[] = {"0", "2", "3", "4", "5"};

// A channel or coordinate a car can be sent with: a number, and finite (the reader takes NaN,
// Infinity and 1e400, which no browser's JSON.parse reads back).
bool usable(const json::Value* v) { return v && v->is_number() && std::isfinite(v->number()); }

}  // namespace

std::optional<ParamsText> car_data_text(const RunInfo& run, const json::Value& data, int64_t t) {
  const json::Value* entries = data.find("Entries");
  if (!entries || !entries->is_arr()) return std::nullopt;
  TextWriter w(run, t, 64 + entries->as_arr().size() * 1024);
  for (const json::Value& e : entries->as_arr()) {
    const json::Value* utc = e.find("Utc");
    const json::Value* cars = e.find("Cars");
    if (!utc || !utc->is_str() || !cars || !cars->is_obj()) continue;
    w.open_sample(utc->as_str());
    for (const auto& [n, car] : cars->as_obj()) {
      const json::Value* ch = car.find("Channels");
      if (!ch || !ch->is_obj()) continue;
      const json::Value* values[5];
      size_t got = 0;
      for (std::string_view k : CHANNELS) {
        const json::Value* c = ch->find(k);
        if (!usable(c)) break;
        values[got++] = c;
      }
      if (got != 5) continue;
      w.open_car(n);
      for (size_t i = 0; i < 5; ++i) w.number(values[i]->number(), i == 0);
      w.close_car();
    }
    w.close_sample();
  }
  return w.finish();
}

std::optional<ParamsText> positions_text(const RunInfo& run, const json::Value& data, int64_t t) {
  const json::Value* list = data.find("Position");
  if (!list || !list->is_arr()) return std::nullopt;
  TextWriter w(run, t, 64 + list->as_arr().size() * 1024);
  for (const json::Value& e : list->as_arr()) {
    const json::Value* stamp = e.find("Timestamp");
    const json::Value* cars = e.find("Entries");
    if (!stamp || !stamp->is_str() || !cars || !cars->is_obj()) continue;
    w.open_sample(stamp->as_str());
    for (const auto& [n, car] : cars->as_obj()) {
      const json::Value* x = car.find("X");
      const json::Value* y = car.find("Y");
      const json::Value* z = car.find("Z");
      if (!usable(x) || !usable(y) || !usable(z)) continue;
      if (x->number() == 0 && y->number() == 0 && z->number() == 0) continue;
      w.open_car(n);
      w.tenth(*x, true);
      w.tenth(*y, false);
      w.tenth(*z, false);
      w.close_car();
    }
    w.close_sample();
  }
  return w.finish();
}

std::optional<json::Value> car_data_params(const RunInfo& run, const json::Value& data, int64_t t) {
  const json::Value* entries = data.find("Entries");
  if (!entries || !entries->is_arr()) return std::nullopt;
  json::Array samples;
  for (const json::Value& e : entries->as_arr()) {
    const json::Value* utc = e.find("Utc");
    const json::Value* cars = e.find("Cars");
    if (!utc || !utc->is_str() || !cars || !cars->is_obj()) continue;
    json::Object out;
    for (const auto& [n, car] : cars->as_obj()) {
      const json::Value* ch = car.find("Channels");
      if (!ch || !ch->is_obj()) continue;
      json::Array values;
      for (std::string_view k : CHANNELS) {
        const json::Value* c = ch->find(k);
        if (!usable(c)) break;
        values.push_back(c->number());
      }
      if (values.size() == 5) out.set(n, std::move(values));
    }
    samples.push_back(json::Array{utc_ms(utc->as_str()), std::move(out)});
  }
  if (samples.empty()) return std::nullopt;
  return params(run, t, std::move(samples));
}

std::optional<json::Value> positions_params(const RunInfo& run, const json::Value& data, int64_t t) {
  const json::Value* list = data.find("Position");
  if (!list || !list->is_arr()) return std::nullopt;
  json::Array samples;
  for (const json::Value& e : list->as_arr()) {
    const json::Value* stamp = e.find("Timestamp");
    const json::Value* cars = e.find("Entries");
    if (!stamp || !stamp->is_str() || !cars || !cars->is_obj()) continue;
    json::Object out;
    for (const auto& [n, car] : cars->as_obj()) {
      const json::Value* x = car.find("X");
      const json::Value* y = car.find("Y");
      const json::Value* z = car.find("Z");
      if (!usable(x) || !usable(y) || !usable(z)) continue;
      if (x->number() == 0 && y->number() == 0 && z->number() == 0) continue;
      out.set(n, json::Array{x->number() / 10, y->number() / 10, z->number() / 10});
    }
    samples.push_back(json::Array{utc_ms(stamp->as_str()), std::move(out)});
  }
  if (samples.empty()) return std::nullopt;
  return params(run, t, std::move(samples));
}

void car_data(const Emit& emit, const RunInfo& run, const json::Value& data, int64_t t) {
  if (auto p = car_data_params(run, data, t)) emit("car_data", std::move(*p));
}

void positions(const Emit& emit, const RunInfo& run, const json::Value& data, int64_t t) {
  if (auto p = positions_params(run, data, t)) emit("positions", std::move(*p));
}

}  // namespace kvt::service
