/*
 * Decides whether a display's handshake, pairing code or acknowledgement is acceptable, and shapes
 * the name and id of a new device. Origins pass one strict character filter before they are
 * compared, and names are trimmed before they are cut. A pairing attempt changes the caller's
 * pairing in place, counters included.
 */
#include "displays/sockets.h"

#include <cmath>

#include "displays/http.h"
#include "displays/store.h"
#include "numerics/json.h"

namespace kvt::displays {

std::string header_text(const std::string* value) {
  if (!value) return {};
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return {};
  return *value;
}

bool origin_ok(std::string_view host, const std::string* origin, bool public_request) {
  if (!origin) return false;
  std::string seen = header_text(origin);
  if (public_request) {
    auto name = public_host();
    return public_host_ok(host) && name && seen == "https://" + *name;
  }
  return host_ok(host) && seen == "http://" + std::string(host);
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  size_t from = text.find_first_not_of(SPACE);
  if (from == std::string_view::npos) return {};
  size_t to = text.find_last_not_of(SPACE);
  return text.substr(from, to - from + 1);
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t at = 0;
  // Each round takes one lead byte and its continuation bytes: "éa" with n = 1 stops at byte 2, so
  // a character is not split.
  for (size_t chars = 0; at < text.size() && chars < n; ++chars) {
    ++at;
    // Continuation bytes belong to the character before them.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

std::string device_name(std::string_view name) {
  std::string_view kept = first_chars(trimmed(name), NAME_CHARS);
  return kept.empty() ? std::string("Display") : std::string(kept);
}

bool try_code(std::optional<Pairing>& pairing, std::string_view entered, bool public_request,
              std::chrono::steady_clock::time_point now) {
  if (!pairing) return false;
  bool fresh = now < pairing->expires;
  // With WRONG_CODES at 4, the fifth wrong public code raises the count to 5 and closes only the
  // public side; local attempts can still use the code.
  bool allowed = !public_request || pairing->public_tries <= WRONG_CODES;
  bool accepted = false;
  if (fresh && allowed) {
    const std::string& code = pairing->code;
    bool same = entered.size() == code.size();
    if (same) {
      unsigned char diff = 0;
      for (size_t i = 0; i < code.size(); ++i) diff |= static_cast<unsigned char>(entered[i] ^ code[i]);
      same = diff == 0;
    }
    if (same) accepted = true;
    else if (public_request) ++pairing->public_tries;
    else ++pairing->tries;
  }
  if (accepted || pairing->tries > WRONG_CODES) pairing.reset();
  return accepted;
}

Result<std::string> new_device_id() {
  auto text = random_b64(9);
  if (!text) return std::unexpected(text.error());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  // Six of the 12 characters are kept, each written as two digits: "A" (0x41) becomes "41".
  for (unsigned char c : std::string_view(*text).substr(0, 6)) {
    id.push_back(HEX[c >> 4]);
    id.push_back(HEX[c & 15]);
  }
  return id;
}

std::optional<uint64_t> ack_of(std::string_view text) {
  // This cheap search spares other messages the JSON parse; a method name spelled with escapes is
  // therefore not recognised.
  if (text.find("\"display.ack\"") == std::string_view::npos) return std::nullopt;
  auto msg = json::parse(text);
  if (!msg || !msg->is_obj()) return std::nullopt;
  const json::Value* method = msg->find("method");
  if (!method || !method->is_str() || method->as_str() != "display.ack" || msg->find("id")) return std::nullopt;
  const json::Value* params = msg->find("params");
  const json::Value* n = params && params->is_obj() ? params->find("n") : nullptr;
  if (!n) return std::nullopt;
  if (n->type() == json::Type::U64) return n->as_u64();
  if (n->type() == json::Type::F64) {
    double d = n->as_f64();
    // The upper bound is 2 to the power 64, from which the cast would be undefined; 3.0 gives 3
    // and 3.5 gives none.
    if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace kvt::displays
