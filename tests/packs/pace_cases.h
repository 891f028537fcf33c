// Sessions in the layout of tests/oracles/pace_pack.py (case, lap, pred and stint lines, with
// the cons, pace and deg answers as IEEE bits): read from the committed table, written for the
// script's --stdin, and answered by the pace pack in the script's own line layout. A stint line
// carries its slope's standard error: written from stint_se::slope_ses of the fit, read into
// the stint's deg_se, which slope_ses hands back for a fit without a residual scale (a table
// fit has none), so "deg" answers with the table's errors.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "models/fuel.h"
#include "models/model.h"
#include "models/stint_se.h"
#include "packs/pace.h"
#include "tables/laps.h"

namespace kvt::packs::pace::cases {

struct Case {
  std::string name;
  double f = 0.0, sd = 0.0;
  laps::Laps laps;
  std::optional<model::Fit> fit;
  std::vector<std::string> want;  // the table's cons and pace lines
};

inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

inline std::optional<double> num(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::stod(s);
}

inline std::string bits(const std::optional<double>& v) {
  if (!v) return "";
  const uint64_t u = std::bit_cast<uint64_t>(*v);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((u >> (8 * i)) & 0xff));
    out += b;
  }
  return out;
}

// Shortest text that reads back to the same double (Python's float() reads it exactly).
inline std::string text(const std::optional<double>& v) {
  if (!v) return "";
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", *v);
  return b;
}

inline std::vector<Case> read(const std::string& all) {
  std::vector<Case> out;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    const auto f = split(line);
    if (f[0] == "case") {
      out.push_back({f[1], std::stod(f[2]), std::stod(f[3]), {}, std::nullopt, {}});
      if (f[4] == "1") out.back().fit = model::Fit{};
    } else if (f[0] == "lap") {
      laps::Lap l;
      l.driver = f[1];
      l.lap = std::stoll(f[2]);
      l.lap_time = num(f[3]);
      if (!f[4].empty()) l.stint = std::stoll(f[4]);
      l.clean = f[5] == "1";
      out.back().laps.push_back(l);
    } else if (f[0] == "pred") {
      out.back().fit->laps.push_back({f[1], std::stoll(f[2]), f[3] == "1", std::nullopt, num(f[4])});
    } else if (f[0] == "stint") {
      model::StintFit s;
      s.driver = f[1];
      s.stint = std::stoll(f[2]);
      s.pooled = f[3] == "1";
      if (f.size() > 4) s.deg_se = num(f[4]).value_or(0.0);
      out.back().fit->stints.push_back(s);
    } else if (f[0] == "cons" || f[0] == "pace" || f[0] == "deg") {
      out.back().want.push_back(line);
    }
  }
  return out;
}

// The case's input lines for the script's --stdin, "end" last.
inline std::string write(const Case& c) {
  std::ostringstream o;
  o << "case\t" << c.name << '\t' << text(c.f) << '\t' << text(c.sd) << '\t' << (c.fit ? 1 : 0) << '\n';
  for (const auto& l : c.laps)
    o << "lap\t" << l.driver << '\t' << l.lap << '\t' << text(l.lap_time) << '\t'
      << (l.stint ? std::to_string(*l.stint) : "") << '\t' << (l.clean ? 1 : 0) << '\n';
  if (c.fit) {
    for (const auto& p : c.fit->laps)
      o << "pred\t" << p.driver << '\t' << p.lap << '\t' << (p.used ? 1 : 0) << '\t' << text(p.residual_s) << '\n';
    const stint_se::SlopeSes ses = stint_se::slope_ses(*c.fit, c.laps);
    for (const auto& s : c.fit->stints)
      o << "stint\t" << s.driver << '\t' << s.stint << '\t' << (s.pooled ? 1 : 0) << '\t'
        << text(ses.at({s.driver, s.stint})) << '\n';
  }
  o << "end\n";
  return o.str();
}

inline std::string float_bits(const pq::Cell* c) {
  return c && c->kind() == pq::Cell::Kind::Float ? bits(std::get<double>(c->value())) : "";
}

// The pack's cons, pace and deg lines for the case.
inline std::vector<std::string> answer(const Case& c) {
  std::vector<std::string> out;
  const Consistency cons = consistency(c.laps, c.fit);
  for (const auto& [d, v] : cons.entries()) out.push_back("cons\t" + d + '\t' + bits(v.first) + '\t' + bits(v.second));
  fuel::Calibration fuel;
  fuel.s_per_lap = c.f;
  fuel.sd = c.sd;
  for (const auto& v : true_pace_values(c.laps, fuel, cons, c.fit))
    out.push_back("pace\t" + v.driver + '\t' + bits(v.pace) + '\t' + bits(v.gap) + '\t' + bits(v.se) + '\t' +
                  bits(v.gap_se));
  const grid::Owned stints = deg(c.laps, c.fit, fuel);
  for (const auto& [key, r] : stints.entries())
    out.push_back("deg\t" + std::get<std::string>(key[0].value) + '\t' + std::to_string(std::get<int64_t>(key[1].value)) +
                  '\t' + float_bits(r.get("median_s")) + '\t' + float_bits(r.get("deg_se")) + '\t' +
                  float_bits(r.get("deg_abs_se")));
  return out;
}

}  // namespace kvt::packs::pace::cases
