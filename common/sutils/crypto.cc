/*
 * Wraps OpenSSL's EVP ciphers for whole texts (GCM) and streams (CTR), with hex conversion and a
 * comparison of secrets beside them. Each cipher call first maps the key length to an EVP cipher,
 * then sets up a context of its own; a failure in either step returns an error and no output.
 * Sealing lays out nonce, ciphertext and tag in one string, and opening cuts it apart by the same
 * sizes. A stream reader keeps its context between reads, so reads of one stream must follow each
 * other, not overlap.
 */
#include "common/sutils/crypto.h"

#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tvl::sutils {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that a later
// failure on the same thread does not report a leftover. With an empty queue the result is `what`
// alone.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string out(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

Result<const EVP_CIPHER*> GCMCipher(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return Err("crypto/aes: invalid key size " + std::to_string(keyLen));
  }
}

Result<const EVP_CIPHER*> CTRCipher(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return Err("crypto/aes: invalid key size " + std::to_string(keyLen));
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> AESEncrypt(std::string_view plaintext, std::string_view key) {
  auto cipher = GCMCipher(key.size());
  if (!cipher) return Err(cipher.error());
  // Sized once for all three parts: 5 bytes of plaintext give 12 + 5 + 16 = 33, with the
  // ciphertext at offset 12 and the tag at 17.
  std::string out(kGCMNonceSize + plaintext.size() + kGCMTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, static_cast<int>(kGCMNonceSize)) != 1) return Err(OpenSSLError("crypto/rand: read failed"));

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce, because the length must be known
  // before the nonce is taken. The nonce is read from the start of `out`, where RAND_bytes has
  // just put it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGCMNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), o) != 1) {
    return Err(OpenSSLError("crypto/aes: cipher setup failed"));
  }
  // An empty plaintext skips the update and leaves `len` at 0; the final step still produces a tag
  // for it.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), o + kGCMNonceSize, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return Err(OpenSSLError("crypto/aes: seal failed"));
  }
  int fin = 0;
  // The tag exists only once the final step has run, so it is fetched second.
  if (EVP_EncryptFinal_ex(ctx.get(), o + kGCMNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize),
                          o + kGCMNonceSize + plaintext.size()) != 1) {
    return Err(OpenSSLError("crypto/aes: seal failed"));
  }
  return out;
}

Result<std::string> AESDecrypt(std::string_view sealed, std::string_view key) {
  auto cipher = GCMCipher(key.size());
  if (!cipher) return Err(cipher.error());
  if (sealed.size() < kGCMNonceSize) return Err("ciphertext too short");
  std::string_view nonce = sealed.substr(0, kGCMNonceSize);
  std::string_view rest = sealed.substr(kGCMNonceSize);
  // 12 to 27 bytes hold a nonce but no complete tag, which is reported like a wrong tag. Exactly
  // 28 bytes is a sealed empty text.
  if (rest.size() < kGCMTagSize) return Err("cipher: message authentication failed");
  std::string_view body = rest.substr(0, rest.size() - kGCMTagSize);
  std::string tag(rest.substr(rest.size() - kGCMTagSize));

  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGCMNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1) {
    return Err(OpenSSLError("crypto/aes: cipher setup failed"));
  }
  std::string out(body.size(), '\0');
  int len = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, U(body),
                                         static_cast<int>(body.size())) != 1) {
    return Err(OpenSSLError("crypto/aes: open failed"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize), tag.data()) != 1) {
    return Err(OpenSSLError("crypto/aes: open failed"));
  }
  int fin = 0;
  // The final step checks the tag set above. Until it succeeds the bytes in `out` are unverified
  // and must not leave this function.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    ERR_clear_error();
    return Err("cipher: message authentication failed");
  }
  return out;
}

namespace {

class CTRReader final : public AESCTRReader {
 public:
  CTRReader(ByteSource src, Ctx ctx) : src_(std::move(src)), ctx_(std::move(ctx)) {}

  // Fetches ciphertext into buf_, then decrypts it into the caller's buffer. The context carries
  // the counter and the position inside a key-stream block, so reads of 5 and then 20 bytes give
  // the same plaintext as one read of 25. A source error is passed on without moving the counter.
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    buf_.resize(n);
    auto got = src_(buf_.data(), n);
    if (!got) return got;
    if (*got == 0) return size_t{0};
    int len = 0;
    if (EVP_DecryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(buf), &len,
                          reinterpret_cast<const unsigned char*>(buf_.data()), static_cast<int>(*got)) != 1) {
      return Err(OpenSSLError("crypto/aes: ctr failed"));
    }
    return static_cast<size_t>(len);  // CTR yields exactly as many bytes as it takes
  }

 private:
  ByteSource src_;
  Ctx ctx_;
  std::vector<char> buf_;
};

}  // namespace

Result<std::unique_ptr<AESCTRReader>> StreamAESDecrypt(ByteSource source, std::string_view key, std::string_view iv) {
  auto cipher = CTRCipher(key.size());
  if (!cipher) return Err(cipher.error());
  if (iv.size() != kAESBlockSize) return Err("IV length must equal block size");
  if (!source) return Err("no input stream");
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(iv)) != 1) {
    return Err(OpenSSLError("crypto/aes: cipher setup failed"));
  }
  return std::unique_ptr<AESCTRReader>(new CTRReader(std::move(source), std::move(ctx)));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Err("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is looked at first, so the error names the leftmost bad character of the
      // pair: "1g" gives U+0067.
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return Err("encoding/hex: invalid byte: U+00" + HexEncode(std::string_view(&bad, 1)));
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length test must come first: CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tvl::sutils
