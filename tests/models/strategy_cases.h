// The case lines of tests/oracles/strategy_sim.py: one catch forecast ("F") or one undercut pair
// ("U") as tab-separated fields (numbers as Python reprs), read and written both ways, and the
// answer fields of a result as the script prints them.
#pragma once

#include <string>
#include <vector>

#include "models/strategy.h"
#include "numerics/py.h"

namespace kvt::testing {

// Turns forecast cases into single text lines and back, and prints results in the same number
// format. Writers and readers share no schema, only field positions, so a change to either line()
// must be matched in catch_case or undercut_case. Both readers take fields already cut by split,
// and numbers pass through num and dbl.
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1) out.push_back(s.substr(start, at - start));
  // The tail after the last separator is kept even when empty, so "a," gives "a" and "", and later
  // positions never shift.
  out.push_back(s.substr(start));
  return out;
}

inline std::string num(double x) { return py::repr_f64(x); }
// An empty optional still fills its field, which keeps the positions after it fixed.
inline std::string num(std::optional<double> x) { return x ? py::repr_f64(*x) : "none"; }
inline std::string num(std::optional<int64_t> x) { return x ? std::to_string(*x) : "none"; }
inline double dbl(const std::string& s) { return std::stod(s); }

// UndercutPair carries its own lap, tax1 and tax2; the catch input needs this wrapper to hold
// them.
struct CatchCase {
  strategy::CatchIn in;
  int64_t lap = 0;
  double tax1 = 0.0, tax2 = 0.0;
};

inline std::string line(const CatchCase& k) {
  const auto& in = k.in;
  std::string s = "F\t" + in.c + "\t" + in.a + "\t" + std::to_string(k.lap);
  // These seven values become fields 4 to 10, and r follows as field 11.
  for (double x : {in.g, in.pp.d, in.pp.v, in.pp.s, in.pp.vs, in.pp.c, in.tax_a}) s += "\t" + num(x);
  s += "\t" + num(in.r);
  for (double x : {in.noise, k.tax1, k.tax2}) s += "\t" + num(x);
  return s;
}

// The case of fields[0..14] of an "F" line.
inline CatchCase catch_case(const std::vector<std::string>& f) {
  // Indexing is unchecked: f needs at least 15 fields, and the tag in f[0] is not looked at.
  CatchCase k;
  k.in.c = f[1];
  k.in.a = f[2];
  k.lap = std::stoll(f[3]);
  k.in.g = dbl(f[4]);
  k.in.pp = {dbl(f[5]), dbl(f[6]), dbl(f[7]), dbl(f[8]), dbl(f[9])};
  k.in.tax_a = dbl(f[10]);
  // std::stod throws on "none", so the word is tested first and r stays unset.
  if (f[11] != "none") k.in.r = dbl(f[11]);
  k.in.noise = dbl(f[12]);
  k.tax1 = dbl(f[13]);
  k.tax2 = dbl(f[14]);
  return k;
}

inline std::string answer(const strategy::CatchOut& o) {
  return num(o.laps) + "\t" + num(o.lo) + "\t" + num(o.hi) + "\t" + num(o.p) + "\t" + num(o.tax_s) + "\t" + num(o.net_s);
}

inline std::string line(const strategy::UndercutPair& p) {
  std::string s = "U\t" + p.c + "\t" + p.a + "\t" + std::to_string(p.lap) + "\t" + std::to_string(p.k);
  for (double x : {p.g, p.pp.d, p.pp.v, p.pp.s, p.pp.vs, p.pp.c, p.b, p.b_se}) s += "\t" + num(x);
  // The casts give the braced list the single element type that deduction needs.
  for (int64_t x : {p.xc, p.xa, int64_t{p.xc_comp}, int64_t{p.xa_comp}, int64_t{p.yc}, int64_t{p.ya}})
    s += "\t" + std::to_string(x);
  for (double x : {p.eff.e[0], p.eff.e[1], p.eff.cov[0][0], p.eff.cov[0][1], p.eff.cov[1][0], p.eff.cov[1][1]})
    s += "\t" + num(x);
  for (const auto& [m, v] : p.deg) s += "\t" + num(m) + "\t" + num(v);
  for (double x : {p.loss, p.nc, p.na, p.tax1, p.tax2}) s += "\t" + num(x);
  for (const auto& t : p.others) {
    s += "\t";
    // Commas keep one car's times inside one tab field, however many there are.
    for (size_t j = 0; j < t.size(); ++j) s += (j ? "," : "") + num(t[j]);
  }
  return s;
}

// The pair of a "U" line whose last `others` fields are the other cars' line times.
inline strategy::UndercutPair undercut_case(const std::vector<std::string>& f, size_t others) {
  strategy::UndercutPair p;
  p.c = f[1];
  p.a = f[2];
  p.lap = std::stoll(f[3]);
  p.k = std::stoll(f[4]);
  p.g = dbl(f[5]);
  p.pp = {dbl(f[6]), dbl(f[7]), dbl(f[8]), dbl(f[9]), dbl(f[10])};
  p.b = dbl(f[11]);
  p.b_se = dbl(f[12]);
  p.xc = std::stoll(f[13]);
  p.xa = std::stoll(f[14]);
  p.xc_comp = std::stoi(f[15]);
  p.xa_comp = std::stoi(f[16]);
  p.yc = std::stoi(f[17]);
  p.ya = std::stoi(f[18]);
  p.eff.e = {dbl(f[19]), dbl(f[20])};
  p.eff.cov = {{{dbl(f[21]), dbl(f[22])}, {dbl(f[23]), dbl(f[24])}}};
  // Pair i sits at 25 + 2i and 26 + 2i, so the last (i = 2) takes 29 and 30 and loss starts at 31.
  for (size_t i = 0; i < 3; ++i) p.deg[i] = {dbl(f[25 + 2 * i]), dbl(f[26 + 2 * i])};
  p.loss = dbl(f[31]);
  p.nc = dbl(f[32]);
  p.na = dbl(f[33]);
  p.tax1 = dbl(f[34]);
  p.tax2 = dbl(f[35]);
  // The line holds no count of cars, so the caller supplies it; f needs 36 + others fields, each
  // with at least one time.
  for (size_t i = 0; i < others; ++i) {
    std::vector<double> t;
    for (const auto& x : split(f[36 + i], ',')) t.push_back(dbl(x));
    p.others.push_back(std::move(t));
  }
  return p;
}

inline std::string answer(const strategy::UndercutOut& o) { return num(o.p) + "\t" + num(o.gap_s) + "\t" + num(o.after_s); }

}  // namespace kvt::testing
