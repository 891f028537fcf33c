// The key store over the engine's secret store. The store is chosen from the settings on every
// call, so a change of KVT_SECRETS or of the keyring applies at once, and nothing is cached here.
#include "radio/keystore.h"

#include "app/secret.h"
#include "net/http.h"
#include "numerics/utf8.h"
#include "numerics/utf8_lossy.h"
#include "radio/radio.h"

namespace kvt::radio {

Result<std::string> stt_url(std::string_view path) {
  return http::base_url("KVT_STT_URL", DEFAULT_STT_URL, path);
}

namespace keystore {

Result<std::optional<std::string>> load() {
  auto store = secret::from_settings();
  if (!store) return std::unexpected(store.error());
  auto found = (*store)->load(SERVICE, ACCOUNT);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  std::string text = utf8::lossy(**found);
  return std::optional<std::string>(std::string(utf8::strip(text)));
}

Result<void> save(std::string_view key) {
  auto store = secret::from_settings();
  if (!store) return std::unexpected(store.error());
  if (auto saved = (*store)->save(SERVICE, ACCOUNT, LABEL, key); !saved)
    return std::unexpected(saved.error().context((*store)->where() + " refused the key"));
  return {};
}

bool remove() {
  auto store = secret::from_settings();
  if (!store) return false;
  auto removed = (*store)->remove(SERVICE, ACCOUNT);
  return removed && *removed;
}

std::string where() {
  auto store = secret::from_settings();
  return store ? (*store)->where() : std::string("the login keyring");
}

}  // namespace keystore

std::optional<std::string> key() {
  auto found = keystore::load();
  if (!found || !*found || (*found)->empty()) return std::nullopt;
  return std::move(**found);
}

bool key_form(std::string_view key) {
  if (key.empty() || key.size() > 200) return false;
  for (char c : key)
    if (c < '!' || c > '~' || c == '"' || c == '\\') return false;
  return true;
}

Result<void> set_key(std::string_view given, std::chrono::milliseconds timeout) {
  // Judged after trimming; a text that is not UTF-8 has a byte outside the alphabet anyway.
  std::string_view trimmed = utf8::valid(given) ? utf8::strip(given) : given;
  if (!key_form(trimmed)) return fail("that isn't an API key");
  auto url = stt_url("/openai/v1/models");
  if (!url) return std::unexpected(url.error().context("can't reach Groq"));
  // The key goes into this header line and nowhere else.
  auto got = http::exchange(http::Request{.url = *url,
                              .headers = {"Authorization: Bearer " + std::string(trimmed)},
                              .post = std::nullopt,
                              .timeout = timeout,
                              .redirects = http::Redirects::SameOrigin,
                              .max_bytes = KEY_CHECK_MAX_BYTES});
  if (!got) return fail("can't reach Groq");
  if (got->status == 401) return fail("Groq doesn't know that key");
  // A redirect that was not followed is no acceptance: a captive portal answers that way.
  if (got->status < 200 || got->status > 299) return fail("Groq answered " + std::to_string(got->status));
  return keystore::save(trimmed);
}

}  // namespace kvt::radio
