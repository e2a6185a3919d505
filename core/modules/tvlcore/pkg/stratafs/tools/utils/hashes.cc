/*
 * Puts three hash algorithms behind one incremental interface: data goes in through any number of
 * writes, and the digest comes out as hex text. MD5 runs on an OpenSSL context owned by its
 * hasher, CRC-32 on zlib's running value, and the third on the hashing library's own object.
 * Callers get a hasher from the factory functions, either directly or by a kind text.
 */
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

#include "common/sutils/hashing/hashing.h"

namespace tvl::stratafs::utils {
namespace {

// Writes the high half of each byte first and keeps leading zeros, so the byte 0x0a becomes "0a"
// and the length is always twice n.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

class MD5Hasher : public Hasher {
 public:
  MD5Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) throw std::runtime_error("md5 init");
  }
  ~MD5Hasher() override { EVP_MD_CTX_free(ctx_); }
  void Write(std::string_view d) override { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string HexDigest() override {
    // Read from a copy so that more data may follow.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(c, ctx_);
    unsigned char out[EVP_MAX_MD_SIZE];
    // OpenSSL sets this to the digest's real length, 16 for MD5, which gives 32 hex digits.
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, out, &n);
    EVP_MD_CTX_free(c);
    return Hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

class CRC32Hasher : public Hasher {
 public:
  void Write(std::string_view d) override {
    // zlib takes at most uInt bytes a call.
    while (!d.empty()) {
      uInt n = static_cast<uInt>(std::min<size_t>(d.size(), 1u << 30));
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(d.data()), n);
      d.remove_prefix(n);
    }
  }
  std::string HexDigest() override {
    // Splits the value by shifts, so the text does not depend on the machine's byte order:
    // 0xcbf43926 gives "cbf43926".
    unsigned char b[4] = {static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
                          static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
    return Hex(b, 4);
  }

 private:
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

class XXH3Hasher : public Hasher {
 public:
  void Write(std::string_view d) override { h_.Write(d); }
  std::string HexDigest() override { return h_.HexDigest(); }

 private:
  hashing::Xxh64Hash h_;
};

}  // namespace

std::unique_ptr<Hasher> NewMD5() { return std::make_unique<MD5Hasher>(); }
std::unique_ptr<Hasher> NewCRC32() { return std::make_unique<CRC32Hasher>(); }
std::unique_ptr<Hasher> NewXXH3_64() { return std::make_unique<XXH3Hasher>(); }

std::unique_ptr<Hasher> NewChunkHasher(std::string_view kind) {
  if (kind == "md5") return NewMD5();
  if (kind == "crc32") return NewCRC32();
  return NewXXH3_64();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tvl::stratafs::utils
