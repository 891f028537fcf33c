// Scalar rules that fix every written number's value and text to the last bit: decimal
// rounding on the exact binary value, shortest round-trip float text, tolerant reading of
// numbers from feed text and JSON values, and scalar operations with settled NaN, signed-zero
// and tie behaviour. Pure functions, no state, safe from any thread; "no value" is nullopt.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/json.h"

namespace kvt::py {

// x correctly rounded to n decimals (ties to even) on its exact binary value; NaN and ±inf
// unchanged; a negative x that rounds to zero gives -0.0. Requires n <= 65535.
double round(double x, int n);
// x rounded half to even, saturated to the int64 range; NaN gives 0.
int64_t round_int(double x);

// The shortest text that reads back to x, in CPython's repr layout ("1e-05", "12.0", "inf").
std::string repr_f64(double x);
// Appends repr_f64(x) to out without a temporary string.
void append_repr_f64(std::string& out, double x);

// A double from feed text, as CPython's float() reads it, but ASCII digits only and any run of
// signs before inf/nan ("--inf" is -inf); surrounding Unicode white space is ignored.
std::optional<double> float_str(std::string_view s);
// A signed 64-bit integer from text, as CPython's int() in base 10 with ASCII digits only;
// no value beyond +-9223372036854775807 (so -2^63 gives none).
std::optional<int64_t> int_str(std::string_view s);

// A JSON value as an integer: booleans 0/1, numbers truncated and saturated, text by int_str;
// no value for null, containers and NaN.
std::optional<int64_t> int_of(const json::Value& v);
// A JSON value as a double: booleans 0/1, numbers as doubles, text by float_str; else no value.
std::optional<double> float_of(const json::Value& v);
// x when it holds a finite number, else no value: what a table column or a reply may hold.
inline std::optional<double> finite(std::optional<double> x) { return x && std::isfinite(*x) ? x : std::nullopt; }
// x when the integer type T holds it, else no value: a feed number beyond a narrower column's
// range (1e400 read as 2^63 - 1) is none rather than its wrapped low bits.
template <class T>
std::optional<int64_t> fits(std::optional<int64_t> x) {
  return x && std::in_range<T>(*x) ? x : std::nullopt;
}
// CPython's bool() of the decoded value (-0.0 is false, NaN true, empty containers false).
bool truthy(const json::Value& v);
// CPython's str() of the decoded value for scalars (unsigned above 2^63-1 as its double);
// arrays and objects as compact UTF-8 JSON text.
std::string str_of(const json::Value& v);
// str_of of each value, in order.
std::vector<std::string> str_of(const std::vector<json::Value>& vs);

// b when b > a, else a (a NaN in a stays; a NaN in b is never chosen).
inline double max(double a, double b) { return b > a ? b : a; }
// b when b < a, else a.
inline double min(double a, double b) { return b < a ? b : a; }
// CPython's float modulo: the result takes the sign of y; a zero result is zero signed as y.
double fmod(double x, double y);
// x * (180 / pi), the factor computed once as a double.
double degrees(double x);
// The C library's pow, always called (never replaced by a squaring).
double pow(double x, double y);
// 1 / c: divisions of a column by a constant are multiplications by this.
inline double recip(double c) { return 1.0 / c; }

}  // namespace kvt::py
