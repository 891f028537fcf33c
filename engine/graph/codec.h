// The compact binary encoding of node values: fixed-width little-endian fields in declared
// order, without names or type marks (texts and lists carry a u64 length, optionals a 0/1 tag,
// enumerations a u32 variant number). One field list per value type (Fields<T>) drives the
// encoder, the decoder and so the digest. Decoding checks every count against the bytes left
// before reserving, so a damaged count can never ask for more memory than the input could hold.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "feed/pq.h"
#include "graph/rows.h"
#include "models/model.h"
#include "models/pitcycle.h"
#include "models/strategy.h"
#include "models/strategy_regret.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/laps.h"
#include "tables/telemetry_table.h"
#include "track/corners_segment.h"
#include "track/corners_signature.h"
#include "track/minisectors.h"
#include "track/straighttime.h"

namespace kvt::grid::codec {

// Appends fields to one byte string.
class Writer {
 public:
  template <class U>
  void fixed(U v) {
    static_assert(std::is_trivially_copyable_v<U> && std::endian::native == std::endian::little);
    char b[sizeof(U)];
    std::memcpy(b, &v, sizeof(U));
    out_.append(b, sizeof(U));
  }
  void u8(std::uint8_t v) { fixed(v); }
  void u32(std::uint32_t v) { fixed(v); }
  void u64(std::uint64_t v) { fixed(v); }
  void raw(std::string_view b) { out_.append(b); }
  void text(std::string_view s) {
    u64(s.size());
    raw(s);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Field reads are forced inline: a lap is 33 of them, and a call per field costs more than
// the read itself.
#define KVT_CODEC_INLINE [[gnu::always_inline]] inline

// Reads fields from a borrowed byte string (which must outlive the reader); every read
// returns false once the input is short or malformed. A cursor between two pointers, cheap to
// copy: a structure decodes through a local copy the compiler keeps in registers.
class Reader {
 public:
  explicit Reader(std::string_view in) : begin_(in.data()), cur_(in.data()), end_(in.data() + in.size()) {}
  template <class U>
  KVT_CODEC_INLINE bool fixed(U& v) {
    if (static_cast<std::size_t>(end_ - cur_) < sizeof(U)) return false;
    std::memcpy(&v, cur_, sizeof(U));
    cur_ += sizeof(U);
    return true;
  }
  KVT_CODEC_INLINE bool raw(std::size_t n, std::string_view& out) {
    if (remaining() < n) return false;
    out = std::string_view(cur_, n);
    cur_ += n;
    return true;
  }
  // A count of elements each at least `least` bytes long, refused when the rest cannot hold them.
  KVT_CODEC_INLINE bool count(std::size_t least, std::size_t& n) {
    std::uint64_t c = 0;
    if (!fixed(c)) return false;
    if (least > 0 && c > remaining() / least) return false;
    if (least == 0 && c > remaining() + 1024) return false;  // empty elements: still bounded
    n = static_cast<std::size_t>(c);
    return true;
  }
  KVT_CODEC_INLINE std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }
  std::size_t pos() const { return static_cast<std::size_t>(cur_ - begin_); }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
};

// A structure's encoded fields in declared order: specialise with `static constexpr auto list =
// std::make_tuple(&T::a, &T::b, ...)`. A field left out of the list is not encoded.
template <class T>
struct Fields;

template <class T>
concept HasFields = requires { Fields<T>::list; };

// How one type is written and read; `least` is its smallest encoded size.
template <class T, class = void>
struct Codec;

template <class T>
void put(Writer& w, const T& v) {
  Codec<T>::put(w, v);
}
template <class T>
KVT_CODEC_INLINE bool get(Reader& r, T& v) {
  return Codec<T>::get(r, v);
}
template <class T>
constexpr std::size_t least() {
  return Codec<T>::least;
}
// A value to decode into (a column has no default: its type comes with the data).
template <class T>
T blank() {
  if constexpr (std::is_same_v<T, pq::Col>) return pq::Col(pq::Col::I8{});
  else return T{};
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::size_t least = sizeof(T);
  static void put(Writer& w, T v) { w.fixed(v); }
  KVT_CODEC_INLINE static bool get(Reader& r, T& v) { return r.fixed(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::size_t least = 1;
  static void put(Writer& w, bool v) { w.u8(v ? 1 : 0); }
  KVT_CODEC_INLINE static bool get(Reader& r, bool& v) {
    std::uint8_t b = 0;
    if (!r.fixed(b) || b > 1) return false;
    v = b == 1;
    return true;
  }
};

// True when the bytes are UTF-8 (the check behind a text's non-ASCII fast path).
bool valid_text_slow(std::string_view b);

// Texts must be UTF-8 to decode. Most cached texts are short ASCII (driver numbers, compounds):
// checked eight bytes at a time without a call.
template <>
struct Codec<std::string> {
  static constexpr std::size_t least = 8;
  static void put(Writer& w, const std::string& v) { w.text(v); }
  KVT_CODEC_INLINE static bool get(Reader& r, std::string& v) {
    std::size_t n = 0;
    std::string_view b;
    if (!r.count(1, n) || !r.raw(n, b)) return false;
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      high |= w;
    }
    for (; i < n; ++i) high |= static_cast<unsigned char>(b[i]);
    if ((high & 0x8080808080808080ULL) != 0 && !valid_text_slow(b)) return false;
    // Written over without the general replace: a decoded text lands in a blank string. The
    // length passed to the writer can exceed n (libstdc++ 12 passes the grown capacity).
    v.resize_and_overwrite(n, [b](char* p, std::size_t) {
      std::memcpy(p, b.data(), b.size());
      return b.size();
    });
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t least = 1;
  static void put(Writer& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) codec::put(w, *v);
  }
  // Decoded in place: a failed read leaves v partly set, and the whole decode fails with it.
  KVT_CODEC_INLINE static bool get(Reader& r, std::optional<T>& v) {
    std::uint8_t tag = 0;
    if (!r.fixed(tag) || tag > 1) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if constexpr (std::is_same_v<T, pq::Col>) return codec::get(r, v.emplace(blank<T>()));
    else return codec::get(r, v.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::size_t least = 8;
  static void put(Writer& w, const std::vector<T>& v) {
    w.u64(v.size());
    for (const auto& x : v) codec::put(w, x);
  }
  static bool get(Reader& r, std::vector<T>& v) {
    std::size_t n = 0;
    if (!r.count(codec::least<T>(), n)) return false;
    v.clear();
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Decoded in place: a lap fact is over 500 bytes.
      if constexpr (std::is_same_v<T, pq::Col>) v.push_back(blank<T>());
      else v.emplace_back();
      if (!codec::get(r, v.back())) return false;
    }
    return true;
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::size_t least = codec::least<A>() + codec::least<B>();
  static void put(Writer& w, const std::pair<A, B>& v) {
    codec::put(w, v.first);
    codec::put(w, v.second);
  }
  static bool get(Reader& r, std::pair<A, B>& v) { return codec::get(r, v.first) && codec::get(r, v.second); }
};

// Sorted maps in ascending key order; a decoded key out of order or repeated is refused, so a
// decoded map re-encodes to the same bytes.
template <class Kt, class V>
struct Codec<std::map<Kt, V>> {
  static constexpr std::size_t least = 8;
  static void put(Writer& w, const std::map<Kt, V>& m) {
    w.u64(m.size());
    for (const auto& [k, v] : m) {
      codec::put(w, k);
      codec::put(w, v);
    }
  }
  static bool get(Reader& r, std::map<Kt, V>& m) {
    std::size_t n = 0;
    if (!r.count(codec::least<Kt>() + codec::least<V>(), n)) return false;
    m.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Kt k{};
      V v = blank<V>();
      if (!codec::get(r, k) || !codec::get(r, v)) return false;
      if (!m.empty() && !(std::prev(m.end())->first < k)) return false;
      m.emplace_hint(m.end(), std::move(k), std::move(v));
    }
    return true;
  }
};

template <class N, class V>
struct Codec<Ordered<N, V>> {
  static constexpr std::size_t least = 8;
  static void put(Writer& w, const Ordered<N, V>& m) {
    w.u64(m.size());
    for (const auto& [k, v] : m.entries()) {
      codec::put(w, k);
      codec::put(w, v);
    }
  }
  static bool get(Reader& r, Ordered<N, V>& m) {
    std::size_t n = 0;
    if (!r.count(codec::least<N>() + codec::least<V>(), n)) return false;
    m = {};
    m.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      N k{};
      V v = blank<V>();
      if (!codec::get(r, k) || !codec::get(r, v)) return false;
      m.append(std::move(k), std::move(v));
    }
    return true;
  }
};

template <class T>
struct Codec<std::shared_ptr<const T>> {
  static constexpr std::size_t least = codec::least<T>();
  static void put(Writer& w, const std::shared_ptr<const T>& v) { codec::put(w, *v); }
  static bool get(Reader& r, std::shared_ptr<const T>& v) {
    T x{};
    if (!codec::get(r, x)) return false;
    v = std::make_shared<const T>(std::move(x));
    return true;
  }
};

// Variants: u32 position, then the alternative; a position past the last is refused.
template <class... Ts>
struct Codec<std::variant<Ts...>> {
  static constexpr std::size_t least = 4;
  static void put(Writer& w, const std::variant<Ts...>& v) {
    w.u32(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& x) { codec::put(w, x); }, v);
  }
  static bool get(Reader& r, std::variant<Ts...>& v) {
    std::uint32_t i = 0;
    if (!r.fixed(i) || i >= sizeof...(Ts)) return false;
    return pick<0>(r, i, v);
  }

 private:
  template <std::size_t I>
  static bool pick(Reader& r, std::uint32_t i, std::variant<Ts...>& v) {
    if constexpr (I == sizeof...(Ts)) {
      return false;
    } else {
      if (i != I) return pick<I + 1>(r, i, v);
      std::variant_alternative_t<I, std::variant<Ts...>> x{};
      if (!codec::get(r, x)) return false;
      v.template emplace<I>(std::move(x));
      return true;
    }
  }
};

// A variant alternative without data.
template <>
struct Codec<K::Null> {
  static constexpr std::size_t least = 0;
  static void put(Writer&, const K::Null&) {}
  static bool get(Reader&, K::Null&) { return true; }
};

template <>
struct Codec<K> {
  static constexpr std::size_t least = 4;
  static void put(Writer& w, const K& v) { codec::put(w, v.value); }
  static bool get(Reader& r, K& v) { return codec::get(r, v.value); }
};

template <>
struct Codec<pq::Cell> {
  static constexpr std::size_t least = 4;
  static void put(Writer& w, const pq::Cell& v);
  static bool get(Reader& r, pq::Cell& v);
};

template <>
struct Codec<pq::Col> {
  static constexpr std::size_t least = 12;
  static void put(Writer& w, const pq::Col& v);
  static bool get(Reader& r, pq::Col& v);
};

template <>
struct Codec<pq::Table> {
  static constexpr std::size_t least = 16;
  static void put(Writer& w, const pq::Table& v);
  static bool get(Reader& r, pq::Table& v);
};

// Structures with a field list.
template <class T>
struct Codec<T, std::enable_if_t<HasFields<T>>> {
  static constexpr std::size_t least = std::apply(
      [](auto... m) { return (std::size_t{0} + ... + codec::least<std::remove_cvref_t<decltype(T{}.*m)>>()); },
      Fields<T>::list);
  static void put(Writer& w, const T& v) {
    std::apply([&](auto... m) { (codec::put(w, v.*m), ...); }, Fields<T>::list);
  }
  static bool get(Reader& r, T& v) {
    // The cursor lives in registers while the fields are read: written back through r, each
    // integer field stored into v would force it to be reloaded (the two may alias).
    Reader local = r;
    bool ok = get_all(local, v, std::make_index_sequence<std::tuple_size_v<decltype(Fields<T>::list)>>{});
    r = local;
    return ok;
  }

 private:
  template <auto M>
  KVT_CODEC_INLINE static bool field(Reader& r, T& v) {
    return codec::get(r, v.*M);
  }
  template <std::size_t... I>
  KVT_CODEC_INLINE static bool get_all(Reader& r, T& v, std::index_sequence<I...>) {
    return (field<std::get<I>(Fields<T>::list)>(r, v) && ...);
  }
};

// The lap facts' 33 stored fields; live_tyre is not encoded and reads back false.
template <>
struct Fields<laps::Lap> {
  using L = laps::Lap;
  static constexpr auto list = std::make_tuple(
      &L::driver, &L::tla, &L::team, &L::lap, &L::t_start, &L::t_end, &L::utc_end, &L::lap_time, &L::s1, &L::s2,
      &L::s3, &L::speed_i1, &L::speed_i2, &L::speed_fl, &L::speed_st, &L::position, &L::gap_leader_s,
      &L::gap_leader_laps, &L::interval_s, &L::interval_laps, &L::compound, &L::tyre_new, &L::stint, &L::tyre_age,
      &L::pit_in, &L::pit_out, &L::pit_stops, &L::personal_best, &L::overall_best, &L::track_status, &L::neutral,
      &L::inout, &L::clean);
};

template <>
struct Fields<telemetry::Tel> {
  using T = telemetry::Tel;
  static constexpr auto list =
      std::make_tuple(&T::driver, &T::lap, &T::utc, &T::t, &T::speed, &T::rpm, &T::gear, &T::throttle, &T::brake,
                      &T::x, &T::y, &T::z, &T::dist, &T::lap_dist, &T::lap_frac);
};

// The stint model's fit, field by field in declaration order (the node "stint_model").
template <>
struct Fields<model::StintFit> {
  using S = model::StintFit;
  static constexpr auto list = std::make_tuple(&S::driver, &S::stint, &S::compound, &S::n, &S::base_s,
                                               &S::deg_s_per_lap, &S::deg_se, &S::pooled);
};

template <>
struct Fields<model::LapEffect> {
  using E = model::LapEffect;
  static constexpr auto list = std::make_tuple(&E::lap, &E::g_s, &E::n);
};

template <>
struct Fields<model::LapPred> {
  using P = model::LapPred;
  static constexpr auto list = std::make_tuple(&P::driver, &P::lap, &P::used, &P::fitted_s, &P::residual_s);
};

template <>
struct Fields<model::Fit> {
  using F = model::Fit;
  static constexpr auto list = std::make_tuple(&F::fuel_s_per_lap, &F::n, &F::dropped, &F::params, &F::sigma,
                                               &F::stints, &F::lap_effects, &F::laps, &F::notes, &F::coef);
};

// The strategy module's values: snapshots (and the map lap -> snapshot), the stints' covariance,
// real stops and the per-driver rows of pressure, catch and undercut.
template <>
struct Fields<strategy::StintPace> {
  using T = strategy::StintPace;
  static constexpr auto list =
      std::make_tuple(&T::m, &T::xbar, &T::m_var, &T::b, &T::b_se, &T::n, &T::compound, &T::pooled);
};

template <>
struct Fields<strategy::StintCov> {
  using T = strategy::StintCov;
  static constexpr auto list = std::make_tuple(&T::keys, &T::v, &T::rho, &T::s2);
};

template <>
struct Fields<strategy::Snapshot> {
  using T = strategy::Snapshot;
  static constexpr auto list = std::make_tuple(&T::lap, &T::f, &T::sigma, &T::tax1, &T::tax2, &T::stints, &T::sd,
                                               &T::resid, &T::cov);
};

template <>
struct Fields<strategy::Stop> {
  using T = strategy::Stop;
  static constexpr auto list = std::make_tuple(&T::driver, &T::lap, &T::neutral);
};

template <>
struct Fields<strategy::Pressure> {
  using T = strategy::Pressure;
  static constexpr auto list = std::make_tuple(&T::laps, &T::pct, &T::ahead_pct, &T::behind_pct);
};

template <>
struct Fields<strategy::CatchOut> {
  using T = strategy::CatchOut;
  static constexpr auto list = std::make_tuple(&T::laps, &T::lo, &T::hi, &T::p, &T::tax_s, &T::net_s, &T::target);
};

template <>
struct Fields<strategy::UndercutOut> {
  using T = strategy::UndercutOut;
  static constexpr auto list = std::make_tuple(&T::p, &T::gap_s, &T::after_s, &T::target);
};

template <>
struct Fields<strategy::RegretOut> {
  using T = strategy::RegretOut;
  static constexpr auto list =
      std::make_tuple(&T::driver, &T::lap, &T::best_lap, &T::regret_s, &T::regret_se, &T::at_edge, &T::draws);
};

// The pit-cycle churn of a race.
template <>
struct Fields<pitcycle::Churn> {
  using T = pitcycle::Churn;
  static constexpr auto list = std::make_tuple(&T::churn, &T::windows);
};

// The mini-sector profile (the node "minisectors") and the corner layout with its
// measurements (the node "track"), field by field in declared order.
template <>
struct Fields<minisectors::MsRow> {
  using T = minisectors::MsRow;
  static constexpr auto list = std::make_tuple(&T::driver, &T::ms, &T::n, &T::median_s, &T::se_s, &T::delta_s);
};

template <>
struct Fields<minisectors::MsSummary> {
  using T = minisectors::MsSummary;
  static constexpr auto list = std::make_tuple(&T::driver, &T::fastest, &T::contested);
};

template <>
struct Fields<corners::CornerRec> {
  using T = corners::CornerRec;
  static constexpr auto list =
      std::make_tuple(&T::corner, &T::kind, &T::label, &T::turns, &T::name, &T::direction, &T::radius_m,
                      &T::angle_deg, &T::length_m, &T::entry_frac, &T::apex_frac, &T::exit_frac, &T::s_apex,
                      &T::line_length_m);
};

template <>
struct Fields<corners::StraightRec> {
  using T = corners::StraightRec;
  static constexpr auto list =
      std::make_tuple(&T::straight, &T::after, &T::start_frac, &T::end_frac, &T::length_m, &T::brake_frac);
};

template <>
struct Fields<corners::CMeas> {
  using T = corners::CMeas;
  static constexpr auto list =
      std::make_tuple(&T::driver, &T::lap, &T::corner, &T::entry_kmh, &T::min_kmh, &T::min_raw_kmh, &T::exit_kmh,
                      &T::flat, &T::ahead_s, &T::start_ahead_s, &T::stale);
};

template <>
struct Fields<corners::SMeas> {
  using T = corners::SMeas;
  static constexpr auto list = std::make_tuple(&T::driver, &T::lap, &T::straight, &T::top_kmh, &T::top_raw_kmh,
                                               &T::ahead_s, &T::time_s, &T::v0_kmh);
};

template <>
struct Fields<corners::Segment> {
  using T = corners::Segment;
  static constexpr auto list = std::make_tuple(&T::corners, &T::cmeas, &T::straights, &T::smeas);
};

template <>
struct Fields<corners::PerCorner> {
  using T = corners::PerCorner;
  static constexpr auto list =
      std::make_tuple(&T::driver, &T::corner, &T::n, &T::entry_kmh, &T::entry_se, &T::min_kmh, &T::min_se, &T::exit_kmh,
                      &T::exit_se, &T::flat_share, &T::entry_delta, &T::min_delta, &T::exit_delta);
};

template <>
struct Fields<corners::PerStraight> {
  using T = corners::PerStraight;
  static constexpr auto list =
      std::make_tuple(&T::driver, &T::straight, &T::n, &T::top_kmh, &T::top_se, &T::top_delta);
};

template <>
struct Fields<corners::Signature> {
  using T = corners::Signature;
  static constexpr auto list = std::make_tuple(&T::corners, &T::straights, &T::scores);
};

// The value of "minisectors": (rows, summary).
using Minisectors = std::optional<minisectors::Profile>;

// The value of "straight_time": driver -> column -> optional value, both in insertion order.
using StraightTime = straighttime::Estimate;

}  // namespace kvt::grid::codec

namespace kvt::packs::traffic {

// The value of "dirty_air_driver". The field order is the node cache's; never reorder it.
struct DirtyAirDriver {
  // Eligible driver -> (estimate, standard error) of its own tax, s; drivers in byte order.
  grid::Ordered<std::string, std::pair<double, double>> tax;
  // Driver -> used laps of the final fit begun under 1 s behind, in order of the first such lap.
  grid::Ordered<std::string, std::int64_t> dirty_n;
  // Whether the stint model fitted at all.
  bool fitted = false;
  bool operator==(const DirtyAirDriver&) const = default;
};

}  // namespace kvt::packs::traffic

namespace kvt::grid::codec {

// tax (u64 count; per entry the driver text and two doubles), dirty_n (u64 count; per entry the
// driver text and an i64), fitted (one byte).
template <>
struct Fields<packs::traffic::DirtyAirDriver> {
  using T = packs::traffic::DirtyAirDriver;
  static constexpr auto list = std::make_tuple(&T::tax, &T::dirty_n, &T::fitted);
};

}  // namespace kvt::grid::codec

namespace kvt::packs::strategy {

// The value of "strategy.hindsight" (inside an optional, none outside a race): the whole race's
// stint model at the fuel effect f with the stints' covariance, and at f - sd and f + sd without
// it; a field is none where the model cannot be fitted. The field order is the node cache's.
struct Hindsight {
  std::optional<kvt::strategy::Snapshot> snap, lo, hi;
};

// The value of "strategy.regret": the stint rows keyed (driver, stint), the driver rows keyed
// by driver, and the session row (empty only in the default value). Encoded for the digest
// only: the node is not cached.
struct Regret {
  grid::Owned stints;
  grid::Owned drivers;
  grid::Row session;
  bool operator==(const Regret&) const = default;
};

}  // namespace kvt::packs::strategy

namespace kvt::grid::codec {

template <>
struct Fields<packs::strategy::Hindsight> {
  using T = packs::strategy::Hindsight;
  static constexpr auto list = std::make_tuple(&T::snap, &T::lo, &T::hi);
};

template <>
struct Fields<packs::strategy::Regret> {
  using T = packs::strategy::Regret;
  static constexpr auto list = std::make_tuple(&T::stints, &T::drivers, &T::session);
};

// The value of "strategy.snapshots": lap -> snapshot, ascending.
using Snapshots = std::map<std::int64_t, strategy::Snapshot>;

// The per-lap driving metrics: (driver, lap) -> (energy-clip s, lift-and-coast s).
using PerLap = Ordered<std::pair<std::string, std::int64_t>, std::pair<double, double>>;

// The encoding of a value.
template <class T>
std::string encode(const T& v) {
  Writer w;
  codec::put(w, v);
  return w.take();
}

// The value at the start of the bytes, or none when they are short or malformed; bytes left
// after the value are ignored (`used`, when given, says how many were read).
template <class T>
std::optional<T> decode(std::string_view bytes, std::size_t* used = nullptr) {
  Reader r(bytes);
  T v = blank<T>();
  if (!codec::get(r, v)) return std::nullopt;
  if (used) *used = r.pos();
  return v;
}

// The digest-only layout of a JSON value: no tags (null is nothing, a number 8 bytes), so it
// cannot be read back.
std::string encode_json(const json::Value& v);

}  // namespace kvt::grid::codec
