#include "views/traces.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>

#include "app/appsvc.h"
#include "feed/cache.h"
#include "feed/pq.h"
#include "feed/replay_source.h"
#include "numerics/py.h"
#include "tables/laps.h"
#include "tables/telemetry.h"

namespace kvt::views {
namespace {

constexpr size_t MAX_DRIVERS = 4;
constexpr double STEP_M = 5.0;
constexpr size_t LEAST_SAMPLES = 8;
constexpr size_t LEAST_RING = 10;
constexpr double SMOOTH_M = 200.0;
constexpr int64_t QUICK_S = 5;
constexpr int64_t SLOW_S = 60;
// No lap of any circuit comes near this; a lap_dist beyond it is feed damage, and it bounds
// the 5 m resampling at 20,000 points.
constexpr double LONGEST_LAP_M = 100000.0;

// The topics a traces build keeps: what the lap facts and the telemetry table are built from.
constexpr std::string_view KEPT[] = {"CarData",     "Position",    "LapSeries",     "Heartbeat",    "TimingData",
                                     "DriverList",  "TrackStatus", "SessionInfo",   "TimingAppData", "SessionStatus"};

// The session paths whose traces a thread of this process builds, with the recording each reads.
std::mutex building_mu;
std::map<std::string, Path, std::less<>>& builds() {
  static std::map<std::string, Path, std::less<>> map;  // guarded by building_mu
  return map;
}

// The recording a thread of this process builds the traces of `path` from, if one does.
std::optional<Path> built_from(std::string_view path) {
  std::lock_guard lock(building_mu);
  auto it = builds().find(path);
  if (it == builds().end()) return std::nullopt;
  return it->second;
}

std::string key_of(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '/', '_');
  return key;
}

bool both_tables(const Path& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / "laps.parquet", ec) && std::filesystem::exists(dir / "telemetry.parquet", ec);
}

// The typed columns a trace reads, or the first missing one.
struct LapCols {
  std::vector<std::optional<std::string>> driver, tla, compound;
  std::vector<std::optional<int64_t>> lap;
  std::vector<std::optional<double>> lap_time;
  std::vector<std::optional<bool>> pit_in, pit_out;
};
// A telemetry column read in place, one cell at a time, by the typed getters' rules: a
// session's table is a few hundred thousand rows, of which a trace needs a few hundred.
class Cells {
 public:
  enum class As { Num, Int, Bool };
  static Result<Cells> of(const pq::Table& t, std::string_view name, As as) {
    auto c = t.col(name);
    if (!c) return std::unexpected(c.error());
    const pq::Dtype d = (*c)->dtype();
    using pq::Dtype;
    const bool ok = as == As::Bool  ? d == Dtype::Bool
                    : as == As::Int ? d == Dtype::I8 || d == Dtype::I32 || d == Dtype::I64 || d == Dtype::Dt
                                    : d == Dtype::I8 || d == Dtype::I32 || d == Dtype::I64 || d == Dtype::F32 ||
                                          d == Dtype::F64;
    // The getter's own refusal names the column and its type.
    if (!ok) {
      if (as == As::Bool) return std::unexpected(t.bools(name).error());
      if (as == As::Int) return std::unexpected(t.i64s(name).error());
      return std::unexpected(t.f64s(name).error());
    }
    return Cells(*c);
  }
  std::optional<double> num(size_t i) const {
    return std::visit(
        [i](const auto& v) -> std::optional<double> {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, pq::Col::Bool> ||
                        std::is_same_v<std::decay_t<decltype(v)>, pq::Col::Str>)
            return std::nullopt;
          else if (!v.is_null(i)) return static_cast<double>(v.value(i));
          else return std::nullopt;
        },
        col_->data());
  }
  std::optional<int64_t> integer(size_t i) const {
    return std::visit(
        [i](const auto& v) -> std::optional<int64_t> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (V::dtype == pq::Dtype::I8 || V::dtype == pq::Dtype::I32 || V::dtype == pq::Dtype::I64 ||
                        V::dtype == pq::Dtype::Dt) {
            if (!v.is_null(i)) return static_cast<int64_t>(v.value(i));
          }
          return std::nullopt;
        },
        col_->data());
  }
  std::optional<bool> flag(size_t i) const { return col_->as<pq::Col::Bool>().get(i); }

 private:
  explicit Cells(const pq::Col* col) : col_(col) {}
  const pq::Col* col_;
};

struct TelCols {
  const pq::Col::Str* driver = nullptr;
  size_t rows = 0;
  std::optional<Cells> lap, t, lap_dist, speed, throttle, rpm, gear, x, y, brake;
};

template <class T>
Result<void> take(Result<T> r, T& into) {
  if (!r) return std::unexpected(r.error());
  into = std::move(*r);
  return {};
}

Result<LapCols> lap_cols(const pq::Table& t) {
  LapCols c;
  for (Result<void> r : {take(t.strs("driver"), c.driver), take(t.i64s("lap"), c.lap),
                         take(t.f64s("lap_time"), c.lap_time), take(t.bools("pit_in"), c.pit_in),
                         take(t.bools("pit_out"), c.pit_out), take(t.strs("tla"), c.tla),
                         take(t.strs("compound"), c.compound)})
    if (!r) return std::unexpected(r.error().context("laps.parquet"));
  return c;
}

Result<TelCols> tel_cols(const pq::Table& t) {
  TelCols c;
  auto driver = t.col("driver");
  if (!driver) return std::unexpected(driver.error().context("telemetry.parquet"));
  if ((*driver)->dtype() != pq::Dtype::Str) return std::unexpected(t.strs("driver").error().context("telemetry.parquet"));
  c.driver = &(*driver)->as<pq::Col::Str>();
  c.rows = t.height();
  using As = Cells::As;
  for (auto [name, into, as] : {std::tuple{"lap", &c.lap, As::Int}, {"t", &c.t, As::Int},
                                {"lap_dist", &c.lap_dist, As::Num}, {"speed", &c.speed, As::Num},
                                {"throttle", &c.throttle, As::Num}, {"rpm", &c.rpm, As::Num},
                                {"gear", &c.gear, As::Num}, {"brake", &c.brake, As::Bool},
                                {"x", &c.x, As::Num}, {"y", &c.y, As::Num}}) {
    auto cells = Cells::of(t, name, as);
    if (!cells) return std::unexpected(cells.error().context("telemetry.parquet"));
    *into = *cells;
  }
  return c;
}

bool timed(const std::optional<double>& lap_time) { return lap_time && std::isfinite(*lap_time) && *lap_time > 0; }

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value interpolated(const std::optional<double>& a, const std::optional<double>& b, double phi) {
  if (a && b) return py::round(*a + phi * (*b - *a), 1);
  if (a) return py::round(*a, 1);
  if (b) return py::round(*b, 1);
  return json::Value();
}

// One car's lap, or its -32004.
Answer one_lap(const LapCols& lc, const TelCols& tc, const std::optional<Ring>& ring, const Asked& a) {
  // 1. The lap row: the asked lap with a time, else the car's fastest clean lap.
  std::optional<size_t> row;
  for (size_t i = 0; i < lc.driver.size(); ++i) {
    if (lc.driver[i] != a.driver || !timed(lc.lap_time[i])) continue;
    if (a.lap) {
      if (lc.lap[i] == a.lap) {
        row = i;
        break;
      }
      continue;
    }
    if (lc.pit_in[i] == std::optional<bool>(true) || lc.pit_out[i] == std::optional<bool>(true) || !lc.lap[i]) continue;
    if (!row || *lc.lap_time[i] < *lc.lap_time[*row]) row = i;
  }
  if (!row) return refuse(NOT_THERE, "no timed lap for car " + a.driver + (a.lap ? " on lap " + std::to_string(*a.lap) : ""));
  const int64_t lap = *lc.lap[*row];
  const double lap_time = *lc.lap_time[*row];
  std::string too_little = "too little telemetry for car " + a.driver + " on lap " + std::to_string(lap);

  // 2. Samples by time; lap_dist must grow. A non-finite or impossible distance is damage.
  struct Sample {
    size_t row;
    int64_t t;
    double d;
  };
  std::vector<Sample> rows;
  for (size_t r = 0; r < tc.rows; ++r) {
    if (tc.driver->get(r) != a.driver || tc.lap->integer(r) != lap) continue;
    auto t = tc.t->integer(r);
    auto d = tc.lap_dist->num(r);
    if (!t || !d || !std::isfinite(*d) || std::fabs(*d) > LONGEST_LAP_M) continue;
    rows.push_back({r, *t, *d});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Sample& p, const Sample& q) { return p.t < q.t; });
  std::vector<Sample> kept;
  for (const Sample& s : rows)
    if (kept.empty() || s.d > kept.back().d) kept.push_back(s);
  if (kept.size() < LEAST_SAMPLES) return refuse(NOT_THERE, too_little);

  // 3. The axis.
  const size_t n = kept.size();
  std::vector<double> d(n), tau(n);
  const double t0s = static_cast<double>(kept[0].t) / 1000;
  for (size_t i = 0; i < n; ++i) {
    d[i] = kept[i].d;
    tau[i] = static_cast<double>(kept[i].t) / 1000 - t0s;
  }

  // 4. Alignment to the ring: a smooth offset from where each fix lies on the reference lap.
  const double lt = d[n - 1];
  if (ring && ring->size() >= LEAST_RING && lt > 0) {
    std::vector<size_t> with;
    std::vector<double> off;
    std::optional<size_t> hint;
    for (size_t i = 0; i < n; ++i) {
      const auto x = tc.x->num(kept[i].row);
      const auto y = tc.y->num(kept[i].row);
      // A non-finite fix is feed damage: it would land on no segment and skew the offsets.
      if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) continue;
      auto [h, f] = ring->locate(hint, *x, *y);
      hint = h;
      double g = f - d[i] / lt;
      if (g > 0.5) g -= 1;
      else if (g < -0.5) g += 1;
      with.push_back(i);
      off.push_back(lt * g);
    }
    if (with.size() >= LEAST_SAMPLES) {
      std::vector<double> aligned(n);
      for (size_t i = 0; i < n; ++i) {
        double sw = 0, swo = 0;
        for (size_t k = 0; k < with.size(); ++k) {
          double z = (d[i] - d[with[k]]) / SMOOTH_M;
          double w = std::exp(-0.5 * (z * z));
          sw += w;
          swo += w * off[k];
        }
        double v = d[i] + swo / std::max(sw, 1e-12);
        v = std::max(v, 0.0);
        if (i > 0) v = std::max(v, aligned[i - 1] + 0.001);
        aligned[i] = v;
      }
      d = std::move(aligned);
    }
  }

  // 5. The time at distance 0, and the scale that makes the lap last its lap time.
  const double t0 = tau[0] - d[0] * (tau[1] - tau[0]) / std::max(d[1] - d[0], 1e-6);
  const double s = lap_time / std::max(tau[n - 1] - t0, 1e-6);

  // 6. Every 5 m.
  json::Array ts, speed, throttle, rpm, gear, brake;
  const double last = d[n - 1];
  const int64_t points = last >= 0 ? static_cast<int64_t>(std::floor(last / STEP_M)) : -1;
  for (int64_t k = 0; k <= points; ++k) {
    const double g = STEP_M * static_cast<double>(k);
    size_t i = static_cast<size_t>(std::lower_bound(d.begin(), d.end(), g) - d.begin());
    i = std::clamp<size_t>(i, 1, n - 1);
    double phi = std::clamp((g - d[i - 1]) / std::max(d[i] - d[i - 1], 1e-6), 0.0, 1.0);
    double tg = g <= d[0] ? t0 + g * (tau[0] - t0) / std::max(d[0], 1e-6) : tau[i - 1] + phi * (tau[i] - tau[i - 1]);
    ts.emplace_back(std::round((s * (tg - t0)) * 1000) / 1000);
    const size_t p = kept[i - 1].row, q = kept[i].row;
    speed.push_back(interpolated(tc.speed->num(p), tc.speed->num(q), phi));
    throttle.push_back(interpolated(tc.throttle->num(p), tc.throttle->num(q), phi));
    rpm.push_back(interpolated(tc.rpm->num(p), tc.rpm->num(q), phi));
    const size_t near = phi < 0.5 ? p : q;
    const auto gr = tc.gear->num(near);
    gear.push_back(gr && std::isfinite(*gr) && std::fabs(*gr) < 1e18 ? json::Value(static_cast<int64_t>(std::trunc(*gr)))
                                                                       : json::Value());
    const auto br = tc.brake->flag(near);
    brake.push_back(br ? json::Value(*br) : json::Value());
  }

  json::Object o;
  o.push_back("driver", a.driver);
  o.push_back("tla", opt_text(lc.tla[*row]));
  o.push_back("lap", lap);
  o.push_back("lap_time", lap_time);
  o.push_back("compound", opt_text(lc.compound[*row]));
  o.push_back("length_m", py::round(last, 1));
  o.push_back("t", json::Value(std::move(ts)));
  o.push_back("speed", json::Value(std::move(speed)));
  o.push_back("throttle", json::Value(std::move(throttle)));
  o.push_back("rpm", json::Value(std::move(rpm)));
  o.push_back("gear", json::Value(std::move(gear)));
  o.push_back("brake", json::Value(std::move(brake)));
  return json::Value(std::move(o));
}

std::optional<std::filesystem::file_time_type> mtime(const Path& p) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// A file descriptor closed with its owner (which releases its lock).
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(const Path& p, std::string_view what) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// A session's kept topics as a build holds them after its one pass over the recording: each
// topic's table rows, and the car data and positions already taken into the telemetry samples
// on the way, with what the samples and the clock base refused.
struct Held {
  std::map<std::string, std::vector<pq::TopicRow>, std::less<>> topics;
  telemetry::Samples samples;
  std::optional<Error> car_error, clock_error, position_error;
  uint64_t recording_bytes = 0;
  bool car_room = false, position_room = false;

  // Room for as many rows as the whole recording could give at the rate of the first message
  // that gave any, so that no column regrows (and copies) on the way; room never used is never
  // touched.
  size_t room(size_t rows, size_t text_bytes) const {
    return text_bytes == 0 ? 0 : static_cast<size_t>(rows * (recording_bytes / text_bytes + 1));
  }

  void car_data(int64_t t, const std::string& text) {
    if (!car_error) {
      auto ok = samples.car_data_text(t, text);
      if (!ok) ok = parsed(text, [&](const json::Value& m) { return samples.car_data(t, m); });
      if (*ok) {
        if (!car_room && !samples.car_u().empty()) {
          samples.reserve(room(samples.car_u().size(), text.size()), 0);
          car_room = true;
        }
        return;
      }
      car_error = ok->error();
    }
    // The build fails on the refused message, with the clock base's error when the lap facts,
    // which read the clock base over all the car data first, would meet one.
    if (!clock_error)
      if (auto offset = telemetry::clock_offset(t, text); !offset) clock_error = offset.error();
  }

  void position(const std::string& text) {
    if (position_error) return;
    auto ok = samples.position_text(text);
    if (!ok) ok = parsed(text, [&](const json::Value& m) { return samples.position(m); });
    if (!*ok) position_error = ok->error();
    else if (!position_room && !samples.pos_u().empty()) {
      samples.reserve(0, room(samples.pos_u().size(), text.size()));
      position_room = true;
    }
  }

  template <class F>
  static Result<void> parsed(const std::string& text, F take) {
    auto m = json::parse(text);
    if (!m) return std::unexpected(m.error());
    return take(*m);
  }

  bool has(std::string_view topic) const { return topics.contains(topic); }

  // The topics as the lap facts read them from a session cache: the rows parsed, and the clock
  // base the samples found.
  laps::Topics for_laps() const {
    return laps::Topics{
        [this](std::string_view topic) { return has(topic); },
        [this](std::string_view topic) -> Result<std::vector<std::pair<int64_t, json::Value>>> {
          std::vector<std::pair<int64_t, json::Value>> out;
          auto it = topics.find(topic);
          if (it == topics.end()) return out;
          out.reserve(it->second.size());
          for (const pq::TopicRow& row : it->second) {
            auto m = json::parse(row.data);
            if (!m) return std::unexpected(m.error());
            out.emplace_back(row.t, std::move(*m));
          }
          return out;
        },
        [this]() -> Result<std::optional<int64_t>> {
          if (!has("CarData")) return std::optional<int64_t>();
          if (clock_error) return std::unexpected(*clock_error);
          return samples.base();
        }};
  }
};

// A recording's items read and converted on a thread of their own, a batch at a time, so that
// turning the lines into texts and reading the car data and positions out of them run side by
// side. The items and their order are the reader's.
class ReadAhead final : public replay::TextSource {
 public:
  // Takes `texts` over; throws std::system_error, leaving `texts` as it was, when the thread
  // cannot start.
  explicit ReadAhead(replay::Texts& texts) : texts_(std::move(texts)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      texts = std::move(texts_);
      throw;
    }
  }
  ~ReadAhead() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  std::optional<replay::TextItem> next() override {
    if (at_ == batch_.size()) {
      batch_.clear();
      at_ = 0;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !ready_.empty() || done_; });
      if (ready_.empty()) return std::nullopt;
      batch_ = std::move(ready_.front());
      ready_.pop_front();
      cv_.notify_all();
    }
    return std::move(batch_[at_++]);
  }

 private:
  static constexpr size_t BATCH = 64, BATCHES = 16;

  void run() {
    for (bool end = false; !end;) {
      std::vector<replay::TextItem> batch;
      batch.reserve(BATCH);
      while (batch.size() < BATCH) {
        auto item = texts_->next();
        if (!item) {
          end = true;
          break;
        }
        batch.push_back(std::move(*item));
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ready_.size() < BATCHES || stop_; });
      if (stop_) return;
      if (!batch.empty()) ready_.push_back(std::move(batch));
      done_ = end;
      cv_.notify_all();
    }
  }

  replay::Texts texts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<replay::TextItem>> ready_;  // guarded by mu_
  bool done_ = false, stop_ = false;                   // guarded by mu_
  std::vector<replay::TextItem> batch_;              // the consumer's own
  size_t at_ = 0;
  std::thread thread_;
};

Error not_cached(std::string_view topic, std::string_view path) {
  return Error(std::string(topic) + " is not cached for " + std::string(path), Error::Kind::Value);
}

// The lap facts and the telemetry table of what a build holds, written under root, failing as
// the two tables built from the written topics fail.
Result<void> derived_tables(const std::string& path, const Path& root, Held& held) {
  auto laps = laps::build(path, held.for_laps());
  if (!laps) return std::unexpected(laps.error());
  if (auto w = laps::write_table(path, root, *laps); !w) return std::unexpected(w.error());
  // The telemetry intake's failures, in its order: car data, then positions.
  if (!held.has("CarData")) return std::unexpected(not_cached("CarData", path));
  if (held.car_error) return std::unexpected(*held.car_error);
  if (!held.has("Position")) return std::unexpected(not_cached("Position", path));
  if (held.position_error) return std::unexpected(*held.position_error);
  auto tel = telemetry::write(path, root, std::move(held.samples), *laps);
  if (!tel) return std::unexpected(tel.error());
  return {};
}

// Steps 3 to 6 of a build, with the lock held. The recording is read once: the kept topics'
// rows, the lap facts' input and the telemetry samples all come from that one pass, and the
// tables are built from what it holds, failing as a build over the written topics would.
Result<void> build_locked(const Path& live_root, const std::string& path, const Path& recording, const OpenTexts& open) {
  const std::string key = key_of(path);
  const std::string pid = std::to_string(::getpid());
  // Named by session as well as process: two sessions built at once by one process must not
  // share (and delete) each other's half-written build.
  const Path b = live_root / (".build-" + pid + "-" + key);
  const Path o = live_root / (".old-" + pid + "-" + key);
  std::error_code ec;
  std::filesystem::remove_all(b, ec);

  std::vector<std::string> kept(std::begin(KEPT), std::end(KEPT));
  auto texts = open ? open(recording, kept) : replay::recording_texts(recording, kept);
  if (!texts) return std::unexpected(texts.error().context("reading " + recording.string()));
  try {
    *texts = std::make_unique<ReadAhead>(*texts);
  } catch (const std::system_error&) {
    // No second thread: the one pass runs on this one.
  }
  Held held;
  held.recording_bytes = std::filesystem::file_size(recording, ec);
  if (ec) held.recording_bytes = 0;
  while (auto item = (*texts)->next()) {
    if (!*item) return std::unexpected(item->error());
    replay::TextDelta& delta = **item;
    if (std::find(kept.begin(), kept.end(), delta.topic) == kept.end()) continue;
    if (delta.topic == "CarData") held.car_data(delta.t, delta.text);
    else if (delta.topic == "Position") held.position(delta.text);
    auto& rows = held.topics[delta.topic];
    rows.push_back({delta.t, static_cast<int32_t>(rows.size()), std::move(delta.text)});
  }
  texts->reset();

  std::filesystem::create_directories(cache::session_dir(path, b), ec);
  if (ec) return fail("creating " + cache::session_dir(path, b).string() + ": " + ec.message());
  auto write_topics = [&]() -> Result<void> {
    for (auto& [topic, rows] : held.topics) {
      Path file = cache::topic_file(path, topic, b);
      // The samples hold the car data and positions now: their texts go into the tables.
      const bool sampled = topic == "CarData" || topic == "Position";
      if (auto w = sampled ? pq::write_topic(file.string(), std::move(rows)) : pq::write_topic(file.string(), rows); !w)
        return std::unexpected(w.error());
      if (sampled) std::vector<pq::TopicRow>().swap(rows);
    }
    return {};
  };
  // The derived tables go beside the topics whatever KVT_OUT says: the swap moves the session
  // folder only.
  auto tables = [&] {
    cache::ScopedOutRoot scoped(b);
    return derived_tables(path, b, held);
  };
  // The topic tables are written on a thread of their own while the lap facts and telemetry are
  // built beside them: neither reads what the other writes. The failures keep their order.
  std::future<Result<void>> topics;
  try {
    topics = std::async(std::launch::async, write_topics);
  } catch (const std::system_error&) {
  }
  if (!topics.valid()) {
    if (auto w = write_topics(); !w) return w;
    if (auto t = tables(); !t) return t;
  } else {
    Result<void> t = tables();
    if (auto w = topics.get(); !w) return w;
    if (!t) return t;
  }

  const Path target = cache::session_dir(path, live_root);
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail("creating " + target.parent_path().string() + ": " + ec.message());
  std::filesystem::remove_all(o, ec);
  if (std::filesystem::exists(target, ec)) {
    std::filesystem::rename(target, o, ec);
    if (ec) return fail("moving " + target.string() + " aside: " + ec.message());
  }
  std::filesystem::rename(cache::session_dir(path, b), target, ec);
  if (ec) return fail("moving the new build to " + target.string() + ": " + ec.message());
  std::filesystem::remove_all(o, ec);
  std::filesystem::remove_all(b, ec);
  // The files inside were synced as they were written; the move itself lives in the parent.
  return cache::sync_folder(target.parent_path());
}

Result<void> build(const Path& live_root, const std::string& path, const Path& recording, const OpenTexts& open) {
  std::error_code ec;
  std::filesystem::create_directories(live_root, ec);
  if (ec) return fail("creating " + live_root.string() + ": " + ec.message());
  // The lock file is private: another local user could otherwise open it and hold the lock.
  const Path lock = live_root / ("." + key_of(path) + ".lock");
  Fd fd{::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return fail(errno_text(lock, "opening"));
  // Another process builds this session: leave it to that one.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return {};
  return build_locked(live_root, path, recording, open);
}

}  // namespace

Ring Ring::of(const Outline& outline) {
  Ring r;
  for (const json::Value& p : outline.points) {
    if (!p.is_arr() || p.as_arr().size() < 5) continue;
    const json::Array& a = p.as_arr();
    if (!a[0].is_number() || !a[1].is_number() || !a[4].is_number()) continue;
    r.x.push_back(a[0].number());
    r.y.push_back(a[1].number());
    r.frac.push_back(a[4].number());
  }
  return r;
}

std::pair<size_t, double> Ring::locate(std::optional<size_t> hint, double px, double py) const {
  const size_t n = size();
  if (n == 0) return {0, 0.0};
  size_t best = 0;
  double best_u = 0, best_d = std::numeric_limits<double>::infinity();
  bool any = false;
  auto consider = [&](size_t i) {
    size_t j = (i + 1) % n;
    double dx = x[j] - x[i], dy = y[j] - y[i];
    double u = ((px - x[i]) * dx + (py - y[i]) * dy) / std::max(dx * dx + dy * dy, 1e-9);
    u = std::clamp(u, 0.0, 1.0);
    double dist = std::hypot(x[i] + u * dx - px, y[i] + u * dy - py);
    if (dist < best_d) best = i, best_u = u, best_d = dist, any = true;
  };
  if (hint) {
    const int64_t m = static_cast<int64_t>(n);
    for (int64_t k = 0; k <= 40; ++k) {
      int64_t i = ((static_cast<int64_t>(*hint) - 20 + k) % m + m) % m;
      consider(static_cast<size_t>(i));
    }
  } else {
    for (size_t i = 0; i < n; ++i) consider(i);
  }
  if (!any) return {0, 0.0};
  size_t j = (best + 1) % n;
  double fj = j == 0 ? 1.0 : frac[j];
  return {best, frac[best] + best_u * (fj - frac[best])};
}

std::expected<std::vector<Asked>, Refusal> asked(const json::Value* drivers, const json::Value* laps) {
  if (!drivers || !drivers->is_arr() || drivers->as_arr().empty() || drivers->as_arr().size() > MAX_DRIVERS)
    return refuse(BAD_PARAMS, "drivers is a list of 1 to " + std::to_string(MAX_DRIVERS) + " car numbers");
  const json::Array& ds = drivers->as_arr();
  if (laps && !laps->is_null() && (!laps->is_arr() || laps->as_arr().size() != ds.size()))
    return refuse(BAD_PARAMS, "laps is a list, one lap (or null) per driver");
  std::vector<Asked> out;
  for (size_t i = 0; i < ds.size(); ++i) {
    Asked a{py::str_of(ds[i]), std::nullopt};
    if (laps && laps->is_arr()) {
      const json::Value& l = laps->as_arr()[i];
      if (l.type() == json::Type::I64) a.lap = l.as_i64();
      else if (l.type() == json::Type::U64 && l.as_u64() <= static_cast<uint64_t>(INT64_MAX))
        a.lap = static_cast<int64_t>(l.as_u64());
    }
    out.push_back(std::move(a));
  }
  return out;
}

Answer traces(const Path& dir, std::string_view path, const std::vector<Asked>& laps) {
  auto lt = pq::Table::read((dir / "laps.parquet").string());
  if (!lt) return failed(lt.error());
  auto tt = pq::Table::read((dir / "telemetry.parquet").string());
  if (!tt) return failed(tt.error());
  auto lc = lap_cols(*lt);
  if (!lc) return failed(lc.error());
  auto tc = tel_cols(*tt);
  if (!tc) return failed(tc.error());
  std::optional<Ring> ring;
  if (auto o = outline(*lt, *tt)) ring = Ring::of(*o);
  json::Array out;
  for (const Asked& a : laps) {
    auto one = one_lap(*lc, *tc, ring, a);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  json::Object o;
  o.push_back("path", std::string(path));
  o.push_back("step", STEP_M);
  o.push_back("laps", json::Value(std::move(out)));
  return json::Value(std::move(o));
}

Path live_root(const Where& where) { return where.recordings / ".traces"; }

std::expected<std::optional<Path>, Refusal> live_traces(const Where& where, std::string_view path, bool quick) {
  const Path root = live_root(where);
  Path dir;
  {
    cache::ScopedOutRoot scoped(root);
    dir = cache::out_dir(path, root);
  }
  // A build of this session runs: whatever the times, the answer is the traces there are until
  // it ends, and no second build starts. Only a recording gone from under it takes the long way.
  if (auto building = built_from(path); building && mtime(*building)) {
    if (mtime(dir / "telemetry.parquet")) return dir;
    return std::nullopt;
  }

  auto list = where.list_recordings(where.recordings);
  if (!list) return failed(list.error());
  std::optional<Path> file;
  if (list->is_arr())
    for (const json::Value& r : list->as_arr()) {
      const json::Value* s = r.find("session");
      const json::Value* f = r.find("file");
      if (s && s->is_str() && s->as_str() == path && f && f->is_str()) {
        file = Path(f->as_str());
        break;
      }
    }
  if (!file) return std::nullopt;

  auto t = mtime(dir / "telemetry.parquet");
  std::error_code ec;
  auto m = std::filesystem::last_write_time(*file, ec);
  if (ec) return refuse(FAILED, "reading the time of " + file->string() + ": " + ec.message());
  if (t && *t >= m) return dir;
  if (t) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::filesystem::file_time_type::clock::now() - *t);
    if (age.count() < (quick ? QUICK_S : SLOW_S)) return dir;
  }
  bool start = false;
  {
    std::lock_guard lock(building_mu);
    start = builds().emplace(path, *file).second;
  }
  if (start)
    appsvc::spawn([root, p = std::string(path), rec = *file, open = where.open_recording] {
      build_traces(root, p, rec, open);
    });
  if (t) return dir;
  return std::nullopt;
}

bool building(std::string_view path) {
  std::lock_guard lock(building_mu);
  return builds().contains(path);
}

void build_traces(const Path& live_root, const std::string& path, const Path& recording, const OpenTexts& open) {
  if (auto r = build(live_root, path, recording, open); !r)
    std::fputs(("[traces] " + path + ": " + r.error().message() + "\n").c_str(), stderr);
  std::lock_guard lock(building_mu);
  builds().erase(path);
}

Answer telemetry(const Where& where, std::string_view path, const std::vector<Asked>& laps) {
  const Path d1 = cache::out_dir(path, where.root);
  if (both_tables(d1)) return traces(d1, path, laps);
  const Path d2 = cache::out_dir(path, (where.root ? *where.root : cache::data_root()) / "recaps");
  if (both_tables(d2)) return traces(d2, path, laps);
  const std::string none = "no telemetry cached for " + std::string(path) + " yet";
  auto d3 = live_traces(where, path, false);
  if (!d3) return std::unexpected(d3.error());
  if (!*d3) return refuse(NOT_THERE, none);
  auto answer = traces(**d3, path, laps);
  if (answer || answer.error().code != NOT_THERE) return answer;
  auto d4 = live_traces(where, path, true);
  if (!d4) return std::unexpected(d4.error());
  if (!*d4) return refuse(NOT_THERE, none);
  return traces(**d4, path, laps);
}

}  // namespace kvt::views
