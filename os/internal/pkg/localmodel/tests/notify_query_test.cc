// Notification queries over a real SQLite "notify" file.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/db/db.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"

namespace tvl::sqlitemodel {
namespace {

using osentity::UserGroupNamespace;

// Gives each test its own temporary directory and SQLite file, so rows of one test cannot show up
// in another. Add and Read each run in a transaction of their own, so rows are committed before a
// query looks for them.
class NotifyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvl-notify-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    dir_ = mkdtemp(tmpl);
    auto p = db::SqlitePool::Open({.path = dir_ + "/notify.db"});
    ASSERT_TRUE(p);
    pool_ = std::move(*p);
    // The first table that fails to migrate ends the transaction with its status; the fatal
    // assertion in SetUp then keeps the test body from running.
    ASSERT_TRUE(pool_->Tx([](db::Handle& h) -> Status {
      for (auto* t : NotifyTables()) {
        if (auto st = db::AutoMigrate(h, *t); !st) return st;
      }
      return Ok();
    }));
  }
  // pool_ is still open here and goes with the fixture later; POSIX allows files that are in use
  // to be unlinked.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The level and the owner fields are stored as given, with no check that they agree, so a caller
  // leaves blank what the level does not address. A failed ASSERT_TRUE leaves just this helper,
  // and the test goes on.
  void Add(std::string uuid, std::string user, std::string group, std::string ns, std::string device, int level,
           std::string status, int64_t send_time) {
    NotifyEntity n;
    n.UUID = std::move(uuid);
    n.Username = std::move(user);
    n.GroupName = std::move(group);
    n.Namespace = std::move(ns);
    n.DeviceID = std::move(device);
    n.MsgLevel = level;
    n.Status = std::move(status);
    n.SendTime = send_time;
    ASSERT_TRUE(pool_->Tx([&](db::Handle& h) { return db::Insert(h, NotifyEntity::Def(), n); }));
  }
  template <class F>
  auto Read(F f) {
    // The result type is taken from the callable, so it must be default constructible. The
    // transaction lambda returns Ok() whatever the query did; callers therefore fold a query error
    // into the value, for example with value_or.
    decltype(f(std::declval<db::Handle&>())) out{};
    EXPECT_TRUE(pool_->Tx([&](db::Handle& h) {
      out = f(h);
      return Ok();
    }));
    return out;
  }
  // Row order is kept, so comparing the result checks the sorting as well as the selection.
  static std::vector<std::string> Uuids(const std::vector<NotifyEntity>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.UUID);
    return out;
  }

  std::string dir_;
  std::unique_ptr<db::SqlitePool> pool_;
};

TEST_F(NotifyFixture, VisibilityRules) {
  // Send times rise with each insert, so the expected lists read in reverse order of insertion.
  Add("space", "alice", "alice", "main", "", 3, "unread", 1);
  Add("space-dev", "alice", "alice", "main", "d1", 5, "unread", 2);
  Add("space-otherdev", "alice", "alice", "main", "d2", 5, "unread", 3);
  Add("user", "alice", "alice", "", "", 2, "unread", 4);
  Add("all", "alice", "alice", "", "", 1, "unread", 5);
  Add("device-only", "", "", "", "d1", 4, "unread", 6);
  Add("bob", "bob", "bob", "main", "", 3, "unread", 7);

  struct Case {
    std::string name;
    UserGroupNamespace ugn;
    std::vector<std::string> want;  // newest first
  };
  // "device-only" has send time 6 and would head both lists if it matched; its owner fields are
  // empty and it is expected in neither. "space-otherdev" is left out because it is addressed to
  // d2.
  std::vector<Case> cases = {
      {"own main space on d1", {"alice", "alice", "main"}, {"all", "user", "space-dev", "space"}},
      {"group space: all-users notice reaches, one-user notice does not", {"alice", "group", "common"}, {"all"}},
  };
  for (auto& c : cases) {
    auto rows = Read([&](db::Handle& h) { return FindAllNotifies(h, c.ugn, "d1"); });
    EXPECT_EQ(Uuids(rows), c.want) << c.name;
  }
}

TEST_F(NotifyFixture, UnreadLimitIsCappedAt100AndZeroMeansAll) {
  // Odd numbers become "later" and even ones "unread", 60 of each, so a query that took just one
  // status would return 60 rows and not 120.
  for (int i = 0; i < 120; ++i) Add("n" + std::to_string(i), "alice", "alice", "main", "", 3, i % 2 ? "later" : "unread", i);
  // This row is the newest of all; if the status filter let it through, it would take the front
  // place from n119.
  Add("read", "alice", "alice", "main", "", 3, "read", 1000);
  UserGroupNamespace ugn{"alice", "alice", "main"};
  struct Case {
    int64_t n;
    size_t want;
  };
  // A limit of 500 is cut to 100, 0 lifts the limit and gives all 120, and 5 is used as it stands.
  for (auto c : std::vector<Case>{{500, 100}, {0, 120}, {5, 5}}) {
    auto rows = Read([&](db::Handle& h) { return FindUnreadNotifies(h, ugn, "", c.n).value_or(std::vector<NotifyEntity>{}); });
    EXPECT_EQ(rows.size(), c.want) << c.n;
    if (!rows.empty()) { EXPECT_EQ(rows.front().UUID, "n119"); }
  }
}

TEST_F(NotifyFixture, PagingCountsVisibleRows) {
  for (int i = 0; i < 5; ++i) Add("p" + std::to_string(i), "alice", "alice", "main", "", 3, "unread", i);
  UserGroupNamespace ugn{"alice", "alice", "main"};
  // Newest first the rows are p4, p3, p2, p1, p0; page 2 of size 2 skips two and takes p2 and p1,
  // while the total still counts all five.
  auto [total, rows] = Read([&](db::Handle& h) { return FindNotifiesByPage(h, ugn, "", 2, 2); });
  EXPECT_EQ(total, 5);
  EXPECT_EQ(Uuids(rows), (std::vector<std::string>{"p2", "p1"}));
  auto [t0, page0] = Read([&](db::Handle& h) { return FindNotifiesByPage(h, ugn, "", 0, 2); });
  EXPECT_EQ(Uuids(page0), (std::vector<std::string>{"p4", "p3"}));  // page 0 reads as page 1
  auto [none, empty] = Read([&](db::Handle& h) { return FindNotifiesByPage(h, {"carol", "carol", "main"}, "", 1, 10); });
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(empty.empty());
}

TEST_F(NotifyFixture, StatusUpdateDeleteAndLookupByUuid) {
  Add("a", "alice", "alice", "main", "", 3, "unread", 1);
  Add("b", "alice", "alice", "main", "", 3, "unread", 2);
  // "zzz" matches no row, which must not fail the update of "a"; the next two calls check the same
  // for a list with no match and for an empty list.
  ASSERT_TRUE(pool_->Tx([](db::Handle& h) { return NotifyUpdateStatusByUUIDs(h, {"a", "zzz"}, kNotifyRead); }));
  ASSERT_TRUE(pool_->Tx([](db::Handle& h) { return NotifyUpdateStatusByUUIDs(h, {"nothing"}, kNotifyRead); }));
  ASSERT_TRUE(pool_->Tx([](db::Handle& h) { return NotifyUpdateStatusByUUIDs(h, {}, kNotifyRead); }));
  auto got = Read([](db::Handle& h) { return NotifyGetByUUIDs(h, {"a", "b"}).value_or(std::vector<NotifyEntity>{}); });
  ASSERT_EQ(got.size(), 2u);
  for (auto& r : got) EXPECT_EQ(r.Status, r.UUID == "a" ? "read" : "unread");
  ASSERT_TRUE(pool_->Tx([](db::Handle& h) { return NotifyDeleteByUUIDs(h, {"a"}); }));
  // The deleted uuid is simply absent from the result, so asking for both yields "b" alone.
  got = Read([](db::Handle& h) { return NotifyGetByUUIDs(h, {"a", "b"}).value_or(std::vector<NotifyEntity>{}); });
  EXPECT_EQ(Uuids(got), std::vector<std::string>{"b"});
}

// A hostile value is data, never SQL.
TEST_F(NotifyFixture, ValuesAreBoundNotSpliced) {
  // The stored row gives the empty result its meaning: a condition that became true through the
  // quoted text could return it.
  Add("x", "alice", "alice", "main", "", 3, "unread", 1);
  UserGroupNamespace evil{"alice", "alice' OR '1'='1", "main"};
  auto rows = Read([&](db::Handle& h) { return FindAllNotifies(h, evil, "' OR 1=1 --"); });
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace tvl::sqlitemodel
