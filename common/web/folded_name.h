// A fixed header name, compared with a field name in any case a word at a time.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tvl::web {

static_assert(std::endian::native == std::endian::little, "names are compared as little-endian words");

// The name is kept as at most three 64-bit words of eight of its characters each,
// from the start on, the last overlapping the one before (a name under eight as two
// overlapping halves of four, one under four padded with zeros), and beside them the
// case bit of each letter. A field name equals it but for case exactly when each of
// its words, with those bits set, is the name's word with them set: a letter's case
// bit is the only one the two may differ in, and a byte that is no letter must be
// the same.
class FoldedName {
 public:
  static constexpr size_t kMaxSize = 24;

  constexpr FoldedName() = default;
  constexpr explicit FoldedName(std::string_view name) : name_(name) {
    for (size_t i = 0; i < WordCount(name.size()); ++i) {
      const uint64_t w = Word(name.data(), name.size(), i);
      for (size_t b = 0; b < 8; ++b) {
        const char c = char(w >> (8 * b));
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) case_bits_[i] |= uint64_t{0x20} << (8 * b);
      }
      folded_[i] = w | case_bits_[i];
    }
  }

  constexpr std::string_view name() const { return name_; }

  // n is the name but for the case of its letters.
  [[gnu::always_inline]] bool Matches(std::string_view n) const {
    if (n.size() != name_.size()) return false;
    for (size_t i = 0; i < WordCount(n.size()); ++i)
      if ((Word(n.data(), n.size(), i) | case_bits_[i]) != folded_[i]) return false;
    return true;
  }

  // The words of a text of n bytes (n at most kMaxSize), and its k-th word.
  static constexpr size_t WordCount(size_t n) { return n < 8 ? 1 : (n + 7) / 8; }
  static constexpr uint64_t Word(const char* d, size_t n, size_t k) {
    if (n >= 8) return Bytes(d + std::min(8 * k, n - 8), 8);
    if (n >= 4) return Bytes(d, 4) | Bytes(d + n - 4, 4) << 32;
    return Bytes(d, n);
  }

 private:
  static constexpr uint64_t Bytes(const char* d, size_t count) {
    uint64_t w = 0;
    if consteval {
      for (size_t i = 0; i < count; ++i) w |= uint64_t(static_cast<unsigned char>(d[i])) << (8 * i);
    } else {
      std::memcpy(&w, d, count);
    }
    return w;
  }

  std::string_view name_;
  std::array<uint64_t, 3> folded_{}, case_bits_{};
};

}  // namespace tvl::web
