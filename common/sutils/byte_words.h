// Eight bytes of text looked at as one 64-bit word (loaded little-endian): which of
// them are below a bound or equal to a byte, without a branch a byte.
//
//   uint64_t w = words::Load(p);
//   if (uint64_t m = words::Below(w, 0x20) | words::Equal(w, 0x7f))
//     return p + std::countr_zero(m) / 8;   // the first control byte
//
// Each flag is the high bit of its byte. The lowest flag is exact; a borrow can only
// carry from a flagged byte into the ones above it, so flags above the lowest may be
// false: a caller that wants every flagged byte looks at the word's bytes one by one.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tvl::sutils::words {

static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");

inline constexpr uint64_t kOnes = 0x0101010101010101u;
inline constexpr uint64_t kHigh = 0x8080808080808080u;

inline uint64_t Load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The bytes of w below n (n at most 0x80).
constexpr uint64_t Below(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHigh; }

// The bytes of w equal to c.
constexpr uint64_t Equal(uint64_t w, uint8_t c) {
  const uint64_t y = w ^ (kOnes * c);
  return (y - kOnes) & ~y & kHigh;
}

// The bytes of w below n or equal to DEL: the control bytes for n = 0x20.
constexpr uint64_t BelowOrDel(uint64_t w, uint8_t n) { return Below(w, n) | Equal(w, 0x7f); }

// The first byte of [p, end) below n or equal to DEL; end when there is none.
inline const char* FirstBelowOrDel(const char* p, const char* end, uint8_t n) {
  for (; end - p >= 8; p += 8)
    if (const uint64_t m = BelowOrDel(Load(p), n)) return p + std::countr_zero(m) / 8;
  for (; p < end; ++p)
    if (static_cast<uint8_t>(*p) < n || *p == 0x7f) return p;
  return end;
}

}  // namespace tvl::sutils::words
