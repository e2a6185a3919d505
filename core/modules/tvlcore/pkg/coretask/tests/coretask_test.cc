// The core's task-center adapter against a recording OS service, and the daily jobs
// on a scheduler with a clock moved by hand.
#include "core/modules/tvlcore/pkg/coretask/coretask.h"

#include <gtest/gtest.h>

#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

namespace tvl::core::coretask {
namespace {

using namespace std::chrono;
using stratafs::testing::Envelope;
using stratafs::testing::OSStandIn;

// Gives every field the tests read back a non-empty value, so a field dropped on the way through
// JSON shows up as a difference. UGN, UUID and Payload are compared after the round trip.
taskcenter::TaskDO SampleTask() {
  taskcenter::TaskDO t;
  t.UGN = {"alice", "alice", "main"};
  t.UUID = "u-1";
  t.TaskType = "tarvelle_sfs_copy";
  t.TaskTitle = "copy";
  t.Status = "processing";
  t.Payload = {{"k", 1}};
  return t;
}

TEST(TaskCenterAdapter, StoreCallsGoToTheTaskRoutesUnchanged) {
  OSStandIn os;
  TaskCenter tc;
  auto task = SampleTask();
  taskcenter::TaskTypeDO type;
  type.TaskType = "tarvelle_sfs_copy";
  type.TaskName = "copy";
  type.Limit = 10;

  // One row is a route, the exact query string expected there and the call that should produce it.
  // The closures hold tc, task and type by reference, so the table has to stay inside this test's
  // scope.
  struct Case {
    std::string path, query;
    std::function<Status()> call;
  };
  const std::vector<Case> cases = {
      {"/os/task/type/save", "", [&] { return tc.SaveTaskType(type); }},
      {"/os/task/save", "", [&] { return tc.SaveTask(task); }},
      {"/os/task/update", "persistent=true", [&] { return tc.UpdateTask(task, true); }},
      {"/os/task/update", "persistent=false", [&] { return tc.UpdateTask(task, false); }},
      {"/os/task/status/change", "notifyType=2", [&] { return tc.PublishTaskStatusChange(task, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    // The update route appears twice in the table. Without clearing, its second pass would find
    // two recorded requests and fail the count of one.
    os.Clear();
    EXPECT_TRUE(c.call());
    auto reqs = os.RequestsTo(c.path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].raw_query, c.query);
    // No identity headers on a server-to-server call.
    EXPECT_EQ(reqs[0].headers.Get("x-username"), "");
    // The body is decoded back into its type rather than compared as text, so the check does not
    // depend on key order or spacing.
    auto body = nlohmann::json::parse(reqs[0].body);
    if (c.path == "/os/task/type/save") {
      EXPECT_EQ(body.get<taskcenter::TaskTypeDO>().TaskType, "tarvelle_sfs_copy");
    } else {
      auto back = body.get<taskcenter::TaskDO>();
      EXPECT_EQ(back.UUID, "u-1");
      EXPECT_EQ(back.UGN, task.UGN);
      EXPECT_EQ(back.Payload, task.Payload);
    }
  }
  // A refusal of the store is the call's error.
  os.Set("/os/task/save", Envelope("A00500", nullptr, "ugn is empty"));
  // The HTTP exchange itself succeeds here; the refusal is carried in the envelope. The envelope's
  // message has to arrive as the error's msg.
  auto refused = tc.SaveTask(task);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "ugn is empty");
}

TEST(TaskCenterAdapter, ClaimPostsTheTaskAndReadsAYesOrNo) {
  OSStandIn os;
  TaskCenter tc;
  // Separates a lost claim from a failed one: data of false is a value holding false, while a
  // refusal, null data or a string such as "yes" gives no value at all.
  struct Case {
    std::string name;
    core::tarvehttp::testing::Reply reply;
    std::optional<bool> won;  // nothing: an error
  } cases[] = {
      {"won", Envelope("A00200", true), true},
      {"lost", Envelope("A00200", false), false},
      {"refused", Envelope("A00500", nullptr, "db down"), std::nullopt},
      {"no answer in the data", Envelope("A00200", nullptr), std::nullopt},
      {"not a yes or no", Envelope("A00200", "yes"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os.Clear();
    os.Set("/os/task/claim", c.reply);
    auto r = tc.ClaimTask(SampleTask());
    // Stops the test on a mismatch, because the next line dereferences r whenever an outcome is
    // expected. An error there would have no value to read.
    ASSERT_EQ(r.has_value(), c.won.has_value());
    if (c.won) { EXPECT_EQ(*r, *c.won); }
    auto reqs = os.RequestsTo("/os/task/claim");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    auto back = nlohmann::json::parse(reqs[0].body).get<taskcenter::TaskDO>();
    EXPECT_EQ(back.UUID, "u-1");
    EXPECT_EQ(back.UGN, SampleTask().UGN);
  }
}

// The call returns a plain list with no error channel, so a caller sees the same empty result for
// a failure as for no matching tasks.
TEST(TaskCenterAdapter, ExtractReadsTheListAndGivesNoneOnFailure) {
  OSStandIn os;
  TaskCenter tc;
  os.Set("/os/task/extract", Envelope("A00200", nlohmann::json::array({nlohmann::json(SampleTask())})));
  auto got = tc.ExtractTasksByType("tarvelle_sfs_copy", "waiting", 3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UUID, "u-1");
  auto reqs = os.RequestsTo("/os/task/extract");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The query's keys stand in alphabetical order, not in argument order: type, status and limit go
  // in, while limit, status and taskType come out.
  EXPECT_EQ(reqs[0].raw_query, "limit=3&status=waiting&taskType=tarvelle_sfs_copy");

  // Covers two different failures: a refusing envelope, and a successful one whose data is a
  // string where an array is needed.
  for (auto reply : {Envelope("A00500", nullptr, "db down"), Envelope("A00200", "not a list")}) {
    os.Set("/os/task/extract", reply);
    EXPECT_TRUE(tc.ExtractTasksByType("tarvelle_sfs_copy", "waiting", 3).empty());
  }
}

TEST(TaskCenterAdapter, ProgressIsAProgressNoticeToTheNotifyAudience) {
  OSStandIn os;
  TaskCenter tc;
  taskcenter::ProgressRecord p;
  p.Id = "u-1";
  p.TaskType = "tarvelle_sfs_copy";
  p.Total = 100;
  p.Current = 40;
  p.Percent = "40";
  // The three names differ, so a swapped user, group or namespace would change the query.
  // SampleTask could not show this, as its user and group are both "alice".
  const taskcenter::UserGroupNamespace ugn{"alice", "family", "photos"};
  struct Case {
    int notify;
    std::string path, query;
  };
  for (const auto& c : std::vector<Case>{
           {taskcenter::NotifyUser, "/os/notify/publish/to/user", "username=alice"},
           {taskcenter::NotifyUGN, "/os/notify/publish/to/user/namespace",
            "groupname=family&namespace=photos&username=alice"},
           {taskcenter::NotifyAll, "/os/notify/publish/to/all", ""},
       }) {
    SCOPED_TRACE(c.path);
    os.Clear();
    tc.PublishProgress(ugn, c.notify, p);
    auto reqs = os.RequestsTo(c.path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw_query, c.query);
    auto n = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(n["eventName"], "server_progress_update");
    // A missing "persist" passes as well as an explicit false; a true value fails.
    EXPECT_EQ(n.value("persist", false), false);
    EXPECT_EQ(n["payload"].get<taskcenter::ProgressRecord>(), p);
  }
  // An unknown audience sends nothing; a failing notice route is not an error to anyone.
  os.Clear();
  // Requests() is checked instead of one route, so a notice sent to an unexpected path would be
  // caught too.
  tc.PublishProgress(ugn, 9, p);
  EXPECT_TRUE(os.Requests().empty());
  os.Set("/os/notify/publish/to/all", Envelope("A00500", nullptr, "down"));
  // No outcome is inspected. The test only needs the call to return without throwing when the
  // route refuses the notice.
  tc.PublishProgress(ugn, taskcenter::NotifyAll, p);
}

TEST(CoreCronJobs, HistoryCleanIsDueAtTenPastOneLocalTime) {
  auto start = sys_days{year{2026} / 12 / 18} + hours{5};
  auto clock = std::make_shared<cron::ManualClock>(start);
  // A fixed offset keeps the due time independent of the zone of the machine running the test.
  cron::Scheduler sched(clock, cron::FixedZone(hours{2}));
  ASSERT_TRUE(AddCronJobs(sched));
  auto entries = sched.Entries();
  // Asserts exactly one entry before entries[0] is read; a further job added by AddCronJobs would
  // fail here.
  ASSERT_EQ(entries.size(), 1u);
  // Read second first: second 0, minute 10, hour 1, on any day.
  EXPECT_EQ(entries[0].spec, "0 10 1 * * ?");
  // 05:00 UTC is 07:00 at +02:00: the next 01:10 local is 23:10 UTC the same day.
  EXPECT_EQ(entries[0].next, sys_days{year{2026} / 12 / 18} + hours{23} + minutes{10});
}

}  // namespace
}  // namespace tvl::core::coretask
