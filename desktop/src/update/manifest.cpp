/*
 * Turns the text of the update list into a Release and checks that release's signature.
 * read_manifest tests the form of each field it needs and stops at the first one that is wrong;
 * verify_release then rebuilds the signed text through statement and checks the signature against
 * it. The two are separate steps, so a Release from read_manifest alone has a well-formed
 * signature but not a verified one.
 */
#include "update/manifest.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>

#include "numerics/base64.h"
#include "numerics/json.h"
#include "update/version.h"

namespace trelvane::update {

namespace {

// A missing member and one of another type both give an empty string. That is fine for notes and
// pub_date; for the required fields the form checks that follow turn it into an error.
std::string text_of(const kvt::json::Value* v) { return v && v->is_str() ? v->as_str() : std::string(); }

// Upper case is refused because verify_package compares the digest as text with the lower-case hex
// it builds itself.
bool hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// The signature covers these exact bytes, the final newline included, so a change to the wording
// or the line order makes existing signatures fail.
std::string statement(std::string_view version, std::string_view platform, std::string_view sha256) {
  return "trelvane update\nversion " + std::string(version) + "\nplatform " + std::string(platform) + "\nsha256 " +
         std::string(sha256) + "\n";
}

std::expected<void, std::string> verify_release(const Release& release, std::string_view public_key_der) {
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets this local one.
  const auto* der = reinterpret_cast<const unsigned char*>(public_key_der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &der, static_cast<long>(public_key_der.size())),
                                                          EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return std::unexpected(std::string("the update key isn't an Ed25519 public key"));
  if (release.signature.size() != 64) return std::unexpected(std::string("the update's signature isn't 64 bytes"));
  const std::string text = statement(release.version, PLATFORM, release.sha256);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing and takes the message in one call.
  // Only 1 means a match; 0, a negative error and the -1 of a failed setup are all refused below.
  int ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
               ? EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(release.signature.data()),
                                  release.signature.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size())
               : -1;
  if (ok != 1)
    return std::unexpected("the update list's signature doesn't match its version " + release.version +
                           " and package: the list was not signed with this build's key");
  return {};
}

bool https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

std::expected<Release, std::string> read_manifest(std::string_view text) {
  auto doc = kvt::json::parse(text);
  if (!doc || !doc->is_obj()) return std::unexpected(std::string("the update list isn't a JSON object"));
  Release r;
  const kvt::json::Value* version = doc->find("version");
  if (!version || !version->is_str() || !parse_version(version->as_str()))
    return std::unexpected(std::string("the update list has no valid version"));
  r.version = version->as_str();
  r.notes = text_of(doc->find("notes"));
  r.pub_date = text_of(doc->find("pub_date"));
  const kvt::json::Value* platforms = doc->find("platforms");
  // Stays null both when "platforms" is missing or not an object and when it has no entry for this
  // platform, so one message covers these cases.
  const kvt::json::Value* mine = platforms && platforms->is_obj() ? platforms->find(PLATFORM) : nullptr;
  if (!mine || !mine->is_obj()) return std::unexpected("the update list has no package for " + std::string(PLATFORM));
  r.url = text_of(mine->find("url"));
  if (!https_url(r.url)) return std::unexpected("the update's address isn't https: " + r.url);
  r.sha256 = text_of(mine->find("sha256"));
  if (!hex_digest(r.sha256)) return std::unexpected(std::string("the update's sha256 isn't 64 lower-case hex digits"));
  auto signature = kvt::base64::decode(text_of(mine->find("signature")));
  if (!signature || signature->size() != 64) return std::unexpected(std::string("the update's signature isn't base64 of 64 bytes"));
  r.signature = std::move(*signature);
  return r;
}

}  // namespace trelvane::update
