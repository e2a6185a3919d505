// The transfer history against a real PostgreSQL behind PgBouncer.
#include "core/modules/tvlcore/pkg/stratafs/sfs/history.h"

#include <ctime>

#include <gtest/gtest.h>

#include "common/db/crud.h"
#include "common/db/testing/pg_env.h"
#include "core/internal/rdb/testing/shared_pool.h"

namespace tvl::stratafs::sfs {
namespace {

using namespace std::chrono_literals;

// The database handles are static and shared by the suite, while SetUp empties the history tables,
// so a test starts without rows from an earlier one.
class HistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = core::rdb::testing::OpenSharedPool(
        Schemas(), {kGroup, {"hu", "hu", "main"}, {"hu", "hu", "private"}, {"hv", "hv", "main"}, {"hv", "hv", "private"}},
        true, true);
    pg_ = db.pg;
    admin_ = db.admin;
    pool_ = db.pool;
  }
  // These names go with the owner triples in SetUpTestSuite: {"hu", "hu", "main"} is the schema
  // tarve_hu_main. A space added to one list belongs in the other too.
  static std::vector<std::string> Schemas() {
    return {"tarve_system", "tarve_group_common", "tarve_hu_main", "tarve_hu_private", "tarve_hv_main",
            "tarve_hv_private"};
  }
  void SetUp() override {
    // A failed start of the server shows up here, in the test itself, and the assertion returns
    // before a null pointer is used.
    ASSERT_NE(pg_, nullptr) << db::testing::SharedPgError();
    ASSERT_NE(admin_, nullptr);
    for (const auto& s : Schemas()) {
      // tarve_system is not the schema of a space, so there is no history to empty in it.
      if (s == "tarve_system") continue;
      ASSERT_TRUE(admin_->Exec("DELETE FROM \"" + s + "\".tarve_file_upload_history"));
      ASSERT_TRUE(admin_->Exec("DELETE FROM \"" + s + "\".tarve_file_download_history"));
    }
  }
  // Rows go in by plain SQL through the admin connection, since the code under test has no insert;
  // this also lets a test choose created_at freely.
  void AddUpload(const std::string& schema, const std::string& name, int64_t created) {
    ASSERT_TRUE(admin_->Exec("INSERT INTO \"" + schema +
                                 "\".tarve_file_upload_history (created_at, updated_at, filename, ufi, owner_username) "
                                 "VALUES (?, ?, ?, ?, 'hu')",
                             {created, created, name, "/ufi/pool-raw/p/" + name}));
  }
  // download_by is fixed to 'hv', a value the paging test expects to read back.
  void AddDownload(const std::string& schema, const std::string& name, int64_t created) {
    ASSERT_TRUE(admin_->Exec("INSERT INTO \"" + schema +
                                 "\".tarve_file_download_history (created_at, updated_at, download_by, filename) "
                                 "VALUES (?, ?, 'hv', ?)",
                             {created, created, name}));
  }
  int64_t Count(const std::string& sql) {
    auto r = admin_->Query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    // A failed query gives -1, so it cannot pass for a table with no matching rows.
    return r ? r->Int(0, 0) : -1;
  }
  // Absent rows and an empty list both come out as an empty vector; a test that cares about the
  // difference has to check has_value() itself.
  std::vector<std::string> Names(const std::optional<std::vector<FileUploadHistory>>& rows) {
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Filename);
    return out;
  }

  static inline const UGN kGroup{"group", "group", "common"};
  static inline const UGN kHu{"hu", "hu", "main"};
  static inline db::testing::PgServer* pg_ = nullptr;
  static inline db::PgPool* admin_ = nullptr;
  static inline core::rdb::PostgresqlHandler* pool_ = nullptr;
};

TEST_F(HistoryTest, PagesNewestFirst) {
  auto empty = GetFileUploadHistory(*pool_, kHu, {1, 10});
  EXPECT_EQ(empty.Total, 0);
  EXPECT_FALSE(empty.Rows.has_value());
  // created_at rises with i, so f24 is the newest of the 25 rows and f0 the oldest.
  for (int i = 0; i < 25; ++i) AddUpload("tarve_hu_main", "f" + std::to_string(i), 1000 + i);
  // Page 3 of size 10 skips 20 rows and gets the last five, f4 to f0. Page 4 skips 30 and gets
  // none. With a negative size the page number is ignored, so page 2 still starts at f24.
  struct Case {
    int64_t page, size;
    std::vector<std::string> want;
  } cases[] = {
      {1, 3, {"f24", "f23", "f22"}},
      {3, 10, {"f4", "f3", "f2", "f1", "f0"}},
      {4, 10, {}},
      {1, 0, {}},
      {2, -1, {}},  // every row: checked by count below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.size));
    auto p = GetFileUploadHistory(*pool_, kHu, {c.page, c.size});
    EXPECT_EQ(p.Total, 25);
    // The table has rows, so even the pages that match none must carry a list.
    ASSERT_TRUE(p.Rows.has_value());
    if (c.size < 0) {
      EXPECT_EQ(p.Rows->size(), 25u);
      EXPECT_EQ(p.Rows->front().Filename, "f24");
    } else {
      EXPECT_EQ(Names(p.Rows), c.want);
    }
  }
  // Another space, and an owner the pool refuses, read as empty.
  EXPECT_EQ(GetFileUploadHistory(*pool_, {"hv", "hv", "main"}, {1, 10}).Total, 0);
  // The getter returns no error for the refused triple, so the zero total is the visible sign.
  EXPECT_EQ(GetFileUploadHistory(*pool_, {"", "", "main"}, {1, 10}).Total, 0);
  AddDownload("tarve_hu_main", "d1", 5);
  auto d = GetFileDownloadHistory(*pool_, kHu, {1, 10});
  EXPECT_EQ(d.Total, 1);
  ASSERT_TRUE(d.Rows && d.Rows->size() == 1);
  EXPECT_EQ((*d.Rows)[0].DownloadBy, "hv");
  // The JSON form names the column download_by "downloadBy", the spelling a reply carries.
  auto j = FileDownloadHistory::Def().ToJson((*d.Rows)[0]);
  EXPECT_EQ(j["downloadBy"], "hv");
  EXPECT_EQ(j["filename"], "d1");
}

TEST_F(HistoryTest, CleanRemovesRowsOlderThanAWeekOnTheGivenClock) {
  // A fixed present: 2026-03-10 01:10 local time.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 126 is 2026 and 2 is March.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = 1;
  tm.tm_min = 10;
  tm.tm_isdst = -1;
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  int64_t cutoff = OneWeekBefore(now);
  std::tm back = tm;
  back.tm_mday = 3;
  // mktime has already written the actual clock setting of 10 March into tm, and back copied it;
  // -1 makes the library work it out anew for 3 March.
  back.tm_isdst = -1;
  // Exact equality holds because the fixed present has no fraction of a second.
  EXPECT_EQ(cutoff, static_cast<int64_t>(std::mktime(&back)) * 1000);

  // Gives a schema five rows, three uploads and two downloads, placed just before, exactly at and
  // after the cutoff. tarve_hv_main is left without rows.
  for (const auto& s : {"tarve_group_common", "tarve_hu_main", "tarve_hu_private", "tarve_hv_private"}) {
    AddUpload(s, "old", cutoff - 1);
    AddUpload(s, "edge", cutoff);
    AddUpload(s, "new", cutoff + 1000);
    AddDownload(s, "old", cutoff - 1);
    AddDownload(s, "edge", cutoff);
  }
  auto count_all = [&](const std::string& s) {
    return Count("SELECT count(*) FROM \"" + s + "\".tarve_file_upload_history") +
           Count("SELECT count(*) FROM \"" + s + "\".tarve_file_download_history");
  };

  // No users: nothing is cleaned, not even the group space.
  CleanFileHistoryOneWeekAgo({[] { return std::vector<std::string>{}; }, [&] { return now; }, pool_});
  // Still the five rows added above, the two old ones included.
  EXPECT_EQ(count_all("tarve_group_common"), 5);

  // Users hu and hv ("hv" has no main schema rows; a missing space is skipped).
  CleanFileHistoryOneWeekAgo(
      {[] { return std::vector<std::string>{"hu", "nobody", "hv"}; }, [&] { return now; }, pool_});
  // "nobody" has no schema here and comes between the two users, so finding hv's private space
  // cleaned shows that the loop went on after it.
  for (const auto& s : {"tarve_group_common", "tarve_hu_main", "tarve_hu_private", "tarve_hv_private"}) {
    SCOPED_TRACE(s);
    // Of five rows the old upload and the old download are gone, leaving two uploads and one
    // download.
    EXPECT_EQ(count_all(s), 3);
    // The total alone would not tell which rows were deleted, so the old and the edge upload are
    // looked up by name.
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM \"") + s + "\".tarve_file_upload_history WHERE filename = 'old'"),
              0);
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM \"") + s + "\".tarve_file_upload_history WHERE filename = 'edge'"),
              1);
  }
  // A crash inside the job stays inside.
  CleanFileHistoryOneWeekAgo({[]() -> std::vector<std::string> { throw std::runtime_error("boom"); },
                              [&] { return now; }, pool_});
}

}  // namespace
}  // namespace tvl::stratafs::sfs
