// The HTTP client built against a libcurl path that does not exist (the client's own source
// compiled again for this test, see tests/CMakeLists.txt): every entry point fails with the one
// line naming the path, and nothing crashes or reaches for an unloaded function.
#include <gtest/gtest.h>

#include "net/http.h"

namespace kvt::http {
namespace {

constexpr std::string_view WHY = "the HTTP client: cannot load /nonexistent/libcurl.so.4: ";

TEST(HttpWithoutCurl, EveryEntryFailsNamingThePath) {
  auto once = exchange(Request{.url = "http://127.0.0.1:9/"});
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().message().starts_with(WHY)) << once.error().message();
  EXPECT_EQ(once.error().message().find('\n'), std::string::npos);

  Pool pool;
  auto pooled = pool.exchange(Request{.url = "http://127.0.0.1:9/"});
  ASSERT_FALSE(pooled);
  EXPECT_TRUE(pooled.error().message().starts_with(WHY)) << pooled.error().message();

  Agent agent(std::chrono::milliseconds(100));
  auto got = agent.get("http://127.0.0.1:9/");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(WHY)) << got.error().message();

  auto base = base_url("KVT_UNSET_URL_FOR_TEST", "https://example.com", "/x");
  ASSERT_FALSE(base);
  EXPECT_TRUE(base.error().message().starts_with(WHY)) << base.error().message();
  // An address that cannot be parsed is not taken as secure.
  EXPECT_FALSE(secure_url("https://example.com"));
}

}  // namespace
}  // namespace kvt::http
