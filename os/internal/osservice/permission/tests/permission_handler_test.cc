/*
 * Exercises the permission handler against a real SQLite handler in a temporary directory, with a
 * fixed list of three users. Restarting builds a new handler over the same database, which
 * separates what was stored from what was merely cached. Renaming the table makes reads and writes
 * fail on demand, and renaming it back ends the failure.
 */
#include "os/internal/osservice/permission/permission_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "os/internal/osservice/testing/fakes.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
using osentity::ResourcePermission;

class PermissionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvl-perm-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The root is switched before the database handler starts, so that it is in place when Init
    // runs.
    scoped_root_.emplace(root_);
    sqlite_ = std::make_shared<Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    users_ = std::make_shared<fakes::UserList>();
    users_->names = {"alice", "bob", "carol"};
    Restart();
  }
  void TearDown() override {
    (void)sqlite_->Destroy();
    // The directory goes last, after the database handler has released what it holds there.
    fs::remove_all(root_);
  }
  // The new handler starts with an empty cache, so whatever it answers afterwards was read from
  // the table.
  void Restart() {
    perms_ = std::make_shared<PermissionHandler>(sqlite_, users_);
    ASSERT_TRUE(perms_->Init());
  }
  void Exec(const std::string& sql) {
    ASSERT_TRUE(sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
      auto r = h.Exec(sql);
      if (!r) return Err(r.error());
      return Ok();
    }));
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  std::shared_ptr<Sqlite3Handler> sqlite_;
  std::shared_ptr<fakes::UserList> users_;
  std::shared_ptr<PermissionHandler> perms_;
};

// The cases run in order on the same resource, each replacing the entry of the one before. The
// first deletes an entry that does not exist yet. The empty user name shows that a blacklist
// admits whoever it does not list, while "zed" shows that a whitelist is reported as stored, even
// for a name outside the user list.
TEST_F(PermissionHandlerTest, WhoMayUseAResource) {
  struct Case {
    const char* what;
    std::optional<ResourcePermission> entry;
    std::vector<std::string> allowed;  // of alice, bob, carol, "" in this order
    std::vector<std::string> users;
  } cases[] = {
      {"no entry", std::nullopt, {"alice", "bob", "carol", ""}, {"alice", "bob", "carol"}},
      {"blacklist bob", ResourcePermission{"ext_storage", "usb", 1, {"bob"}, {"alice"}}, {"alice", "carol", ""},
       {"alice", "carol"}},
      {"empty blacklist", ResourcePermission{"ext_storage", "usb", 1, {}, {}}, {"alice", "bob", "carol", ""},
       {"alice", "bob", "carol"}},
      {"whitelist carol and a stranger", ResourcePermission{"ext_storage", "usb", 2, {"alice"}, {"carol", "zed"}},
       {"carol"}, {"carol", "zed"}},
      {"empty whitelist", ResourcePermission{"ext_storage", "usb", 2, {}, {}}, {}, {}},
  };
  for (const auto& c : cases) {
    if (c.entry) { ASSERT_TRUE(perms_->UpsertResourcePermission(*c.entry)); }
    else ASSERT_TRUE(perms_->DeleteResourcePermission("ext_storage", "usb"));
    for (int round = 0; round < 2; ++round) {  // as written, then from the table after a restart
      std::vector<std::string> allowed;
      for (const auto* u : {"alice", "bob", "carol", ""}) {
        if (perms_->VerifyUserPermission("ext_storage", "usb", u)) allowed.push_back(u);
      }
      EXPECT_EQ(allowed, c.allowed) << c.what << " round " << round;
      EXPECT_EQ(perms_->GetUsersWithPermission("ext_storage", "usb"), c.users) << c.what << " round " << round;
      Restart();
    }
  }
  // The last case left an empty whitelist on "usb" of "ext_storage", which refuses everyone.
  // Access here therefore proves that the module is part of the key.
  EXPECT_TRUE(perms_->VerifyUserPermission("other", "usb", "bob")) << "another module's resource has no entry";
}

TEST_F(PermissionHandlerTest, UpsertReplacesInPlaceAndDeleteForgets) {
  ASSERT_TRUE(perms_->UpsertResourcePermission({"m", "a", 1, {"bob", "carol"}, {}}));
  ASSERT_TRUE(perms_->UpsertResourcePermission({"m", "a", 1, {}, {}}));
  ASSERT_TRUE(perms_->UpsertResourcePermission({"m", "b", 2, {}, {"alice"}}));
  int64_t rows = 0;
  ASSERT_TRUE(sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    // Two rows are expected from three upserts, because the second one updated "a". Both have an
    // empty blacklist: "a" lost bob and carol, and "b" never had one.
    auto r = h.Query("SELECT COUNT(*), SUM(blacklist = '') FROM tarve_resource_permission");
    if (!r) return Err(r.error());
    rows = r->Int(0, 0);
    EXPECT_EQ(r->Int(0, 1), 2);
    return Ok();
  }));
  EXPECT_EQ(rows, 2);
  Restart();
  auto a = perms_->GetResourcePermission("m", "a");
  ASSERT_TRUE(a);
  // Checks the round trip of an empty list: '' must load as no names, not as one empty name.
  EXPECT_TRUE(a->Blacklist.empty());
  EXPECT_EQ(perms_->ListResourcePermission().size(), 2u);
  ASSERT_TRUE(perms_->DeleteResourcePermission("m", "a"));
  // Deleting an entry that was never there must succeed.
  ASSERT_TRUE(perms_->DeleteResourcePermission("m", "never"));
  Restart();
  EXPECT_FALSE(perms_->GetResourcePermission("m", "a"));
  EXPECT_EQ(perms_->GetResourcePermission("m", "b")->Whitelist, std::vector<std::string>{"alice"});
}

// The stored rule is a blacklist of bob. Had the failed upsert reached the cache, its empty
// whitelist would refuse alice; had the failed delete reached it, bob would be let in. The two
// checks at the end rule out both.
TEST_F(PermissionHandlerTest, FailedWritesLeaveTheCacheAsItWas) {
  ASSERT_TRUE(perms_->UpsertResourcePermission({"m", "a", 1, {"bob"}, {}}));
  Exec("ALTER TABLE tarve_resource_permission RENAME TO gone");
  EXPECT_FALSE(perms_->UpsertResourcePermission({"m", "a", 2, {}, {}}));
  EXPECT_FALSE(perms_->DeleteResourcePermission("m", "a"));
  EXPECT_FALSE(perms_->VerifyUserPermission("m", "a", "bob"));
  EXPECT_TRUE(perms_->VerifyUserPermission("m", "a", "alice"));
  Exec("ALTER TABLE gone RENAME TO tarve_resource_permission");
}

TEST_F(PermissionHandlerTest, AnUnreadableTableLetsNobodyInUntilItCanBeRead) {
  ASSERT_TRUE(perms_->UpsertResourcePermission({"m", "a", 2, {}, {"alice"}}));
  Exec("ALTER TABLE tarve_resource_permission RENAME TO gone");
  // Built directly and not through Restart, which asserts that Init succeeds.
  perms_ = std::make_shared<PermissionHandler>(sqlite_, users_);
  EXPECT_FALSE(perms_->Init());
  EXPECT_FALSE(perms_->VerifyUserPermission("m", "a", "bob"));
  // A resource without an entry is normally open, but while the table is unreadable nobody can
  // tell that there is none, so the answer must be no.
  EXPECT_FALSE(perms_->VerifyUserPermission("m", "unlisted", "bob"));
  EXPECT_TRUE(perms_->GetUsersWithPermission("m", "a").empty());
  Exec("ALTER TABLE gone RENAME TO tarve_resource_permission");
  // Init is not called again: this question itself retries the load, and the answers after it come
  // from the table.
  EXPECT_TRUE(perms_->VerifyUserPermission("m", "a", "alice"));
  EXPECT_FALSE(perms_->VerifyUserPermission("m", "a", "bob"));
  EXPECT_TRUE(perms_->VerifyUserPermission("m", "unlisted", "bob"));
}

}  // namespace
}  // namespace tvl::osservice
