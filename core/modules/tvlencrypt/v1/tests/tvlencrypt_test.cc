/*
 * Checks the signing, decrypting and header rules through the free functions first, then runs the
 * decoder and the encoder on request contexts. Requests are built as a client would build them:
 * text is escaped and sealed, and the sealed form is what gets signed. The clock and the sign key
 * of the modules live in a process-wide environment, which the fixture sets before each of its
 * tests and clears afterwards.
 */
#include "core/modules/tvlencrypt/v1/tvlencrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/natsasync/base64.h"
#include "common/sutils/crypto.h"
#include "common/web/context.h"

namespace tvl::core::tvlencrypt {
namespace {

// A fixed clock lets the time window be tested to the exact millisecond.
constexpr int64_t kNow = 1'800'000'000'000;
// 32 bytes, the key size of the AES-256 cipher that CTR uses below.
const std::string kAES(32, 'a');
const std::string kSign = "tvl";

// The inverse of DoDecodeString: encrypts, then encodes as Base64. A failed encryption ends the
// test through value().
std::string Seal(const std::string& plain) { return natsasync::Base64Encode(sutils::AESEncrypt(plain, kAES).value()); }

// Escapes each byte outside letters, digits and "-_.~", so a space becomes "%20" and "+" becomes
// "%2B". Base64 text needs this in a query, because unescaping would turn a bare "+" into a space.
// The unsigned char keeps c >> 4 within 0 to 15 for bytes above 127.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Encrypts a body with OpenSSL directly, so DecryptBody is tested against a separate
// implementation. Counter mode adds no padding: the output is as long as the input and no final
// call is needed. The iv must hold 16 bytes, since OpenSSL reads that many from the pointer.
std::string CTR(const std::string& plain, const std::string& iv) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(kAES.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(Sign, VectorsOfOurOwn) {
  // Computed apart from this code (HMAC-SHA256 over t "\n" sha256hex(...)).
  EXPECT_EQ(CalculateSign("tvl", "GET", "/tvl/a/b", "E", "X", kNow),
            "fb5e7845be0152f38f9447526b5d058f8a268c1ea673f7e6e1be5e18fdb1dd62");
  // The empty path is signed as "/", which is what CleanPath makes of it.
  EXPECT_EQ(CalculateSign("k3y", "POST", "", "", "", 1), "28ff1f4cbce20b09f5bebedbf8e0c0fe259374d404433734dacfff111bb91220");
  // The path is cleaned before signing.
  for (auto p : {"/tvl/a/b/", "tvl//a/./b", "/tvl/x/../a/b"})
    EXPECT_EQ(CalculateSign("tvl", "GET", p, "E", "X", kNow), CalculateSign("tvl", "GET", "/tvl/a/b", "E", "X", kNow))
        << p;
}

TEST(Sign, WindowAndComparison) {
  // Signs for the very time it stamps, so the window cases can fail only by their age and not by a
  // wrong signature.
  auto req = [](int64_t t) {
    return SignedRequest{"GET", "/tvl/a/b", "E", "X", std::to_string(t), CalculateSign(kSign, "GET", "/tvl/a/b", "E", "X", t)};
  };
  struct Case {
    const char* name;
    SignedRequest r;
    bool ok;
  };
  // The copies from here on are changed after signing, one field each, so every one of them
  // carries a signature that no longer fits or a time that does not parse.
  auto upper = req(kNow);
  for (char& c : upper.s) c = char(std::toupper(c));
  auto other_e = req(kNow);
  other_e.e = "F";
  auto other_x = req(kNow);
  other_x.x = "Y";
  auto other_method = req(kNow);
  other_method.method = "POST";
  auto bad_t = req(kNow);
  // Parsing reads 17 and stops at the "e"; the unread rest makes the time invalid.
  bad_t.t = "17e11";
  auto no_t = req(kNow);
  no_t.t = "";
  const std::vector<Case> cases = {
      {"now", req(kNow), true},
      {"5 minutes old", req(kNow - kWindowMs), true},
      {"5 minutes and 1 ms old", req(kNow - kWindowMs - 1), false},
      {"5 minutes ahead", req(kNow + kWindowMs), true},
      {"5 minutes and 1 ms ahead", req(kNow + kWindowMs + 1), false},
      {"upper-case hex", upper, false},
      {"another e", other_e, false},
      {"another header block", other_x, false},
      {"another method", other_method, false},
      {"malformed time", bad_t, false},
      {"no time", no_t, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifySign(kSign, c.r, kNow), c.ok) << c.name;
}

TEST(Crypto, TextsHeaderBlockAndBody) {
  auto ok = DoDecodeString(Seal("a=1&b=x+y"), kAES);
  ASSERT_TRUE(ok);
  // Decrypting leaves the "+" as it was; only the separate unescape step turns it into a space.
  EXPECT_EQ(QueryUnescape(*ok).value(), "a=1&b=x y");
  std::string sealed = sutils::AESEncrypt("secret", kAES).value();
  sealed[sealed.size() - 1] ^= 1;  // tampered tag
  EXPECT_FALSE(DoDecodeString(natsasync::Base64Encode(sealed), kAES));
  EXPECT_FALSE(DoDecodeString("not base64!", kAES));
  // Valid Base64, so the refusal has to come from the decryption of these 5 bytes.
  EXPECT_FALSE(DoDecodeString(natsasync::Base64Encode("short"), kAES));
  EXPECT_FALSE(DoDecodeString(Seal("x"), std::string(32, 'b')));
  EXPECT_FALSE(QueryUnescape("%zz"));

  // Covers the line rules: a value keeps its later "=" signs, a line without "=" is skipped, and
  // "x-tvl-t" is dropped by exact spelling, so "X-Tvl-T" stays. Names come back as written and in
  // order.
  auto h = ParseHeaderBlock("x-one=1\nx-two=a=b\nx-tvl-t=5\nX-Tvl-T=6\nnoequals\nx-iv=v");
  EXPECT_EQ(h, (std::vector<std::pair<std::string, std::string>>{
                   {"x-one", "1"}, {"x-two", "a=b"}, {"X-Tvl-T", "6"}, {"x-iv", "v"}}));
  EXPECT_EQ(CanonicalName("x-tvl-s"), "X-Tvl-S");
  EXPECT_EQ(CanonicalName("CONTENT-type"), "Content-Type");

  std::string iv(16, '\x07');
  // 70005 bytes, which leaves a last block of 5 bytes. The start looks like the end marker of a
  // chunked HTTP body and must still come back as ordinary data.
  std::string plain = "0\r\n\r\n" + std::string(70000, 'z');
  std::string enc = CTR(plain, iv);
  ASSERT_EQ(enc.size(), plain.size());
  EXPECT_EQ(DecryptBody(enc, natsasync::Base64Encode(iv), kAES).value(), plain);
  // This decodes well but to 8 bytes, while the IV must have 16; the next case is not Base64 at
  // all.
  EXPECT_FALSE(DecryptBody(enc, natsasync::Base64Encode("short iv"), kAES));
  EXPECT_FALSE(DecryptBody(enc, "***", kAES));
}

// The decoder on a request context, as the server hands it over.
struct Served {
  bool passed = false;
  int status = 0;
  std::string target, body;
  web::Headers headers;
};

// Gives each test a provisioned decoder and encoder under the fixed clock and sign key.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv({.now_ms = [] { return kNow; }, .sign_key = kSign});
    web::modserver::Instances inst;
    web::modserver::Registry reg;
    web::modserver::ProvisionContext pc{reg, inst, ""};
    dec_ = NewDecoder();
    ASSERT_TRUE(dec_->Provision({{"EncodingAESKey", natsasync::Base64Encode(kAES)}}, pc));
    enc_ = NewEncoder();
    ASSERT_TRUE(enc_->Provision({}, pc));
  }
  // An empty environment brings back the system clock and the key file, so nothing set here
  // reaches later tests.
  void TearDown() override { SetEnv({}); }

  // Runs one request through the decoder and records what the next handler would see. Target and
  // headers are read after Serve, because the decoder rebuilds the request in place; the body is
  // read only if the request passed.
  Served Decode(const std::string& method, const std::string& target, web::Headers h, const std::string& body = "") {
    web::Context c;
    c.InitRequest(method, target, h, "10.0.0.9:4000", false);
    c.SetPresetBody(body);
    web::modserver::Exchange ex(c);
    Served s;
    s.passed = dec_->Serve(ex) == web::modserver::Outcome::kPass;
    s.status = c.Status();
    s.target = ex.Target();
    s.headers = c.RequestHeaders();
    if (s.passed) s.body = c.Body().value_or("");
    return s;
  }
  // Signs the sealed texts, not their plain content. The header block x is added as a header here,
  // but e is only signed: the caller has to put it in the target, URL-escaped.
  static web::Headers Signed(const std::string& method, const std::string& path, const std::string& e,
                             const std::string& x, int64_t t = kNow) {
    web::Headers h;
    h.Set("x-tvl-t", std::to_string(t));
    h.Set("x-tvl-s", CalculateSign(kSign, method, path, e, x, t));
    if (!x.empty()) h.Set("x-tvl-e", x);
    return h;
  }

  std::unique_ptr<web::modserver::Handler> dec_, enc_;
};

TEST_F(Modules, DecoderRebuildsTheRequest) {
  // The text is escaped before sealing, and the sealed Base64 is escaped once more for the target.
  // The decoder undoes both layers.
  std::string e = Seal(QueryEscape("name=a b&n=1"));
  std::string x = Seal(QueryEscape("x-app=notes\nx-tvl-iv=" + natsasync::Base64Encode(std::string(16, '\x01'))));
  auto h = Signed("POST", "/tvl/a", e, x);
  // Two values under one name show that only the first survives the rebuild.
  h.Add("Accept", "first");
  h.Add("Accept", "second");
  std::string plain = "0\r\n\r\n";
  auto s = Decode("POST", "/tvl/a?e=" + QueryEscape(e), h, CTR(plain, std::string(16, '\x01')));
  ASSERT_TRUE(s.passed) << s.status;
  EXPECT_EQ(s.target, "/tvl/a?name=a b&n=1");
  EXPECT_EQ(s.headers.Get("X-App"), "notes");
  EXPECT_FALSE(s.headers.Has("x-tvl-e"));
  EXPECT_EQ(s.headers.Values("Accept"), std::vector<std::string>{"first"});
  EXPECT_EQ(s.body, plain);  // exactly "0\r\n\r\n", intact

  // Only a signature, nothing encrypted: passes unchanged.
  auto bare = Decode("GET", "/tvl/b", Signed("GET", "/tvl/b", "", ""));
  EXPECT_TRUE(bare.passed);
}

TEST_F(Modules, DecoderRefusals) {
  std::string e = Seal("a=1");
  struct Case {
    const char* name;
    std::string target;
    web::Headers h;
  };
  auto tampered = Signed("GET", "/tvl/a", e, "");
  // Has the length of a real signature, so it is the content that fails.
  tampered.Set("x-tvl-s", std::string(64, '0'));
  // The first four cases stop at the signature check. The others are signed correctly, so they get
  // past it and are refused when the query or the header block is opened.
  const std::vector<Case> cases = {
      {"no signature", "/tvl/a?e=" + QueryEscape(e), web::Headers{}},
      {"wrong signature", "/tvl/a?e=" + QueryEscape(e), tampered},
      {"old request", "/tvl/a?e=" + QueryEscape(e), Signed("GET", "/tvl/a", e, "", kNow - kWindowMs - 1)},
      {"request from the future", "/tvl/a?e=" + QueryEscape(e), Signed("GET", "/tvl/a", e, "", kNow + kWindowMs + 1)},
      {"plain query without e", "/tvl/a?a=1", Signed("GET", "/tvl/a", "", "")},
      {"e that does not open", "/tvl/a?e=" + QueryEscape(Seal("x").substr(4)),
       Signed("GET", "/tvl/a", Seal("x").substr(4), "")},
      {"header block that does not open", "/tvl/a", Signed("GET", "/tvl/a", "", "bm90IHNlYWxlZA==")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Decode("GET", c.target, c.h);
    EXPECT_FALSE(s.passed);
    EXPECT_EQ(s.status, 403);
  }
  // The block itself opens, but eight Base64 characters cannot hold a 16-byte IV, so the refusal
  // comes from the body step.
  std::string iv_bad = Seal(QueryEscape("x-tvl-iv=c2hvcnQ="));
  auto s = Decode("POST", "/tvl/a", Signed("POST", "/tvl/a", "", iv_bad), "body");
  EXPECT_EQ(s.status, 403);
}

TEST_F(Modules, EncoderSignsTheReply) {
  web::Context c;
  c.InitRequest("GET", "/tvl/status/", {}, "10.0.0.9:4000", false);
  web::modserver::Exchange ex(c);
  // The encoder runs before the reply is written, as it would ahead of a handler; its headers must
  // still be there after JSON. The signature is expected for the path without its trailing slash.
  EXPECT_EQ(enc_->Serve(ex), web::modserver::Outcome::kPass);
  c.JSON(200, nlohmann::json{{"code", "A00200"}});
  EXPECT_EQ(c.ResponseHeaders().Get("X-Tvl-T"), std::to_string(kNow));
  EXPECT_EQ(c.ResponseHeaders().Get("X-Tvl-S"), CalculateSign(kSign, "GET", "/tvl/status", "", "", kNow));
  EXPECT_EQ(c.ResponseBody(), "{\"code\":\"A00200\"}\n");  // as the handler wrote it
}

TEST_F(Modules, SetUpNeedsAKey) {
  web::modserver::Instances inst;
  web::modserver::Registry reg;
  web::modserver::ProvisionContext pc{reg, inst, ""};
  auto d = NewDecoder();
  auto st = d->Provision(nlohmann::json::object(), pc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "encoding_aes_key is required");
  // A key that is present but not Base64 fails at set-up too, before any request is served.
  EXPECT_FALSE(d->Provision({{"EncodingAESKey", "***"}}, pc));
}

}  // namespace
}  // namespace tvl::core::tvlencrypt
