// Signed and encrypted requests, and signed replies, for clients outside the local
// network.
//
// A protected request carries "x-tvl-t" (Unix ms), "x-tvl-s" (64 lower-case hex), an
// encrypted query "e", an encrypted header block "x-tvl-e" and, for an encrypted body,
// its CTR IV "x-tvl-iv". Encrypted texts are standard Base64 of a 12-byte nonce, the
// AES-GCM ciphertext and its tag; their plaintext is query-component encoded.
//
//   auto sig = tvlencrypt::CalculateSign(sign_key, "GET", "/tvl/x", e, x, t_ms);
//   bool ok = tvlencrypt::VerifySign(sign_key, req, now_ms);
//
// The AES key and the 3-byte signing key are shared with every client, so both are
// installation settings (kept 0600 in the secret folder) rather than per-device
// values; the signing key keeps its length because clients speak it. Every comparison
// of a signature runs in constant time. Thread-safe: pure functions, and modules that
// are read-only after set-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/modserver/module.h"

namespace tvl::core::tvlencrypt {

inline constexpr std::string_view kDecoderID = "http.handlers.tvl_encrypt_request_decoder_v1";
inline constexpr std::string_view kEncoderID = "http.handlers.tvl_encrypt_response_encoder_v1";
inline constexpr std::string_view kHeaderTime = "x-tvl-t";
inline constexpr std::string_view kHeaderSign = "x-tvl-s";
inline constexpr std::string_view kHeaderBlock = "x-tvl-e";
inline constexpr std::string_view kHeaderIV = "x-tvl-iv";
inline constexpr std::string_view kQueryE = "e";
// A request time further than this from the server's clock, either way, is refused.
inline constexpr int64_t kWindowMs = 300000;
// The largest encrypted body decrypted into memory.
inline constexpr size_t kBodyLimit = 64u << 20;
// The signing key setting: its file in the secret folder, and its default value.
inline constexpr std::string_view kSignKeyFile = "/userdata/tarvelle/.secret/tvl-sign-key";
inline constexpr std::string_view kDefaultSignKey = "tvl";

std::string Sha256Hex(std::string_view data);
// The 32 raw bytes of HMAC-SHA256.
std::string HmacSha256(std::string_view message, std::string_view key);
// "/"-joined and cleaned: leading "/", no repeated slashes, "." and ".." resolved, no
// trailing slash except for "/".
std::string CleanPath(std::string_view path);

// hex(HMAC(key, t "\n" sha256hex(method "\n" cleanpath "\n" e "\n" x))).
std::string CalculateSign(std::string_view sign_key, std::string_view method, std::string_view path,
                          std::string_view e, std::string_view x, int64_t t_ms);

// What the signature check reads of a request.
struct SignedRequest {
  std::string method, path;  // path decoded
  std::string e;             // query "e", decoded; "" when absent
  std::string x;             // header "x-tvl-e"; "" when absent
  std::string t;             // header "x-tvl-t"
  std::string s;             // header "x-tvl-s"
};
// True when t parses, lies within kWindowMs of now_ms either way, and s equals the
// signature (constant-time, exact bytes).
bool VerifySign(std::string_view sign_key, const SignedRequest& r, int64_t now_ms);

// Base64, then AES-GCM open with the nonce in front. Errors: bad Base64, "ciphertext
// too short", a wrong tag or key.
Result<std::string> DoDecodeString(std::string_view text, std::string_view aes_key);
// Query-component unescaping ("+" = space, "%XX" = one byte); an error on a bad escape.
Result<std::string> QueryUnescape(std::string_view s);
// The header block's lines "name=value", split at the first "=" (lines without one
// are skipped, as is the exact name "x-tvl-t").
std::vector<std::pair<std::string, std::string>> ParseHeaderBlock(std::string_view plain);
// CTR decryption of a whole body (same length). Errors: IV not Base64 or not 16 bytes,
// a key of a wrong length.
Result<std::string> DecryptBody(std::string_view body, std::string_view iv_b64, std::string_view aes_key);

// Canonical header name: the first letter of each hyphen-separated word upper case.
std::string CanonicalName(std::string_view name);

// The signing key setting: the key file when present, else the default value.
std::string SigningKey();

// Module environment (tests replace the clock and the signing key).
struct Env {
  std::function<int64_t()> now_ms;     // default: the system clock
  std::string sign_key;                 // default: SigningKey()
};
void SetEnv(Env env);

std::unique_ptr<web::modserver::Handler> NewDecoder();
std::unique_ptr<web::modserver::Handler> NewEncoder();

}  // namespace tvl::core::tvlencrypt
