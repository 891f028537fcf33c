// Sums, medians, quantiles, rolling windows, sorted search and ordered merges of sequences.
// Each function names one fixed order of operations (compensated, sequential, 128-block
// pairwise, Kahan), so its result is the same to the last bit on every run and platform.
// Pure functions, no state, safe from any thread; "no value" and a null entry are nullopt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "numerics/error.h"

namespace kvt::py {

// An error of the value kind (an input that gives no result) whose text is `message` alone.
Error value_error(std::string message);
// An error of the statistics kind (statistics on empty data) whose text is `message` alone.
Error statistics_error(std::string message);
// True for value, statistics and singular-system errors: the ones analyses turn into "no result".
bool is_value_error(const Error& e);

// Compensated (Neumaier) sum; the first value is added to +0.0; empty gives 0.0. The
// compensation is applied only when it is non-zero and finite.
double sum(std::span<const double> xs);
// Plain left-to-right sum from +0.0.
double sum_seq(std::span<const double> xs);
// Column sum: the first n mod 128 values added in order from -0.0, the rest by pl_pairwise.
double pl_sum(std::span<const double> xs);
// pl_sum with every null counted as 0.0 in its place.
double pl_sum_opt(std::span<const std::optional<double>> xs);
// Pairwise sum of 16-lane blocks of 128 values, for a positive multiple of 128 values (any
// other length gives pl_sum's result).
double pl_pairwise(std::span<const double> xs);
// Kahan sum whose error term is only updated while it stays finite.
double pl_kahan(std::span<const double> xs);

// Sum of each window of w positions ending at i; null unless all w entries are present.
// While non-finite values are inside, the window gives what adding them gives (NaN, or an
// infinity of their sign). Nulls are skipped, never reset the running sum; w = 0 gives nulls.
std::vector<std::optional<double>> pl_rolling_sum(std::span<const std::optional<double>> xs,
                                                  size_t w);
// Smallest present value of each window of up to w positions ending at i, scanned in order
// with a value replacing the minimum only when strictly smaller (so a NaN met first stays and
// a later NaN is never taken); null when the window holds no value or w = 0.
std::vector<std::optional<double>> pl_rolling_min(std::span<const std::optional<double>> xs,
                                                  size_t w);

// statistics.median: the middle value, or the halved sum of the middle pair; empty gives none.
std::optional<double> median(std::span<const double> xs);
// median, with empty input failing as the statistics error "no median for empty data".
[[nodiscard]] Result<double> median_or_err(std::span<const double> xs);
// Column median: pl_quantile at 0.5.
std::optional<double> pl_median(std::span<const double> xs);
// Column quantile with linear interpolation over the total order of doubles: a whole
// position, or a neighbour equal to its value, gives the value itself; empty input or q
// outside [0, 1] (or NaN) gives none.
std::optional<double> pl_quantile(std::span<const double> xs, double q);

// The first position whose value is not less than x (bisect.bisect_left's probe sequence).
size_t bisect_left(std::span<const double> a, double x);
size_t bisect_left(std::span<const int64_t> a, int64_t x);
// The first position whose value is greater than x (bisect.bisect_right's probe sequence).
size_t bisect_right(std::span<const double> a, double x);
size_t bisect_right(std::span<const int64_t> a, int64_t x);

// A stable sort for comparators under which some values do not compare (NaN): such values
// count as equal. A bottom-up merge that takes from the right run only when its head is
// strictly less, so it stays in bounds and gives one fixed order for any comparator (the
// library's sorts may read past the range when the order is not strict weak).
template <class T, class Less>
void stable_sort(std::vector<T>& v, Less less) {
  size_t n = v.size();
  if (n < 2) return;
  std::vector<T> buf(v.begin(), v.end());
  std::vector<T>* from = &v;
  std::vector<T>* to = &buf;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = lo + width < n ? lo + width : n;
      size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) (*to)[o++] = less((*from)[b], (*from)[a]) ? (*from)[b++] : (*from)[a++];
      while (a < mid) (*to)[o++] = (*from)[a++];
      while (b < hi) (*to)[o++] = (*from)[b++];
    }
    std::swap(from, to);
  }
  if (from != &v) v = std::move(*from);
}

// heapq.merge(key=): all items in order of key(item); ties (and keys that do not compare,
// such as NaN) go to the lowest stream index; each stream keeps its own order.
template <class T, class Key>
std::vector<T> heap_merge(const std::vector<std::vector<T>>& streams, Key key) {
  size_t total = 0;
  for (const auto& s : streams) total += s.size();
  std::vector<T> out;
  out.reserve(total);
  std::vector<size_t> head(streams.size(), 0);
  for (size_t taken = 0; taken < total; ++taken) {
    size_t best = streams.size();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (head[i] == streams[i].size()) continue;
      if (best == streams.size() || key(streams[i][head[i]]) < key(streams[best][head[best]]))
        best = i;
    }
    out.push_back(streams[best][head[best]++]);
  }
  return out;
}

}  // namespace kvt::py
