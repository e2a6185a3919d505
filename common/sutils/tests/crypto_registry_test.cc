/*
 * Checks AES-GCM sealing, hex coding, streamed AES-CTR decryption, the encrypted device token, and
 * how the registry address is chosen from a region file and the environment. The cipher, hex,
 * country and URL tests work on values in memory. The token and registry tests share one fixture
 * that points appliance paths at a fresh folder, so they can write the serial and region files
 * they need. That fixture changes the environment, which belongs to the whole process, so these
 * cases have to run one after another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <openssl/sha.h>

#include "common/sutils/crypto.h"
#include "common/sutils/device_token.h"
#include "common/sutils/registry.h"
#include "common/sutils/root.h"

namespace tvl::sutils {
namespace {

namespace fs = std::filesystem;

// The key's length picks the cipher: 16 bytes for AES-128 and 32 for AES-256. The 24-byte key for
// AES-192 is made where it is used.
const std::string kKey16(16, 'k');
const std::string kKey32(32, 'K');

TEST(AESGCM, SealAndOpen) {
  for (const std::string& key : {kKey16, std::string(24, 'x'), kKey32}) {
    for (const std::string& plain : {std::string(), std::string("hello"), std::string(1000, '\0')}) {
      auto a = AESEncrypt(plain, key);
      auto b = AESEncrypt(plain, key);
      ASSERT_TRUE(a && b) << key.size();
      // GCM adds a 12-byte nonce and a 16-byte tag and does not pad, so "hello" seals to 33 bytes.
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
  // Eleven bytes is one short of a nonce, so this input is refused before any tag could be
  // checked.
  EXPECT_EQ(AESDecrypt(std::string(11, 'a'), kKey16).error().msg, "ciphertext too short");

  auto sealed = *AESEncrypt("secret", kKey16);
  // "secret" seals to 34 bytes, so the flipped bit falls in byte 0, 13 or 33. Wherever it lands,
  // the failure has to be reported as one of authentication and no text may come back.
  for (size_t i : {size_t{0}, size_t{13}, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[i] ^= 0x01;
    auto r = AESDecrypt(bad, kKey16);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_NE(r.error().msg.find("authentication"), std::string::npos);
  }
  // A key of a valid length that is simply the wrong one has to fail as well, unlike "bad" below,
  // whose length no AES variant takes.
  EXPECT_FALSE(AESDecrypt(sealed, std::string(16, 'z')).has_value());
  EXPECT_FALSE(AESDecrypt(sealed.substr(0, 20), kKey16).has_value());  // no room for a tag
  EXPECT_FALSE(AESDecrypt(sealed, "bad").has_value());
}

// A source that hands out `data` in pieces of at most `chunk` bytes.
ByteSource Chunks(std::string data, size_t chunk) {
  // The position is held through a shared pointer because the lambda's call operator is const, and
  // because copies of the source must go on from the same place instead of starting over.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, size_t n) -> Result<size_t> {
    // The smallest of the caller's room, the piece size and what is left. With 1000 bytes in
    // pieces of 7 and a buffer of 13, it hands out 142 pieces of 7, then 6, then 0, which marks
    // the end.
    size_t k = std::min({n, chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

// A reference CTR encryption (CTR is its own inverse).
std::string CTR(const std::string& in, const std::string& key, const std::string& iv) {
  // The piece size is one more than the input, so the source itself never splits the data. That
  // gives the uneven reads of the test below an undivided run to be compared with. The key and IV
  // must be ones StreamAESDecrypt accepts.
  auto r = StreamAESDecrypt(Chunks(in, in.size() + 1), key, iv);
  std::string out(in.size(), '\0');
  size_t got = 0;
  while (got < in.size()) got += *(*r)->Read(out.data() + got, in.size() - got);
  return out;
}

TEST(Hex, DecodesWhatEncodeWritesAndRefusesTheRest) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string. The
  // space after \xff also stops the escape from swallowing the "ab".
  const std::string bytes("\x00\x7f\x80\xff ab", 7);
  EXPECT_EQ(HexEncode(bytes), "007f80ff206162");
  EXPECT_EQ(*HexDecode(HexEncode(bytes)), bytes);
  EXPECT_EQ(*HexDecode("ABcd"), "\xab\xcd");
  EXPECT_EQ(*HexDecode(""), "");
  // "abc" holds valid digits only, so its length is the sole complaint. In "0g" the error names
  // the second character, the one that is wrong, not the pair.
  const std::pair<const char*, const char*> bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007a"},
      {"0g", "encoding/hex: invalid byte: U+0067"},
      {" 0", "encoding/hex: invalid byte: U+0020"},
  };
  for (const auto& [text, error] : bad) {
    auto r = HexDecode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().msg, error) << text;
  }
}

TEST(AESCTR, StreamDecryptsAcrossUnevenReads) {
  // The first block uses a counter ending in 01 ff and the second one ending in 02 00. The 1000
  // bytes span 63 blocks, so all but the first 16 bytes depend on the carry being right.
  std::string iv(16, '\x01');
  iv[15] = '\xff';  // the counter carries over into the next byte
  std::string plain;
  for (int i = 0; i < 1000; ++i) plain += static_cast<char>(i * 7);
  std::string enc = CTR(plain, kKey32, iv);
  ASSERT_NE(enc, plain);

  auto r = StreamAESDecrypt(Chunks(enc, 7), kKey32, iv);
  ASSERT_TRUE(r.has_value());
  std::string out;
  // Source pieces of 7, reads of up to 13 and cipher blocks of 16 do not line up, so the key
  // stream position must survive from one Read to the next.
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
  auto r = StreamAESDecrypt(Chunks("x", 1), kKey16, std::string(12, 'i'));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(StreamAESDecrypt(Chunks("x", 1), "bad", std::string(16, 'i')).has_value());

  // Opening succeeds even though the source can only fail: the source's error comes out of Read,
  // with its text unchanged.
  auto failing = StreamAESDecrypt([](char*, size_t) -> Result<size_t> { return Err("disk gone"); }, kKey16,
                                  std::string(16, 'i'));
  ASSERT_TRUE(failing.has_value());
  char b[4];
  auto n = (*failing)->Read(b, 4);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().msg, "disk gone");
}

// Gives each token or registry test an appliance root of its own. The aliases below reuse it under
// separate suite names.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-sutils-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    // These settings outrank or alter what the region file selects, and tests below set them
    // without restoring them. Clearing them here keeps one test's values, or the developer's own,
    // out of the next.
    unsetenv("REGISTRY_URL_ENV");
    unsetenv("REGISTRY_HOST_DEFAULT");
    unsetenv("REGISTRY_HOST_EU");
  }
  void TearDown() override {
    // The root override ends before its folder is deleted, so no path resolves into a removed
    // folder.
    scoped_root_.reset();
    fs::remove_all(root_);
  }
  void Write(const std::string& appliancePath, const std::string& text) {
    fs::path p = root_ + appliancePath;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
};

using DeviceTokenTest = SandboxTest;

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
  // Two hex digits make one byte, so the 80 characters become the 40 sealed bytes.
  for (size_t i = 0; i < t1->size(); i += 2) bytes += static_cast<char>(std::stoi(t1->substr(i, 2), nullptr, 16));
  unsigned char key[SHA256_DIGEST_LENGTH];
  std::string id = "0123456789abcdef0123456789abcdef";
  // The id is hashed as its 32 characters of text, not as the 16 bytes they could spell in hex.
  // The raw 32-byte digest is the key, which makes this AES-256.
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), key);
  auto plain = AESDecrypt(bytes, std::string(reinterpret_cast<char*>(key), sizeof key));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "SN1234567890");
}

TEST_F(DeviceTokenTest, Errors) {
  // An empty id fails before the serial file is looked at (there is none here).
  EXPECT_EQ(GenerateEncryptSN("").error().msg, "设备信息错误");
  // A missing serial file and, below, a folder in its place give the same message.
  EXPECT_EQ(GenerateEncryptSN("uuid").error().msg, "获取秘钥失败");
  fs::create_directories(root_ + "/oem/tarvelle-sn");  // a folder, not a file
  EXPECT_EQ(GenerateEncryptSN("uuid").error().msg, "获取秘钥失败");
}

using RegistryTest = SandboxTest;

// Only the region's name counts: the EU case stores a foreign host beside it and still gets the
// built-in EU address. Names match in upper case only, and content that cannot be used falls back
// to the default registry instead of failing.
TEST_F(RegistryTest, UrlFromRegionFileOrDefault) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    std::string want;
  } cases[] = {
      {"no file", nullptr, "https://registry.tarvelle.com"},
      {"EU", R"({"isManual":false,"selection":"EU","selectRegistryRegion":{"name":"EU","host":"evil.example"}})",
       "https://registry-eu.tarvelle.com"},
      {"manager", R"({"selectRegistryRegion":{"name":"MANAGER"}})", "https://manager.tarvelle.com"},
      {"lower case", R"({"selectRegistryRegion":{"name":"cn"}})", "https://registry.tarvelle.com"},
      {"unknown code", R"({"selectRegistryRegion":{"name":"MARS"}})", "https://registry.tarvelle.com"},
      {"broken json", R"({"selectRegistryRegion":)", "https://registry.tarvelle.com"},
      {"wrong type", R"({"selectRegistryRegion":{"name":5}})", "https://registry.tarvelle.com"},
      {"empty file", "", "https://registry.tarvelle.com"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so that no case can pass on what an earlier one wrote.
    fs::remove(root_ + "/tarvelle/app/registry-region.json");
    if (c.file) Write("/tarvelle/app/registry-region.json", c.file);
    EXPECT_EQ(GetRegistryUrl(), c.want) << c.what;
  }
  EXPECT_EQ(GetRegistryHost(), "registry.tarvelle.com");
}

TEST_F(RegistryTest, HostsAreSettingsAndEnvironmentUrlWins) {
  // The region file stays the same throughout, so each change in the result comes from the
  // environment. The host setting replaces the EU name, and the full URL then outranks both. Its
  // host keeps the port and loses the path.
  Write("/tarvelle/app/registry-region.json", R"({"selectRegistryRegion":{"name":"EU"}})");
  setenv("REGISTRY_HOST_EU", "eu.example.test", 1);
  EXPECT_EQ(GetRegistryUrl(), "https://eu.example.test");
  setenv("REGISTRY_URL_ENV", "http://127.0.0.1:8080/base", 1);
  EXPECT_EQ(GetRegistryUrl(), "http://127.0.0.1:8080/base");
  EXPECT_EQ(GetRegistryHost(), "127.0.0.1:8080");
  setenv("REGISTRY_URL_ENV", "not a url", 1);
  EXPECT_EQ(GetRegistryHost(), "");
  setenv("REGISTRY_URL_ENV", "", 1);
  EXPECT_EQ(GetRegistryUrl(), "https://eu.example.test");
}

TEST_F(RegistryTest, SetThenGetKeepsChoiceAndManualFlag) {
  RegistryRegionConf conf;
  conf.Selection = "SEA";
  conf.Region.Name = "SEA";
  conf.Region.Host = osconst::RegistryRegion("SEA").Hostname();
  // The manual flag comes from the second argument: the same conf is saved twice, and only that
  // argument changes what is read back.
  ASSERT_TRUE(SetRegistry(conf, true).has_value());
  auto got = GetRegistry();
  EXPECT_TRUE(got.IsManual);
  EXPECT_EQ(got.Selection, "SEA");
  EXPECT_EQ(got.Region.Name, osconst::RegistryRegion("SEA"));
  EXPECT_FALSE(got.Region.IsAccessible);
  EXPECT_EQ(GetRegistryUrl(), "https://registry-sea.tarvelle.com");

  ASSERT_TRUE(SetRegistry(conf, false).has_value());
  EXPECT_FALSE(GetRegistry().IsManual);
  auto text = std::ifstream(root_ + "/tarvelle/app/registry-region.json");
  nlohmann::json j = nlohmann::json::parse(text);
  // Comparing parsed JSON ignores key order and spacing but still catches a missing, extra or
  // renamed key.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"isManual":false,"selection":"SEA",
      "selectRegistryRegion":{"name":"SEA","host":"registry-sea.tarvelle.com","isAccessible":false}})"));
  // No temporary files are left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(root_ + "/tarvelle/app")) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(RegistryTest, SetFailsWhenFolderCannotBeMade) {
  // A plain file in the folder's place blocks its creation even for root, whom a read-only folder
  // would not stop.
  Write("/tarvelle/app", "a file where the folder should be");
  EXPECT_FALSE(SetRegistry(RegistryRegionConf{}, false).has_value());
}

// Codes must match exactly: "DE" gives EU, while "de" and "DE " give no region. The US is known
// only by its two halves, which map to themselves.
TEST(RegistryRegion, CountryTable) {
  struct Case {
    std::string country, region;
  } cases[] = {
      {"DE", "EU"}, {"JP", "SEA"},  {"CA", "US-EAST"}, {"MX", "US-WEST"}, {"US-WEST", "US-WEST"},
      {"US-EAST", "US-EAST"}, {"CN", "CN"}, {"ZA", "EU"}, {"VN", "SEA"}, {"PE", "US-WEST"},
      {"US", ""},   {"de", ""},     {"", ""},          {"D", ""},         {"DE ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osconst::RegistryRegionOf(c.country).Name(), c.region) << c.country;
}

// The port and the brackets of an IPv6 address belong to the host, while user and password are
// dropped. Without a scheme, "a.example" is not taken for a host.
TEST(URLHost, Forms) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"https://a.example", "a.example"}, {"https://a.example:8443/x?y", "a.example:8443"},
      {"http://u:p@h/x", "h"},           {"https://[::1]:80/", "[::1]:80"},
      {"a.example", ""},                 {"://x", ""},
      {"", ""},                          {"ht tp://x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace tvl::sutils
