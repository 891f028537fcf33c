// The token store. Every write of the token goes through one mutex, and a renewal saves its
// result only when the stored token is still the one it renewed, so a sign-in that lands while
// a renewal is on the wire is never overwritten. Texts that carry the token or its claims are
// parsed with fixed error messages: a parser's message may quote the text it stopped at.
#include "app/tokenstore.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "numerics/base64.h"
#include "numerics/utf8.h"

namespace kvt::tokenstore {

namespace {

// ---- settings ----

std::string setting(const char* name, std::string_view fallback = "") {
  // A variable set to the empty string counts as unset and gives the fallback.
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Callers append paths that start with "/", so trailing slashes are cut to avoid a double one.
std::string account_url() {
  std::string url = setting("KVT_F1_ACCOUNT_URL", "https://api.formula1.com");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

double now_s() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  double s = std::chrono::duration<double>(t).count();
  // A clock set before 1970 reads as 0 instead of a negative time.
  return s < 0 ? 0.0 : s;
}

// ---- the in-memory slot and the store ----

struct Given {
  std::mutex mutex;
  std::optional<std::string> token;  // guarded by mutex
};

// Guards only the pointer to the slot; the token inside has its own mutex. As a function-local
// static it is built on first use, whatever the order of static initialisation.
std::mutex& slot_creation() {
  static std::mutex m;
  return m;
}
Given*& slot_ptr() {
  static Given* p = nullptr;
  return p;
}
// Null until use_stdin is called. The pointer is not reset or freed afterwards, so it may be used
// once the lock is released.
Given* slot() {
  std::lock_guard lock(slot_creation());
  return slot_ptr();
}

// Serialises every write of the token in this process (saves, and a renewal's re-check).
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

struct Backend {
  std::mutex mutex;
  std::shared_ptr<secret::Store> store;  // guarded by mutex; made from the settings on first use
};
Backend& backend() {
  static Backend b;
  return b;
}
// Returns shared ownership, so a caller can go on using its store while store::set puts another in
// place. Only success is kept: after a failed from_settings the next call tries again.
Result<std::shared_ptr<secret::Store>> current_store() {
  Backend& b = backend();
  std::lock_guard lock(b.mutex);
  if (!b.store) {
    auto made = secret::from_settings();
    if (!made) return std::unexpected(made.error());
    b.store = std::move(*made);
  }
  return b.store;
}

// The caller must hold write_mutex. That mutex isn't recursive, so renew_token, which already
// holds it, calls this and not save_token. With an in-memory token the secret store isn't touched.
Result<void> save_locked(const std::string& token) {
  if (Given* g = slot()) {
    std::lock_guard lock(g->mutex);
    g->token = token;
    return {};
  }
  return store::save(token);
}

// ---- base64url and JSON of the parts ----

Result<std::string> b64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string s(text);
  for (size_t i = 0; i < s.size(); ++i) {
    char& c = s[i];
    // "+" and "/" belong to plain base64, so they are refused here and not taken as other
    // spellings of "-" and "_". An "=" at this point sits inside the text, since the trailing ones
    // are gone.
    if (c == '+' || c == '/' || c == '=') return fail("invalid base64url character at offset " + std::to_string(i));
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Four characters carry three bytes. One left over holds 6 bits, less than a byte, so no valid
  // text has that length.
  if (s.size() % 4 == 1) return fail("base64url text of " + std::to_string(s.size()) + " characters is cut short");
  // 6 characters get (4 - 2) % 4 = 2 pads; 8 characters get (4 - 0) % 4 = 0, which is why the
  // outer remainder is needed.
  s.append((4 - s.size() % 4) % 4, '=');
  return base64::decode(s);
}

// ---- HTTPS ----

// The key set and the renewal answer are a few KiB.
constexpr size_t ANSWER_MAX_BYTES = size_t{1} << 20;

// One request, no redirects followed, never verbose (headers carry the session id).
Result<http::Answer> request(const std::string& url, const std::vector<std::string>& headers, const std::string* post,
                             long timeout_ms) {
  // The body is passed as a view, so *post must live until the exchange returns. Since redirects
  // aren't followed, a 3xx answer doesn't pass the status checks of the callers.
  return http::exchange(http::Request{.url = url,
                                      .headers = headers,
                                      .post = post ? std::optional<std::string_view>(*post) : std::nullopt,
                                      .timeout = std::chrono::milliseconds(timeout_ms),
                                      .redirects = http::Redirects::None,
                                      .max_bytes = ANSWER_MAX_BYTES});
}

// ---- RS256 ----

template <class T, void (*F)(T*)>
struct Free {
  // The freeing function is a template argument, so the deleter has no state and the unique_ptr
  // needs no stored function pointer.
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;

// Builds an OpenSSL public key from a JWK's modulus and exponent: base64url to bytes, bytes to big
// numbers, numbers to a parameter list, and the list to an EVP_PKEY, which is then checked. Each
// intermediate is owned by a unique_ptr, so every early return frees what was made.
Result<PKey> rsa_key(const json::Value& jwk) {
  auto field = [&](std::string_view name) -> Result<std::string> {
    const json::Value* v = jwk.find(name);
    // A missing field gives empty text and not an error, so "has no n or e" and "is not base64url"
    // stay separate messages.
    if (!v || !v->is_str()) return std::string();
    return b64url(v->as_str());
  };
  auto n = field("n");
  auto e = field("e");
  if (!n || !e) return fail("the signing key's n or e is not base64url");
  if (n->empty() || e->empty()) return fail("the signing key has no n or e");
  // BN_bin2bn reads big-endian bytes, the order a JWK uses.
  std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> be(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  if (!bn || !be) return fail("the signing key cannot be read");
  // Counts significant bits, not bytes: a 256-byte modulus with a zero first byte has at most 2040
  // bits and is refused.
  if (BN_num_bits(bn.get()) < 2048) return fail("the signing key's modulus is shorter than 2048 bits");
  std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
    return fail("the signing key cannot be read");
  std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return fail("the signing key is not an RSA public key");
  // Takes ownership at once, so the key is freed if the check below fails.
  PKey key(raw);
  std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Building the key doesn't prove that its numbers make sense; this has OpenSSL check the public
  // part.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail("the signing key is not an RSA public key");
  return key;
}

Result<void> rs256(EVP_PKEY* key, std::string_view signed_text, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  // For an RSA key OpenSSL defaults to PKCS#1 v1.5 padding, which together with SHA-256 is what
  // RS256 means.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return fail("cannot check the token's signature");
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size());
  // The call gives 1 for a match, 0 for a mismatch and possibly a negative value for an error, so
  // testing for non-zero would accept errors.
  if (ok != 1) return fail("the token's signature does not verify");
  return {};
}

std::optional<std::string> first_text(const json::Value& claims, std::string_view a, std::string_view b) {
  // The first name wins, but an empty string under it falls through to the second.
  for (std::string_view k : {a, b})
    if (const json::Value* v = claims.find(k); v && v->is_str() && !v->as_str().empty()) return v->as_str();
  return std::nullopt;
}

std::optional<double> number_claim(const json::Value& claims, std::string_view key) {
  const json::Value* v = claims.find(key);
  // A claim of another type, such as a number written as a string, counts as absent.
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

}  // namespace

// A token without an expiry does not count as expired.
bool TokenInfo::expired() const { return exp && *exp < now_s(); }

// Switches the process to an in-memory token: from then on load_token and save_token use the slot
// and not the secret store. A second call replaces the token in the same slot.
void use_stdin(std::string token) {
  Given* g;
  {
    std::lock_guard lock(slot_creation());
    if (!slot_ptr()) slot_ptr() = new Given;  // lives for the process
    g = slot_ptr();
  }
  std::lock_guard lock(g->mutex);
  g->token = std::move(token);
}

bool given() { return slot() != nullptr; }

Result<std::string> load_token() {
  if (Given* g = slot()) {
    std::lock_guard lock(g->mutex);
    // Another thread can get here between the slot's creation and the moment use_stdin puts the
    // token in.
    if (!g->token) return fail("no token given", Error::Kind::TokenNotSignedIn);
    return *g->token;
  }
  return store::load();
}

// The locking entry for saves from outside; it waits while a renewal compares and stores its
// result.
Result<void> save_token(const std::string& token) {
  std::lock_guard lock(write_mutex());
  return save_locked(token);
}

namespace store {

// Replaces the store for the whole process. A null pointer makes the next use build one from the
// settings again.
void set(std::unique_ptr<secret::Store> s) {
  Backend& b = backend();
  std::lock_guard lock(b.mutex);
  b.store = std::move(s);
}

std::string where() {
  auto s = current_store();
  // With unusable settings there is no store to ask, so a fixed name keeps none_stored able to
  // form its message.
  return s ? (*s)->where() : std::string("the login keyring");
}

Result<std::string> load() {
  auto s = current_store();
  if (!s) return std::unexpected(s.error());
  auto found = (*s)->load(SERVICE, ACCOUNT);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(none_stored());
  const std::string& t = **found;
  // Checked before stripping, so stored bytes that aren't UTF-8 are reported as such.
  if (auto bad = utf8::check(t)) return fail("the stored token: " + *bad);
  std::string_view trimmed = utf8::strip(t);
  // An item holding only whitespace is treated like no item, with the same "log in first" error.
  if (trimmed.empty()) return std::unexpected(none_stored());
  return std::string(trimmed);
}

Result<void> save(const std::string& token) {
  // Allows the base64url alphabet and the dots between a JWT's parts. A stray line break or quote
  // is refused before it reaches the store. The signature isn't checked here.
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return fail("refusing to store a token with characters a JWT cannot hold");
  }
  auto s = current_store();
  if (!s) return std::unexpected(s.error());
  return (*s)->save(SERVICE, ACCOUNT, LABEL, token);
}

Result<bool> remove() {
  // Taken so that a removal can't land between a renewal's comparison and its save. The item is
  // removed from the store itself, even while an in-memory token is in use.
  std::lock_guard lock(write_mutex());
  auto s = current_store();
  if (!s) return std::unexpected(s.error());
  return (*s)->remove(SERVICE, ACCOUNT);
}

}  // namespace store

// Decodes the header and claims without checking the signature, so the results are only what the
// token says of itself; verify_token does the check.
Result<std::pair<json::Value, json::Value>> parts(std::string_view token) {
  size_t a = token.find('.');
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  // Exactly two dots are required. For "h.c.s" a is 1 and b is 3, so the claims are substr(2, 1),
  // "c".
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return fail("not a JWT");
  auto header_bytes = b64url(token.substr(0, a));
  if (!header_bytes) return std::unexpected(header_bytes.error());
  auto claims_bytes = b64url(token.substr(a + 1, b - a - 1));
  if (!claims_bytes) return std::unexpected(claims_bytes.error());
  auto header = json::parse(*header_bytes);
  if (!header) return fail("the token's header isn't JSON");
  auto claims = json::parse(*claims_bytes);
  if (!claims) return fail("the token's claims aren't JSON");
  return std::pair{std::move(*header), std::move(*claims)};
}

// An error means the token can't be read; an empty optional means it reads well but has no usable
// session.
Result<std::optional<std::string>> session_id(std::string_view token) {
  auto p = parts(token);
  if (!p) return std::unexpected(p.error());
  const json::Value* v = p->second.find("SessionId");
  if (!v || !v->is_str() || !utf8::valid(v->as_str()) || utf8::strip(v->as_str()).empty())
    return std::optional<std::string>();
  // Returned as it stands in the claim; stripping was only used to detect a blank one.
  return std::optional<std::string>(v->as_str());
}

Result<std::optional<double>> session_expiry(std::string_view token) {
  auto id = session_id(token);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::optional<double>();
  // The session id may itself be a JWT with its own expiry. If it isn't one, the expiry is
  // unknown, which is not an error.
  auto inner = parts(**id);
  if (!inner) return std::optional<double>();
  return number_claim(inner->second, "exp");
}

std::string kid_debug(const std::optional<std::string>& kid) {
  if (!kid) return "None";
  std::string out = "Some(\"";
  for (char c : *kid) {
    // Quotes and backslashes are escaped: the kid a"b is shown as Some("a\"b"), and a missing one
    // as None.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

// Checks the algorithm, finds the signing key by its kid in the freshly fetched key set, and
// verifies the signature before any claim is copied into the result. Each call makes a network
// request. Expiry isn't judged here: an expired token with a good signature passes, and
// TokenInfo::expired tells the caller.
Result<TokenInfo> verify_token(std::string_view token) {
  auto p = parts(token);
  if (!p) return std::unexpected(p.error());
  const auto& [header, claims] = *p;
  std::optional<std::string> kid;
  if (const json::Value* k = header.find("kid"); k && k->is_str()) kid = k->as_str();
  // Only RS256: "none" and the HMAC family would let a key set's public key act as a secret.
  const json::Value* alg = header.find("alg");
  if (!alg || !alg->is_str() || alg->as_str() != "RS256") return fail("the token is not signed with RS256");

  auto got = request(account_url() + "/static/jwks.json", {}, nullptr, 10000);
  if (!got) return std::unexpected(got.error().context("fetching the signing keys"));
  if (got->status < 200 || got->status > 299)
    return fail("fetching the signing keys failed with HTTP " + std::to_string(got->status));
  auto jwks = json::parse(got->body);
  // The parser's own message may be passed on here, because the key set doesn't carry the token or
  // its claims.
  if (!jwks) return std::unexpected(jwks.error().context("the signing keys"));
  const json::Value* chosen = nullptr;
  if (const json::Value* keys = jwks->find("keys"); keys && keys->is_arr()) {
    for (const json::Value& key : keys->as_arr()) {
      const json::Value* k = key.find("kid");
      std::optional<std::string> key_kid;
      if (k && k->is_str()) key_kid = k->as_str();
      // Compares optionals, so a token without a kid matches the first key that has none either.
      if (key_kid == kid) {
        chosen = &key;
        break;
      }
    }
  }
  if (!chosen) return fail("No JWKS key matches kid=" + kid_debug(kid));
  auto key = rsa_key(*chosen);
  if (!key) return std::unexpected(key.error());
  // The signature covers the encoded header and claims exactly as sent, so the original text up to
  // the last dot is checked, not the decoded JSON.
  size_t last = token.rfind('.');
  auto signature = b64url(token.substr(last + 1));
  if (!signature) return std::unexpected(signature.error().context("the token's signature"));
  if (auto ok = rs256(key->get(), token.substr(0, last), *signature); !ok) return std::unexpected(ok.error());
  TokenInfo info;
  info.exp = number_claim(claims, "exp");
  info.subscription = first_text(claims, "SubscriptionStatus", "subscriptionStatus");
  info.product = first_text(claims, "SubscribedProduct", "subscribedProduct");
  info.claims = claims;
  return info;
}

// Trades the session id embedded in the token for a new token. Local checks come first, so a token
// without a session, an ended session or missing settings fail without a request. The answer is
// verified like any other token before it is stored.
Result<std::string> renew_token(const std::string& token) {
  auto id = session_id(token);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(renewal_failed("Token has no embedded session to renew from. Run `kvt-engine login`."));
  auto ends = session_expiry(token);
  if (!ends) return std::unexpected(ends.error());
  // An unknown session end doesn't stop the renewal; the server then decides.
  if (*ends && **ends < now_s())
    return std::unexpected(renewal_failed("F1 account session has expired. Run `kvt-engine login`."));
  std::string apikey = setting("KVT_F1_APIKEY");
  std::string system_id = setting("KVT_F1_SYSTEM_ID");
  if (apikey.empty() || system_id.empty())
    return std::unexpected(
        renewal_failed("F1 account renewal is not configured: set KVT_F1_APIKEY and KVT_F1_SYSTEM_ID"));
  std::vector<std::string> headers = {
      "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/141.0.0.0 Safari/537.36",
      "Content-Type: application/json",
      "apikey: " + apikey,
      "CD-SystemId: " + system_id,
      "cd-sessionid: " + **id,
      "orderSubmitted: true",
      "Expect:",
  };
  std::string body = "{}";
  auto got = request(account_url() + "/v1/account/Subscriber/RetrieveSubscriber", headers, &body, 15000);
  if (!got) return std::unexpected(got.error());
  // Refusals are told apart from other statuses because a new login is the cure for them.
  if (got->status == 401 || got->status == 403)
    return std::unexpected(renewal_failed("F1 refused renewal (" + std::to_string(got->status) +
                                          "); the session was revoked. Run `kvt-engine login`."));
  if (got->status != 200)
    return std::unexpected(renewal_failed("Renewal failed with HTTP " + std::to_string(got->status) + "."));
  auto doc = json::parse(got->body);
  if (!doc) return fail("the renewal answer isn't JSON");
  const json::Value* t = nullptr;
  if (const json::Value* data = doc->find("data")) t = data->find("subscriptionToken");
  if (!t || !t->is_str() || !utf8::valid(t->as_str()) || utf8::strip(t->as_str()).empty())
    return std::unexpected(renewal_failed("Renewal response had no subscriptionToken."));
  std::string fresh = t->as_str();
  // Done before the mutex is taken, since it fetches the key set and would otherwise hold up other
  // writers.
  if (auto ok = verify_token(fresh); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(write_mutex());
  // A sign-in that saved while the renewal was on the wire wins: its token is newer.
  auto stored = load_token();
  // The caller still gets the renewed token, but the store keeps the one that was saved in the
  // meantime.
  if (stored && *stored != token) return fresh;
  if (auto saved = save_locked(fresh); !saved) return std::unexpected(saved.error());
  return fresh;
}

// Returns the stored token, renewed first when it has margin_s seconds or less to run. With a
// margin of 300, a token with 900 s left is returned as it is. One with 200 s left is renewed, and
// if that fails it is still returned. Past its expiry, a failed renewal is an error.
Result<std::string> get_valid_token(const Log& log, double margin_s) {
  auto token = load_token();
  if (!token) return token;
  auto p = parts(*token);
  if (!p) return std::unexpected(p.error());
  std::optional<double> exp = number_claim(p->second, "exp");
  // Without an expiry there is nothing to compare, so the token is returned unrenewed.
  if (!exp || *exp - now_s() > margin_s) return token;
  auto renewed = renew_token(*token);
  if (renewed) {
    log("Renewed F1 TV token.");
    return renewed;
  }
  // The clock is read again, because the renewal attempt may have taken long enough for the token
  // to run out.
  if (*exp > now_s()) {
    log("Token renewal failed (" + renewed.error().message() + "); current token still valid.");
    return token;
  }
  // The kind is TokenNotSignedIn whatever made the renewal fail; the cause stays in the text.
  return fail("Token expired and renewal failed: " + renewed.error().message(), Error::Kind::TokenNotSignedIn);
}

Error renewal_failed(std::string message) { return Error(std::move(message), Error::Kind::TokenRenewalFailed); }

Error none_stored() {
  return Error("No F1 TV token in " + store::where() + ". Run `kvt-engine login` first.", Error::Kind::TokenNotSignedIn);
}

std::string redact(std::string_view token) {
  // Code points, so a non-ASCII token is never cut inside a character.
  std::vector<size_t> starts;
  for (size_t i = 0; i < token.size(); ++i)
    if ((static_cast<unsigned char>(token[i]) & 0xC0) != 0x80) starts.push_back(i);
  // Six characters at the front and four at the end are shown, so 13 is the shortest length that
  // hides at least three. Shorter tokens are hidden whole.
  if (starts.size() < 13) return "…";
  // starts[6] is where the seventh character begins, so the first piece holds six: "abcdefghijklm"
  // becomes "abcdef…jklm".
  return std::string(token.substr(0, starts[6])) + "…" + std::string(token.substr(starts[starts.size() - 4]));
}

}  // namespace kvt::tokenstore
