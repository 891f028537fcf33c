/*
 * Draws random bytes from OpenSSL and turns them into a short-lived pairing code; a failed draw is
 * passed on as an error, so no code is made from unfilled bytes.
 */
#include "displays/pairing.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace kvt::displays {

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<size_t>(INT_MAX)) return fail("random source: request too large");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return fail(std::string("random source: ") + (code ? text : "no random bytes available"));
  }
  return out;
}

std::string Pairing::code_of(std::string_view bytes) {
  std::string code;
  code.reserve(bytes.size());
  // The unsigned type keeps the index from going negative: byte 33 gives 33 % 31 = 2, the letter
  // C.
  for (unsigned char b : bytes) code.push_back(PAIRING_ALPHABET[b % PAIRING_ALPHABET.size()]);
  return code;
}

Result<Pairing> Pairing::make() {
  auto bytes = random_bytes(8);
  if (!bytes) return std::unexpected(bytes.error());
  Pairing p;
  p.code = code_of(*bytes);
  p.expires = std::chrono::steady_clock::now() + PAIRING_LIFE;
  return p;
}

}  // namespace kvt::displays
