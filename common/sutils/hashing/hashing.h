// Fast non-cryptographic hashers on XXH3 (seed 0, default secret), with the shape of
// an incremental hash: feed with Write, read with Sum/Sum64/Sum128 any number of
// times (reading does not change the state), Reset to start again.
//
// A hasher is used by one thread at a time. Not copyable (it owns its state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

struct XXH3_state_s;

namespace tvl::hashing {

// XXH3-128. Sum appends the canonical 16 bytes: high half then low half, big-endian.
class Xxh128Hash {
 public:
  Xxh128Hash();
  ~Xxh128Hash();
  Xxh128Hash(const Xxh128Hash&) = delete;
  Xxh128Hash& operator=(const Xxh128Hash&) = delete;

  // Returns the input's length; never fails.
  size_t Write(std::string_view data);
  size_t WriteString(std::string_view s) { return Write(s); }
  // `b` with the 16 digest bytes appended.
  std::string Sum(std::string b = {}) const;
  // The XXH3-64 value of the same input (computed from the same stream).
  uint64_t Sum64() const;
  // {high, low}.
  std::pair<uint64_t, uint64_t> Sum128() const;
  // Sum as 32 lower-case hex digits.
  std::string HexDigest() const;
  void Reset();
  static constexpr size_t BlockSize() { return 64; }
  static constexpr size_t Size() { return 16; }

 private:
  XXH3_state_s* st128_;
};

// XXH3-64 (not XXH64). Sum appends the 8 bytes big-endian.
class Xxh64Hash {
 public:
  Xxh64Hash();
  ~Xxh64Hash();
  Xxh64Hash(const Xxh64Hash&) = delete;
  Xxh64Hash& operator=(const Xxh64Hash&) = delete;

  size_t Write(std::string_view data);
  std::string Sum(std::string b = {}) const;
  uint64_t Sum64() const;
  std::string HexDigest() const;
  void Reset();
  static constexpr size_t BlockSize() { return 64; }
  static constexpr size_t Size() { return 8; }

 private:
  XXH3_state_s* st_;
};

}  // namespace tvl::hashing
