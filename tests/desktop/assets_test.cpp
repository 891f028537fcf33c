// The embedded front end: every file's exact bytes and content type, the sorted table, and
// the fall-back to the page for routes and for paths that try to leave the table.
#include "assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "testing/testing.h"

namespace trelvane::assets {
namespace {

namespace fs = std::filesystem;

// The folder the table was built from (the web build, or the shell's start page).
fs::path built_from() {
  const char* dir = std::getenv("KVT_TRELVANE_ASSETS");
  return dir ? fs::path(dir) : fs::path();
}

TEST(Assets, EveryFileExactlyAndSorted) {
  auto t = table();
  ASSERT_FALSE(t.empty());
  ASSERT_FALSE(built_from().empty());
  size_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(built_from()))
    if (e.is_regular_file()) on_disk++;
  EXPECT_EQ(t.size(), on_disk);
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(std::string(t[i].key));
    if (i > 0) { EXPECT_LT(t[i - 1].key, t[i].key); }
    ASSERT_TRUE(t[i].key.starts_with("/"));
    std::string want = kvt::testing::read_file(built_from() / std::string(t[i].key.substr(1)));
    auto served = serve(t[i].key);
    EXPECT_EQ(served.key, t[i].key);
    EXPECT_EQ(served.bytes.size(), want.size());
    EXPECT_TRUE(served.bytes == want);
    EXPECT_EQ(served.content_type, content_type(t[i].key));
  }
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-CVODII8P.js", "text/javascript; charset=utf-8"},
      {"/assets/index-mzzK3LBw.css", "text/css; charset=utf-8"},
      {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "font/woff2"},
      {"/favicon.png", "image/png"},
      {"/assets/hero-FS0QpbA5.webp", "image/webp"},
      {"/assets/car-2026-YMMBMV7F.glb", "model/gltf-binary"},
      {"/display/manifest.webmanifest", "application/manifest+json"},
      {"/unknown.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.key), c.type) << c.key;
}

TEST(Assets, RoutesAndStrangePathsServeThePage) {
  std::string page = *lookup("/index.html");
  for (const char* path : {"", "/", "//", "/sessions/", "/sessions", "/live", "/replay/2025/2025-10-26_Mexico_City_Grand_Prix/Race",
                           "/display", "/display/", "/no/such/file.js", "/../index.html", "/../../etc/passwd",
                           "/%2e%2e/%2e%2e/etc/passwd", "/assets/%2E%2E/index.html", "/index.html%00.js", "/a\0b"}) {
    SCOPED_TRACE(path);
    auto served = serve(path);
    EXPECT_EQ(served.key, "/index.html");
    EXPECT_TRUE(served.bytes == page);
    EXPECT_EQ(served.content_type, "text/html; charset=utf-8");
  }
  EXPECT_FALSE(lookup("/nothing"));
  EXPECT_FALSE(lookup("index.html"));  // keys begin with "/"
}

}  // namespace
}  // namespace trelvane::assets
