// The built-in configuration beside what the program holds: the script hashes against the
// scripts compiled in, and the program's imports, which must hold none of the engine's
// analysis libraries (the shell reuses only its JSON code and file replacement).
#include "config.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "numerics/base64.h"
#include "scripts.h"
#include "testing/testing.h"

namespace trelvane::config {
namespace {

std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + kvt::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

TEST(Config, ScriptHashesMatchTheInjectedScripts) {
  const std::string_view scripts[] = {scripts::bridge_js(), scripts::events_js(), scripts::links_js()};
  for (size_t i = 0; i < SCRIPT_HASHES.size(); ++i) {
    SCOPED_TRACE(std::string(SCRIPT_HASHES[i].name));
    EXPECT_EQ(SCRIPT_HASHES[i].hash, sha256_source(scripts[i]));
    // The compiled-in text is the file's.
    EXPECT_EQ(scripts[i], kvt::testing::read_file(kvt::testing::source_dir() / "desktop" / "scripts" / std::string(SCRIPT_HASHES[i].name)));
  }
}

TEST(Config, GrantsAndIdentity) {
  EXPECT_TRUE(granted("main"));
  EXPECT_TRUE(granted("map"));
  EXPECT_FALSE(granted("pill"));
  EXPECT_FALSE(granted(""));
  EXPECT_EQ(MAIN_WINDOW.width, 1440);
  EXPECT_EQ(MAIN_WINDOW.min_height, 600);
  EXPECT_EQ(VERSION, "1.4.0");
}

TEST(Config, ProgramImportsNoAnalysisLibrary) {
  const char* app = std::getenv("KVT_TRELVANE_SHIPPED");  // the program as shipped, not the tests' start-page build
  ASSERT_NE(app, nullptr);
  int code = -1;
  std::string dynamic = kvt::testing::run(std::string("readelf -d '") + app + "'", {}, &code);
  ASSERT_EQ(code, 0);
  EXPECT_NE(dynamic.find("[libwebkit2gtk-4.1.so"), std::string::npos);
  // libcurl and libcrypto are the self-updater's (its download and its signature check); nothing
  // else of the engine's libraries comes in.
  for (const char* lib : {"liblapack64", "libblas64", "libtbb", "libzstd", "libsnappy", "libre2", "libgmp",
                          "libsecret", "libfmt", "libssl", "libz.so", "libdate-tz"}) {
    EXPECT_EQ(dynamic.find(std::string("[") + lib), std::string::npos) << lib;
  }
}

}  // namespace
}  // namespace trelvane::config
