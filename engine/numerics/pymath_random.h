// CPython's random.Random reproduced to the bit: MT19937 seeded by init_by_array from an
// integer or a text (through SHA-512), 53-bit doubles, Box-Muller Gaussians with the second
// value cached, and the integer draws. A value type; draws mutate it, so one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>

namespace kvt::pymath {

class Random {
 public:
  // random.Random(seed): seeded with |seed| (so -17 and 17 give the same stream).
  explicit Random(int64_t seed);
  // random.Random(text): seeded with the integer of the text's UTF-8 bytes and their SHA-512.
  static Random from_str(std::string_view text);
  // random.Random(n) for a non-negative n given as 32-bit words, least significant first
  // (leading zero words are ignored; no words means 0).
  static Random from_biguint(std::span<const uint32_t> words);

  // The next tempered 32-bit word.
  uint32_t genrand_u32() {
    if (index_ >= N) refill();
    return out_[static_cast<size_t>(index_++)];
  }
  // A double in [0, 1) with 53 random bits.
  double random() {
    uint32_t a, b;
    if (index_ <= N - 2) {  // both words from the block at hand: one bounds check
      a = out_[static_cast<size_t>(index_)];
      b = out_[static_cast<size_t>(index_ + 1)];
      index_ += 2;
    } else {
      a = genrand_u32();
      b = genrand_u32();
    }
    return ((a >> 5) * 67108864.0 + (b >> 6)) * (1.0 / 9007199254740992.0);
  }
  // mu + z * sigma for a standard normal z; every second call uses the cached value.
  double gauss(double mu, double sigma) {
    double z;
    if (has_next_) {
      z = gauss_next_;
      has_next_ = false;
    } else {
      z = gauss_pair();
    }
    return mu + z * sigma;
  }
  // k random bits (0 <= k <= 64; k = 0 gives 0 without a draw, k above 64 is taken as 64).
  uint64_t getrandbits(int k);
  // An integer in [0, n) by rejection on bit_length(n)-bit draws; n = 0 gives 0 without a draw.
  uint64_t randbelow(uint64_t n);
  // random.randrange(n) for n >= 1: the same as randbelow(n).
  uint64_t randrange(uint64_t n) { return randbelow(n); }
  // &xs[randbelow(size of xs)] for a vector, span or array; nullptr without a draw when empty.
  template <std::ranges::random_access_range R>
    requires std::ranges::sized_range<R>
  auto choice(const R& xs) -> decltype(&*std::ranges::begin(xs)) {
    const auto n = static_cast<uint64_t>(std::ranges::size(xs));
    if (n == 0) return nullptr;
    return &std::ranges::begin(xs)[static_cast<std::ptrdiff_t>(randbelow(n))];
  }

 private:
  static constexpr int N = 624;

  Random() = default;
  // Regenerates the state and tempers the whole block of output words.
  void refill();
  // A fresh Box-Muller pair: caches the second value and returns the first.
  double gauss_pair();

  std::array<uint32_t, N> state_{};
  std::array<uint32_t, N> out_{};  // the tempered words of the current state
  int index_ = N;                  // next word of out_; N means the state is regenerated first
  bool has_next_ = false;
  double gauss_next_ = 0.0;
};

}  // namespace kvt::pymath
