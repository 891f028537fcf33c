// The pairing code the desktop shows while a new display is being paired.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "numerics/error.h"

namespace kvt::displays {

// 31 characters that can't be mistaken for each other: no I, L, O, 0 or 1.
inline constexpr std::string_view PAIRING_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::chrono::seconds PAIRING_LIFE{600};

struct Pairing {
  std::string code;  // 8 characters of PAIRING_ALPHABET
  std::chrono::steady_clock::time_point expires;
  uint32_t tries = 0;         // wrong codes from the local network or this computer
  uint32_t public_tries = 0;  // wrong codes through the public address

  // A fresh code valid for PAIRING_LIFE; fails with the random source's description.
  [[nodiscard]] static Result<Pairing> make();
  // The code for 8 random bytes: each byte modulo 31 picks a character.
  static std::string code_of(std::string_view bytes);
};

// n bytes from the system's cryptographic random source.
[[nodiscard]] Result<std::string> random_bytes(size_t n);

}  // namespace kvt::displays
