/*
 * Opens signed and encrypted requests ahead of the handlers and signs the replies. The decoder
 * gets its AES key in Provision; its Serve checks the signature, opens the query, the header block
 * and, when an IV is given, the body, then rebuilds the request in place and passes it on, or
 * answers 403 at the first failure. The encoder sets its headers before a reply exists. Both take
 * the clock and the sign key from one process-wide environment, falling back to the system clock
 * and the key file, while the AES key belongs to each decoder.
 */
#include "core/modules/tvlencrypt/v1/tvlencrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/natsasync/base64.h"
#include "common/sutils/crypto.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/web/context.h"
#include "core/internal/log/log.h"

namespace tvl::core::tvlencrypt {
namespace {

using web::modserver::Exchange;
using web::modserver::Outcome;

// Writes two lower-case digits per byte, leading zero included (15 gives "0f"), so a 32-byte
// digest is always 64 characters.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// Gives -1 for a character that is no hex digit; QueryUnescape relies on this to detect bad
// escapes.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Env& TheEnv() {
  static Env e;
  return e;
}

int64_t Now() {
  if (TheEnv().now_ms) return TheEnv().now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without a key in the environment the key file is read on every call, so a replaced file counts
// from the next request on.
std::string SignKey() { return TheEnv().sign_key.empty() ? SigningKey() : TheEnv().sign_key; }

// The AES key of a module's settings ("EncodingAESKey", standard Base64).
Result<std::string> KeyOf(const nlohmann::json& settings) {
  std::string b64;
  if (settings.is_object()) {
    if (auto it = settings.find("EncodingAESKey"); it != settings.end() && it->is_string()) b64 = *it;
    // The second spelling is used only when the first is missing, empty or not a string.
    if (auto it = settings.find("encoding_aes_key"); b64.empty() && it != settings.end() && it->is_string()) b64 = *it;
  }
  if (b64.empty()) return Err(Error("encoding_aes_key is required"));
  auto raw = natsasync::Base64Decode(b64);
  if (!raw) return Err(Error("illegal base64 data in encoding_aes_key"));
  return *raw;
}

class Decoder : public web::modserver::Handler {
 public:
  Status Provision(const nlohmann::json& settings, web::modserver::ProvisionContext&) override {
    auto k = KeyOf(settings);
    if (!k) return std::unexpected(k.error());
    key_ = *k;
    return Ok();
  }

  // Nothing in the request is changed until every part has opened, so a refused request keeps its
  // original form. The reason for a refusal goes to the debug log only; the client sees an empty
  // 403.
  Outcome Serve(Exchange& ex) override {
    web::Context& ctx = ex.ctx;
    auto refuse = [&](std::string_view why) {
      log::Debugf("encrypted request refused: {}", why);
      ctx.Empty(403);
      return Outcome::kAnswered;
    };
    // The signature covers e and the header block in their sealed form, so it can be checked
    // before anything is decrypted.
    SignedRequest sr{ctx.Method(), ctx.Path(), ctx.Query(kQueryE), ctx.Header(kHeaderBlock),
                     ctx.Header(kHeaderTime), ctx.Header(kHeaderSign)};
    if (!VerifySign(SignKey(), sr, Now())) return refuse("sign verify fail");

    std::string query;
    // Any query at all must come sealed in e. With "?a=1" the value of e is empty, does not
    // decrypt, and the request is refused.
    if (!ctx.RawQuery().empty()) {
      auto plain = DoDecodeString(sr.e, key_);
      if (!plain) return refuse(plain.error().msg);
      auto q = QueryUnescape(*plain);
      if (!q) return refuse(q.error().msg);
      query = std::move(*q);
    }

    web::Headers headers;
    for (const auto& f : ctx.RequestHeaders().Fields()) {
      const auto& [fname, fvalue] = f;
      std::string canon = CanonicalName(fname);
      if (CanonicalName(kHeaderBlock) == canon) {
        auto plain = DoDecodeString(fvalue, key_);
        if (!plain) return refuse(plain.error().msg);
        auto block = QueryUnescape(*plain);
        if (!block) return refuse(block.error().msg);
        // Sealed fields win over plain ones of the same name in either order: Set replaces a plain
        // value that came earlier, and the Has test below skips one that comes later. The block
        // header itself is not copied.
        for (auto& [k, v] : ParseHeaderBlock(*block)) headers.Set(CanonicalName(k), v);
        continue;
      }
      if (!headers.Has(canon)) headers.Set(canon, fvalue);  // the first value only
    }

    std::optional<std::string> body;
    // Looked up in the merged headers, so the IV may come from inside the sealed block. Without
    // one the body is not read here and stays as it is.
    if (std::string iv = headers.Get(kHeaderIV); !iv.empty()) {
      auto sealed = ctx.Body(kBodyLimit);
      if (!sealed) return refuse(sealed.error().msg);
      auto plain = DecryptBody(*sealed, iv, key_);
      if (!plain) return refuse(plain.error().msg);
      body = std::move(*plain);
    }
    // The query goes in already unescaped: a sealed "name%3Da%20b%26n%3D1" gives "?name=a b&n=1".
    std::string target = ex.raw_path + (query.empty() ? "" : "?" + query);
    ctx.InitRequest(ctx.Method(), std::move(target), std::move(headers), ctx.RemoteAddr(), ctx.IsTLS());
    // The decrypted body is attached after InitRequest, to the rebuilt request.
    if (body) ctx.SetPresetBody(std::move(*body));
    // A query held from the sealed target would no longer match the new one.
    ex.query.reset();
    return Outcome::kPass;
  }

 private:
  std::string key_;
};

// Signs the reply. The signature covers method, path and time only, never the body,
// so it is made before the handler runs and travels with whatever reply follows.
class Encoder : public web::modserver::Handler {
 public:
  Status Provision(const nlohmann::json&, web::modserver::ProvisionContext&) override { return Ok(); }
  Outcome Serve(Exchange& ex) override {
    int64_t t = Now();
    // The sealed query and header block have no counterpart in a reply, so both are signed as
    // empty. The time signed is the one sent in the next header, so a client can recompute the
    // signature.
    ex.ctx.SetHeader(CanonicalName(kHeaderSign), CalculateSign(SignKey(), ex.ctx.Method(), ex.ctx.Path(), "", "", t));
    ex.ctx.SetHeader(CanonicalName(kHeaderTime), std::to_string(t));
    return Outcome::kPass;
  }
};

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string HmacSha256(std::string_view message, std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Brings spellings of one path to a single form so that they sign alike: "/tvl/x/../a/b" collects
// tvl and x, drops x at "..", then adds a and b, giving "/tvl/a/b". The result starts with "/" and
// has no trailing slash; ".." at the top is ignored, and an empty path becomes "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// Hashes method, cleaned path, e and x, joined by newlines, then takes the HMAC of the time, a
// newline and that hash in hex. Changing the order or a separator would break agreement with every
// client.
std::string CalculateSign(std::string_view sign_key, std::string_view method, std::string_view path,
                          std::string_view e, std::string_view x, int64_t t_ms) {
  std::string d = Sha256Hex(std::string(method) + "\n" + CleanPath(path) + "\n" + std::string(e) + "\n" +
                            std::string(x));
  std::string mac = HmacSha256(std::to_string(t_ms) + "\n" + d, sign_key);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

bool VerifySign(std::string_view sign_key, const SignedRequest& r, int64_t now_ms) {
  int64_t t = 0;
  const char* b = r.t.data();
  const char* end = b + r.t.size();
  if (r.t.empty()) return false;
  // from_chars takes no leading plus sign, so one is stepped over. The empty case has to be ruled
  // out before r.t[0] is read.
  auto [p, ec] = std::from_chars(b + (r.t[0] == '+' ? 1 : 0), end, t);
  // Requires the whole text to be a number: "17e11" parses as 17 but leaves "e11" and is refused.
  if (ec != std::errc() || p != end) return false;
  // Both ways: a request stamped far ahead could be replayed for as long.
  if (now_ms - t > kWindowMs || t - now_ms > kWindowMs) return false;
  std::string want = CalculateSign(sign_key, r.method, r.path, r.e, r.x, t);
  // The expected value is lower-case hex, so the same digits in upper case do not match. The
  // comparison takes constant time so that its duration does not tell how much of a guess was
  // right.
  return sutils::ConstantTimeEqual(r.s, want);
}

Result<std::string> DoDecodeString(std::string_view text, std::string_view aes_key) {
  auto raw = natsasync::Base64Decode(text);
  if (!raw) return Err(Error("illegal base64 data"));
  return sutils::AESDecrypt(*raw, aes_key);
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two hex digits must follow the "%". In "%41" at i = 0 the last index is 2 and passes; "%4"
      // is too short and gives an error.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0)
        return Err(Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""));
      out.push_back(char(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseHeaderBlock(std::string_view plain) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The "<=" lets pos reach the end after a final newline; the empty line found there has no "="
  // and is skipped.
  while (pos <= plain.size()) {
    size_t nl = plain.find('\n', pos);
    std::string_view line = plain.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Split at the first "=": values such as a Base64 IV end in "=" themselves.
    size_t eq = line.find('=');
    // Requires at least one character before the "=", so no field gets an empty name.
    if (eq != std::string_view::npos && eq > 0) {
      std::string_view name = line.substr(0, eq);
      if (name != kHeaderTime) out.emplace_back(std::string(name), std::string(line.substr(eq + 1)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Decrypts a whole body in memory. The cipher is a stream, so the output is never longer than the
// input and a buffer of body.size() is enough; an empty body gives an empty result.
Result<std::string> DecryptBody(std::string_view body, std::string_view iv_b64, std::string_view aes_key) {
  auto iv = natsasync::Base64Decode(iv_b64);
  if (!iv) return Err(Error("illegal base64 data in x-tvl-iv"));
  if (iv->size() != 16) return Err(Error("x-tvl-iv must be 16 bytes"));
  size_t off = 0;
  auto reader = sutils::StreamAESDecrypt(
      [&](char* buf, size_t n) -> Result<size_t> {
        // Hands out the body piece by piece; at its end take is 0, which tells the reader that the
        // input is over.
        size_t take = std::min(n, body.size() - off);
        std::copy_n(body.data() + off, take, buf);
        off += take;
        return take;
      },
      aes_key, *iv);
  if (!reader) return std::unexpected(reader.error());
  std::string out(body.size(), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or a
  // read gives nothing.
  while (got < out.size()) {
    auto n = (*reader)->Read(out.data() + got, out.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Capitalises the first letter and each one after a "-", and lowers the rest, for ASCII letters
// only: "CONTENT-type" becomes "Content-Type". The decoder compares and stores names in this form,
// so spellings that differ in case count as one header.
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string SigningKey() {
  auto f = sutils::ReadFile(sutils::RootPath(kSignKeyFile));
  if (f && !f->empty()) return *f;
  return std::string(kDefaultSignKey);
}

// Replaces the whole environment, so a field left unset goes back to its fallback.
void SetEnv(Env env) { TheEnv() = std::move(env); }

std::unique_ptr<web::modserver::Handler> NewDecoder() { return std::make_unique<Decoder>(); }
std::unique_ptr<web::modserver::Handler> NewEncoder() { return std::make_unique<Encoder>(); }

}  // namespace tvl::core::tvlencrypt
