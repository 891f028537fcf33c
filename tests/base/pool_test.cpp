// The ordered parallel map: input order at every thread count, the first error in input order,
// and nested calls; the fork and join.
#include "base/pool.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>

namespace kvt::pool {
namespace {

TEST(Pool, InputOrderAtEveryWidth) {
  std::vector<int> items(10000);
  std::iota(items.begin(), items.end(), 0);
  std::string want;
  for (int i : items) want += std::to_string(i * 3) + ",";
  for (int threads : {1, 2, 8}) {
    auto out = map(items, [](const int& i) -> Result<std::string> { return std::to_string(i * 3) + ","; },
                   {.threads = threads});
    ASSERT_TRUE(out);
    std::string got;
    for (const auto& s : *out) got += s;
    EXPECT_EQ(got, want) << threads << " threads";
  }
}

TEST(Pool, FirstErrorInInputOrder) {
  std::vector<int> items(5000);
  std::iota(items.begin(), items.end(), 0);
  for (int threads : {1, 2, 8}) {
    auto out = map(items,
                   [](const int& i) -> Result<int> {
                     if (i % 997 == 500) return fail("item " + std::to_string(i));
                     return i;
                   },
                   {.threads = threads});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "item 500") << threads << " threads";
  }
}

TEST(Pool, NestedCalls) {
  std::vector<int> outer(64);
  std::iota(outer.begin(), outer.end(), 0);
  auto out = map(outer, [](const int& i) -> Result<long> {
    std::vector<int> inner(200);
    std::iota(inner.begin(), inner.end(), i);
    auto r = map(inner, [](const int& j) -> Result<long> { return j; });
    if (!r) return std::unexpected(r.error());
    return std::accumulate(r->begin(), r->end(), 0L);
  }, {.threads = 8});
  ASSERT_TRUE(out);
  for (int i = 0; i < 64; ++i) EXPECT_EQ((*out)[i], 200L * i + 199L * 200 / 2);
}

// The fork and join: both results in the given order, nested inside a map and inside itself at
// every width, and a task's exception on the caller's thread.
TEST(Pool, JoinGivesBothResults) {
  for (int threads : {1, 2, 8}) {
    std::vector<int> items(32);
    std::iota(items.begin(), items.end(), 0);
    auto out = map(items, [](const int& i) -> Result<std::string> {
      auto [a, bc] = join([&] { return std::to_string(i); },
                          [&] { return join([&] { return i * 2; }, [&] { return std::string("c"); }); });
      return a + ":" + std::to_string(bc.first) + bc.second;
    }, {.threads = threads});
    ASSERT_TRUE(out);
    for (int i = 0; i < 32; ++i) EXPECT_EQ((*out)[i], std::to_string(i) + ":" + std::to_string(2 * i) + "c");
  }
  EXPECT_THROW(join([] { return 1; }, []() -> int { throw std::runtime_error("task"); }), std::runtime_error);
}

}  // namespace
}  // namespace kvt::pool
