// The key-value store against a real PostgreSQL behind PgBouncer.
#include "core/modules/tvlcore/pkg/kv/kv.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "core/internal/rdb/testing/shared_pool.h"

namespace tvl::core::kv {
namespace {

// A small record for the typed PutKV and GetKV. The two functions below are found by
// argument-dependent lookup, so they must stay in the same namespace as the struct.
struct Note {
  std::string title;
  int n = 0;
};
void to_json(nlohmann::json& j, const Note& v) { j = {{"title", v.title}, {"n", v.n}}; }
void from_json(const nlohmann::json& j, Note& v) {
  // at() throws for a missing key or a value that is not an object, and get_to for a wrong type.
  // GetKV relies on such a throw to notice that a value does not decode.
  j.at("title").get_to(v.title);
  j.at("n").get_to(v.n);
}

// The outcome of any result, without its value.
template <class T>
Status Outcome(const Result<T>& r) {
  if (r) return Ok();
  return std::unexpected(r.error());
}
[[maybe_unused]] Status Outcome(const Status& s) { return s; }

class KVTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The schema names follow the owners below: user kva with space main works in tarve_kva_main.
    // Changing kA or kB means changing these names and the list in SetUp.
    auto db = rdb::testing::OpenSharedPool({"tarve_system", "tarve_kva_main", "tarve_kvb_main"}, {kA, kB}, true, true);
    pg_ = db.pg;
    admin_ = db.admin;
    pool_ = db.pool;
  }
  void SetUp() override {
    ASSERT_NE(pg_, nullptr) << db::testing::SharedPgError();
    ASSERT_NE(admin_, nullptr);
    UsePool(pool_);
    // Emptied through the admin connection before each test, because the schemas are shared by the
    // whole suite and some tests count every row in a table.
    for (const char* s : {"tarve_system", "tarve_kva_main", "tarve_kvb_main"})
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_kv"));
  }
  // The override is process-wide, so it is put back to the default even after a failed test.
  void TearDown() override { UsePool(nullptr); }
  int64_t Count(const std::string& sql) {
    auto r = admin_->Query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    // -1 can never equal a real row count, so a failed query also fails the comparison at the
    // caller.
    return r ? r->Int(0, 0) : -1;
  }
  std::string Stored(const std::string& schema, const std::string& key) {
    auto r = admin_->Query("SELECT v FROM \"" + schema + "\".tarve_kv WHERE k = '" + key + "'");
    return r && !r->Empty() ? std::string(r->Get(0, 0)) : "<none>";
  }

  static inline const UGN kA{"kva", "", "main"};
  static inline const UGN kB{"kvb", "", "main"};
  static inline db::testing::PgServer* pg_ = nullptr;
  static inline db::PgPool* admin_ = nullptr;
  static inline rdb::PostgresqlHandler* pool_ = nullptr;
};

TEST_F(KVTest, ValuesAreStoredAsJsonAndTheOwnerFamilyUnquotesTexts) {
  // Each value has two expected forms. "quoted" shows that just one layer of JSON quoting is
  // removed, so quotes belonging to the value survive. "record" is stored with n before title
  // because nlohmann::json sorts object keys.
  struct Case {
    std::string key;
    nlohmann::json value;
    std::string stored;     // the column's text
    std::string raw_owner;  // GetKVRaw's value
  } cases[] = {
      {"text", "abc", "\"abc\"", "abc"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")", "<a&b>"},
      {"number", 42, "42", "42"},
      {"record", nlohmann::json{{"title", "t"}, {"n", 1}}, R"({"n":1,"title":"t"})", R"({"n":1,"title":"t"})"},
      {"quoted", "\"already\"", R"("\"already\"")", "\"already\""},
  };
  // The same value goes through both families, so any difference on reading comes from the family:
  // the owner read must match raw_owner, the system read the column text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(PutKVJson(kA, "app", "cfg", c.key, c.value));
    ASSERT_TRUE(PutSysKVJson("app", "cfg", c.key, c.value));
    EXPECT_EQ(Stored("tarve_kva_main", c.key), c.stored);
    auto raw = GetKVRaw(kA, "app", "cfg", c.key);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->Value, c.raw_owner);
    auto sys = GetSysKVRaw("app", "cfg", c.key);
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->Value, c.stored);
  }
  // The spaces keep their own rows.
  EXPECT_FALSE(GetKVRaw(kB, "app", "cfg", "text"));
  auto all = GetAllKV(kA, "app", "cfg");
  ASSERT_TRUE(all);
  // Collected by key because the list is not asked for in any particular order.
  std::map<std::string, std::string> got;
  for (const auto& r : *all) got[r.Key] = r.Value.value_or("");
  EXPECT_EQ(got["text"], "abc");
  EXPECT_EQ(got["number"], "42");
  auto sys_all = GetSysAllKV("app", "cfg");
  ASSERT_TRUE(sys_all);
  for (const auto& r : *sys_all)
    if (r.Key == "text") {
      EXPECT_EQ(r.Value, "\"abc\"");
    }
  // Text that is not UTF-8 cannot be encoded: nothing is written.
  EXPECT_FALSE(PutKV(kA, "app", "cfg", "bad", std::string("\xff\xfe")));
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_kva_main.tarve_kv WHERE k = 'bad'"), 0);
}

TEST_F(KVTest, PutUpdatesOnlyTheValue) {
  ASSERT_TRUE(PutKV(kA, "app", "cfg", "k", Note{"first", 1}));
  auto one = GetKVRaw(kA, "app", "cfg", "k");
  ASSERT_TRUE(one);
  // The later check demands a strictly greater UpdatedAt, so the two puts must not fall on the
  // same timestamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(PutKV(kA, "app", "cfg", "k", Note{"second", 2}));
  auto two = GetKVRaw(kA, "app", "cfg", "k");
  ASSERT_TRUE(two);
  // An unchanged ID and CreatedAt show that the second put updated the existing row; a delete
  // followed by an insert would have changed them.
  EXPECT_EQ(two->ID, one->ID);
  EXPECT_EQ(two->CreatedAt, one->CreatedAt);
  EXPECT_GT(two->UpdatedAt, one->UpdatedAt);
  Note n;
  auto found = GetKV(kA, "app", "cfg", "k", &n);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(n.title, "second");
  EXPECT_EQ(n.n, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_kva_main.tarve_kv"), 1);
}

TEST_F(KVTest, MissingKeysAndBadDestinations) {
  // The calls run in order while this array is being initialised, so every outcome is already
  // fixed when the loop starts. The loop only compares messages, with an empty `want` meaning
  // success.
  struct Case {
    std::string name;
    Status got;
    std::string want;  // "" for success
  } cases[] = {
      {"delete of a missing key", DeleteKV(kA, "app", "cfg", "none"), std::string(kErrNotFound)},
      {"system delete of a missing key", DeleteSysKV("app", "cfg", "none"), std::string(kErrNotFound)},
      {"delete of a missing id", DeleteKVByID(kA, 987654), ""},
      {"system delete of a missing id", DeleteSysKVByID(987654), ""},
      {"read of a missing key", Outcome(GetKVRaw(kA, "app", "cfg", "none")), std::string(kErrNotFound)},
      {"list of an empty type", Outcome(GetAllKV(kA, "app", "empty")), std::string(kErrNotFound)},
      {"system list of an empty type", Outcome(GetSysAllKV("app", "empty")),
       std::string(kErrNotFound)},
      {"null destination", Outcome(GetKV<Note>(kA, "app", "cfg", "none", nullptr)),
       std::string(kErrNotPointer)},
      {"owner without a user name", PutKV(UGN{"", "", "main"}, "app", "cfg", "k", 1), std::string(rdb::kErrUgnEmpty)},
      // A read that fails is not an absent key.
      {"read without a user name", Outcome(GetKVRaw(UGN{"", "", "main"}, "app", "cfg", "k")),
       std::string(rdb::kErrUgnEmpty)},
      {"list without a user name", Outcome(GetAllKV(UGN{"", "", "main"}, "app", "cfg")),
       std::string(rdb::kErrUgnEmpty)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(c.got);
    } else {
      ASSERT_FALSE(c.got);
      EXPECT_EQ(c.got.error().msg, c.want);
    }
  }
  // Recognisable contents, so that a write to the destination on a miss would be noticed.
  Note n{"untouched", 7};
  auto found = GetKV(kA, "app", "cfg", "none", &n);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(n.title, "untouched");
  // A stored value that does not decode into the destination is found and leaves it.
  ASSERT_TRUE(PutKV(kA, "app", "cfg", "num", 5));
  // The stored 5 is valid JSON but not an object, so from_json throws. The key still counts as
  // found, and n keeps its title because GetKV assigns only after a complete conversion.
  found = GetKV(kA, "app", "cfg", "num", &n);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(n.title, "untouched");
  // Deletes remove the row.
  ASSERT_TRUE(DeleteKV(kA, "app", "cfg", "num"));
  EXPECT_FALSE(GetKVRaw(kA, "app", "cfg", "num"));
  ASSERT_TRUE(PutSysKV("app", "cfg", "id", 1));
  auto row = GetSysKVRaw("app", "cfg", "id");
  ASSERT_TRUE(row);
  // The id comes from the row just read, so this delete must hit a real row, unlike the missing-id
  // cases above.
  ASSERT_TRUE(DeleteSysKVByID(row->ID));
  EXPECT_FALSE(GetSysKVRaw("app", "cfg", "id"));
}

TEST_F(KVTest, ConcurrentFirstPutsGiveOneRow) {
  // Each round uses a new key, since only the first put of a key can race on inserting the row.
  for (int round = 0; round < 3; ++round) {
    std::string key = "race-" + std::to_string(round);
    std::atomic<int> failed{0};
    {
      // jthread joins in its destructor, so the end of this block waits for all eight threads. The
      // counter and the row counts below are read only after every put has finished.
      std::vector<std::jthread> ts;
      for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
          // The threads write different values and any of them may end up stored. The test
          // therefore checks that no put failed and that one row remains, not which value won.
          if (!PutKV(kA, "app", "cfg", key, t)) ++failed;
          if (!PutSysKV("app", "cfg", key, t)) ++failed;
        });
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM tarve_kva_main.tarve_kv WHERE k = '" + key + "'"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_kv WHERE k = '" + key + "'"), 1);
    // Deletes only the owner's row; the system row stays until the next SetUp, which is harmless
    // to later rounds because their keys differ.
    ASSERT_TRUE(DeleteKV(kA, "app", "cfg", key));
    EXPECT_EQ(Count("SELECT count(*) FROM tarve_kva_main.tarve_kv WHERE k = '" + key + "'"), 0);
  }
}

}  // namespace
}  // namespace tvl::core::kv
