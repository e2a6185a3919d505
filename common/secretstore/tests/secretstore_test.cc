#include "common/secretstore/secretstore.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sutils/fileio.h"

namespace tvl::secretstore {
namespace {

namespace fs = std::filesystem;

// The store's key forms: PKCS#1 DER in a PEM block of the writer's type line.
struct KeyPair {
  std::string private_pem, public_pem;
};

std::string Pem(const char* type, EVP_PKEY* key, bool is_private) {
  unsigned char* der = nullptr;
  int len = is_private ? i2d_PrivateKey(key, &der) : i2d_PublicKey(key, &der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, type, "", der, len);
  OPENSSL_free(der);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

KeyPair MakeKeyPair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  KeyPair kp{Pem("RSA Private Key", key, true), Pem("RSA Public Key", key, false)};
  EVP_PKEY_free(key);
  return kp;
}

// The writer's form of a record: pieces of at most k-11 bytes, each encrypted to k bytes.
std::string Encrypt(const std::string& public_path, std::string_view plain) {
  auto key = LoadRsaKey(public_path, KeyKind::kPublic, {"no file", "no pem", "bad key"});
  EXPECT_TRUE(key) << key.error().msg;
  const size_t k = ModulusBytes(*key);
  std::string out;
  for (size_t off = 0; off < plain.size(); off += k - 11) {
    std::string_view part = plain.substr(off, k - 11);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->get(), nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::string block(k, '\0');
    size_t len = k;
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(block.data()), &len,
                     reinterpret_cast<const unsigned char*>(part.data()), part.size());
    EVP_PKEY_CTX_free(ctx);
    out.append(block.data(), len);
  }
  return out;
}

constexpr KeyErrors kErrors{.no_file = "no key", .no_pem = "no block", .bad_key = "bad key"};

class SecretStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new KeyPair(MakeKeyPair());
    other_ = new KeyPair(MakeKeyPair());
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-secretstore-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, std::string_view data) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(sutils::WriteFile(p, data, 0600));
    return p;
  }

  std::string dir_;
  static KeyPair* keys_;
  static KeyPair* other_;
};
KeyPair* SecretStore::keys_ = nullptr;
KeyPair* SecretStore::other_ = nullptr;

TEST_F(SecretStore, PiecesDecryptAndJoinInOrder) {
  const std::string priv = Write("key.pem", keys_->private_pem);
  const std::string pub = Write("public.pem", keys_->public_pem);
  for (size_t n : {size_t(0), size_t(1), size_t(245), size_t(246), size_t(700)}) {
    SCOPED_TRACE(n);
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; ++i) plain[i] = char('a' + i % 26);
    std::string cipher = Encrypt(pub, plain);
    EXPECT_EQ(cipher.size(), (n + 244) / 245 * 256);
    auto back = RsaDecryptBlock(cipher, priv, kErrors);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(SecretStore, FailuresCarryTheCallersTexts) {
  const std::string pub = Write("public.pem", keys_->public_pem);
  const std::string good = Encrypt(pub, "\"0123456789abcdef\"");
  std::string flipped = good;
  flipped[100] = char(flipped[100] ^ 0x5a);
  struct Case {
    const char* name;
    std::string key;  // "" = no key file
    std::string cipher;
    std::string error;
  } cases[] = {
      {"no key file", "", good, "no key"},
      {"no PEM block", "not a key", good, "no block"},
      {"block that is no RSA key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", good,
       "bad key"},
      {"public key where the private one belongs", keys_->public_pem, good, "bad key"},
      {"another device's key", other_->private_pem, good, std::string(kErrDecrypt)},
      {"truncated by one byte", keys_->private_pem, good.substr(0, good.size() - 1), std::string(kErrDecrypt)},
      {"a piece and a half", keys_->private_pem, good + good.substr(0, 128), std::string(kErrDecrypt)},
      {"damaged piece", keys_->private_pem, flipped, std::string(kErrDecrypt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    fs::remove(dir_ + "/key.pem");
    const std::string priv = c.key.empty() ? dir_ + "/key.pem" : Write("key.pem", c.key);
    auto r = RsaDecryptBlock(c.cipher, priv, kErrors);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
    EXPECT_EQ(ERR_peek_error(), 0ul) << "the crypto library's error queue is left empty";
  }
  fs::create_directories(dir_ + "/folder.pem");
  auto folder = RsaDecryptBlock(good, dir_ + "/folder.pem", kErrors);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().msg, "no key") << "a folder at the key path is no key file";
}

TEST_F(SecretStore, BadKeyTextCanCarryTheLibrarysReason) {
  const std::string priv = Write("key.pem", "-----BEGIN X-----\nAAAA\n-----END X-----\n");
  KeyErrors errs = kErrors;
  errs.with_reason = true;
  auto r = RsaDecryptBlock("", priv, errs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("bad key: ")) << r.error().msg;
  EXPECT_GT(r.error().msg.size(), std::string("bad key: ").size());
}

TEST(DecodeRecord, ValueOrTheError) {
  EXPECT_EQ(DecodeRecord<std::string>("UUID", std::string("\"abc\"")).value(), "abc");
  EXPECT_EQ(DecodeRecord<std::vector<int>>("r", std::string("[1,2]")).value(), (std::vector<int>{1, 2}));
  Result<std::string> failed = Err("read failed");
  auto passed = DecodeRecord<std::string>("UUID", failed);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().msg, "read failed");
  auto wrong = DecodeRecord<int>("UUID", std::string("\"abc\""));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().msg.starts_with("decode UUID: ")) << wrong.error().msg;
  EXPECT_FALSE(DecodeRecord<int>("UUID", std::string("not json")));
}

}  // namespace
}  // namespace tvl::secretstore
