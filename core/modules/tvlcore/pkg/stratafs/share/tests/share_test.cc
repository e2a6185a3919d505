// The sharing store over a real PostgreSQL, with files on the pool space backend of a
// sandbox root and a clock the test sets.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "common/sutils/testing/sandbox_root.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "core/modules/tvlcore/pkg/stratafs/share/share.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsshare {
namespace {

namespace stdfs = std::filesystem;

// The tests run the sharing store on a PostgresqlHandler pool that SetUp installs for both the
// store and the key-value package, while a second connection, admin_, prepares schemas, empties
// tables and counts rows without going through the store. Time comes from now_, which tests move
// by hand, so expiry can be checked at the exact millisecond. TearDown puts the defaults back,
// because the pool, the environment and the registry are set globally and would otherwise reach
// into the next test.
const UGN kAnn{"ann", "ann", "main"};
const UGN kBen{"ben", "ben", "main"};
const UGN kBare{"bare", "bare", "main"};  // a space whose schema does not exist

// Needs a PostgreSQL server: without one the fatal assertion in SetUp keeps the test body from
// running, and the message carries the reason.
class ShareStoreTest : public sutils::testing::SandboxRootTest {
 protected:
  // The pointer is dropped here because SetUp asks again and checks it, where a failure can be
  // reported for each test.
  static void SetUpTestSuite() { (void)db::testing::SharedPg(); }
  void SetUp() override {
    auto* pg = db::testing::SharedPg();
    ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
    SandboxRootTest::SetUp();
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    ASSERT_TRUE(admin);
    admin_ = std::move(*admin);
    // The schemas are not dropped afterwards and this runs before every test, hence IF NOT EXISTS.
    for (const char* s : {"tarve_system", "tarve_ann_main", "tarve_ben_main"})
      ASSERT_TRUE(admin_->Exec(std::string("CREATE SCHEMA IF NOT EXISTS \"") + s + "\""));
    // The failed-insert test depends on this schema being absent, so it is removed rather than
    // assumed missing.
    ASSERT_TRUE(admin_->Exec("DROP SCHEMA IF EXISTS \"tarve_bare_main\" CASCADE"));
    core::rdb::Settings st;
    st.conninfo = pg->BouncerConninfo();
    pool_ = std::make_unique<core::rdb::PostgresqlHandler>(st);
    // Has to run between the schema creation above and the deletes below, which fail unless
    // tarve_kv and tarve_share_code exist.
    pool_->Init({kAnn, kBen}, true, true);
    for (const char* s : {"tarve_ann_main", "tarve_ben_main"}) {
      // Rows outlive a test, and some tests count or list everything in a table, so leftovers
      // would change their results.
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_kv"));
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_share_code"));
    }
    ASSERT_TRUE(admin_->Exec("DELETE FROM \"tarve_system\".tarve_kv"));
    core::kv::UsePool(pool_.get());
    // The clock lambda captures this, so it must be replaced before the fixture is destroyed;
    // TearDown does that first.
    SetShareEnv({pool_.get(), [this] { return now_; }});
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
    stdfs::create_directories(root_ + "/home/ann/main/syspool/docs/photos");
    // Three bytes, the size the generate test expects. This is the file that
    // /ufi/pool-raw/syspool/docs/a.txt names in ann's space.
    std::ofstream(root_ + "/home/ann/main/syspool/docs/a.txt") << "aaa";
  }
  void TearDown() override {
    SetShareEnv({});
    core::kv::UsePool(nullptr);
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }
  // Gives the first cell of the result, or -1 when the query fails, so that a broken query cannot
  // pass for an expected count of 0.
  int64_t Count(const std::string& sql) {
    auto r = admin_->Query(sql);
    return r ? r->Int(0, 0) : -1;
  }
  // Makes a share without a verify code, by default of the one file from SetUp. It uses EXPECT
  // because gtest's ASSERT macros need a function that returns void; after a failure the caller
  // gets an empty row.
  model::ShareCode Make(const UGN& owner, int64_t life, std::vector<std::string> ufis = {"/ufi/pool-raw/syspool/docs/a.txt"}) {
    ShareOptions o{life, false, ""};
    auto r = GenerateShareCode(owner, ufis, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? *r : model::ShareCode{};
  }

  int64_t now_ = 1'800'000'000'000;
  std::unique_ptr<db::PgPool> admin_;
  std::unique_ptr<core::rdb::PostgresqlHandler> pool_;
  testing::OSStandIn os_;
};

// The three texts drop out at different stages: a.txt opens, gone.txt parses but has no file, and
// junk does not parse. So the stored list has 3 entries, UFIEntities 2 and UFIDownloads 1.
TEST_F(ShareStoreTest, GenerateStoresRecordAndRowAndListsOnlyItemsThatOpen) {
  ShareOptions made{7200000, true, ""};
  auto r = GenerateShareCode(kAnn, {"/ufi/pool-raw/syspool/docs/a.txt", "/ufi/pool-raw/syspool/gone.txt", "junk"}, made);
  ASSERT_TRUE(r) << r.error().msg;
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth is the variant.
  static const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(*r->Code, uuid4)) << *r->Code;
  EXPECT_TRUE(std::regex_match(made.VerifyCode, std::regex("^[0-9a-z]{4}$"))) << made.VerifyCode;
  EXPECT_EQ(r->VerifyCode, made.VerifyCode);
  EXPECT_EQ(r->CreateTime, now_);
  EXPECT_EQ(r->ExpireAt, now_ + 7200000);
  EXPECT_EQ(r->Duration, 7200000);
  ASSERT_EQ(r->UFIDownloads.size(), 1u) << "only the item that opens";
  EXPECT_EQ(r->UFIDownloads[0].UFI, "/ufi/pool-raw/syspool/docs/a.txt");
  EXPECT_EQ(r->UFIDownloads[0].FileInfo["size"], 3);
  EXPECT_EQ(r->UFIDownloads[0].DownloadTimes, 0);

  auto found = GetShareCodeAndUserNamespace(*r->Code);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second.Username, "ann");
  EXPECT_EQ(nlohmann::json::parse(*found->first.UFIs).size(), 3u) << "the stored list keeps every text";
  EXPECT_EQ(found->first.UFIEntities.size(), 2u) << "texts that do not parse are skipped";

  // A verify code the owner gives is kept as given; without the switch none is made.
  ShareOptions given{1000, true, "AbC9xyz"};
  ASSERT_TRUE(GenerateShareCode(kAnn, {"/ufi/pool-raw/syspool/docs"}, given));
  EXPECT_EQ(given.VerifyCode, "AbC9xyz");
  ShareOptions off{1000, false, ""};
  auto r3 = GenerateShareCode(kAnn, {"/ufi/pool-raw/syspool/docs"}, off);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->VerifyCode, "");

  std::set<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    auto c = RandomVerifyCode();
    ASSERT_TRUE(std::regex_match(c, std::regex("^[0-9a-z]{4}$"))) << c;
    codes.insert(c);
  }
  // Tolerates up to nine repeats, because random draws may collide. Four places of 36 characters
  // give 1'679'616 codes, so 200 draws seldom hold even one repeat.
  EXPECT_GT(codes.size(), 190u) << "made codes are not repeated";
}

// A share is written to two schemas, the system's and the owner's. The row insert fails in the
// missing schema of kBare, and the zero count shows that the system record did not stay behind
// alone.
TEST_F(ShareStoreTest, AFailedRowInsertLeavesNoSystemRecord) {
  ShareOptions o{1000, false, ""};
  EXPECT_FALSE(GenerateShareCode(kBare, {"/ufi/pool-raw/syspool/x"}, o));
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_system.tarve_kv WHERE app_code = 'sfs-shareCode'"), 0);
}

TEST_F(ShareStoreTest, ExtendShortenAndRevokeAnswerOnlyTheOwner) {
  auto row = Make(kAnn, 1000);
  const std::string code = *row.Code;
  // Moving the clock tells a life counted from now from one counted from creation: the end becomes
  // the creation time plus 5500, not plus 5000.
  now_ += 500;
  auto longer = UpdateShareCode(kAnn, code, 5000);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->CreateTime, now_);
  EXPECT_EQ(longer->ExpireAt, now_ + 5000);
  EXPECT_EQ(longer->Duration, 5000);
  auto ended = UpdateShareCode(kAnn, code, 0);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ExpireAt, now_) << "a duration of 0 ends the share now";
  EXPECT_EQ(ended->Duration, 5000) << "and keeps the stored duration";
  auto none = UpdateShareCode(kBen, code, 99999);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Id, 0) << "another space's code: an empty row";
  EXPECT_EQ(GetShareCodeAndUserNamespace(code)->first.ExpireAt, now_) << "and the owner's row is untouched";

  // Tried while ann's share still exists, so the refusal comes from the owner check and not from
  // an unknown code.
  auto theirs = RevokeShareCode(kBen, code);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().msg, "数据不存在");
  EXPECT_TRUE(GetShareCodeAndUserNamespace(code)) << "another space's revoke deletes nothing";
  EXPECT_TRUE(RevokeShareCode(kAnn, code));
  EXPECT_FALSE(GetShareCodeAndUserNamespace(code));
  EXPECT_EQ(Count("SELECT count(*) FROM tarve_ann_main.tarve_share_code"), 0);
  EXPECT_FALSE(RevokeShareCode(kAnn, code)) << "twice";
  EXPECT_FALSE(GetShareCodeAndUserNamespace("no-such-code"));
}

TEST_F(ShareStoreTest, ListFiltersByStatusAtTheMillisecondAndPages) {
  // Ids ascend with creation; the list is newest first.
  Make(kAnn, 10);   // expires at now+10
  Make(kAnn, 20);   // now+20
  Make(kAnn, 30);   // now+30
  Make(kBen, 100);  // another space
  // The first share is now 10 ms past its end and the third 10 ms before it. Both filters compare
  // strictly, so the middle one is neither valid nor expired and shows up only in the unfiltered
  // lists.
  now_ += 20;       // the second expires exactly now
  // Ann's shares have different durations, so these identify the rows and their order. The total
  // ignores paging: page 2 of size 2 skips 30 and 20 and returns 10, while the total stays 3.
  struct Case {
    std::string name;
    restjson::Pagination page;
    int status;
    int64_t total;
    std::vector<int64_t> durations;
  } cases[] = {
      {"all", {1, 10}, 1, 3, {30, 20, 10}},
      {"an unknown status filters nothing", {1, 10}, 7, 3, {30, 20, 10}},
      {"valid: later than now", {1, 10}, 2, 1, {30}},
      {"expired: earlier than now", {1, 10}, 3, 1, {10}},
      {"second page", {2, 2}, 1, 3, {10}},
      {"page size 0", {1, 0}, 1, 3, {}},
      {"negative page size: everything", {3, -1}, 1, 3, {30, 20, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [total, rows] = GetShareCodeList(kAnn, c.page, c.status);
    EXPECT_EQ(total, c.total);
    std::vector<int64_t> got;
    // An unset duration becomes -1, which no case expects, so it shows as a mismatch.
    for (const auto& r : rows) got.push_back(r.Duration.value_or(-1));
    EXPECT_EQ(got, c.durations);
    for (const auto& r : rows) EXPECT_EQ(r.UFIDownloads.size(), 1u);
  }
}

TEST_F(ShareStoreTest, DownloadCountsAreReadOnly) {
  auto row = Make(kAnn, 1000);
  EXPECT_EQ(ShareGetDownloadTimes(kAnn, *row.Code, "/ufi/pool-raw/syspool/docs/a.txt"), 0);
  // Written directly to the key-value store, with the share code as type and the item's text as
  // key, the place ShareGetDownloadTimes reads.
  ASSERT_TRUE(core::kv::PutKV(kAnn, kAppShareDownloads, *row.Code, "/ufi/pool-raw/syspool/docs/a.txt", "7"));
  EXPECT_EQ(ShareGetDownloadTimes(kAnn, *row.Code, "/ufi/pool-raw/syspool/docs/a.txt"), 7);
  // A parser that stops at the first bad character would still answer 7; the whole text has to be
  // a number.
  ASSERT_TRUE(core::kv::PutKV(kAnn, kAppShareDownloads, *row.Code, "/ufi/pool-raw/syspool/docs/a.txt", "7x"));
  EXPECT_EQ(ShareGetDownloadTimes(kAnn, *row.Code, "/ufi/pool-raw/syspool/docs/a.txt"), 0);
}

// Eight threads with five views each make 40, which holds only if no increment overwrites another,
// as reading and writing back in the client could. Then all eight compete for one token, and seven
// must get nothing.
TEST_F(ShareStoreTest, ConcurrentViewsAreAllCountedAndATokenIsTakenOnce) {
  auto row = Make(kAnn, 1000);
  ASSERT_TRUE(core::kv::PutSysKV(kAppOnceShare, kAppOnceShare, "tok", nlohmann::json{{"x", 1}}));
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k) HandleShareCodeViews(kAnn, *row.Code);
      if (auto v = TakeKVValue(nullptr, kAppOnceShare, kAppOnceShare, "tok")) {
        EXPECT_EQ(nlohmann::json::parse(*v)["x"], 1);
        ++taken;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(GetShareCodeAndUserNamespace(*row.Code)->first.Views, 40);
}

TEST_F(ShareStoreTest, DailyCleanRemovesLinksAWeekPastExpiryAndUndecodableOnes) {
  const int64_t day = 86'400'000;
  // The assertion leaves only this lambda when it fails; the test goes on and reports the failure
  // at its end.
  auto put = [](const std::string& token, const nlohmann::json& v) {
    ASSERT_TRUE(core::kv::PutSysKV(kAppOnceShare, kAppOnceShare, token, v));
  };
  auto rec = [&](int64_t expire) {
    return nlohmann::json(OnceShareStruct{"/ufi/pool-raw/syspool/docs/a.txt", kAnn, expire});
  };
  put("six-days", rec(now_ - 6 * day));
  put("eight-days", rec(now_ - 8 * day));
  put("live", rec(now_ + day));
  // The age equals kOnceKeepMs, 7 * 86'400'000 = 604'800'000, and only a greater age is removed,
  // so this record stays.
  put("exactly-a-week", rec(now_ - 7 * day));
  // Stored as a JSON string instead of an object, so there is no expiry to compare and the record
  // goes at the first clean.
  put("garbled", "not a record");
  CleanExpiredOnceShare();
  auto rows = core::kv::GetSysAllKV(kAppOnceShare, kAppOnceShare);
  ASSERT_TRUE(rows);
  std::set<std::string> left;
  for (const auto& kv : *rows) left.insert(kv.Key);
  EXPECT_EQ(left, (std::set<std::string>{"six-days", "live", "exactly-a-week"}));
}

}  // namespace
}  // namespace tvl::stratafs::sfsshare
