/*
 * Runs the key functions against a fake speech-to-text service and a throwaway store: which
 * strings pass as a key, which answers let a key in, and where the key may travel. In these tests
 * set_key checks a key's form, then asks the service, and only an accepted key is stored; key()
 * reads back what the store holds afterwards. World supplies the service and the folders, and a
 * test redirects the code through environment variables. Steps inside a test build on the key
 * stored by earlier steps, so their order matters.
 */
#include "radio/keystore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>

#include "archive/archive_server.h"
#include "radio/stt_server.h"
#include "radio/transcribe.h"
#include "radio_fixture.h"

// POSIX leaves the declaration of environ to the program; TheKeyNeverLeaves walks it.
extern char** environ;

namespace kvt::radio {
namespace {

using fake::ALBON;
using fake::KEY;
using fake::MEXICO;
using fake::World;

// Works out the expected stored key separately from the code under test. The cast matters because
// std::isspace is undefined for a negative char, as a non-ASCII byte can be.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

TEST(Keystore, TheKeyAlphabet) {
  struct Row {
    std::string key;
    bool ok;
  };
  // Pins both edges of the alphabet: 200 bytes pass and 201 don't, and punctuation passes except
  // the double quote and the backslash. White space, DEL (0x7f) and bytes above it are refused.
  const std::vector<Row> rows{
      {"abc", true},
      {"gsk_!#$%&'()*+,-./:;<=>?@[]^_`{|}~", true},
      {std::string(200, 'k'), true},
      {std::string(201, 'k'), false},
      {"", false},
      {"a b", false},
      {"a\"b", false},
      {"a\\b", false},
      {"caf\xC3\xA9", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const Row& r : rows) EXPECT_EQ(key_form(r.key), r.ok) << r.key;
}

TEST(Keystore, SettingAKey) {
  using testing::SttReply;
  struct Row {
    std::string name, given;
    std::optional<SttReply> reply;  // none: the service checks the key
    std::string want;               // "" for success
    // Requests the service must have seen: 0 where the form alone refuses the key, so a malformed
    // key is never sent.
    size_t requests;
  };
  const std::string long_key = std::string(200, 'k');
  World w;
  // A second server that must stay untouched; one row redirects to it.
  testing::ArchiveServer elsewhere({.root = w.files.path()});
  const std::vector<Row> rows{
      {"trimmed", " \t" + KEY + " \n", std::nullopt, "", 1},
      {"200 bytes", long_key, SttReply{200, "{}"}, "", 1},
      {"201 bytes", long_key + "k", std::nullopt, "that isn't an API key", 0},
      {"a space inside", "gsk x", std::nullopt, "that isn't an API key", 0},
      {"a quote", "gsk\"x", std::nullopt, "that isn't an API key", 0},
      {"a backslash", "gsk\\x", std::nullopt, "that isn't an API key", 0},
      {"a non-ASCII letter", "gsk\xC3\xA9", std::nullopt, "that isn't an API key", 0},
      {"only white space", "  ", std::nullopt, "that isn't an API key", 0},
      {"unknown to the service", "gsk_wrong", std::nullopt, "Groq doesn't know that key", 1},
      {"500", KEY, SttReply{500, "down"}, "Groq answered 500", 1},
      {"a portal's redirect without Location", KEY, SttReply{302, "<html>sign in</html>"}, "Groq answered 302", 1},
      {"a redirect to another server", KEY,
       SttReply{302, "", {{"Location", elsewhere.base_url() + "/openai/v1/models"}}}, "Groq answered 302", 1},
      {"too slow", KEY, SttReply{200, "{}", {}, std::chrono::milliseconds(5000)}, "can't reach Groq", 1},
  };
  for (const Row& r : rows) {
    // A stored key stays whenever a new one is refused.
    w.store_key("gsk_old");
    // Requests add up across rows, so they are cleared to count this row's alone.
    w.stt->clear_requests();
    w.stt->script([&](const testing::SttRequest&) { return r.reply; });
    // The limit of 1500 ms lies well under the 5000 ms delay of the "too slow" row, which
    // therefore ends as unreachable and not as a success.
    auto got = set_key(r.given, std::chrono::milliseconds(1500));
    EXPECT_EQ(got ? "" : got.error().message(), r.want) << r.name;
    EXPECT_EQ(w.stt->requests().size(), r.requests) << r.name;
    if (r.requests) { EXPECT_EQ(w.stt->requests()[0].target, "/openai/v1/models") << r.name; }
    // An accepted key is stored without its surrounding white space, so the "trimmed" row leaves
    // KEY; a refused one leaves gsk_old.
    std::string stored = got ? trimmed(r.given) : "gsk_old";
    EXPECT_EQ(key(), stored) << r.name;
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the key went to another server";

  // A redirect on the same origin is followed, with the key.
  w.stt->script([&](const testing::SttRequest& q) -> std::optional<SttReply> {
    // Only the first path redirects; the second request falls through to the 200 below, which
    // makes two requests in all.
    if (q.target == "/openai/v1/models") return SttReply{307, "", {{"Location", w.stt->origin() + "/v2/models"}}};
    return SttReply{200, "{}"};
  });
  w.stt->clear_requests();
  ASSERT_TRUE(set_key(KEY));
  ASSERT_EQ(w.stt->requests().size(), 2u);
  EXPECT_EQ(w.stt->requests()[1].header("Authorization"), "Bearer " + KEY);

  // No answer at all, and an origin the key may not travel to.
  ::setenv("KVT_STT_URL", "http://127.0.0.1:9", 1);
  // set_key asks the service before it stores, so an unreachable service refuses even a
  // well-formed key.
  EXPECT_EQ(set_key("gsk_new").error().message(), "can't reach Groq");
  ::setenv("KVT_STT_URL", "http://example.com", 1);
  EXPECT_EQ(set_key("gsk_new").error().message(),
            "can't reach Groq: KVT_STT_URL is an https origin (http only on loopback): http://example.com");
  // KEY was stored by the redirect step above and has outlived both refusals.
  EXPECT_EQ(key(), KEY);
}

TEST(Keystore, TheStoreOfTheSettings) {
  World w;
  // An empty store is a success that holds no key, which keeps it apart from a store that fails to
  // load.
  EXPECT_EQ(keystore::load().value(), std::nullopt);
  // The result tells whether there was a key to remove: false here, true further down once gsk_b
  // is stored.
  EXPECT_FALSE(keystore::remove());
  w.store_key(" gsk_a \n");
  EXPECT_EQ(keystore::load().value(), "gsk_a");
  EXPECT_EQ(key(), "gsk_a");
  // Replaced in one step.
  w.store_key("gsk_b");
  EXPECT_EQ(key(), "gsk_b");
  EXPECT_TRUE(keystore::remove());
  EXPECT_EQ(key(), std::nullopt);
  // A store that cannot be written says which, with its cause.
  testing::write_file(w.state.path() / "file", "a file where a folder should be");
  ::setenv("XDG_STATE_HOME", (w.state.path() / "file").c_str(), 1);
  // No folder can be made below a regular file, so the save fails whatever the user's rights. Only
  // the start of the message is compared, since the system's cause follows it.
  auto refused = keystore::save("gsk_c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("the secrets folder " + (w.state.path() / "file/trelvane/secrets").string() +
                                                    " refused the key: "))
      << refused.error().message();
  // A store that cannot be chosen is no key.
  ::setenv("KVT_SECRETS", "vault", 1);
  // key() turns the store's error into "no key", while load() still reports it.
  EXPECT_EQ(key(), std::nullopt);
  EXPECT_FALSE(keystore::load());
}

// Regression: the key goes into its Authorization header and nowhere else. The fake echoes
// what it got in its 401 body; no error text, stderr line or environment variable holds it.
TEST(Keystore, TheKeyNeverLeaves) {
  World w;
  const std::string secret = "gsk_SECRET_do_not_show_42";
  // The fake accepts another key only, so both the check and the transcription are refused.
  w.stt->set_key("gsk_other");
  ::testing::internal::CaptureStderr();
  auto refused = set_key(secret);
  // set_key refused the key, so it is put into the store directly; otherwise transcribe would have
  // no secret to send.
  w.store_key(secret);
  w.clip(ALBON, "ID3 albon", testing::verbose_json("Box", 1));
  Outcome job = transcribe(w.root.path(), MEXICO, ALBON);
  // Capturing ends before the first ASSERT, which would leave the test early with stderr still
  // captured.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Groq doesn't know that key");
  EXPECT_EQ(job.message, "Groq doesn't know the key");
  // The fake did see it, so the echo was there to leak.
  ASSERT_EQ(w.stt->requests().size(), 2u);
  // Request 0 came from set_key, request 1 from transcribe.
  EXPECT_EQ(w.stt->requests()[1].header("Authorization"), "Bearer " + secret);
  EXPECT_EQ(err.find(secret), std::string::npos) << err;
  for (char** e = environ; *e; ++e) EXPECT_EQ(std::string_view(*e).find(secret), std::string_view::npos) << *e;
}

}  // namespace
}  // namespace kvt::radio
