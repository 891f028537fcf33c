// The shared data-parallel worker pool (oneTBB underneath): an ordered parallel map and a fork
// and join of two computations. Results come back in input order (a join's as the pair it was
// given) and a map's error is the first error in input order, whatever order the workers finish
// in, so a result never depends on the thread count. Calls nest (a task may map or join again,
// in the caller's arena); a panic in a task reaches the caller's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <span>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "numerics/error.h"

namespace kvt::pool {

// TBB is not built with ThreadSanitizer, so the hand-over of its tasks between threads is invisible
// to it and it reports races that are not there; under that sanitizer every task runs in the
// caller's thread (results are the same at any width), so what it checks is our own threads.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSerial = true;
#else
inline constexpr bool kSerial = false;
#endif

struct Options {
  std::optional<int> threads;  // none: the shared pool's width
};

namespace detail {
// One item's call, kept out of line: inlined into TBB's range splitting, g++ 12 loses track of
// where a result's buffer came from and warns of freeing a non-heap object.
template <class S, class F, class T>
[[gnu::noinline]] void fill(S& slot, F& f, const T& item) {
  slot.emplace(f(item));
}
}  // namespace detail

// f(item) -> Result<R> for every item; the results in input order, or the first error in input order.
template <class T, class F>
auto map(std::span<const T> items, F f, Options options = {})
    -> Result<std::vector<typename std::invoke_result_t<F&, const T&>::value_type>> {
  using R = typename std::invoke_result_t<F&, const T&>::value_type;
  std::vector<std::optional<Result<R>>> slots(items.size());
  if constexpr (kSerial) {
    for (std::size_t i = 0; i != items.size(); ++i) slots[i].emplace(f(items[i]));
  } else {
    auto work = [&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) detail::fill(slots[i], f, items[i]);
      });
    };
    if (options.threads) tbb::task_arena(*options.threads).execute(work);
    else work();
  }
  std::vector<R> out;
  out.reserve(items.size());
  for (auto& s : slots) {
    if (!*s) return std::unexpected(std::move(s->error()));
    out.push_back(std::move(**s));
  }
  return out;
}

template <class T, class F>
auto map(const std::vector<T>& items, F f, Options options = {}) {
  return map(std::span<const T>(items), std::move(f), options);
}

// a() and b() in parallel in the calling arena; both results, a's first.
template <class A, class B>
auto join(A a, B b) -> std::pair<std::invoke_result_t<A&>, std::invoke_result_t<B&>> {
  std::optional<std::invoke_result_t<A&>> ra;
  std::optional<std::invoke_result_t<B&>> rb;
  if constexpr (kSerial) {
    ra.emplace(a());
    rb.emplace(b());
  } else {
    tbb::parallel_invoke([&] { ra.emplace(a()); }, [&] { rb.emplace(b()); });
  }
  return {std::move(*ra), std::move(*rb)};
}

}  // namespace kvt::pool
