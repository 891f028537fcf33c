// The recap build: the input loaded from a session cache, the envelope's common keys in their
// order, the kind's summary with its first seven facts, the stewards' section and the car section.
#include "recap/recap.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <system_error>

#include "feed/cache.h"
#include "feed/pq.h"
#include "numerics/clock.h"
#include "numerics/js.h"
#include "numerics/py.h"
#include "numerics/utf8.h"
#include "recap/recapcar.h"

namespace kvt::recap {

namespace fs = std::filesystem;

namespace {

// The text upper-cased letter by letter ("Pérez" gives "PÉREZ"), by the C library's Unicode case
// table; text that is not UTF-8 only has its ASCII letters raised.
std::string upper(const std::string& s) {
  // The locale handle is made on the first call and kept for the life of the process. Where the C
  // library can't supply it the handle is null, and the ASCII branch below does the work.
  static const locale_t utf8_ctype = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  // The whole text is checked before the loop starts, so the loop has no branch for a broken
  // sequence.
  if (!utf8_ctype || !utf8::valid(s)) {
    for (char c : s) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = utf8::next(s, i);
    cp = static_cast<uint32_t>(::towupper_l(static_cast<wint_t>(cp), utf8_ctype));
    // The byte count comes from the raised code point, not from the source letter, since the two
    // can differ in length. "é" is U+00E9 and becomes U+00C9, which the two-byte branch writes as
    // 0xC3 0x89.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}


// The lap facts: "laps.parquet" only when it is as new as the TimingData it was made from, so
// timing pulled again after the table was written is never summarised from the old laps.
Result<laps::Laps> lap_facts(std::string_view key, const Path& root) {
  const Path table = cache::out_dir(key, root) / "laps.parquet";
  std::error_code ec, ec2;
  auto made = fs::last_write_time(table, ec);
  auto timing = fs::last_write_time(cache::topic_file(key, "TimingData", root), ec2);
  // Both times must be readable, so a missing table or timing file leads to a fresh build. Equal
  // times count as new enough.
  if (!ec && !ec2 && made >= timing) {
    // Once the table is judged current, a failure to read it is returned as an error; there is no
    // second try through laps::build.
    auto t = pq::Table::read(table.string());
    if (!t) return std::unexpected(t.error());
    return laps::from_table(*t);
  }
  return laps::build(key, root);
}

// A SessionData "QualifyingPart" as an integer: integers, finite floats truncated, booleans, texts
// by int_str; anything else none.
std::optional<int64_t> part_of(const json::Value& v) {
  // NaN and infinity have no integer value, so they are turned away before the conversion.
  if (v.type() == json::Type::F64 && !std::isfinite(v.as_f64())) return std::nullopt;
  if (v.is_number() || v.is_bool()) return py::int_of(v);
  if (v.is_str()) return py::int_str(v.as_str());
  return std::nullopt;
}

}  // namespace

// Each slot can be replaced by the caller to swap one section of the recap. An empty qualifying or
// practice slot makes compute call the built-in function anyway, while an empty car slot makes
// build leave the car section out. The lambdas wrap plain summaries in a Result so that a
// replacement may fail.
Parts default_parts() {
  Parts p;
  p.qualifying = [](const Ctx& ctx) -> Result<Summary> { return quali_part(ctx); };
  p.practice = [](const Ctx& ctx) -> Result<Summary> { return practice_part(ctx); };
  p.car = [](std::string_view key, const Path& root, const laps::Laps& laps) { return recapcar::part(key, root, laps); };
  return p;
}

// The keyframe wins when there is one with content. An absent keyframe, or one that is falsy in
// the Python sense such as an empty object, gives way to laps::final_state. A keyframe that can't
// be read is an error and doesn't fall back.
Result<json::Value> final_of(std::string_view key, std::string_view topic, const Path& root) {
  auto kf = cache::read_keyframe(key, topic, root);
  if (!kf) return std::unexpected(kf.error());
  if (*kf && py::truthy(**kf)) return **kf;
  return laps::final_state(key, topic, root);
}

// Returns pointers into v, so v must outlive the result and stay unchanged. An array keeps its
// order. An object is ordered by its keys read as integers, so "10", "2", "1" come out as 1, 2,
// 10. Any other value gives an empty list.
std::vector<const json::Value*> items(const json::Value& v) {
  std::vector<const json::Value*> out;
  if (v.is_arr()) {
    for (const json::Value& e : v.as_arr()) out.push_back(&e);
  } else if (v.is_obj()) {
    std::vector<std::pair<int64_t, const json::Value*>> keyed;
    for (const auto& [k, e] : v.as_obj())
      keyed.emplace_back(py::int_str(k).value_or(std::numeric_limits<int64_t>::max()), &e);
    // Keys that are not integers were given the largest value, so they go last; the stable sort
    // keeps them in the object's own order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [n, e] : keyed) out.push_back(e);
  }
  return out;
}

// The match is on part of the name, so "Sprint Shootout" and "Sprint Qualifying" both give
// "qualifying", while "Sprint", "Race" and an empty name fall through to "race". The views point
// at string literals and stay valid for good.
std::string_view kind_of(std::string_view name) {
  if (name.find("Practice") != std::string_view::npos) return "practice";
  if (name.find("Qualifying") != std::string_view::npos || name.find("Shootout") != std::string_view::npos)
    return "qualifying";
  return "race";
}

// Gathers what compute needs into one Input. The first read that fails ends the load with its
// error, whereas entries of an unexpected shape are just skipped.
Result<Input> load(std::string_view key_given, const Path& root) {
  const std::string key(trim(key_given));
  Input in;
  in.key = key;
  auto info = final_of(key, "SessionInfo", root);
  if (!info) return std::unexpected(info.error());
  in.session_info = std::move(*info);
  auto dl = final_of(key, "DriverList", root);
  if (!dl) return std::unexpected(dl.error());
  if (dl->is_obj()) {
    for (const auto& [n, d] : dl->as_obj()) {
      if (!d.is_obj() || !d.find("Tla")) continue;
      Drv drv{n, text_of(js::get(d, "Tla")), text_of(js::get(d, "FirstName")), upper(text_of(js::get(d, "LastName"))),
              text_of(js::get(d, "TeamName")), std::nullopt};
      const json::Value& colour = js::get(d, "TeamColour");
      // "3671C6" becomes "#3671C6". An empty or non-text colour stays unset and is written as null
      // by compute.
      if (colour.is_str() && !colour.as_str().empty()) drv.colour = "#" + colour.as_str();
      in.drivers.push_back(std::move(drv));
    }
  }
  // Compared as numbers, since as text "10" would come before "4". A number that can't be read
  // counts as 999 and so sorts behind the lower ones.
  std::stable_sort(in.drivers.begin(), in.drivers.end(), [](const Drv& a, const Drv& b) {
    return py::int_str(a.n).value_or(999) < py::int_str(b.n).value_or(999);
  });
  auto lf = lap_facts(key, root);
  if (!lf) return std::unexpected(lf.error());
  in.laps = std::move(*lf);

  auto status = cache::read_messages(key, "TrackStatus", root);
  if (!status) return std::unexpected(status.error());
  for (const auto& [t, m] : *status)
    if (const json::Value& s = js::get(m, "Status"); s.is_str()) in.track_status.emplace_back(t, s.as_str());
  auto rcm = cache::read_messages(key, "RaceControlMessages", root);
  if (!rcm) return std::unexpected(rcm.error());
  for (const auto& [t, m] : *rcm)
    for (const json::Value* e : items(js::get(m, "Messages"))) {
      if (const json::Value& s = js::get(*e, "Message"); s.is_str()) in.messages.emplace_back(t, s.as_str());
      // The base is the message's clock time less its stream time, that is, the clock at stream
      // zero. The largest is kept: a message stamped 1000500 and received at 500 gives 1000000,
      // while one with the same stamp received at 900 gives 999600 and changes nothing. Unreadable
      // stamps and overflowing differences are left out.
      int64_t base = 0;
      if (const json::Value& u = js::get(*e, "Utc"); u.is_str())
        if (auto ms = clock::feed_ms(u.as_str()); ms && !__builtin_sub_overflow(*ms, t, &base))
          in.stamp_base = std::max(in.stamp_base.value_or(base), base);
    }
  auto ss = cache::read_messages(key, "SessionStatus", root);
  if (!ss) return std::unexpected(ss.error());
  for (const auto& [t, m] : *ss)
    if (const json::Value& s = js::get(m, "Status"); s.is_str()) in.session_status.emplace_back(t, s.as_str());
  auto sd = cache::read_messages(key, "SessionData", root);
  if (!sd) return std::unexpected(sd.error());
  for (const auto& [t, m] : *sd)
    for (const json::Value* e : items(js::get(m, "Series"))) {
      auto part = part_of(js::get(*e, "QualifyingPart"));
      if (!part) continue;
      // Only the first message naming a part sets its time; repeats of the same part are ignored.
      if (std::none_of(in.quali_parts.begin(), in.quali_parts.end(), [&](const auto& p) { return p.first == *part; }))
        in.quali_parts.emplace_back(*part, t);
    }
  // Sorted by part number, which compute relies on when it takes the last part begun by a lap's
  // end.
  std::sort(in.quali_parts.begin(), in.quali_parts.end());

  // The first pair is spelled out because it fixes the element type of the list; the braces after
  // it are converted to that type. Each slot points into the Input being filled.
  for (auto [topic, slot] : {std::pair{"TimingData", &in.timing_data}, {"TimingAppData", &in.timing_app},
                             {"TimingStats", &in.timing_stats}, {"PitStopSeries", &in.pit_stops},
                             {"OvertakeSeries", &in.overtakes}}) {
    auto v = final_of(key, topic, root);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  return in;
}

// Works from the Input and the parts alone. The order of the push_back calls is the order of the
// keys in the result. The only error it returns is one from the practice or qualifying part.
Result<json::Value> compute(const Input& in, const Parts& parts) {
  // The session's span from its laps; a lap without a start counts from its end less its time.
  std::optional<int64_t> start;
  for (const laps::Lap& l : in.laps) {
    std::optional<int64_t> s = l.t_start;
    if (!s && timed(l)) {
      // A lap time beyond the stream clock gives no start rather than a wrapped one.
      const double ms = std::trunc(*l.lap_time * 1000.0);
      int64_t begun = 0;
      // The bound lies below the 64-bit limit of about 9.22e18, so the cast is defined, and NaN
      // fails the comparison too. A lap ending at 100000 ms with a time of 90.5 s gives a start of
      // 9500.
      if (std::fabs(ms) < 9.0e18 && !__builtin_sub_overflow(l.t_end, static_cast<int64_t>(ms), &begun)) s = begun;
    }
    if (s && (!start || *s < *start)) start = s;
  }
  // With no usable start the session counts from stream time 0.
  const int64_t start_ms = start.value_or(0);
  int64_t end_ms = start_ms;
  if (!in.laps.empty()) {
    end_ms = in.laps.front().t_end;
    for (const laps::Lap& l : in.laps) end_ms = std::max(end_ms, l.t_end);
  }
  // For each lap number, the earliest moment a car finished it. If one car ends lap 5 at 500000
  // and another at 498000, the map holds 498000, and lap_at dates the spells by it.
  LapMap lap_map;
  for (const laps::Lap& l : in.laps) {
    auto [it, fresh] = lap_map.emplace(l.lap, l.t_end);
    if (!fresh) it->second = std::min(it->second, l.t_end);
  }
  const std::string name = text_of(js::get(in.session_info, "Name"));
  const std::string_view kind = kind_of(name);
  const bool race = kind == "race";
  Ctx ctx{in, deleted_laps(in.messages, in.laps), start_ms};

  json::Object r;
  r.push_back("v", VERSION);
  r.push_back("path", in.key);
  // The year is the key's first four characters; a shorter key, or one that doesn't begin with a
  // number, gives null.
  std::optional<int64_t> year = in.key.size() >= 4 ? py::int_str(std::string_view(in.key).substr(0, 4)) : std::nullopt;
  r.push_back("year", or_null(year));
  const json::Value& meeting = js::get(in.session_info, "Meeting");
  r.push_back("meeting", text_of(js::get(meeting, "Name")));
  r.push_back("circuit", text_of(js::get(js::get(meeting, "Circuit"), "ShortName")));
  r.push_back("country", text_of(js::get(js::get(meeting, "Country"), "Name")));
  r.push_back("session", name);
  r.push_back("kind", std::string(kind));
  r.push_back("sprint", name.find("Sprint") != std::string::npos);
  r.push_back("start", text_of(js::get(in.session_info, "StartDate")));
  r.push_back("gmt_offset", text_of(js::get(in.session_info, "GmtOffset")));
  r.push_back("duration_s", py::round(span_ms(start_ms, end_ms) / 1000.0, 1));

  json::Array drivers;
  for (const Drv& d : in.drivers) {
    json::Object o;
    o.push_back("n", d.n);
    o.push_back("tla", d.tla);
    o.push_back("first", d.first);
    o.push_back("last", d.last);
    o.push_back("team", d.team);
    o.push_back("colour", or_null(d.colour));
    drivers.emplace_back(std::move(o));
  }
  r.push_back("drivers", json::Value(std::move(drivers)));

  // Keyed by driver number in the order of the driver list. A listed driver without laps still
  // gets an empty list, and laps of a car missing from the list are not written.
  json::Object lap_lists;
  for (const Drv& d : in.drivers) {
    json::Array list;
    for (const laps::Lap* l : ctx.mine(d.n)) {
      json::Object o;
      o.push_back("l", l->lap);
      o.push_back("t", or_null(l->lap_time));
      o.push_back("s", json::Value(json::Array{or_null(l->s1), or_null(l->s2), or_null(l->s3)}));
      o.push_back("c", or_null(l->compound));
      o.push_back("a", or_null(l->tyre_age));
      o.push_back("n", or_null(l->stint));
      o.push_back("p", or_null(l->position));
      o.push_back("e", tenths_s(span_ms(start_ms, l->t_end)));
      o.push_back("v", or_null(l->speed_st));
      // The letters are added in a fixed order, so a pit-in lap under neutralisation reads "in"
      // and a deleted out-lap reads "ox".
      std::string flags;
      if (l->pit_in) flags += 'i';
      if (l->pit_out) flags += 'o';
      if (l->neutral) flags += 'n';
      if (ctx.is_deleted(l->driver, l->lap)) flags += 'x';
      if (l->clean) flags += 'c';
      o.push_back("f", flags);
      if (kind == "qualifying") {
        json::Value q;
        if (!in.quali_parts.empty()) {
          // A lap that ended before the first part began is still given that part. With part 1
          // from 0 and part 2 from 1200000, a lap ending at 1300000 gets 2. When no parts are
          // known the value stays null.
          q = in.quali_parts.front().first;
          for (const auto& [part, t] : in.quali_parts)
            if (t <= l->t_end) q = part;
        }
        o.push_back("q", q);
      }
      list.emplace_back(std::move(o));
    }
    lap_lists.set(d.n, json::Value(std::move(list)));
  }
  r.push_back("laps", json::Value(std::move(lap_lists)));

  json::Array spell_list;
  for (const auto& [what, from, to] : spells(in.track_status, end_ms)) {
    // Outside a race only red flags are listed, and without lap numbers.
    if (!race && what != "RED") continue;
    json::Object o;
    o.push_back("kind", what);
    // A spell that began before the first lap is shown as starting at 0, not at a negative time.
    o.push_back("from_s", py::round(py::max(span_ms(start_ms, from), 0.0) / 1000.0, 1));
    o.push_back("to_s", tenths_s(span_ms(start_ms, to)));
    if (race) {
      o.push_back("from_lap", lap_at(lap_map, from));
      o.push_back("to_lap", lap_at(lap_map, to));
    }
    spell_list.emplace_back(std::move(o));
  }
  r.push_back("spells", json::Value(std::move(spell_list)));
  r.push_back("traps", json::Value(traps(ctx)));

  Summary summary;
  if (race) {
    summary = race_part(ctx, lap_map);
  } else {
    const auto& fn = kind == "qualifying" ? parts.qualifying : parts.practice;
    auto s = fn ? fn(ctx) : kind == "qualifying" ? Result<Summary>(quali_part(ctx)) : Result<Summary>(practice_part(ctx));
    if (!s) return std::unexpected(s.error());
    summary = std::move(*s);
  }
  // The summary's key is the kind itself, so a reader takes the value of "kind" to find it.
  r.push_back(std::string(kind), std::move(summary.first));
  json::Array facts;
  for (size_t i = 0; i < summary.second.size() && i < 7; ++i)
    facts.emplace_back(json::Object{{"text", json::Value(summary.second[i])}});
  r.push_back("facts", json::Value(std::move(facts)));
  return json::Value(std::move(r));
}

Result<json::Value> build(std::string_view key, const Path& root) { return build(key, root, default_parts()); }

// Loads, computes, then adds the stewards and car sections. The trimmed key is used for reading,
// the key as given for messages.
Result<json::Value> build(std::string_view key_given, const Path& root, const Parts& parts) {
  const std::string key(trim(key_given));
  auto in = load(key, root);
  if (!in) return std::unexpected(in.error());
  // Checked before compute, which would otherwise return a recap of zero length.
  if (in->laps.empty()) return fail(std::string(key_given) + ": no laps in its timing");
  auto made = compute(*in, parts);
  if (!made) return std::unexpected(made.error());
  json::Value recap = std::move(*made);
  json::Object& r = recap.obj_mut();
  r.push_back("stewards", recapcar::stewards(key, root, in->laps));

  // There are three outcomes: an error is reported on stderr and the recap goes out without a car
  // section, an empty optional leaves the section out silently, and a value is added. A car
  // failure therefore never fails the build.
  auto car = parts.car ? parts.car(key, root, in->laps) : Result<std::optional<json::Value>>(std::nullopt);
  if (!car) {
    std::string line = "recap " + std::string(key_given) + ": no car data: " + car.error().message() + "\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
  } else if (*car) {
    const json::Value section = std::move(**car);  // shared with the recap's member, not copied
    recap.obj_mut().push_back("car", section);
    // Runs last because it edits the "facts" list that compute has put in place.
    car_fact(recap, section);
  }
  return recap;
}

}  // namespace kvt::recap
