#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tarveapt/secret/secret.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::kup::secret {
namespace {

class IdentityStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new std::string(testing::MakeRsaKeyPem(2048));
    other_ = new std::string(testing::MakeRsaKeyPem(2048));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  void Store(const std::string& key_pem) { root_.Write(std::string(kKeyFile), key_pem, 0600); }
  void Entry(const std::string& name, const std::string& cipher) {
    root_.Write(std::string(kEncryptDir) + "/" + name, cipher, 0600);
  }

  testing::TempRoot root_;
  static std::string* key_;
  static std::string* other_;
};
std::string* IdentityStore::key_ = nullptr;
std::string* IdentityStore::other_ = nullptr;

TEST_F(IdentityStore, RightKeyDecryptsTheUUID) {
  Store(*key_);
  Entry("UUID", testing::EncryptEntry(*key_, "\"6f1c2a3e-0b7d-4c55-9e1a-2f3b4c5d6e7f\""));
  EXPECT_TRUE(EntryExists("UUID"));
  EXPECT_EQ(GetUUID(), "6f1c2a3e-0b7d-4c55-9e1a-2f3b4c5d6e7f");
}

TEST_F(IdentityStore, PiecesAreJoinedInOrder) {
  Store(*key_);
  // 300 bytes of JSON in two pieces of 150: an entry of 512 bytes under a 2048-bit key.
  std::string text = "\"" + std::string(149, 'a') + std::string(149, 'b') + "\"";
  std::string cipher = testing::EncryptEntry(*key_, text, 150);
  ASSERT_EQ(cipher.size(), 512u);
  Entry("Long", cipher);
  auto v = ReadSysEncFile<std::string>("Long");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(*v, std::string(149, 'a') + std::string(149, 'b'));
}

TEST_F(IdentityStore, FailuresTable) {
  std::string good = testing::EncryptEntry(*key_, "\"id\"");
  struct Case {
    const char* name;
    std::string key;      // "" = no key file
    std::string entry;    // "" = no entry file
    std::string error;    // expected text, or "" for any error
  } cases[] = {
      {"wrong key", *other_, good, ""},
      {"truncated entry", *key_, good.substr(0, 200), ""},
      {"no entry", *key_, "", std::string(kErrNoFile)},
      {"no key", "", good, std::string(kErrNoFile)},
      {"key without PEM block", "not a key", good, std::string(kErrBadKey)},
      {"PEM block that is no RSA key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", good, ""},
      {"plaintext that is not JSON text", *key_, testing::EncryptEntry(*key_, "{\"a\":1}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    if (!c.key.empty()) root.Write(std::string(kKeyFile), c.key, 0600);
    if (!c.entry.empty()) root.Write(std::string(kEncryptDir) + "/UUID", c.entry, 0600);
    auto v = ReadSysEncFile<std::string>("UUID");
    ASSERT_FALSE(v.has_value());
    if (!c.error.empty()) { EXPECT_EQ(v.error().Text(), c.error); }
    EXPECT_EQ(GetUUID(), "") << "GetUUID gives the empty text on every error";
  }
}

TEST_F(IdentityStore, AbsolutePathAndTheEncryptFolderIsMadePrivate) {
  Store(*key_);
  root_.Write("/userdata/other/entry", testing::EncryptEntry(*key_, "[1,2,3]"), 0600);
  auto v = ReadSysEncFile<std::vector<int>>("/userdata/other/entry", true);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(*v, (std::vector<int>{1, 2, 3}));

  // Reading by name creates a missing "encrypt" folder, 0700.
  EXPECT_FALSE(ReadFile("UUID").has_value());
  struct stat st{};
  ASSERT_EQ(::stat((root_.Path() + std::string(kEncryptDir)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tvl::kup::secret
