/*
 * Wraps the streaming states of the xxhash library. A constructor takes a state from NewState,
 * Write feeds it, the digest methods read it as const and the destructor frees it. Sum and
 * HexDigest are built on the numeric digests, so the byte order of a digest is settled in AppendBE
 * alone.
 */
#include "common/sutils/hashing/hashing.h"

#include <xxhash.h>

#include <cstdio>
#include <new>

namespace tvl::hashing {
namespace {

// Throws when there is no memory, so a constructed hasher never holds a null state. The state
// comes back reset for the 64-bit form; Xxh128Hash resets it again for its own.
XXH3_state_t* NewState() {
  XXH3_state_t* s = XXH3_createState();
  if (s == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(s);
  return s;
}

// Shifting makes the result independent of the host's byte order: 0x0102 appends six zero bytes,
// then 01 and 02.
void AppendBE(std::string& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

// The bytes are read as unsigned because they form an index: 0xe3 gives digits 14 and 3, while a
// signed char could give a negative position.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

// One XXH3 state serves both digests: XXH3's streaming update is the same for its
// 64- and 128-bit forms (only the final digest differs), so each byte is read once.
Xxh128Hash::Xxh128Hash() : st128_(NewState()) { XXH3_128bits_reset(st128_); }

Xxh128Hash::~Xxh128Hash() { XXH3_freeState(st128_); }

size_t Xxh128Hash::Write(std::string_view d) {
  XXH3_128bits_update(st128_, d.data(), d.size());
  return d.size();
}

std::pair<uint64_t, uint64_t> Xxh128Hash::Sum128() const {
  XXH128_hash_t h = XXH3_128bits_digest(st128_);
  return {h.high64, h.low64};
}

uint64_t Xxh128Hash::Sum64() const { return XXH3_64bits_digest(st128_); }

std::string Xxh128Hash::Sum(std::string b) const {
  auto [hi, lo] = Sum128();
  AppendBE(b, hi);
  AppendBE(b, lo);
  return b;
}

std::string Xxh128Hash::HexDigest() const { return Hex(Sum()); }

void Xxh128Hash::Reset() { XXH3_128bits_reset(st128_); }

Xxh64Hash::Xxh64Hash() : st_(NewState()) {}
Xxh64Hash::~Xxh64Hash() { XXH3_freeState(st_); }

size_t Xxh64Hash::Write(std::string_view d) {
  XXH3_64bits_update(st_, d.data(), d.size());
  return d.size();
}

uint64_t Xxh64Hash::Sum64() const { return XXH3_64bits_digest(st_); }

std::string Xxh64Hash::Sum(std::string b) const {
  AppendBE(b, Sum64());
  return b;
}

std::string Xxh64Hash::HexDigest() const { return Hex(Sum()); }

void Xxh64Hash::Reset() { XXH3_64bits_reset(st_); }

}  // namespace tvl::hashing
