// MT19937 with CPython's seeding (init_by_array on the seed's 32-bit words) and draws.
#include "numerics/pymath_random.h"

#include <openssl/evp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvt::pymath {

namespace {

constexpr int M = 397;
constexpr uint32_t MATRIX_A = 0x9908b0dfU;
constexpr uint32_t UPPER_MASK = 0x80000000U;
constexpr uint32_t LOWER_MASK = 0x7fffffffU;

// The big-endian integer of `bytes` as 32-bit words, least significant first, without
// leading zero words (an integer that is 0 keeps none).
std::vector<uint32_t> words_of_be_bytes(std::string_view bytes) {
  std::vector<uint32_t> words;
  words.reserve(bytes.size() / 4 + 1);
  for (size_t end = bytes.size(); end > 0;) {
    const size_t begin = end >= 4 ? end - 4 : 0;
    uint32_t w = 0;
    for (size_t i = begin; i < end; ++i) w = (w << 8) | static_cast<unsigned char>(bytes[i]);
    words.push_back(w);
    end = begin;
  }
  while (!words.empty() && words.back() == 0) words.pop_back();
  return words;
}

}  // namespace

namespace {

// init_genrand(19650218), the same start for every key, worked out once at compile time.
constexpr std::array<uint32_t, 624> LINEAR_INIT = [] {
  std::array<uint32_t, 624> mt{};
  mt[0] = 19650218U;
  for (size_t i = 1; i < mt.size(); ++i) mt[i] = 1812433253U * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
  return mt;
}();

}  // namespace

Random::Random(int64_t seed) {
  // The magnitude in unsigned arithmetic, so INT64_MIN gives 2^63.
  const uint64_t n = seed < 0 ? 0 - static_cast<uint64_t>(seed) : static_cast<uint64_t>(seed);
  const uint32_t words[2] = {static_cast<uint32_t>(n), static_cast<uint32_t>(n >> 32)};
  *this = from_biguint(std::span<const uint32_t>(words, (n >> 32) != 0 ? 2 : 1));
}

Random Random::from_str(std::string_view text) {
  std::string bytes(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // SHA-512 of a memory buffer cannot fail short of the library being unusable.
  if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha512(), nullptr) != 1)
    std::abort();
  bytes.append(reinterpret_cast<const char*>(digest), digest_len);
  const auto words = words_of_be_bytes(bytes);
  return from_biguint(words);
}

Random Random::from_biguint(std::span<const uint32_t> words) {
  while (!words.empty() && words.back() == 0) words = words.first(words.size() - 1);
  static constexpr uint32_t ZERO_KEY[1] = {0};
  const std::span<const uint32_t> key = words.empty() ? std::span<const uint32_t>(ZERO_KEY) : words;

  Random g;
  auto& mt = g.state_;
  mt = LINEAR_INIT;

  size_t i = 1, j = 0;
  for (size_t k = std::max<size_t>(N, key.size()); k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
    if (j >= key.size()) j = 0;
  }
  for (int k = N - 1; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941U)) - static_cast<uint32_t>(i);
    ++i;
    if (i >= N) {
      mt[0] = mt[N - 1];
      i = 1;
    }
  }
  mt[0] = 0x80000000U;  // a non-zero state however the key fell
  g.index_ = N;
  return g;
}

void Random::refill() {
  auto& mt = state_;
  auto twist = [](uint32_t y) { return (y >> 1) ^ ((y & 1) ? MATRIX_A : 0U); };
  int k = 0;
#if defined(__SSE2__)
  // Four words at a time: each block reads only words not yet rewritten (k + 1 ...) or already
  // rewritten by earlier blocks (k + M - N ...), as the one-word loops do.
  const __m128i upper = _mm_set1_epi32(static_cast<int>(UPPER_MASK));
  const __m128i lower = _mm_set1_epi32(static_cast<int>(LOWER_MASK));
  const __m128i one = _mm_set1_epi32(1);
  const __m128i matrix_a = _mm_set1_epi32(static_cast<int>(MATRIX_A));
  auto twist4 = [&](int at, int far) {
    auto* p = reinterpret_cast<__m128i*>(mt.data() + at);
    const __m128i cur = _mm_loadu_si128(p);
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt.data() + at + 1));
    const __m128i from = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt.data() + far));
    const __m128i y = _mm_or_si128(_mm_and_si128(cur, upper), _mm_and_si128(next, lower));
    const __m128i odd = _mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(y, one));
    _mm_storeu_si128(p, _mm_xor_si128(_mm_xor_si128(from, _mm_srli_epi32(y, 1)), _mm_and_si128(odd, matrix_a)));
  };
  for (; k + 4 <= N - M; k += 4) twist4(k, k + M);
#endif
  for (; k < N - M; ++k) mt[k] = mt[k + M] ^ twist((mt[k] & UPPER_MASK) | (mt[k + 1] & LOWER_MASK));
#if defined(__SSE2__)
  for (; k + 4 <= N - 1; k += 4) twist4(k, k + (M - N));
#endif
  for (; k < N - 1; ++k) mt[k] = mt[k + (M - N)] ^ twist((mt[k] & UPPER_MASK) | (mt[k + 1] & LOWER_MASK));
  mt[N - 1] = mt[M - 1] ^ twist((mt[N - 1] & UPPER_MASK) | (mt[0] & LOWER_MASK));
  // Tempering the block at once lets the compiler run it four words at a time.
  for (size_t i = 0; i < static_cast<size_t>(N); ++i) {
    uint32_t y = mt[i];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    out_[i] = y;
  }
  index_ = 0;
}

double Random::gauss_pair() {
  constexpr double TWOPI = 6.283185307179586;
  const double x2pi = random() * TWOPI;
  const double g2rad = std::sqrt(-2.0 * std::log(1.0 - random()));
  gauss_next_ = std::sin(x2pi) * g2rad;
  has_next_ = true;
  return std::cos(x2pi) * g2rad;
}

uint64_t Random::getrandbits(int k) {
  if (k <= 0) return 0;
  if (k > 64) k = 64;
  if (k <= 32) return genrand_u32() >> (32 - k);
  const uint64_t low = genrand_u32();
  const uint64_t high = genrand_u32() >> (64 - k);
  return low | (high << 32);
}

uint64_t Random::randbelow(uint64_t n) {
  if (n == 0) return 0;
  const int k = std::bit_width(n);
  uint64_t r = getrandbits(k);
  while (r >= n) r = getrandbits(k);
  return r;
}

}  // namespace kvt::pymath
