// The speech-to-text key: kept in the engine's secret store (the login keyring, or the private
// secrets folder with KVT_SECRETS=file), read afresh for every use, checked against the service
// before it is stored, and never written anywhere else: not to a file of the engine, a log line,
// an error text or an answer. Callers learn only whether a key is stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "numerics/error.h"

namespace kvt::radio {

// The model every request names; "radio.key" reports it.
inline constexpr std::string_view MODEL = "whisper-large-v3-turbo";
// The speech-to-text service's origin when KVT_STT_URL is unset or empty.
inline constexpr std::string_view DEFAULT_STT_URL = "https://api.groq.com";
// The model list that answers a key check is a few KiB.
inline constexpr size_t KEY_CHECK_MAX_BYTES = size_t{1} << 20;

// KVT_STT_URL (else DEFAULT_STT_URL) without trailing "/", followed by `path`. The key travels
// as a bearer header, so the origin must be https; plain http is taken on loopback only.
[[nodiscard]] Result<std::string> stt_url(std::string_view path);

namespace keystore {

// The store item of the key.
inline constexpr std::string_view SERVICE = "kvt-telemetry";
inline constexpr std::string_view ACCOUNT = "groq-api-key";
inline constexpr std::string_view LABEL = "Trelvane Groq API key";

// The stored key (invalid UTF-8 replaced, white space trimmed, possibly empty), or none when
// there is no item; fails when the store cannot be chosen or read.
[[nodiscard]] Result<std::optional<std::string>> load();
// Creates or replaces the item in one step; a failing store keeps the old key. Fails with
// "{the store} refused the key: {cause}".
[[nodiscard]] Result<void> save(std::string_view key);
// Removes the item; true when one was removed (a store that cannot be reached gives false).
bool remove();
// How messages name the store in use ("the login keyring").
std::string where();

}  // namespace keystore

// The stored key when there is one that is not empty after trimming; a store that cannot be
// read counts as none.
std::optional<std::string> key();
// True for 1 to 200 bytes of printable ASCII ("!" to "~") without '"' or '\'.
bool key_form(std::string_view key);
// Trims `given`, checks its form ("that isn't an API key"), asks the service's model list with
// it (within `timeout`) and stores it only when the answer is 2xx. Fails with "Groq doesn't know
// that key" (401), "Groq answered {}" (any other status, a redirect not taken included), "can't
// reach Groq" (no answer), or the store's refusal; nothing changes on failure.
[[nodiscard]] Result<void> set_key(std::string_view given, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace kvt::radio
