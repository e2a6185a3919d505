/*
 * Compares both hashers with the one-shot functions of the xxhash library, which serve as the
 * reference. The cases cover the empty input, input fed in pieces of several sizes, and the effect
 * of reading and resetting. BE repeats the big-endian layout here, so the expected bytes do not
 * come from the code under test.
 */
#include "common/sutils/hashing/hashing.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>

namespace tvl::hashing {
namespace {

std::string BE(uint64_t v) {
  std::string b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
  return b;
}

TEST(HashingTest, EmptyInputDigests) {
  Xxh128Hash h;
  XXH128_hash_t want = XXH3_128bits("", 0);
  EXPECT_EQ(h.Sum(), BE(want.high64) + BE(want.low64));  // high half first
  // The library's canonical form is a second witness for the byte order, one that does not depend
  // on BE.
  XXH128_canonical_t canon;
  XXH128_canonicalFromHash(&canon, want);
  EXPECT_EQ(h.Sum(), std::string(reinterpret_cast<const char*>(canon.digest), 16));
  EXPECT_EQ(h.Sum64(), XXH3_64bits("", 0));
  // Known value of XXH3-64 of the empty input.
  EXPECT_EQ(Xxh64Hash().Sum64(), 0x2D06800538D394C2ull);
  EXPECT_EQ(Xxh64Hash().HexDigest(), "2d06800538d394c2");
}

TEST(HashingTest, StreamingEqualsOneShotAcrossBlockBoundaries) {
  std::string data;
  // 31 is odd, so the pattern runs through 256 different byte values before it repeats.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  // 5000 is no multiple of 7, 64 or 240, so these sizes end with a shorter piece, which substr
  // cuts to what is left.
  for (size_t chunk : {1u, 7u, 64u, 240u, 1000u}) {
    Xxh128Hash h;
    Xxh64Hash h64;
    for (size_t off = 0; off < data.size(); off += chunk) {
      std::string_view part = std::string_view(data).substr(off, chunk);
      EXPECT_EQ(h.WriteString(part), part.size());
      h64.Write(part);
    }
    XXH128_hash_t want = XXH3_128bits(data.data(), data.size());
    EXPECT_EQ(h.Sum128(), std::make_pair(want.high64, want.low64)) << chunk;
    EXPECT_EQ(h64.Sum64(), XXH3_64bits(data.data(), data.size())) << chunk;
    // The wide hasher must give the 64-bit value although it was reset and fed through the 128-bit
    // calls.
    EXPECT_EQ(h.Sum64(), h64.Sum64());
  }
}

TEST(HashingTest, SumAppendsAndLeavesStateAndResetStartsOver) {
  Xxh64Hash h;
  h.Write("abc");
  std::string first = h.Sum("pre");
  EXPECT_EQ(first.substr(0, 3), "pre");
  EXPECT_EQ(first.size(), 3 + Xxh64Hash::Size());
  EXPECT_EQ(h.Sum("pre"), first);  // reading changed nothing
  // Feeding goes on after two reads, so the digest must be that of "abcdef" and not of "def".
  h.Write("def");
  EXPECT_EQ(h.Sum64(), XXH3_64bits("abcdef", 6));
  h.Reset();
  EXPECT_EQ(h.Sum64(), XXH3_64bits("", 0));
  Xxh128Hash h128;
  h128.Write("x");
  h128.Reset();
  EXPECT_EQ(h128.Sum(), Xxh128Hash().Sum());
  EXPECT_EQ(h128.HexDigest().size(), 32u);
  EXPECT_EQ(Xxh128Hash::BlockSize(), 64u);
}

}  // namespace
}  // namespace tvl::hashing
