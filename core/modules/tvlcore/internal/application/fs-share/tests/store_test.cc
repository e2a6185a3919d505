// The stored form of a virtual user (password sealed under the device key) and the
// texts of its errors.
#include "core/modules/tvlcore/internal/application/fs-share/store.h"

#include <gtest/gtest.h>

#include "common/sutils/crypto.h"
#include "core/internal/i18n/i18n.h"

namespace tvl::core::fsshare {
namespace {

// The password mixes a non-ASCII letter, a space and punctuation, so sealing and JSON must keep
// its exact bytes. The middle owner field is empty; the JSON form names only username and
// namespace.
const Vuser kRecord{"samba", {"alice", "", "main"}, "alice.123", "Pässwort 42!", "/ufi/pool-raw/syspool/",
                    nlohmann::json{{"timeMachine", true}}, true};

TEST(VuserJsonTest, TheRecordAsTheRoutesAnswerIt) {
  nlohmann::json j = kRecord;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"type":"samba","ugn":{"username":"alice","namespace":"main"},
      "user":"alice.123","password":"Pässwort 42!","ufi":"/ufi/pool-raw/syspool/","ext":{"timeMachine":true},
      "enabled":true})"));
  // A null ext must stay in the JSON as a null member: at() throws if the key is left out.
  Vuser none{"nfs", {"bob", "", "main"}, "X", "X", "/ufi/pool-raw/syspool/x", nullptr, false};
  EXPECT_TRUE(nlohmann::json(none).at("ext").is_null());
  EXPECT_EQ(nlohmann::json(none).get<Vuser>(), none);
}

TEST(VuserStoreTest, StoredRowsHoldNoPlainPasswordAndReadersGetItBack) {
  auto stored = SealVuser(kRecord);
  ASSERT_TRUE(stored) << stored.error().msg;
  EXPECT_FALSE(stored->contains("password"));
  const std::string text = stored->dump();
  EXPECT_EQ(text.find("Pässwort"), std::string::npos) << text;
  EXPECT_EQ(text.find("P\\u00e4sswort"), std::string::npos) << text;
  ASSERT_TRUE(stored->at("passwordSealed").is_string());
  auto back = OpenVuser(*stored);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(*back, kRecord);
  // A fresh nonce every time: equal passwords do not give equal rows.
  auto again = SealVuser(kRecord);
  ASSERT_TRUE(again);
  EXPECT_NE(again->at("passwordSealed"), stored->at("passwordSealed"));
}

TEST(VuserStoreTest, RowsThatDoNotOpenAreErrorsAndOlderPlainRowsAreRead) {
  // Written before passwords were sealed: taken as it stands.
  auto plain = nlohmann::json(kRecord);
  auto old = OpenVuser(plain);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, kRecord);

  auto sealed = *SealVuser(kRecord);
  std::string hex = sealed.at("passwordSealed");
  // Well-formed ciphertext of the right password under a key of 32 'k' bytes, so that case can
  // fail only at the opening and not at the hex decoding.
  auto other_key = sutils::AESEncrypt(kRecord.Password, std::string(32, 'k'));
  ASSERT_TRUE(other_key);
  std::string flipped = hex;
  // The last digit always changes and stays valid hex: an ending "3a" becomes "30", and "30"
  // becomes "31". The length is kept, so only the content is wrong.
  flipped[flipped.size() - 1] = flipped.back() == '0' ? '1' : '0';
  // Every sealed case spoils one thing in its own copy of `sealed`, through a lambda called on the
  // spot. Dropping the first digit with substr(1) leaves an odd number of them.
  struct Case {
    std::string what;
    nlohmann::json row;
  } cases[] = {
      {"changed byte", [&] { auto j = sealed; j["passwordSealed"] = flipped; return j; }()},
      {"another key", [&] { auto j = sealed; j["passwordSealed"] = sutils::HexEncode(*other_key); return j; }()},
      {"not hex", [&] { auto j = sealed; j["passwordSealed"] = "zz"; return j; }()},
      {"odd length", [&] { auto j = sealed; j["passwordSealed"] = hex.substr(1); return j; }()},
      {"not text", [&] { auto j = sealed; j["passwordSealed"] = 7; return j; }()},
      {"no object", nlohmann::json("alice.123")},
      {"wrong kind", nlohmann::json{{"user", 5}}},
  };
  // OpenVuser has to return an error even for JSON of the wrong type; an exception escaping from
  // it would fail the test and skip the remaining cases.
  for (const auto& c : cases) EXPECT_FALSE(OpenVuser(c.row)) << c.what;
}

TEST(ShareCatalogueTest, ErrorTextsInChineseAndEnglish) {
  i18n::Init();
  struct Case {
    std::string key, zh, en;
  } cases[] = {
      {"error.common.param_err", "参数错误", "Parameter error"},
      {"error.fs.share_user_exist", "共享用户已存在", "Shared user already exists"},
      {"error.fs.share_user_not_exist", "共享用户不存在", "Shared user does not exist"},
      {"error.common.unsupported_storage_type", "不支持的存储类型", "Unsupported storage type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n::Tr("zh-CN", c.key), c.zh);
    EXPECT_EQ(i18n::Tr("en-US", c.key), c.en);
  }
  // An error carries two separate names: the catalogue key, which selects the text in the caller's
  // language, and the reply code.
  EXPECT_EQ(ErrUserExist().i18n_key, "error.fs.share_user_exist");
  EXPECT_EQ(ErrUserNotExist().ReplyCode(), "A00500");
}

}  // namespace
}  // namespace tvl::core::fsshare
