// The hashes that clients send with uploads: MD5, CRC-32 (the zip and Ethernet one)
// and XXH3-64 (seed 0), each written as lower-case hex of its bytes, most significant
// first. A hasher is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tvl::stratafs::utils {

class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Write(std::string_view data) = 0;
  virtual std::string HexDigest() = 0;
};

// "md5" gives MD5, "crc32" CRC-32; "xxh64", "" and every other text (the comparison is
// case-sensitive) give XXH3-64.
std::unique_ptr<Hasher> NewChunkHasher(std::string_view kind);
std::unique_ptr<Hasher> NewMD5();
std::unique_ptr<Hasher> NewCRC32();
std::unique_ptr<Hasher> NewXXH3_64();

// Lower-case ASCII copy.
std::string Lower(std::string_view s);

}  // namespace tvl::stratafs::utils
