/*
 * Exercises the AES helpers, the hex codec, the constant-time comparison and the device token
 * built on them. GCM is tested with fresh seals, damaged input and wrong keys. The streaming CTR
 * decryptor is fed by an in-memory source that controls how the bytes are split up, and since CTR
 * is its own inverse the same decryptor also makes the test ciphertext. The token tests write a
 * serial file below a sandbox root, then open the token by hand to pin its format.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/sha.h>

#include "common/sutils/crypto.h"
#include "common/sutils/device_token.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/sandbox_root.h"

namespace tvl::sutils {
namespace {

namespace fs = std::filesystem;

// These 16 and 32 byte keys select AES-128 and AES-256; the GCM round trip adds a 24 byte key for
// AES-192.
const std::string kKey16(16, 'k');
const std::string kKey32(32, 'K');

TEST(AESGCM, SealAndOpen) {
  for (const std::string& key : {kKey16, std::string(24, 'x'), kKey32}) {
    for (const std::string& plain : {std::string(), std::string("hello"), std::string(1000, '\0')}) {
      auto a = AESEncrypt(plain, key);
      auto b = AESEncrypt(plain, key);
      ASSERT_TRUE(a && b) << key.size();
      // The overhead is a 12 byte nonce plus a 16 byte tag, so an empty text still seals to 28
      // bytes.
      EXPECT_EQ(a->size(), 28 + plain.size());
      EXPECT_NE(*a, *b);  // fresh nonce each time
      auto back = AESDecrypt(*a, key);
      ASSERT_TRUE(back.has_value()) << back.error().msg;
      EXPECT_EQ(*back, plain);
      EXPECT_EQ(*AESDecrypt(*b, key), plain);
    }
  }
}

TEST(AESGCM, Failures) {
  EXPECT_FALSE(AESEncrypt("x", "short").has_value());
  EXPECT_EQ(AESDecrypt(std::string(11, 'a'), kKey16).error().msg, "ciphertext too short");

  auto sealed = *AESEncrypt("secret", kKey16);
  // The sealed text is 28 + 6 = 34 bytes, so the flips hit indexes 0, 13 and 33. One changed bit
  // at the front, in the middle or at the end must each fail authentication.
  for (size_t i : {size_t{0}, size_t{13}, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[i] ^= 0x01;
    auto r = AESDecrypt(bad, kKey16);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_NE(r.error().msg.find("authentication"), std::string::npos);
  }
  EXPECT_FALSE(AESDecrypt(sealed, std::string(16, 'z')).has_value());
  EXPECT_FALSE(AESDecrypt(sealed.substr(0, 20), kKey16).has_value());  // no room for a tag
  EXPECT_FALSE(AESDecrypt(sealed, "bad").has_value());
}

// A source that hands out `data` in pieces of at most `chunk` bytes.
ByteSource Chunks(std::string data, size_t chunk) {
  // The position sits behind a shared pointer because the lambda's call operator is const, and so
  // that copies of the source go on from one common position.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, size_t n) -> Result<size_t> {
    // Once all data is handed out k is 0, which is how the source reports its end.
    size_t k = std::min({n, chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

// A reference CTR encryption (CTR is its own inverse).
std::string CTR(const std::string& in, const std::string& key, const std::string& iv) {
  // The chunk limit exceeds the input, so only the caller's buffer size bounds a read, and it
  // stays above zero for empty input.
  auto r = StreamAESDecrypt(Chunks(in, in.size() + 1), key, iv);
  std::string out(in.size(), '\0');
  size_t got = 0;
  while (got < in.size()) got += *(*r)->Read(out.data() + got, in.size() - got);
  return out;
}

TEST(AESCTR, StreamDecryptsAcrossUnevenReads) {
  std::string iv(16, '\x01');
  // The first block uses a counter ending in 01 ff and the second one ending in 02 00, so a
  // counter that only stepped its last byte would garble the text from byte 16 on.
  iv[15] = '\xff';  // the counter carries over into the next byte
  std::string plain;
  for (int i = 0; i < 1000; ++i) plain += static_cast<char>(i * 7);
  std::string enc = CTR(plain, kKey32, iv);
  // Without this check a decryptor that changed nothing would pass the round trip below.
  ASSERT_NE(enc, plain);

  // Source pieces of 7 bytes and reads of 13 do not line up with the 16 byte cipher block, so
  // keystream left over from one read has to carry into the next.
  auto r = StreamAESDecrypt(Chunks(enc, 7), kKey32, iv);
  ASSERT_TRUE(r.has_value());
  std::string out;
  char buf[13];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, plain);
}

TEST(AESCTR, RefusesBadIVOrKeyAndPassesSourceErrors) {
  // CTR needs a full 16 byte block as its IV; 12 bytes, the usual GCM nonce size, is refused.
  auto r = StreamAESDecrypt(Chunks("x", 1), kKey16, std::string(12, 'i'));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(StreamAESDecrypt(Chunks("x", 1), "bad", std::string(16, 'i')).has_value());

  auto failing = StreamAESDecrypt([](char*, size_t) -> Result<size_t> { return Err("disk gone"); }, kKey16,
                                  std::string(16, 'i'));
  // Creation succeeds although the source is broken; its error comes out of Read with the message
  // unchanged.
  ASSERT_TRUE(failing.has_value());
  char b[4];
  auto n = (*failing)->Read(b, 4);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().msg, "disk gone");
}

TEST(Hex, DecodesWhatEncodeWritesInEitherCaseAndNamesTheFirstBadByte) {
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("00ff7F").value(), std::string("\x00\xff\x7f", 3));
  EXPECT_EQ(HexDecode("ABcd").value(), "\xab\xcd");
  // The space after \xff ends the escape, which would otherwise swallow the a and b as hex digits.
  // The explicit length keeps the leading NUL.
  const std::string bytes("\x00\x7f\x80\xff ab", 7);
  EXPECT_EQ(HexEncode(bytes), "007f80ff206162");
  EXPECT_EQ(HexDecode(HexEncode(bytes)).value(), bytes);
  const std::string other("\x01\xab\x00 z", 5);
  EXPECT_EQ(HexDecode(HexEncode(other)).value(), other);
  // The error shows the offending byte as four lower-case hex digits, so z (0x7a) gives U+007a.
  // The \xff case would catch a sign-extended char, which would not print as U+00ff.
  struct Case {
    std::string hex, error;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007a"},
      {"0g", "encoding/hex: invalid byte: U+0067"},
      {"a\xff", "encoding/hex: invalid byte: U+00ff"},
      {" 0", "encoding/hex: invalid byte: U+0020"},
      {"00 1", "encoding/hex: invalid byte: U+0020"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.hex);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().msg, c.error) << c.hex;
  }
}

TEST(ConstantTimeEqual, SameBytesOnly) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret "));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3))) << "bytes after a NUL count";
}

using DeviceTokenTest = testing::SandboxRootTest;

TEST_F(DeviceTokenTest, TokenSealsTrimmedSerialUnderUuidKey) {
  Write("/oem/tarvelle-sn", "  SN1234567890\n");
  auto t1 = GenerateEncryptSN("0123456789abcdef0123456789abcdef");
  auto t2 = GenerateEncryptSN("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(t1.has_value()) << t1.error().msg;
  EXPECT_EQ(t1->size(), 80u);  // 2 * (28 + 12)
  EXPECT_NE(*t1, *t2);
  for (char c : *t1) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << c;

  // The registry side opens it with the SHA-256 of the uuid.
  std::string bytes;
  // Decodes each digit pair with stoi rather than HexDecode, so the token format is checked
  // independently of the codec.
  for (size_t i = 0; i < t1->size(); i += 2) bytes += static_cast<char>(std::stoi(t1->substr(i, 2), nullptr, 16));
  unsigned char key[SHA256_DIGEST_LENGTH];
  std::string id = "0123456789abcdef0123456789abcdef";
  // The digest covers the id's 32 text characters, not the 16 bytes they would decode to, and all
  // 32 digest bytes form the key.
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), key);
  auto plain = AESDecrypt(bytes, std::string(reinterpret_cast<char*>(key), sizeof key));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "SN1234567890");
}

TEST_F(DeviceTokenTest, Errors) {
  // An empty id fails before the serial file is looked at (there is none here).
  EXPECT_EQ(GenerateEncryptSN("").error().msg, "设备信息错误");
  // A missing serial file and a folder in its place give the same message.
  EXPECT_EQ(GenerateEncryptSN("uuid").error().msg, "获取秘钥失败");
  fs::create_directories(root_ + "/oem/tarvelle-sn");  // a folder, not a file
  EXPECT_EQ(GenerateEncryptSN("uuid").error().msg, "获取秘钥失败");
}

}  // namespace
}  // namespace tvl::sutils
