// The display socket's rules that need no socket: the Host and Origin check of the opening
// handshake, a pairing attempt against the code on offer, the names and ids given to a new
// device, and the recognition of an acknowledgement. Plain functions; no state of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "displays/pairing.h"
#include "numerics/error.h"

namespace kvt::displays {

inline constexpr std::chrono::seconds FIRST_MESSAGE_PUBLIC{10};
inline constexpr std::chrono::seconds FIRST_MESSAGE_LOCAL{30};
inline constexpr std::chrono::seconds SILENCE_LIMIT{30};
inline constexpr std::chrono::seconds WRITE_LIMIT{15};
inline constexpr size_t MESSAGE_LIMIT = 1048576;
inline constexpr size_t NAME_CHARS = 40;
// Wrong codes a code survives: the fifth wrong local one withdraws it, and from the fifth wrong
// public one on, public attempts are refused.
inline constexpr uint32_t WRONG_CODES = 4;

// A header's value as the checks read it: the empty text when absent or when any byte is
// neither visible ASCII nor a tab.
std::string header_text(const std::string* value);
// Whether an upgrade with this Host and Origin comes from the display page: through the tunnel
// "https://" and the public host; locally "http://" and the Host as sent, byte for byte. No
// Origin header at all is always refused.
bool origin_ok(std::string_view host, const std::string* origin, bool public_request);

// Text with the white space at both ends removed.
std::string_view trimmed(std::string_view text);
// A name as stored: trimmed, its first 40 characters (not bytes), "Display" when nothing is left.
std::string device_name(std::string_view name);
// The first `n` UTF-8 characters of text.
std::string_view first_chars(std::string_view text, size_t n);

// One entered code against the pairing on offer (none: no code is on offer), under the
// pairing's lock: true when accepted, which withdraws the code. A wrong code counts against the
// side it came from; five wrong local codes withdraw it; an expired code or a public attempt
// past its count counts nothing. Compares every byte of equal lengths.
bool try_code(std::optional<Pairing>& pairing, std::string_view entered, bool public_request,
              std::chrono::steady_clock::time_point now);
// A new device's id: 9 random bytes in URL-safe base64, the hexadecimal of that text's first
// 6 bytes (12 characters).
[[nodiscard]] Result<std::string> new_device_id();

// The "n" of a display.ack notification text (the quoted name in it, a JSON object, that
// method, no "id", a non-negative whole "n"); none for anything else, which is a request.
std::optional<uint64_t> ack_of(std::string_view text);

}  // namespace kvt::displays
