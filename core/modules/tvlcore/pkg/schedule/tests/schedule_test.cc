// The schedule entries against a real PostgreSQL behind PgBouncer.
#include "core/modules/tvlcore/pkg/schedule/schedule.h"

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "core/internal/rdb/testing/shared_pool.h"

namespace tvl::core::schedule {
namespace {

// Points the package at a shared pool on the system schema and empties both tables before each
// test. Results are read back through a separate admin connection, so the checks do not rely on
// the functions under test.
class ScheduleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = rdb::testing::OpenSharedPool({"tarve_system"}, {}, true, false); }
  void SetUp() override {
    ASSERT_NE(db_.pg, nullptr) << db::testing::SharedPgError();
    ASSERT_NE(db_.admin, nullptr);
    UsePool(db_.pool);
    for (const char* t : {"tarve_app_schedule_event", "tarve_app_cron_schedule_event"})
      ASSERT_TRUE(db_.admin->Exec(std::string("DELETE FROM tarve_system.") + t));
  }
  void TearDown() override { UsePool(nullptr); }

  // One column of a row, as text ("<none>" without the row).
  std::string Cell(const std::string& table, uint64_t id, const std::string& column) {
    // The cast to text lets one helper compare columns of different types. The column is pasted
    // into the query as it stands, so an expression such as (payload IS NULL) works too.
    auto r = db_.admin->Query("SELECT " + column + "::text FROM tarve_system." + table + " WHERE id = ?",
                              {static_cast<int64_t>(id)});
    return r && !r->Empty() ? std::string(r->Get(0, 0)) : "<none>";
  }
  int64_t Rows(const std::string& table) {
    auto r = db_.admin->Query("SELECT count(*) FROM tarve_system." + table);
    // A failed query gives -1, which cannot be taken for an empty table.
    return r ? r->Int(0, 0) : -1;
  }
  static AppScheduleEvent Reminder(std::string app, int64_t at) {
    AppScheduleEvent ev;
    ev.AppCode = std::move(app);
    ev.Namespace = "main";
    ev.Name = "call";
    ev.RemindTime = at;
    return ev;
  }
  static AppCronScheduleEvent CronEntry(std::string app, std::string cron) {
    AppCronScheduleEvent ev;
    ev.AppCode = std::move(app);
    ev.Namespace = "main";
    ev.Name = "digest";
    ev.Cron = std::move(cron);
    return ev;
  }

  static inline rdb::testing::SharedPool db_;
  // A fixed present, passed in as now_ms, so the border between past and future can be tested to
  // the millisecond whatever the real clock says.
  static constexpr int64_t kNow = 1'900'000'000'000;
};

TEST_F(ScheduleTest, RemindersAreFiledWithStatusOneAndTheirPayload) {
  auto ev = Reminder("notes", kNow + 60'000);
  ev.Username = "ann";
  // Creating a reminder overwrites this with 1.
  ev.RemindStatus = 3;
  ev.ID = 77;             // the database gives the id
  ev.CreatedAt = 5;       // and the times
  ev.Payload = nlohmann::json{{"title", "dentist"}};
  auto id = CreateAppScheduleEvent(ev);
  ASSERT_TRUE(id) << id.error().msg;
  EXPECT_NE(*id, 77u);
  auto second = CreateAppScheduleEvent(Reminder("notes", kNow + 1));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
  const std::string t = "tarve_app_schedule_event";
  EXPECT_EQ(Cell(t, *id, "remind_status"), "1");
  // The space after the colon is how PostgreSQL prints jsonb; nlohmann's compact dump has none, so
  // the expected text is the database's form and not the one sent.
  EXPECT_EQ(Cell(t, *id, "payload"), R"({"title": "dentist"})");
  EXPECT_EQ(Cell(t, *id, "username"), "ann");
  EXPECT_EQ(Cell(t, *id, "remind_time"), std::to_string(kNow + 60'000));
  // Any later value shows that the 5 given by the caller was not stored.
  EXPECT_GT(std::stoll(Cell(t, *id, "created_at")), 5);
  EXPECT_EQ(Cell(t, *second, "(payload IS NULL)"), "true") << "no payload is NULL";
}

TEST_F(ScheduleTest, CronEntriesTakeTheFiveFieldFormOnly) {
  struct Case {
    std::string cron;
    bool ok;
  } cases[] = {
      {"30 8 * * 1-5", true},       {"*/15 * * * *", true},   {"0 0 1 JAN,JUL *", true},
      {"@daily", true},             {"@every 2h", true},      {"0 30 8 * * 1-5", false},  // leading seconds
      {"* * * *", false},           {"61 * * * *", false},    {"", false},
      {"@sometimes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.cron + "\"");
    // Taken anew for each case because accepted entries stay in the table: the five valid texts
    // raise the count from 0 to 5, and the refused ones after them must leave it at 5.
    const int64_t before = Rows("tarve_app_cron_schedule_event");
    auto id = CreateAppCronScheduleEvent(CronEntry("notes", c.cron));
    EXPECT_EQ(id.has_value(), c.ok) << (id ? "" : id.error().msg);
    EXPECT_EQ(Rows("tarve_app_cron_schedule_event"), before + (c.ok ? 1 : 0));
    if (id) {
      // The text is stored as given: a descriptor such as @daily is not expanded into five fields.
      EXPECT_EQ(Cell("tarve_app_cron_schedule_event", *id, "cron"), c.cron);
    }
  }
}

TEST_F(ScheduleTest, MovingAReminder) {
  auto id = CreateAppScheduleEvent(Reminder("notes", kNow + 1000));
  ASSERT_TRUE(id);
  const std::string t = "tarve_app_schedule_event";
  // Creation forces the status to 1, so it is moved to 2 directly in the table; otherwise neither
  // the reset on success nor its absence on failure could be seen. The table holds just this one
  // row, so no WHERE is needed.
  ASSERT_TRUE(db_.admin->Exec("UPDATE tarve_system." + t + " SET remind_status = 2"));
  struct Case {
    std::string name;
    uint64_t id;
    std::string app;
    int64_t to;
    std::string want;  // "" for success
  } cases[] = {
      {"to the past", *id, "notes", kNow - 1, std::string(kErrRemindTimePast)},
      {"to the present millisecond", *id, "notes", kNow, std::string(kErrRemindTimePast)},
      {"by another app", *id, "photos", kNow + 5000, std::string(kErrRecordNotFound)},
      {"a missing id", *id + 1000, "notes", kNow + 5000, std::string(kErrRecordNotFound)},
  };
  // The limit is strict: kNow itself is refused, while kNow + 1 is accepted after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = UpdateScheduleRemindTime(c.id, c.app, c.to, kNow);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.want);
    EXPECT_EQ(Cell(t, *id, "remind_time"), std::to_string(kNow + 1000)) << "unchanged";
    // The status is checked along with the time, since one UPDATE sets both and a refused move
    // must change neither.
    EXPECT_EQ(Cell(t, *id, "remind_status"), "2");
  }
  // The smallest accepted time, one millisecond after the given present.
  ASSERT_TRUE(UpdateScheduleRemindTime(*id, "notes", kNow + 1, kNow));
  EXPECT_EQ(Cell(t, *id, "remind_time"), std::to_string(kNow + 1));
  EXPECT_EQ(Cell(t, *id, "remind_status"), "1") << "a moved reminder is due again";
}

TEST_F(ScheduleTest, ChangingACronEntry) {
  auto id = CreateAppCronScheduleEvent(CronEntry("notes", "0 8 * * *"));
  ASSERT_TRUE(id);
  const std::string t = "tarve_app_cron_schedule_event";
  struct Case {
    std::string name;
    uint64_t id;
    std::string app, cron;
    std::string want;  // "" for success; "*" any parse error
  } cases[] = {
      {"six fields", *id, "notes", "0 0 9 * * *", "*"},
      {"not cron", *id, "notes", "soon", "*"},
      {"by another app", *id, "photos", "0 9 * * *", std::string(kErrRecordNotFound)},
      {"a missing id", *id + 1000, "notes", "0 9 * * *", std::string(kErrRecordNotFound)},
      {"id 0", 0, "notes", "0 9 * * *", std::string(kErrRecordNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cron text is parsed before the row is looked up, so the two bad texts fail even though
    // the id and app are right, and the other cases need a valid text to get as far as the missing
    // row.
    auto st = UpdateAppCronScheduleEvent(c.id, c.app, c.cron);
    ASSERT_FALSE(st);
    // The wording of a parse error belongs to the cron parser, so those cases only require a
    // failure.
    if (c.want != "*") {
      EXPECT_EQ(st.error().msg, c.want);
    }
    // Read from the one existing row in every case, including those that name another id, so an
    // update that hit the wrong row would show.
    EXPECT_EQ(Cell(t, *id, "cron"), "0 8 * * *");
  }
  // A descriptor may replace a five-field text, since both forms go through the same parser.
  ASSERT_TRUE(UpdateAppCronScheduleEvent(*id, "notes", "@weekly"));
  EXPECT_EQ(Cell(t, *id, "cron"), "@weekly");
}

}  // namespace
}  // namespace tvl::core::schedule
