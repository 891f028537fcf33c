/*
 * Serves the two compiled-in catalogues and builds a fresh one from cached sessions. The build
 * runs in two passes: the first walks the year, meeting and session folders and files each session
 * under its circuit key, the second ranks each key's sessions and stops at the first whose tables
 * give an outline. Data that is absent moves the search on, while data that is there but cannot be
 * read ends the whole build with its error. The builder neither reads nor changes the built-in
 * objects, which are the only state shared between calls.
 */
#include "views/outlines.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>

#include "feed/cache.h"
#include "feed/pq.h"
#include "numerics/py.h"
#include "numerics/utf8_lossy.h"
#include "views/outline.h"
#include "views/trackmap.h"

namespace kvt::views {
namespace detail {
// The bytes of engine/data/circuit_outlines.json and circuit_layouts.json (generated at build
// time).
std::string_view circuit_outlines_json();
std::string_view circuit_layouts_json();
}  // namespace detail

namespace {

using Path = std::filesystem::path;

// The kind rank of a session path's ending; "_Sprint_Qualifying" is tested before
// "_Qualifying", which it also ends with.
int rank_of(std::string_view path) {
  static constexpr std::pair<std::string_view, int> ENDINGS[] = {
      {"_Sprint_Qualifying", 1}, {"_Sprint_Shootout", 2}, {"_Qualifying", 0}, {"_Race", 3}, {"_Sprint", 4}};
  for (const auto& [ending, rank] : ENDINGS)
    if (path.ends_with(ending)) return rank;
  // Any other ending sorts after the five named kinds of the same year, but such a session is
  // still tried.
  return 9;
}

Result<std::vector<std::filesystem::directory_entry>> listing(const Path& dir) {
  std::vector<std::filesystem::directory_entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // A failed open or increment sets ec, which ends the loop; the check below then drops the
  // partial list, so a caller never takes it for a complete one. The entries come in no set order.
  for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
  if (ec) return fail("listing " + dir.string() + ": " + ec.message());
  return out;
}

std::string name_of(const std::filesystem::directory_entry& e) { return utf8::lossy(e.path().filename().native()); }

// Anything but a number, such as the null speed of a fix, becomes null.
json::Value rounded(const json::Value& v, int n) {
  if (!v.is_number()) return json::Value();
  return py::round(v.number(), n);
}

// One catalogue entry from an outline: the points re-rounded element by element.
json::Value entry_of(const std::string& source, const Outline& o, json::Value corners) {
  // By position in a point: x, y and z keep one decimal, speed none and the lap fraction four, so
  // 0.123456 becomes 0.1235.
  static constexpr int DECIMALS[] = {1, 1, 1, 0, 4};
  json::Array points;
  points.reserve(o.points.size());
  for (const json::Value& p : o.points) {
    json::Array q;
    // Each point comes out with exactly five elements; one that is too short, or no array at all,
    // is filled up with nulls.
    for (size_t k = 0; k < 5; ++k)
      q.push_back(p.is_arr() && k < p.as_arr().size() ? rounded(p.as_arr()[k], DECIMALS[k]) : json::Value());
    points.emplace_back(std::move(q));
  }
  json::Object e;
  e.push_back("source", source);
  // An unset field is written as null, so every entry has the same keys.
  e.push_back("driver", o.driver ? json::Value(*o.driver) : json::Value());
  e.push_back("tla", o.tla ? json::Value(*o.tla) : json::Value());
  e.push_back("lap", o.lap ? json::Value(*o.lap) : json::Value());
  e.push_back("lap_time", o.lap_time ? json::Value(*o.lap_time) : json::Value());
  e.push_back("points", json::Value(std::move(points)));
  e.push_back("corners", std::move(corners));
  return json::Value(std::move(e));
}

// The "circuits" object of a built-in text; the build embeds texts that parse, so one that
// does not is a faulty build.
json::Object circuits_of(std::string_view text, const char* name) {
  auto parsed = json::parse(text);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", name);
    std::abort();
  }
  const json::Value* c = parsed->find("circuits");
  // The object is returned by value because c points into parsed, which ends with this function.
  return c && c->is_obj() ? c->as_obj() : json::Object();
}

}  // namespace

const json::Object& outlines() {
  static std::once_flag once;
  static json::Object circuits;
  std::call_once(once, [] { circuits = circuits_of(detail::circuit_outlines_json(), "circuit_outlines.json"); });
  return circuits;
}

const json::Object& layouts() {
  static std::once_flag once;
  static json::Object circuits;
  std::call_once(once, [] { circuits = circuits_of(detail::circuit_layouts_json(), "circuit_layouts.json"); });
  return circuits;
}

std::optional<int64_t> circuit_key(const json::Value& session_info) {
  const json::Value* meeting = session_info.find("Meeting");
  const json::Value* circuit = meeting ? meeting->find("Circuit") : nullptr;
  const json::Value* key = circuit ? circuit->find("Key") : nullptr;
  if (!key || !key->is_int()) return std::nullopt;
  // A larger unsigned value would turn negative in the cast below: 2^63 would become -2^63 and
  // pass for a real key.
  if (key->type() == json::Type::U64 && key->as_u64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return key->type() == json::Type::I64 ? key->as_i64() : static_cast<int64_t>(key->as_u64());
}

Result<json::Value> circuit_outlines(const std::optional<Path>& root, const std::vector<int64_t>& keys) {
  const Path base = root ? *root : cache::data_root();
  const std::set<int64_t> wanted(keys.begin(), keys.end());
  // Circuit key -> (year folder, kind rank, session path).
  std::map<int64_t, std::vector<std::tuple<std::string, int, std::string>>> filed;
  auto years = listing(base);
  if (!years) return std::unexpected(years.error());
  for (const auto& y : *years) {
    const std::string year = name_of(y);
    // Skips folders such as "recaps" before they are listed. The empty test is needed because
    // all_of is true for an empty name.
    if (year.empty() || !std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto meetings = listing(y.path());
    if (!meetings) return std::unexpected(meetings.error());
    for (const auto& m : *meetings) {
      // Every entry of a year folder is a meeting folder; a plain file there fails the scan.
      auto sessions = listing(m.path());
      if (!sessions) return std::unexpected(sessions.error());
      for (const auto& s : *sessions) {
        std::error_code ec;
        // Unlike in a year folder, a plain file here is skipped, and so is an entry whose type
        // cannot be read.
        if (!s.is_directory(ec)) continue;
        const std::string path = year + "/" + name_of(m) + "/" + name_of(s);
        auto info = cache::read_keyframe(path, "SessionInfo", root);
        if (!info) return std::unexpected(info.error());
        // A keyframe that is absent, or that names no wanted circuit, only leaves this session
        // out; a failed read has already ended the scan above.
        if (!*info) continue;
        auto k = circuit_key(**info);
        if (!k || !wanted.contains(*k)) continue;
        filed[*k].emplace_back(year, rank_of(path), path);
      }
    }
  }

  json::Object circuits;
  for (auto& [key, sessions] : filed) {
    // Newest year first, then lowest kind rank, so a 2024 race goes before a 2023 qualifying.
    // Years compare as text, which agrees with their numeric order while the names are equally
    // long. The path breaks ties, which keeps the choice independent of the order the folders were
    // listed in.
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
      return std::get<2>(a) < std::get<2>(b);
    });
    for (const auto& [year, rank, path] : sessions) {
      const Path dir = cache::out_dir(path, root);
      std::error_code ec;
      // Both tables are needed; with either one missing, the next session in order gets its turn.
      if (!std::filesystem::exists(dir / "laps.parquet", ec) || !std::filesystem::exists(dir / "telemetry.parquet", ec))
        continue;
      auto laps = pq::Table::read((dir / "laps.parquet").string());
      if (!laps) return std::unexpected(laps.error());
      auto tel = pq::Table::read((dir / "telemetry.parquet").string());
      if (!tel) return std::unexpected(tel.error());
      auto o = outline(*laps, *tel);
      if (!o) continue;
      // Read only once the outline exists, so a bad corners table matters only for the session
      // that is chosen.
      auto corners = corners_of(dir);
      if (!corners) return fail(corners.error().message);
      circuits.push_back(std::to_string(key), entry_of(path, *o, std::move(*corners)));
      // One entry per circuit. A key whose sessions all fall through gets no entry at all, not an
      // empty one.
      break;
    }
  }
  json::Object out;
  out.push_back("circuits", json::Value(std::move(circuits)));
  return json::Value(std::move(out));
}

std::string outlines_note(int64_t unix_seconds) {
  using namespace std::chrono;
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past, so -1 second falls on 31 Dec 1969; a plain cast to days would
  // truncate it to 1 Jan 1970.
  year_month_day d{floor<days>(sys_seconds(seconds(unix_seconds)))};
  // Months count from 1 and the table from 0, hence the - 1. The day goes through unsigned to
  // print as a bare number, without a leading zero.
  std::string date = std::to_string(static_cast<unsigned>(d.day())) + " " + MONTHS[static_cast<unsigned>(d.month()) - 1] +
                     " " + std::to_string(static_cast<int>(d.year()));
  return "Each calendar circuit's outline by F1's circuit key, as `track` gives it: the fastest clean lap of the "
         "circuit's newest cached qualifying (else race), every fix at the median of the clean laps' there. Written "
         "by `kvt-engine outlines` on " +
         date + ".";
}

}  // namespace kvt::views
