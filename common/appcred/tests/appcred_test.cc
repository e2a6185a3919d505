/*
 * Checks that an app's credential is the HMAC of its code under one device key, and that this key
 * is made on first use, kept private and refused when its file is damaged. Sign and VerifyWithKey
 * take their key as an argument and are tested without files. DeviceKey, Credential and Verify
 * work from the key file, so their tests use a fixture that sets up a temporary directory as the
 * root; the paths the tests inspect are that directory followed by the code's own path.
 */
#include "common/appcred/appcred.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::appcred {
namespace {

namespace fs = std::filesystem;

class AppCredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/appcredXXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = std::make_unique<sutils::ScopedRoot>(dir_);
  }
  void TearDown() override {
    // The scoped root ends first, while the directory it was built on still exists.
    root_.reset();
    fs::remove_all(dir_);
  }
  std::string HostKeyPath() const { return dir_ + KeyPath(); }
  std::string dir_;
  std::unique_ptr<sutils::ScopedRoot> root_;
};

TEST(AppCredSign, IsHmacSha256InLowerHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AppCredVerify, AcceptsOnlyTheExactCredentialOfTheApp) {
  const std::string key(kKeySize, 'k');
  const std::string good = Sign(key, "notes");
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows with an empty app code or an empty key carry exactly what Sign gives for those
  // inputs, so they must be refused for being empty and not for a mismatch.
  struct Case {
    std::string name, key, code, cred;
    bool ok;
  } cases[] = {
      {"own credential", key, "notes", good, true},
      {"another app's credential", key, "notes", Sign(key, "photos"), false},
      {"credential under another key", key, "notes", Sign(std::string(kKeySize, 'x'), "notes"), false},
      {"truncated", key, "notes", good.substr(0, 63), false},
      {"one extra character", key, "notes", good + "0", false},
      {"upper case", key, "notes", upper, false},
      {"empty credential", key, "notes", "", false},
      {"empty app code", key, "", Sign(key, ""), false},
      {"empty key", "", "notes", Sign("", "notes"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyWithKey(c.key, c.code, c.cred), c.ok) << c.name;
}

TEST_F(AppCredTest, KeyIsMadeOncePrivateAndKept) {
  auto k1 = DeviceKey();
  ASSERT_TRUE(k1.has_value()) << k1.error().Text();
  EXPECT_EQ(k1->size(), kKeySize);
  struct stat st{};
  ASSERT_EQ(stat(HostKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + std::string(kSecretDir)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto k2 = DeviceKey();
  ASSERT_TRUE(k2.has_value());
  EXPECT_EQ(*k1, *k2);
  // Only the key file is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + std::string(kSecretDir)), fs::directory_iterator()), 1);

  auto cred = Credential("notes");
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(*cred, Sign(*k1, "notes"));
  EXPECT_TRUE(Verify("notes", *cred));
  EXPECT_FALSE(Verify("photos", *cred));
  EXPECT_FALSE(Credential("").has_value());
}

TEST_F(AppCredTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::string> keys(16);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so keys needs no lock. A failed call leaves an empty
  // string: beside a good key that makes two distinct values, and if every call fails the size
  // check below catches it.
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      auto k = DeviceKey();
      if (k) keys[i] = *k;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(keys.begin(), keys.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ(distinct.begin()->size(), kKeySize);
}

TEST_F(AppCredTest, DamagedKeyFileIsRefusedAndNeverReplaced) {
  // DeviceKey has not run yet in this fresh root, so the test makes the folder itself.
  ASSERT_TRUE(sutils::MkdirAll(dir_ + std::string(kSecretDir), 0700).has_value());
  ASSERT_TRUE(sutils::WriteFileAtomic(HostKeyPath(), "short", 0600).has_value());
  EXPECT_FALSE(DeviceKey().has_value());
  EXPECT_FALSE(Credential("notes").has_value());
  // This credential matches the bytes in the file, so it is refused only if the damaged key is not
  // used at all.
  EXPECT_FALSE(Verify("notes", Sign("short", "notes")));
  EXPECT_EQ(*sutils::ReadFile(HostKeyPath()), "short");
}

}  // namespace
}  // namespace tvl::appcred
