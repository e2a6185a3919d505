// The short-video records of a space against a real PostgreSQL behind PgBouncer: each
// request's work in one transaction of the space's schema, as the SDK runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/clipfeed/model/model.h"
#include "apps/clipfeed/testing/space.h"
#include "apps/clipfeed/video/video.h"
#include "common/db/crud.h"
#include "common/db/db.h"
#include "common/db/testing/pg_env.h"

namespace tvl::clipfeed::video {
namespace {

using json = nlohmann::json;
using model::ClipFeed;
using model::ClipFeedType;
using model::ClipFeedTypeBind;

// The error text of a failed step; "" for a success.
std::string Msg(const Status& st) { return st ? std::string() : st.error().msg; }

// Gives a test two empty spaces, mine_ for its work and other_ to show that nothing leaks. The
// helpers run one transaction per call, so a later step sees what an earlier one committed.
class ClipfeedVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool is shared between tests, so separation comes from the fresh schemas made below. The
    // assertion ends SetUp before a null pool is dereferenced.
    pool_ = testing::SharedPool();
    ASSERT_NE(pool_, nullptr) << db::testing::SharedPgError();
    for (auto* schema : {&mine_, &other_}) {
      auto ugn = testing::FreshSpace(*pool_, "cfv");
      ASSERT_TRUE(ugn) << ugn.error().msg;
      *schema = ugn->SchemaName();
    }
  }

  // The error of fn comes back as the Status of the transaction, which is how tests can match its
  // text through Msg.
  Status In(const std::string& schema, const std::function<Status(db::Handle&)>& fn) { return pool_->Tx(schema, fn); }

  // Returns void because a fatal gtest assertion needs a void function. Such a failure leaves this
  // helper, not the calling test.
  void Index(const std::string& schema, const std::string& ufi) {
    ClipFeed v;
    v.UFI = ufi;
    // For "/ufi/pool-raw/syspool/clips/a.mp4" this gives "a.mp4".
    v.Name = model::NameOfUFI(ufi);
    v.Duration = "12.5";
    v.BitRate = "680000";
    auto st = In(schema, [&](db::Handle& h) { return VideoEntity{h, v}.Add(); });
    ASSERT_TRUE(st) << st.error().msg;
  }

  template <class T>
  std::vector<T> All(const std::string& schema, const db::Table<T>& t) {
    // The function returns a value, so the check is EXPECT and not ASSERT. A failed read is
    // reported and then yields an empty vector.
    auto rows = testing::AllRows(*pool_, schema, t);
    EXPECT_TRUE(rows) << rows.error().msg;
    return rows.value_or(std::vector<T>{});
  }

  // Sets just the ufi, since BindType and UnBindType find the video by it and read no other field.
  // With bind false the call unbinds.
  Status Bind(const std::string& schema, const std::string& ufi, const std::string& name, bool bind = true) {
    ClipFeed v;
    v.UFI = ufi;
    return In(schema, [&](db::Handle& h) {
      VideoEntity e{h, v};
      return bind ? e.BindType(name) : e.UnBindType(name);
    });
  }
  // Adds the named type, or deletes it when add is false. Both look the type up by name, so no id
  // is needed.
  Status Type(const std::string& schema, const std::string& name, bool add = true) {
    ClipFeedType t;
    t.Name = name;
    return In(schema, [&](db::Handle& h) {
      VideoTypeEntity e{h, t};
      return add ? e.Add() : e.Delete();
    });
  }

  std::shared_ptr<db::PgPool> pool_;
  std::string mine_, other_;
};

TEST_F(ClipfeedVideo, AddsAVideoOnceAndWritesItsJSON) {
  Index(mine_, "/ufi/pool-raw/syspool/clips/a.mp4");
  // The second Add finds the ufi and returns Ok without inserting, so the assertion in Index holds
  // and one row remains.
  Index(mine_, "/ufi/pool-raw/syspool/clips/a.mp4");
  auto rows = All(mine_, ClipFeed::Def());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].CreatedAt, 0);
  EXPECT_EQ(rows[0].CreatedAt, rows[0].UpdatedAt);
  json j = rows[0];
  // Comparing the whole object also catches a missing or an extra key. videoTypes is null because
  // Index never fills it.
  EXPECT_EQ(j, json({{"id", rows[0].ID},
                     {"createdAt", rows[0].CreatedAt},
                     {"updatedAt", rows[0].UpdatedAt},
                     {"ufi", "/ufi/pool-raw/syspool/clips/a.mp4"},
                     {"name", "a.mp4"},
                     {"duration", "12.5"},
                     {"bitRate", "680000"},
                     {"videoTypes", nullptr}}));
  EXPECT_TRUE(All(other_, ClipFeed::Def()).empty());
}

TEST_F(ClipfeedVideo, TypesAndBindingsStayInTheirSpace) {
  const std::string a = "/ufi/pool-raw/syspool/a.mp4";
  // The video is checked before the type, so an unindexed ufi fails whether or not "trip" exists.
  EXPECT_EQ(Msg(Bind(mine_, a, "trip")), kErrVideoNotExist) << "not indexed";
  EXPECT_EQ(Msg(Bind(mine_, a, "trip", false)), kErrVideoNotExist);
  Index(mine_, a);
  ASSERT_TRUE(Type(mine_, "trip"));
  ASSERT_TRUE(Type(mine_, "trip")) << "an existing name succeeds";
  ASSERT_TRUE(Type(mine_, "")) << "the empty name is a name";
  // Three calls leave two rows, "trip" and the empty name.
  EXPECT_EQ(All(mine_, ClipFeedType::Def()).size(), 2u);

  // Bound twice: two bindings; a binding to a new name makes the type.
  ASSERT_TRUE(Bind(mine_, a, "trip"));
  ASSERT_TRUE(Bind(mine_, a, "trip"));
  ASSERT_TRUE(Bind(mine_, a, "cats"));
  auto types = All(mine_, ClipFeedType::Def());
  ASSERT_EQ(types.size(), 3u);
  // The indexes rely on rows coming back in the order they were inserted: "trip", the empty name,
  // "cats". The casts match the signed TypeID to the unsigned ID.
  const int64_t trip = static_cast<int64_t>(types[0].ID), cats = static_cast<int64_t>(types[2].ID);
  auto binds = All(mine_, ClipFeedTypeBind::Def());
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(binds[0].TypeID, trip);
  EXPECT_EQ(binds[1].TypeID, trip);
  EXPECT_EQ(binds[2].TypeID, cats);
  EXPECT_EQ(binds[2].UFI, a);

  // Unbinding drops both bindings of the pair; an unknown type changes nothing.
  ASSERT_TRUE(Bind(mine_, a, "trip", false));
  // The video exists, so the missing type is reached and gives Ok. With the video missing, the
  // same call would fail.
  ASSERT_TRUE(Bind(mine_, a, "no such type", false));
  binds = All(mine_, ClipFeedTypeBind::Def());
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].TypeID, cats);

  // Deleting a type leaves its bindings; an unknown name succeeds.
  ASSERT_TRUE(Type(mine_, "cats", false));
  ASSERT_TRUE(Type(mine_, "no such type", false));
  // "trip" and the empty name remain; the one binding left still holds the id of the deleted
  // "cats".
  EXPECT_EQ(All(mine_, ClipFeedType::Def()).size(), 2u);
  EXPECT_EQ(All(mine_, ClipFeedTypeBind::Def()).size(), 1u);

  // The other space sees none of it, and its video is unknown there.
  EXPECT_TRUE(All(other_, ClipFeedType::Def()).empty());
  EXPECT_TRUE(All(other_, ClipFeedTypeBind::Def()).empty());
  // The ufi is indexed in mine_, but the lookup runs against the table of other_.
  EXPECT_EQ(Msg(Bind(other_, a, "trip")), kErrVideoNotExist);
}

TEST_F(ClipfeedVideo, PagesNewestFirst) {
  // PageGetAll returns no Status, so the callback reports Ok and the page itself is what the test
  // judges.
  auto page = [&](int64_t number, int64_t size) {
    Page<ClipFeed> p;
    EXPECT_TRUE(In(mine_, [&](db::Handle& h) {
      p = PageGetAll(h, {number, size});
      return Ok();
    }));
    return p;
  };
  auto empty = page(1, 10);
  EXPECT_EQ(empty.total, 0);
  // An empty table gives no list at all, unlike a page past the end, which gives an empty one.
  EXPECT_FALSE(empty.list);
  // Several rows may share a millisecond. The id then breaks the tie, so v4 still comes first.
  for (int i = 0; i < 5; ++i) Index(mine_, "/ufi/pool-raw/syspool/v" + std::to_string(i) + ".mp4");
  struct Case {
    const char* name;
    int64_t page, size;
    int64_t total;
    std::vector<std::string> names;  // nullopt list when `none`
    // Separates an absent list from an empty one. Page 3 of size 2 skips 4 rows and leaves v0;
    // page 9 skips 16 and gives an empty list with total 5; size -1 is refused before any row is
    // read, so total is 0.
    bool none = false;
  } cases[] = {
      {"the first page", 1, 2, 5, {"v4.mp4", "v3.mp4"}},
      {"the last page", 3, 2, 5, {"v0.mp4"}},
      {"past the end", 9, 2, 5, {}},
      {"a page of size 0", 1, 0, 5, {}},
      {"a negative size", 1, -1, 0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = page(c.page, c.size);
    EXPECT_EQ(p.total, c.total);
    ASSERT_EQ(p.list.has_value(), !c.none);
    // An absent list must not be dereferenced, and its absence was already checked above.
    if (!p.list) continue;
    std::vector<std::string> names;
    for (const auto& v : *p.list) names.push_back(v.Name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(ClipfeedVideo, AMoveKeepsTheRowAndItsBindingsAndComesFirst) {
  const std::string a = "/ufi/pool-raw/syspool/a.mp4", b = "/ufi/pool-raw/syspool/b.mp4";
  const std::string moved = "/ufi/pool-raw/syspool/new/renamed.mp4";
  Index(mine_, a);
  Index(mine_, b);
  ASSERT_TRUE(Bind(mine_, a, "trip"));
  // Both indexed long ago: b, the later row, is first until a moves.
  ASSERT_TRUE(In(mine_, [](db::Handle& h) -> Status {
    // Equal times on both rows leave the order to the id until the move writes a new time.
    auto r = h.Exec("UPDATE faas_clipfeed SET created_at = 1000, updated_at = 1000");
    return r ? Ok() : Err(r.error());
  }));
  // Row 0 is a, which was indexed first. It is read after the times were set back, so it shows the
  // state just before the move.
  const auto before = All(mine_, ClipFeed::Def())[0];
  ASSERT_TRUE(In(mine_, [&](db::Handle& h) { return UpdateUFI(h, a, moved); }));
  auto rows = All(mine_, ClipFeed::Def());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, before.ID);
  EXPECT_EQ(rows[0].UFI, moved);
  EXPECT_EQ(rows[0].Name, "a.mp4") << "the name is the one it was indexed under";
  EXPECT_EQ(rows[0].Duration, before.Duration);
  // The move writes the current time in milliseconds, far above 1000, while b keeps 1000 because
  // its ufi does not match.
  EXPECT_GT(rows[0].CreatedAt, 1000);
  EXPECT_EQ(rows[1].CreatedAt, 1000);
  EXPECT_EQ(rows[0].CreatedAt, rows[0].UpdatedAt);
  auto binds = All(mine_, ClipFeedTypeBind::Def());
  ASSERT_EQ(binds.size(), 1u);
  // Bindings refer to a video by ufi, so one left on the old ufi would no longer belong to the
  // moved video.
  EXPECT_EQ(binds[0].UFI, moved);
  Page<ClipFeed> first;
  ASSERT_TRUE(In(mine_, [&](db::Handle& h) {
    first = PageGetAll(h, {1, 10});
    return Ok();
  }));
  ASSERT_TRUE(first.list);
  // created_at is sorted before id, so the new time of a outweighs the higher id of b.
  EXPECT_EQ(first.list->front().UFI, moved);

  // The row is now known by its new ufi, and deleting by that takes the moved binding along.
  ASSERT_TRUE(In(mine_, [&](db::Handle& h) { return DeleteByUFI(h, moved); }));
  rows = All(mine_, ClipFeed::Def());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UFI, b);
  EXPECT_TRUE(All(mine_, ClipFeedTypeBind::Def()).empty());
}

TEST_F(ClipfeedVideo, RandomAndCursorReads) {
  // Twelve rows are more than kRandomLimit, so the cap of 10 shows when 50 are asked for.
  for (int i = 0; i < 12; ++i) Index(mine_, "/ufi/pool-raw/syspool/v" + std::to_string(i) + ".mp4");
  struct Case {
    int64_t limit;
    size_t rows;
  } cases[] = {{50, 10}, {10, 10}, {3, 3}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::optional<std::vector<ClipFeed>> got;
    ASSERT_TRUE(In(mine_, [&](db::Handle& h) {
      got = RandomPageGet(h, c.limit);
      return Ok();
    }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.rows);
    std::set<uint64_t> ids;
    for (const auto& v : *got) ids.insert(v.ID);
    EXPECT_EQ(ids.size(), c.rows) << "no row twice";
  }
  // The cursor walk sees every row once, in id order.
  std::vector<uint64_t> seen;
  // Starts below the first id, as the read takes ids strictly above the cursor.
  uint64_t cursor = 0;
  for (;;) {
    std::vector<ClipFeed> rows;
    ASSERT_TRUE(In(mine_, [&](db::Handle& h) -> Status {
      // Twelve rows in batches of 5 come as 5, 5 and 2; a fourth, empty read ends the loop.
      auto r = ListAfterID(h, cursor, 5);
      if (!r) return Err(r.error());
      rows = std::move(*r);
      return Ok();
    }));
    if (rows.empty()) break;
    // The assignment inside push_back leaves the cursor on the last id of the batch, where the
    // next read continues.
    for (const auto& v : rows) seen.push_back(cursor = v.ID);
  }
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

}  // namespace
}  // namespace tvl::clipfeed::video
