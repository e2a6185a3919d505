/*
 * Pins the digests of the chunk hashers chosen by kind, their behaviour when fed in pieces, and
 * the lower-casing of ASCII letters. Kinds that are not known, the empty one included, must give
 * the xxh64 digest.
 */
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"

#include <gtest/gtest.h>

namespace tvl::stratafs::utils {
namespace {

TEST(ChunkHasher, KindsGiveTheirKnownDigests) {
  struct Case {
    std::string kind, input, hex;
  } cases[] = {
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", "123456789", "25f9e794323b453885f5181f1b624d0b"},
      {"crc32", "123456789", "cbf43926"},
      {"crc32", "", "00000000"},
      {"xxh64", "", "2d06800538d394c2"},
      {"", "", "2d06800538d394c2"},
      // The kind is case-sensitive: "MD5" is no MD5.
      {"MD5", "", "2d06800538d394c2"},
      {"sha1", "", "2d06800538d394c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.input);
    auto h = NewChunkHasher(c.kind);
    h->Write(c.input);
    EXPECT_EQ(h->HexDigest(), c.hex);
  }
}

TEST(ChunkHasher, PiecesHashAsTheWholeAndReadingKeepsTheState) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
  for (std::string kind : {"md5", "crc32", "xxh64"}) {
    SCOPED_TRACE(kind);
    auto whole = NewChunkHasher(kind);
    whole->Write(data);
    auto parts = NewChunkHasher(kind);
    // The piece size does not divide the data: 128 pieces of 777 bytes are followed by one of 544,
    // which substr cuts short. The digest is read after each piece, so finishing must work on a
    // copy of the state.
    for (size_t off = 0; off < data.size(); off += 777) {
      parts->Write(std::string_view(data).substr(off, 777));
      (void)parts->HexDigest();
    }
    EXPECT_EQ(parts->HexDigest(), whole->HexDigest());
  }
}

// The two UTF-8 bytes of "é" must pass through unchanged.
TEST(Lower, OnlyAsciiLetters) { EXPECT_EQ(Lower("AbC09-é"), "abc09-é"); }

}  // namespace
}  // namespace tvl::stratafs::utils
