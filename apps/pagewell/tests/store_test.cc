// The contacts of a space against a real PostgreSQL behind PgBouncer: each request's
// work in one transaction of the space's schema, as the SDK runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/pagewell/records.h"
#include "apps/pagewell/store.h"
#include "common/db/db.h"
#include "common/db/testing/pg_env.h"

namespace tvl::pagewell {
namespace {

using json = nlohmann::json;

class PagewellStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    db::PgPool::Options o;
    o.conninfo = pg->BouncerConninfo();
    o.limits.acquire_timeout = std::chrono::seconds(20);
    auto p = db::PgPool::Open(o);
    ASSERT_TRUE(p) << p.error().msg;
    pool_ = std::move(*p);
    // Two fresh spaces per case, so cases share nothing when they run in one process.
    static std::atomic<int> n{0};
    int id = ++n;
    mine_ = "tarve_pw" + std::to_string(id) + "_main";
    other_ = "tarve_pw" + std::to_string(id) + "_other";
    for (const auto& s : {mine_, other_}) {
      ASSERT_TRUE(pool_->Exec("DROP SCHEMA IF EXISTS " + db::QuoteIdent(s) + " CASCADE"));
      ASSERT_TRUE(pool_->Exec("CREATE SCHEMA " + db::QuoteIdent(s)));
      for (int round = 0; round < 2; ++round) {
        auto st = pool_->Tx(s, [](db::Handle& h) { return MigrateSchema(h); });
        ASSERT_TRUE(st) << st.error().msg;
      }
    }
  }

  Status In(const std::string& schema, const std::function<Status(db::Handle&)>& fn) { return pool_->Tx(schema, fn); }

  SyncResult Sync(const std::string& schema, const json& contacts, const std::string& device,
                  const std::string& name = "phone", Status* st_out = nullptr) {
    auto dtos = jsonrec::Decode<PageWell>(contacts);
    EXPECT_TRUE(dtos) << contacts.dump();
    SyncResult res;
    auto st = In(schema, [&](db::Handle& h) {
      res = SyncAll(h, ParseToStruct(dtos ? *dtos : PageWell{}), device, name);
      return Ok();
    });
    if (st_out) {
      *st_out = st;
    } else {
      EXPECT_TRUE(st) << st.error().msg;
    }
    return res;
  }

  // A batch written as a list of contacts ({c} alone would be the contact itself).
  SyncResult Sync(const std::string& schema, std::initializer_list<json> contacts, const std::string& device,
                  const std::string& name = "phone", Status* st_out = nullptr) {
    return Sync(schema, json(std::vector<json>(contacts)), device, name, st_out);
  }

  Page List(const std::string& schema, std::string_view type, const std::string& device, int64_t page,
            int64_t size) {
    Page out;
    auto st = In(schema, [&](db::Handle& h) -> Status {
      auto p = PageGetPageWell(h, type, device, {page, size});
      if (!p) return Err(p.error());
      out = std::move(*p);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().msg;
    return out;
  }

  std::vector<Device> Devices(const std::string& schema) {
    std::vector<Device> out;
    auto st = In(schema, [&](db::Handle& h) -> Status {
      auto d = GetDistinctDeviceIdsAndNames(h);
      if (!d) return Err(d.error());
      out = std::move(*d);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().msg;
    return out;
  }

  static std::vector<std::string> Names(const Page& p) {
    std::vector<std::string> out;
    if (p.list)
      for (const auto& d : *p.list) out.push_back(d.DisplayName);
    return out;
  }

  std::unique_ptr<db::PgPool> pool_;
  std::string mine_, other_;
};

json Contact(const std::string& id, const std::string& name, const std::string& number = "") {
  json c = {{"contactId", id}, {"displayName", name}};
  if (!number.empty()) c["phones"] = json::array({{{"number", number}}});
  return c;
}

TEST_F(PagewellStore, SyncMergeUpdateDeleteAndDevicesStayInTheirSpace) {
  // A first batch: a named contact, one named by its first phone, one with neither.
  auto first = Sync(mine_, {Contact("a", "Alice", "1"), Contact("b", "", "138 0000"), Contact("c", "")}, "dev1");
  ASSERT_TRUE(first.adds);
  ASSERT_EQ(first.adds->size(), 2u);
  EXPECT_FALSE(first.updates);
  EXPECT_EQ((*first.adds)[1].DisplayName, "138 0000");
  const PagewellStruct alice = (*first.adds)[0];
  EXPECT_GT(alice.ID, 0u);
  EXPECT_EQ(alice.Type, "device");
  EXPECT_EQ(alice.DeviceID, "dev1");
  EXPECT_GT(alice.CreatedAt, 0);

  // Sent again: unchanged gives nothing, a new phone an update; an empty batch nothing.
  auto same = Sync(mine_, {Contact("a", "Alice", "1")}, "dev1");
  EXPECT_FALSE(same.adds);
  EXPECT_FALSE(same.updates);
  auto more = Sync(mine_, {Contact("a", "Alice", "2")}, "dev1");
  EXPECT_FALSE(more.adds);
  ASSERT_TRUE(more.updates);
  EXPECT_EQ((*more.updates)[0].ID, 0u) << "the incoming row as stamped";
  auto empty = Sync(mine_, json::array(), "dev1");
  EXPECT_FALSE(empty.adds);
  EXPECT_FALSE(empty.updates);
  // The same contact id from another device is another copy; no device at all is one too.
  auto other_phone = Sync(mine_, {Contact("a", "Alice", "1")}, "dev2", "tablet");
  ASSERT_TRUE(other_phone.adds);
  auto unnamed = Sync(mine_, {Contact("z", "Zed")}, "", "");
  ASSERT_TRUE(unnamed.adds);

  Page dev1 = List(mine_, "device", "dev1", 1, 10);
  EXPECT_EQ(dev1.total, 2);
  ASSERT_EQ(Names(dev1), (std::vector<std::string>{"138 0000", "Alice"}));
  ASSERT_TRUE((*dev1.list)[1].Phones);
  EXPECT_EQ((*dev1.list)[1].Phones->size(), 2u) << "the merge appended the new phone";
  EXPECT_EQ(List(mine_, "device", "", 1, 10).total, 4) << "no device id: every device's contacts";
  EXPECT_EQ(Devices(mine_), (std::vector<Device>{{"", ""}, {"dev1", "phone"}, {"dev2", "tablet"}}));

  // The explicit update replaces the values, false and empty ones too; absent lists
  // become null.
  auto upd = jsonrec::Decode<PageWellDTO>(json{{"id", alice.ID}, {"contactId", "a"}, {"displayName", "Alicia"}});
  ASSERT_TRUE(upd);
  ASSERT_TRUE(In(mine_, [&](db::Handle& h) { return UpdateById(h, ParseToStruct(*upd)); }));
  Page after = List(mine_, "device", "dev1", 1, 10);
  ASSERT_EQ(Names(after), (std::vector<std::string>{"138 0000", "Alicia"}));
  EXPECT_FALSE((*after.list)[1].Phones.has_value());
  upd->ID = 999999;
  auto missing = In(mine_, [&](db::Handle& h) { return UpdateById(h, ParseToStruct(*upd)); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, kErrNotFound);

  // Deletion by ids: an empty list deletes nothing.
  ASSERT_TRUE(In(mine_, [&](db::Handle& h) { return DeleteByIds(h, {}); }));
  EXPECT_EQ(List(mine_, "device", "", 1, 10).total, 4);
  ASSERT_TRUE(In(mine_, [&](db::Handle& h) { return DeleteByIds(h, {alice.ID, 424242}); }));
  EXPECT_EQ(Names(List(mine_, "device", "dev1", 1, 10)), (std::vector<std::string>{"138 0000"}));

  // Nothing of it is seen from another space.
  EXPECT_EQ(List(other_, "device", "", 1, 10).total, 0);
  EXPECT_TRUE(Devices(other_).empty());
}

TEST_F(PagewellStore, AFailingContactFailsTheWholeBatch) {
  // The device id is longer than its column: the insert fails, the transaction aborts
  // and its commit reports it; nothing of the batch stays.
  Status st = Ok();
  Sync(mine_, {Contact("a", "Alice"), Contact("b", "Bob")}, std::string(300, 'd'), "phone", &st);
  EXPECT_FALSE(st);
  EXPECT_EQ(List(mine_, "device", "", 1, 10).total, 0);
  // A 300-character name is cut to its column on insert as on merge.
  auto added = Sync(mine_, {Contact("l", std::string(300, 'n'))}, "dev1");
  ASSERT_TRUE(added.adds);
  EXPECT_EQ((*added.adds)[0].DisplayName, std::string(255, 'n'));
}

TEST_F(PagewellStore, ListingInTheOrderOfGbkCodesWithPagingAndFilters) {
  // Digits, capitals and small letters in ASCII order; 啊 (B0A1) and 张 (D5C5) of the
  // first level; 丌 (D8A2) of the second level, which goes by radical, after 张 although
  // its reading comes before; then what GBK cannot hold (emoji, an extension-B
  // character) in the order of its UTF-8 bytes.
  const std::vector<std::string> order = {"123", "Bob", "alice", "啊", "张三", "丌", "😀 smile", "𠀀"};
  json batch = json::array();
  for (size_t i = order.size(); i-- > 0;) batch.push_back(Contact("c" + std::to_string(i), order[i]));
  Sync(mine_, batch, "dev1");
  Sync(mine_, {Contact("x", "啊"), Contact("y", "Zoe")}, "dev2");
  // A row of the other type the listing accepts (nothing in the app writes it).
  ASSERT_TRUE(In(mine_, [](db::Handle& h) -> Status {
    PagewellStruct row;
    row.Type = std::string(kTypeCombine);
    row.ContactID = "m";
    row.DisplayName = "merged";
    auto r = Add(h, row);
    return r ? Ok() : Err(r.error());
  }));

  Page all = List(mine_, "device", "dev1", 1, 100);
  EXPECT_EQ(all.total, 8);
  EXPECT_EQ(Names(all), order);
  // Pages of 3: the total on every page that has rows; past the end total 0.
  struct PageCase {
    int64_t page, size;
    int64_t total;
    std::vector<std::string> names;
  } pages[] = {
      {1, 3, 8, {"123", "Bob", "alice"}},
      {2, 3, 8, {"啊", "张三", "丌"}},
      {3, 3, 8, {"😀 smile", "𠀀"}},
      {4, 3, 0, {}},
      {1, 0, 0, {}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE("page " + std::to_string(p.page) + " of " + std::to_string(p.size));
    Page got = List(mine_, "device", "dev1", p.page, p.size);
    EXPECT_EQ(got.total, p.total);
    EXPECT_EQ(Names(got), p.names);
    EXPECT_EQ(got.list.has_value(), !p.names.empty());
  }
  // Filters: another device, every device (equal names by id), the other type, and
  // types the listing does not know.
  EXPECT_EQ(Names(List(mine_, "device", "dev2", 1, 10)), (std::vector<std::string>{"Zoe", "啊"}));
  Page every = List(mine_, "device", "", 1, 10);
  EXPECT_EQ(every.total, 10);
  EXPECT_EQ(Names(every),
            (std::vector<std::string>{"123", "Bob", "Zoe", "alice", "啊", "啊", "张三", "丌", "😀 smile", "𠀀"}));
  EXPECT_LT((*every.list)[4].ID, (*every.list)[5].ID) << "equal names in the order of their ids";
  EXPECT_EQ(Names(List(mine_, "combine", "", 1, 10)), (std::vector<std::string>{"merged"}));
  for (const char* type : {"", "other", "DEVICE"}) {
    SCOPED_TRACE(type);
    Page none = List(mine_, type, "", 1, 10);
    EXPECT_EQ(none.total, 0);
    EXPECT_FALSE(none.list);
  }
}

TEST_F(PagewellStore, TwoConcurrentSyncsOfOnePhoneMakeNoDuplicates) {
  // The same twenty contacts from both syncs, each with a phone of its own sync: every
  // contact is stored once and ends with both phones, whichever sync came first.
  auto batch = [](const std::string& number) {
    json b = json::array();
    for (int i = 0; i < 20; ++i) b.push_back(Contact("c" + std::to_string(i), "n" + std::to_string(i), number));
    return b;
  };
  Status st1 = Ok(), st2 = Ok();
  std::thread t1([&] { Sync(mine_, batch("111"), "dev1", "phone", &st1); });
  std::thread t2([&] { Sync(mine_, batch("222"), "dev1", "phone", &st2); });
  t1.join();
  t2.join();
  ASSERT_TRUE(st1) << st1.error().msg;
  ASSERT_TRUE(st2) << st2.error().msg;
  Page all = List(mine_, "device", "dev1", 1, 100);
  ASSERT_EQ(all.total, 20);
  for (const auto& c : *all.list) {
    SCOPED_TRACE(c.DisplayName);
    ASSERT_TRUE(c.Phones);
    EXPECT_EQ(c.Phones->size(), 2u);
  }
}

}  // namespace
}  // namespace tvl::pagewell
