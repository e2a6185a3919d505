// Sealing and opening with AES-GCM, AES-CTR stream decryption, hexadecimal text and
// the comparison of secrets.
//
// Sealed form: 12-byte nonce, ciphertext (as long as the plaintext), 16-byte tag; no
// additional authenticated data. Keys of 16, 24 or 32 bytes select AES-128/192/256.
// Bytes travel in std::string. All functions are thread-safe and never throw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::sutils {

inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;
inline constexpr size_t kAESBlockSize = 16;

// Seals `plaintext` under `key` with a fresh random nonce. Errors: a key of another
// length, a failing random source or cipher; nothing is sealed then.
Result<std::string> AESEncrypt(std::string_view plaintext, std::string_view key);

// Opens a sealed form. Errors: "ciphertext too short" below 12 bytes, a key of another
// length, and a failed authentication (no plaintext is returned then).
Result<std::string> AESDecrypt(std::string_view sealed, std::string_view key);

// Reads up to n bytes into buf; returns the count, 0 at the end, or an error.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// A stream that yields its source decrypted with AES in counter mode.
class AESCTRReader {
 public:
  virtual ~AESCTRReader() = default;
  // Reads up to n decrypted bytes; 0 at the end of the source.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// The counter-mode decryption of `source` under `key`, counter starting at `iv`.
// Errors: a key of another length; an IV that is not exactly 16 bytes (no stream).
Result<std::unique_ptr<AESCTRReader>> StreamAESDecrypt(ByteSource source, std::string_view key, std::string_view iv);

// Lower-case hexadecimal text of bytes.
std::string HexEncode(std::string_view bytes);

// The bytes of hexadecimal text (either case). Errors: "encoding/hex: odd length hex
// string"; "encoding/hex: invalid byte: U+00" and the first bad character's byte in
// lower-case hex.
Result<std::string> HexDecode(std::string_view hex);

// True when both hold the same bytes. For secrets: the bytes are compared in a time
// that depends on the length only (CRYPTO_memcmp); texts of different lengths are
// unequal at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tvl::sutils
