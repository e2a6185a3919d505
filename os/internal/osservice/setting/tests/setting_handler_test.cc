/*
 * Runs the setting handler against a real SQLite handler, with a fresh temporary directory for
 * each test. Tests write through the handler and then check the table through Rows, which goes
 * round it; RawInsert plants rows that SetSetting would not produce, such as duplicates or text
 * that is not JSON. The cases cover updating, encoding, fallbacks, deletion, concurrent writers
 * and a dropped database.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/db/db.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

class SettingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvl-setting-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The scoped root is in place before the SQLite handler is created and started.
    scoped_root_.emplace(root_);
    sqlite_ = std::make_shared<Sqlite3Handler>();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so s_ is not used while null.
    ASSERT_TRUE(sqlite_->Init());
    s_ = std::make_unique<SettingSqliteHandler>(sqlite_);
  }
  void TearDown() override {
    (void)sqlite_->Destroy();
    // The database is shut down first, then its directory is deleted.
    std::filesystem::remove_all(root_);
  }
  // Returns every matching row, so a duplicate shows up where a first-row lookup would hide it.
  std::vector<sqlitemodel::Setting> Rows(const std::string& group, const std::string& key) {
    std::vector<sqlitemodel::Setting> out;
    // ASSERT macros work only in functions returning void, so this one uses EXPECT.
    EXPECT_TRUE(sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
      auto r = db::Find(h, sqlitemodel::Setting::Def(), "WHERE setting_group = ? AND k = ?", {group, key});
      if (!r) return Err(r.error());
      out = *r;
      return Ok();
    }));
    return out;
  }
  // Inserts without the lookup that SetSetting does and stores the text unencoded.
  void RawInsert(const std::string& group, const std::string& key, const std::string& text) {
    ASSERT_TRUE(sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) {
      sqlitemodel::Setting s;
      s.SettingGroup = group;
      s.Key = key;
      s.Value = text;
      return db::Insert(h, sqlitemodel::Setting::Def(), s);
    }));
  }
  // Members are destroyed in reverse order: the setting handler, the SQLite handler, then the
  // scoped root.
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  std::shared_ptr<Sqlite3Handler> sqlite_;
  std::unique_ptr<SettingSqliteHandler> s_;
};

TEST_F(SettingFixture, SetTwiceUpdatesTheOneRow) {
  ASSERT_TRUE(s_->SetSetting("user", "disable-register", true));
  auto first = Rows("user", "disable-register");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Value, "true");
  // Times are kept in milliseconds, so without a pause both writes could carry the same time and
  // the last check would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s_->SetSetting("user", "disable-register", false));
  auto second = Rows("user", "disable-register");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Value, "false");
  // An unchanged id shows that the row was updated in place and not deleted and inserted again.
  EXPECT_EQ(second[0].ID, first[0].ID);
  EXPECT_GT(second[0].UpdatedAt, first[0].UpdatedAt);
}

TEST_F(SettingFixture, EncodingMatchesTheStoredForm) {
  struct Case {
    nlohmann::json in;
    std::string stored;
  };
  // The second case also pins the key order: nlohmann::json sorts object keys, so "a" is written
  // before "b" although "b" was given first.
  std::vector<Case> cases = {
      {"abc", "\"abc\""},
      {nlohmann::json{{"b", 1}, {"a", "<x>&"}}, "{\"a\":\"\\u003cx\\u003e\\u0026\",\"b\":1}"},
      {nlohmann::json::array({"8080", "9090"}), "[\"8080\",\"9090\"]"},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(EncodeSettingValue(c.in), c.stored);
    // All cases reuse one pair, so from the second on each one overwrites the value before it.
    ASSERT_TRUE(s_->SetSetting("g", "k", c.in));
    auto back = s_->GetSetting("g", "k");
    ASSERT_TRUE(back && back->has_value());
    // The escapes exist only in the stored text; parsing turns them back into the original
    // characters.
    EXPECT_EQ(**back, c.in);
  }
}

TEST_F(SettingFixture, MissingAndUndecodableValues) {
  auto missing = s_->GetSetting("mdns", "custom-hostname");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  std::string host = "keep";
  auto found = s_->GetSettingAs("mdns", "custom-hostname", host);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(host, "keep");

  EXPECT_EQ(*s_->GetSettingDefault("network-frp", "disable", false), false);
  EXPECT_TRUE(Rows("network-frp", "disable").empty());  // the default is not stored

  // SetSetting always writes JSON, so broken text has to be planted directly.
  RawInsert("network-frp", "p2p-enable", "not json");
  EXPECT_FALSE(s_->GetSetting("network-frp", "p2p-enable"));
  EXPECT_EQ(*s_->GetSettingDefault("network-frp", "p2p-enable", true), true);

  // Valid JSON of the wrong type: a typed read fails and leaves the variable alone,
  // the typed default read yields the default.
  ASSERT_TRUE(s_->SetSetting("network-frp", "openvpn-server-port", 1194));
  std::string port = "unchanged";
  // The row holds the number 1194, which does not convert to a string. The exception comes before
  // the assignment to port, so the old value survives.
  EXPECT_FALSE(s_->GetSettingAs("network-frp", "openvpn-server-port", port));
  EXPECT_EQ(port, "unchanged");
  s_->GetSettingDefaultAs("network-frp", "openvpn-server-port", port, std::string(""));
  EXPECT_EQ(port, "");
}

TEST_F(SettingFixture, GroupsAndDeletion) {
  ASSERT_TRUE(s_->SetSetting("pool-data", "syspool", nlohmann::json{{"name", "syspool"}}));
  ASSERT_TRUE(s_->SetSetting("pool-data", "pool-a1b", "text"));
  ASSERT_TRUE(s_->SetSetting("other", "x", 1));
  auto g = s_->GetSettingGroup("pool-data");
  // Values are raw JSON, so the string keeps its quotation marks.
  EXPECT_EQ(g, (std::map<std::string, std::string>{{"pool-a1b", "\"text\""}, {"syspool", "{\"name\":\"syspool\"}"}}));
  EXPECT_TRUE(s_->GetSettingGroup("nothing").empty());

  EXPECT_TRUE(s_->DelSetting("pool-data", "missing"));
  ASSERT_TRUE(s_->DelSetting("pool-data", "syspool"));
  auto gone = s_->GetSetting("pool-data", "syspool");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Duplicate rows left by an older version all go.
  RawInsert("dup", "k", "1");
  RawInsert("dup", "k", "2");
  // Rows are read in id order, so the one inserted last overwrites "1" in the map.
  EXPECT_EQ(s_->GetSettingGroup("dup").at("k"), "2");
  ASSERT_TRUE(s_->DelSetting("dup", "k"));
  EXPECT_TRUE(Rows("dup", "k").empty());
}

// Eight threads write the same new pair 20 times each, 160 writes in all. If lookup and insert
// were separate transactions, two threads could both see no row and insert one each.
TEST_F(SettingFixture, ConcurrentSetsNeverLeaveTwoRows) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. Thread 3 at step 5
    // writes 305.
    ts.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) EXPECT_TRUE(s_->SetSetting("race", "k", i * 100 + j));
    });
  }
  // All writers must be finished before the rows are counted.
  for (auto& t : ts) t.join();
  EXPECT_EQ(Rows("race", "k").size(), 1u);
}

TEST_F(SettingFixture, StoreErrorsAreReturnedAfterTheDatabaseIsGone) {
  ASSERT_TRUE(sqlite_->DropDatabase());
  auto st = s_->SetSetting("user", "disable-register", true);
  // Stops the test here if the write succeeded, since the next line reads the error.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "sqlite db is unavailable");
  EXPECT_FALSE(s_->GetSetting("user", "disable-register"));
  // The same failed read that gives an error above gives the default here.
  EXPECT_EQ(*s_->GetSettingDefault("user", "disable-register", false), false);
}

}  // namespace
}  // namespace tvl::osservice
