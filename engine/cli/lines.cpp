// Exact decimal text: a double is mant * 2^exp exactly, so its value times a power of ten
// is a rational with a power-of-two denominator, and the rounding is one integer division.
#include "cli/lines.h"

#include <gmp.h>

#include <cmath>
#include <cstdint>

#include "numerics/py.h"
#include "numerics/quote.h"
#include "numerics/utf8.h"

namespace kvt::cli {

namespace {

// An mpz that frees itself.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// |x| * 10^p10 (x finite), split into its floor and whether it is exactly zero.
void scaled(double a, unsigned long p10, Mpz& num, long& exp2) {
  int e = 0;
  double m = std::frexp(a, &e);
  auto mant = static_cast<uint64_t>(std::ldexp(m, 53));
  exp2 = long(e) - 53;
  mpz_set_ui(num.v, mant);
  Mpz p;
  mpz_ui_pow_ui(p.v, 10, p10);
  mpz_mul(num.v, num.v, p.v);
}

// |x| * 10^p10 rounded to an integer, ties to even.
void rounded(double a, unsigned long p10, Mpz& q) {
  Mpz num;
  long exp2 = 0;
  scaled(a, p10, num, exp2);
  if (exp2 >= 0) {
    mpz_mul_2exp(q.v, num.v, static_cast<mp_bitcnt_t>(exp2));
    return;
  }
  auto k = static_cast<mp_bitcnt_t>(-exp2);
  Mpz r, half;
  mpz_fdiv_q_2exp(q.v, num.v, k);
  mpz_fdiv_r_2exp(r.v, num.v, k);
  mpz_setbit(half.v, k - 1);
  int c = mpz_cmp(r.v, half.v);
  if (c > 0 || (c == 0 && mpz_odd_p(q.v))) mpz_add_ui(q.v, q.v, 1);
}

// True when the whole part of |x| * 10^p10 is above zero.
bool whole_above_zero(double a, unsigned long p10) {
  Mpz num, q;
  long exp2 = 0;
  scaled(a, p10, num, exp2);
  if (exp2 >= 0) return mpz_sgn(num.v) > 0;
  mpz_fdiv_q_2exp(q.v, num.v, static_cast<mp_bitcnt_t>(-exp2));
  return mpz_sgn(q.v) > 0;
}

// The digits of |x| * 10^(shift + decimals), rounded, with the point `decimals` from the right.
std::string point_text(double x, unsigned shift, int decimals) {
  Mpz q;
  rounded(std::fabs(x), shift + static_cast<unsigned long>(decimals), q);
  std::string digits(mpz_sizeinbase(q.v, 10) + 1, '\0');
  mpz_get_str(digits.data(), 10, q.v);
  digits.resize(std::char_traits<char>::length(digits.c_str()));
  auto n = static_cast<size_t>(decimals);
  if (digits.size() < n + 1) digits.insert(0, n + 1 - digits.size(), '0');
  if (n > 0) digits.insert(digits.size() - n, 1, '.');
  return std::signbit(x) ? "-" + digits : digits;
}

std::string non_finite(double x) { return std::isnan(x) ? "NaN" : (x > 0 ? "inf" : "-inf"); }

}  // namespace

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(std::string_view s, size_t width, char align) {
  size_t n = code_points(s);
  std::string out;
  if (n >= width) return std::string(s);
  if (align == '>') out.append(width - n, ' ');
  out.append(s);
  if (align != '>') out.append(width - n, ' ');
  return out;
}

std::string shown(std::string_view s) {
  if (!utf8::valid(s)) return quote::quoted(s);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = utf8::next(s, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return quote::quoted(s);
  }
  return std::string(s);
}

std::string_view first_code_points(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return s.substr(0, i);
}

std::string fixed(double x, int decimals) {
  if (!std::isfinite(x)) return non_finite(x);
  return point_text(x, 0, decimals);
}

std::string duration(double seconds, int decimals) {
  if (!std::isfinite(seconds)) return non_finite(seconds) + "s";
  static constexpr const char* UNITS[] = {"s", "ms", "\u00b5s", "ns"};
  double a = std::fabs(seconds);
  unsigned k = 0;
  while (k < 3 && !whole_above_zero(a, 3 * k)) ++k;
  return point_text(seconds, 3 * k, decimals) + UNITS[k];
}

std::string render(const Real& r, const Pattern& pattern) {
  std::string s = pattern.precision < 0 ? py::repr_f64(r.x) : fixed(r.x, pattern.precision);
  return pad(s, pattern.width, pattern.align ? pattern.align : '>');
}

std::string render(const Duration& d, const Pattern& pattern) {
  return pad(duration(d.seconds, pattern.precision < 0 ? 0 : pattern.precision), pattern.width, pattern.align ? pattern.align : '>');
}

}  // namespace kvt::cli
