// The speech-to-text key in the login keyring for real (a gnome-keyring on a private session
// bus, see scripts/test): set after the fake service accepted it over TLS, replaced, reported,
// cleared, and refused keys leaving the stored one alone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/secret.h"
#include "radio/keystore.h"
#include "radio/stt_server.h"

namespace kvt::radio {
namespace {

TEST(KeyringKey, SetReplaceReportClear) {
  const std::string KEY = "gsk_keyring_0123456789";
  kvt::testing::SttServer stt({.tls = true, .key = KEY, .answers = {}});
  ::setenv("KVT_STT_URL", stt.origin().c_str(), 1);
  ::setenv("KVT_CA_FILE", stt.ca_file().c_str(), 1);
  ::unsetenv("KVT_SECRETS");
  (void)keystore::remove();
  EXPECT_EQ(keystore::where(), "the login keyring");
  EXPECT_EQ(key(), std::nullopt);

  ASSERT_TRUE(set_key(" " + KEY + " ")) << "checked by the fake over TLS";
  EXPECT_EQ(key(), KEY);
  // The item is the engine's: service, account and label as the other accounts of the engine.
  auto raw = secret::keyring()->load(keystore::SERVICE, keystore::ACCOUNT);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, KEY);

  stt.set_key("gsk_second");
  EXPECT_EQ(set_key("gsk_third").error().message(), "Groq doesn't know that key");
  EXPECT_EQ(key(), KEY);
  ASSERT_TRUE(set_key("gsk_second"));
  EXPECT_EQ(key(), "gsk_second");

  EXPECT_TRUE(keystore::remove());
  EXPECT_FALSE(keystore::remove());
  EXPECT_EQ(key(), std::nullopt);
}

}  // namespace
}  // namespace kvt::radio
