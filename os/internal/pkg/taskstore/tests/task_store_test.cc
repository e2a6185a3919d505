/*
 * Tests the task store against a real database and message bus. The fixture opens a new
 * environment for each of its tests and subscribes to the task-center subjects before the test
 * acts; tests then file rows through SaveTask, call a store operation and check the stored row,
 * the published messages or the recorded notices. Some tests also start a task-center client on
 * the same store, because removing and clearing depend on registered types. One test stands apart
 * from the fixture and gives the store a transaction function that fails.
 */
#include "os/internal/pkg/taskstore/task_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "common/task-center/testing/claim_race.h"
#include "common/task-center/testing/hooked_store.h"
#include "os/internal/pkg/taskstore/testing/store_env.h"

namespace tvl::taskstore {
namespace {

namespace tc = taskcenter;
using testing::StoreEnv;

// Both owners use the namespace "main", so a query that compared the namespace alone would mix up
// their tasks.
const UserGroupNamespace kAnn{"ann", "ann", "main"};
const UserGroupNamespace kBob{"bob", "bob", "main"};

// Processors registered in the OS service's own client for remove and clear.
struct Removable : tc::Processor, tc::RunProcessor, tc::ForceRemoveProcessor {
  explicit Removable(std::string t) : type(std::move(t)) {}
  std::optional<TaskTypeDO> Config() override {
    // Persistent, so that a finished task's row stays and can be soft-deleted.
    return tc::NewTaskTypeDOBuilder().TaskType(type).TaskName(type).Persistent(true).Build();
  }
  tvl::Status Run(TaskDO&) override { return tvl::Ok(); }
  tvl::Status ForceRemove(TaskDO& t) override {
    // The recorded uuids let a test tell a forced removal, which reaches the processor, from a
    // soft delete, which does not.
    removed.push_back(t.UUID);
    return tvl::Ok();
  }
  std::string type;
  std::vector<std::string> removed;
};
struct Plain : tc::Processor, tc::RunProcessor {
  explicit Plain(std::string t) : type(std::move(t)) {}
  // Leaves out Persistent and has no ForceRemove, the counterpart to Removable in both respects.
  std::optional<TaskTypeDO> Config() override { return tc::NewTaskTypeDOBuilder().TaskType(type).TaskName(type).Build(); }
  tvl::Status Run(TaskDO&) override { return tvl::Ok(); }
  std::string type;
};

// Gives each test an opened environment and a subscription that sees what the store publishes. A
// client exists only in tests that start one; without it, control words and wake-ups are published
// but nobody acts on them, so rows stay as the store left them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = env_.Open();
    ASSERT_TRUE(st) << st.error().msg;
    // The wildcard takes in both the per-task control subjects and the consumer wake-up subject.
    auto sub = env_.nc.SubscribeSync("tarve_task_center.>");
    ASSERT_TRUE(sub) << sub.error().msg;
    sub_ = std::move(*sub);
    // Waits until the server has handled the subscription; otherwise a message published right
    // away by the test could be missed.
    ASSERT_TRUE(env_.nc.Flush(std::chrono::seconds(5)));
  }
  void TearDown() override {
    // Stops the client while the pool and the connection it works with still exist.
    if (client_) client_->Shutdown();
  }

  // A stored task of the owner in the given status, written in that status at once: a
  // client started by the test runs waiting tasks of its types, and would claim one
  // that passed through "waiting" on its way to another status.
  TaskDO Make(const UserGroupNamespace& owner, const std::string& type, const std::string& status,
              const std::string& title = "t") {
    TaskDO t;
    t.UGN = owner;
    t.UUID = tc::NewUUID();
    t.TaskType = type;
    t.TaskTitle = title;
    t.Status = status;
    // Recognizable leftovers of an earlier run: 100, 200 and {"at": 3}. The resume and retry tests
    // use them to tell a kept value from a cleared one.
    if (status != tc::kStatusWaiting) {
      t.StartAt = 100;
      t.EndAt = 200;
      t.CurrentContent = nlohmann::json{{"at", 3}};
    }
    // SaveTask takes the task by reference and may change it, for instance its uuid on a
    // duplicate. The returned copy therefore matches the stored row and can be claimed directly,
    // as the claim tests do.
    EXPECT_TRUE(env_.store->SaveTask(t));
    return t;
  }
  // The messages published on task-center subjects since the last call, as
  // "<subject> <body>": the first `expect` waited for up to 10 s each (a busy machine
  // delivers late), any further ones for 200 ms.
  std::vector<std::string> Published(size_t expect = 0) {
    std::vector<std::string> out;
    using std::chrono::milliseconds;
    // The timeout is chosen anew for each message. With expect = 1 the first may take 10 s, and
    // after it 200 ms of silence ends the loop; with expect = 0 an empty answer costs 200 ms.
    // Since the call reads until silence, it also drains the subscription for the next comparison.
    while (auto m = sub_.NextMsg(milliseconds(out.size() < expect ? 10000 : 200)))
      out.push_back(m->Subject() + " " + std::string(m->Data()));
    return out;
  }
  // Starts the OS service's own client with the given processors.
  void StartClient(std::vector<std::shared_ptr<tc::Processor>> procs) {
    auto c = tc::TaskCenter::Create(env_.nc, env_.store);
    ASSERT_TRUE(c);
    client_ = *c;
    // The store holds the client weakly, so client_ is what keeps it alive for the length of the
    // test.
    env_.store->SetClient(client_);
    for (auto& p : procs) client_->RegisterTaskType(p);
  }

  // Declared first and so destroyed last: the client and the subscription go before the connection
  // and the pool they were made from.
  StoreEnv env_;
  natsasync::SyncSubscription sub_;
  std::shared_ptr<tc::TaskCenter> client_;
};

TEST_F(StoreTest, SaveExtractAndUpdateFollowTheRows) {
  auto a = Make(kAnn, "copy", tc::kStatusWaiting);
  auto b = Make(kAnn, "copy", tc::kStatusWaiting);
  Make(kAnn, "zip", tc::kStatusWaiting);
  // Two "copy" tasks are waiting. A limit of 0 hands out none, -1 means no limit, and 5 is more
  // than there are, so both come back; the "zip" task must not be counted.
  struct Case {
    int64_t limit;
    size_t n;
  } cases[] = {{0, 0}, {1, 1}, {-1, 2}, {5, 2}};
  for (const auto& c : cases) EXPECT_EQ(env_.store->ExtractTasksByType("copy", "waiting", c.limit).size(), c.n) << c.limit;
  auto first = env_.store->ExtractTasksByType("copy", "waiting", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].UUID, a.UUID);  // oldest first
  EXPECT_TRUE(first[0].Payload.is_null());

  // A finished task of a non-persistent type leaves no row; a persistent one stays.
  a.Status = tc::kStatusSuccess;
  ASSERT_TRUE(env_.store->UpdateTask(a, false));
  EXPECT_FALSE(env_.Row(a.UUID));
  b.Status = tc::kStatusCancel;
  ASSERT_TRUE(env_.store->UpdateTask(b, true));
  EXPECT_EQ(env_.Row(b.UUID)->Status, tc::kStatusCancel);

  // A second task with a uuid that exists gets a fresh one.
  TaskDO dup;
  // Only the uuid collides with the row of b, which is still stored because it was updated as
  // persistent. The store answers by changing the caller's task, not by failing or overwriting b.
  dup.UGN = kAnn;
  dup.UUID = b.UUID;
  dup.TaskType = "copy";
  dup.Status = tc::kStatusWaiting;
  ASSERT_TRUE(env_.store->SaveTask(dup));
  EXPECT_NE(dup.UUID, b.UUID);
  EXPECT_TRUE(env_.Row(dup.UUID));

  // The refusal must come before the insert, so the test also checks that no row was left behind.
  TaskDO no_owner;
  no_owner.TaskType = "copy";
  no_owner.UUID = tc::NewUUID();
  EXPECT_EQ(env_.store->SaveTask(no_owner).error().msg, "ugn is empty");
  EXPECT_FALSE(env_.Row(no_owner.UUID));
}

TEST_F(StoreTest, LongErrorTextIsCutSoTheFailureIsStillRecorded) {
  // The title has 300 one-byte characters, of which 255 are kept.
  auto t = Make(kAnn, "copy", tc::kStatusProcessing, std::string(300, 'x'));
  t.Status = tc::kStatusFailed;
  std::string err;
  // Builds 400 characters of three bytes each in UTF-8, 1200 bytes in all. The limit counts
  // characters, so 255 of them, or 765 bytes, must remain, and the cut must not split a character.
  for (int i = 0; i < 200; ++i) err += "错误";
  t.ErrMsg = err;
  ASSERT_TRUE(env_.store->UpdateTask(t, false));
  auto row = env_.Row(t.UUID);
  EXPECT_EQ(row->Status, tc::kStatusFailed);
  EXPECT_EQ(row->ErrMsg, err.substr(0, 255 * 3));
  EXPECT_EQ(row->TaskTitle.size(), 255u);
}

TEST_F(StoreTest, UpdateOfAnotherOwnersTaskChangesNothing) {
  auto t = Make(kAnn, "copy", tc::kStatusProcessing);
  TaskDO forged = t.Detached();
  forged.UGN = kBob;
  // Success of a non-persistent type takes the deleting path. If the owner were left out of the
  // condition, Ann's row would be gone, not merely changed.
  forged.Status = tc::kStatusSuccess;
  ASSERT_TRUE(env_.store->UpdateTask(forged, false));  // no row of bob's: nothing to do
  EXPECT_EQ(env_.Row(t.UUID)->Status, tc::kStatusProcessing);
}

TEST_F(StoreTest, InterruptedTasksAreMarkedFailed) {
  // One task in each unfinished status: of these, just the processing one counts as interrupted,
  // since waiting and paused tasks can still go on later.
  auto p = Make(kAnn, "copy", tc::kStatusProcessing);
  auto w = Make(kAnn, "copy", tc::kStatusWaiting);
  auto z = Make(kAnn, "copy", tc::kStatusPaused);
  env_.store->HandleInterruptTask();
  EXPECT_EQ(env_.Row(p.UUID)->Status, tc::kStatusFailed);
  EXPECT_EQ(env_.Row(p.UUID)->ErrMsg, "执行中断");
  EXPECT_EQ(env_.Row(w.UUID)->Status, tc::kStatusWaiting);
  EXPECT_EQ(env_.Row(z.UUID)->Status, tc::kStatusPaused);
}

// A process that starts settles only its own types: the tasks another process runs
// stay as they are.
TEST_F(StoreTest, InterruptedTasksOfTheNamedTypesOnlyAreMarkedFailed) {
  auto copy = Make(kAnn, "copy", tc::kStatusProcessing);
  auto zip = Make(kBob, "zip", tc::kStatusProcessing);
  auto codec = Make(kAnn, "codec", tc::kStatusProcessing);
  auto waiting = Make(kAnn, "copy", tc::kStatusWaiting);
  auto paused = Make(kAnn, "copy", tc::kStatusPaused);
  // An empty list of types selects nothing. Were it read as "no filter", a starting process would
  // fail the running tasks of all others.
  EXPECT_EQ(env_.store->HandleInterruptTaskOf({}).value(), 0);
  // Counts one "copy" and one "zip" task although their owners differ: settling goes by type and
  // status, not by owner. The "codec" task and the idle "copy" tasks are left out.
  EXPECT_EQ(env_.store->HandleInterruptTaskOf({"copy", "zip"}).value(), 2);
  for (const auto& t : {copy, zip}) {
    EXPECT_EQ(env_.Row(t.UUID)->Status, tc::kStatusFailed) << t.TaskType;
    EXPECT_EQ(env_.Row(t.UUID)->ErrMsg, "执行中断");
  }
  EXPECT_EQ(env_.Row(codec.UUID)->Status, tc::kStatusProcessing);
  EXPECT_EQ(env_.Row(waiting.UUID)->Status, tc::kStatusWaiting);
  EXPECT_EQ(env_.Row(paused.UUID)->Status, tc::kStatusPaused);
  // With a moment given, only what was last changed before it.
  auto old = Make(kAnn, "copy", tc::kStatusProcessing);
  // Sets the time by direct SQL, because a save through the store would not give the row a moment
  // this far back.
  ASSERT_TRUE(env_.Tx([&](db::Handle& h) -> tvl::Status {
    auto r = h.Exec("UPDATE \"tarve_task\" SET \"updated_at\" = 1000 WHERE \"uuid\" = ?", {old.UUID});
    if (!r) return tvl::Err(r.error());
    return tvl::Ok();
  }));
  auto fresh = Make(kAnn, "copy", tc::kStatusProcessing);
  // Of the "copy" tasks still processing, the old one at 1000 lies before 2000 and the fresh one,
  // with the time of its save, does not, hence 1. The first "copy" task is already failed and is
  // not counted again.
  EXPECT_EQ(env_.store->HandleInterruptTaskOf({"copy"}, 2000).value(), 1);
  EXPECT_EQ(env_.Row(old.UUID)->Status, tc::kStatusFailed);
  EXPECT_EQ(env_.Row(fresh.UUID)->Status, tc::kStatusProcessing);
  // An interrupted task is retried at once.
  ASSERT_TRUE(env_.store->RetryTask(kAnn, copy.UUID));
  EXPECT_EQ(env_.Row(copy.UUID)->Status, tc::kStatusWaiting);
}

// A database that does not answer is an error of every read, never an empty list, a
// missing task or "no such task".
TEST(StoreWithoutDatabase, ReadsAnswerTheDatabasesError) {
  TaskCenterApp::Deps deps;
  // Returns without calling the function, so no handle is ever needed. The pusher and the
  // connection can stay at their defaults because the calls below end at this error.
  deps.tx = [](const std::function<tvl::Status(db::Handle&)>&) -> tvl::Status { return tvl::Err("RDB: pool not init"); };
  TaskCenterApp store(std::move(deps));
  auto list = store.ListTask(kAnn, "", "", false, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().msg, "RDB: pool not init");
  auto types = store.ListTaskType();
  ASSERT_FALSE(types);
  EXPECT_EQ(types.error().msg, "RDB: pool not init");
  auto exist = store.ExistTask(kAnn, "u1");
  ASSERT_FALSE(exist);
  EXPECT_EQ(exist.error().msg, "RDB: pool not init");
  auto got = store.GetTask(kAnn, "u1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, "RDB: pool not init");
  EXPECT_FALSE(store.HandleInterruptTaskOf({"copy"}));
  // A write that first has to find its task must report the database's error too, and not "任务不存在".
  EXPECT_EQ(store.RetryTask(kAnn, "u1").error().msg, "RDB: pool not init");
}

TEST_F(StoreTest, SavingATypeAgainKeepsStoredValuesWhereTheNewOnesAreZero) {
  TaskTypeDO t;
  t.TaskType = "codec";
  t.TaskName = "转码";
  t.Limit = 2;
  t.Persistent = true;
  t.NotifyType = 1;
  ASSERT_TRUE(env_.store->SaveTaskType(t));
  // Limit, Persistent and NotifyType stay at zero here and so must not overwrite 2, true and 1. It
  // follows that saving a type again cannot switch Persistent off or set a limit back to 0.
  TaskTypeDO again;
  again.TaskType = "codec";
  again.TaskName = "Transcode";
  again.RateType = 3;
  ASSERT_TRUE(env_.store->SaveTaskType(again));
  auto types = env_.store->ListTaskType().value();
  // Still one row: the second save found the stored type by its TaskType and updated it.
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].TaskName, "Transcode");
  EXPECT_EQ(types[0].Limit, 2);
  EXPECT_TRUE(types[0].Persistent);
  EXPECT_EQ(types[0].NotifyType, 1);
  EXPECT_EQ(types[0].RateType, 3);
}

TEST_F(StoreTest, OperationsNotAllowedInTheTaskStatusChangeNothing) {
  using Op = tvl::Status (TaskCenterApp::*)(const UserGroupNamespace&, const std::string&);
  // Each row pairs an operation with a status it must refuse. Success refuses both cancel and
  // retry, while failed refuses cancel but, as a later test shows, allows retry.
  struct Case {
    const char* name;
    Op op;
    std::string status;
  } cases[] = {
      {"pause waiting", &TaskCenterApp::PauseTask, tc::kStatusWaiting},
      {"resume processing", &TaskCenterApp::ResumeTask, tc::kStatusProcessing},
      {"cancel success", &TaskCenterApp::CancelTask, tc::kStatusSuccess},
      {"cancel failed", &TaskCenterApp::CancelTask, tc::kStatusFailed},
      {"retry waiting", &TaskCenterApp::RetryTask, tc::kStatusWaiting},
      {"retry processing", &TaskCenterApp::RetryTask, tc::kStatusProcessing},
      {"retry success", &TaskCenterApp::RetryTask, tc::kStatusSuccess},
  };
  for (const auto& c : cases) {
    auto t = Make(kAnn, "copy", c.status);
    auto st = ((*env_.store).*c.op)(kAnn, t.UUID);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().msg, "任务状态错误") << c.name;
    EXPECT_EQ(env_.Row(t.UUID)->Status, c.status) << c.name;
  }
  // Read once after all cases, so a control word or wake-up sent by one of the refused operations
  // would show up here.
  EXPECT_TRUE(Published().empty());
}

TEST_F(StoreTest, AnotherOwnersTaskIsNotFound) {
  auto t = Make(kAnn, "copy", tc::kStatusProcessing);
  // Registers "copy", so that the remove and clear calls below are not turned down for an unknown
  // type and the owner decides the answer.
  StartClient({std::make_shared<Plain>("copy")});
  using Op = tvl::Status (TaskCenterApp::*)(const UserGroupNamespace&, const std::string&);
  for (Op op : {&TaskCenterApp::PauseTask, &TaskCenterApp::ResumeTask, &TaskCenterApp::CancelTask,
                &TaskCenterApp::RetryTask}) {
    // Besides Bob, the strangers are Ann in another namespace, a triple that differs from hers in
    // its first member alone, and an empty one. Together they show that a partly matching triple
    // is not enough.
    for (const auto& other : {kBob, UserGroupNamespace{"ann", "ann", "private"}, UserGroupNamespace{"bob", "ann", "main"},
                              UserGroupNamespace{}}) {
      // The task is processing, which retry and resume would answer with "任务状态错误" for its owner.
      // Getting "任务不存在" shows that a stranger does not learn the status.
      EXPECT_EQ(((*env_.store).*op)(other, t.UUID).error().msg, "任务不存在") << other.String();
    }
  }
  EXPECT_EQ(env_.store->RemoveTask(kBob, t.UUID, true).error().msg, "任务不存在");
  EXPECT_FALSE(env_.store->ExistTask(kBob, t.UUID).value());
  EXPECT_TRUE(env_.store->ExistTask(kAnn, t.UUID).value());
  EXPECT_EQ(env_.store->ListTask(kBob, "", "", false, {})->first, 0);
  // Clearing succeeds when nothing matches; that Ann's row survives is what proves the owner
  // filter.
  ASSERT_TRUE(env_.store->ClearTask(kBob, "copy", tc::kStatusProcessing));
  EXPECT_TRUE(env_.Row(t.UUID));
  EXPECT_TRUE(Published().empty());
}

TEST_F(StoreTest, EveryMemberOfAGroupSpaceAddressesTheGroupsTasks) {
  const UserGroupNamespace ann_in_group{"ann", "group", "common"};
  const UserGroupNamespace bob_in_group{"bob", "group", "common"};
  auto t = Make(ann_in_group, "copy", tc::kStatusProcessing);
  // The stored user name is "group" and not "ann". The store turns the caller's triple into the
  // same form before it looks, which is why Bob finds a task that Ann filed.
  EXPECT_EQ(env_.Row(t.UUID)->UGN.Username, "group");
  EXPECT_TRUE(env_.store->ExistTask(bob_in_group, t.UUID).value());
  EXPECT_EQ(env_.store->ListTask(bob_in_group, "", "all", false, {})->first, 1);
  // Same user and same group, but another namespace: sharing goes no further than one space.
  EXPECT_FALSE(env_.store->ExistTask(UserGroupNamespace{"ann", "group", "space_a1b"}, t.UUID).value());
}

TEST_F(StoreTest, CancelRemovesIdleTasksAndSignalsRunningOnes) {
  auto w = Make(kAnn, "copy", tc::kStatusWaiting);
  auto p = Make(kAnn, "copy", tc::kStatusPaused);
  auto r = Make(kAnn, "copy", tc::kStatusProcessing);
  for (const auto& t : {w, p, r}) ASSERT_TRUE(env_.store->CancelTask(kAnn, t.UUID));
  EXPECT_FALSE(env_.Row(w.UUID));
  EXPECT_FALSE(env_.Row(p.UUID));
  EXPECT_EQ(env_.Row(r.UUID)->Status, tc::kStatusProcessing);  // left to the client
  auto pub = Published(1);
  // Searched for, not compared as a whole, so the check holds whether or not cancelling the idle
  // tasks publishes something. Published reads until silence, so the exact comparison after the
  // pause sees just the pause.
  EXPECT_NE(std::find(pub.begin(), pub.end(), "tarve_task_center." + r.UUID + " cancel"), pub.end());
  // Allowed because no client runs here: nobody acted on the cancel, and the row is still
  // processing.
  ASSERT_TRUE(env_.store->PauseTask(kAnn, r.UUID));
  EXPECT_EQ(Published(1), std::vector<std::string>{"tarve_task_center." + r.UUID + " paused"});
}

TEST_F(StoreTest, ResumeAndRetryMakeTheTaskWaitingAndWakeTheConsumers) {
  auto p = Make(kAnn, "copy", tc::kStatusPaused);
  ASSERT_TRUE(env_.store->ResumeTask(kAnn, p.UUID));
  auto row = env_.Row(p.UUID);
  EXPECT_EQ(row->Status, tc::kStatusWaiting);
  EXPECT_EQ(row->CurrentContent, (nlohmann::json{{"at", 3}}));  // resumes where it stopped
  EXPECT_EQ(row->StartAt, 100);
  EXPECT_EQ(Published(1), std::vector<std::string>{"tarve_task_center.consumer copy"});

  // Retry accepts a paused task as well. Resume would keep its content and start time; retry
  // clears content, start and end, so 100 and 200 become 0.
  for (const char* status : {tc::kStatusFailed, tc::kStatusCancel, tc::kStatusPaused}) {
    auto t = Make(kAnn, "zip", status);
    ASSERT_TRUE(env_.store->RetryTask(kAnn, t.UUID)) << status;
    row = env_.Row(t.UUID);
    EXPECT_EQ(row->Status, tc::kStatusWaiting);
    EXPECT_TRUE(row->CurrentContent.is_null()) << status;  // starts afresh
    EXPECT_EQ(row->StartAt, 0);
    EXPECT_EQ(row->EndAt, 0);
    // Reading the messages in each round keeps the comparison exact: one wake-up per retry, with
    // the task type as its body.
    EXPECT_EQ(Published(1), std::vector<std::string>{"tarve_task_center.consumer zip"});
  }
}

TEST_F(StoreTest, ListFiltersPagesAndHidesSoftDeletedTasks) {
  for (int i = 0; i < 3; ++i) Make(kAnn, "copy", tc::kStatusSuccess);
  auto f = Make(kAnn, "zip", tc::kStatusFailed);
  Make(kBob, "copy", tc::kStatusSuccess);
  // Ann has three "copy" tasks and one "zip" task, so both an empty status and "all" give 4, and
  // Bob's task is left out. With deleted set the answer is 0, because that flag selects
  // soft-deleted tasks and none exist yet.
  struct Case {
    std::string type, status;
    bool deleted;
    int64_t total;
  } cases[] = {
      {"", "", false, 4}, {"", "all", false, 4}, {"copy", "", false, 3}, {"", "failed", false, 1}, {"", "", true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_.store->ListTask(kAnn, c.type, c.status, c.deleted, {})->first, c.total) << c.type << c.status;
  }
  auto [total, page] = env_.store->ListTask(kAnn, "", "", false, {1, 2}).value();
  EXPECT_EQ(total, 4);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].UUID, f.UUID);  // newest first
  // Page 9 of size 2 would begin after 16 rows. The total is still reported, so a client can find
  // its way back to a page that exists.
  auto beyond = env_.store->ListTask(kAnn, "", "", false, {9, 2}).value();
  EXPECT_EQ(beyond.first, 4);
  EXPECT_TRUE(beyond.second.empty());
  // Out-of-range pages: no overflow, no error, a bounded answer.
  struct PageCase {
    // A plain (Page - 1) * PageSize would overflow int64 for the first two rows; page 2 with the
    // largest size begins far past the last task. Pages 0 and -5 are read as the first page, and a
    // size of 0 or below still returns all 4 rows.
    restjson::Pagination page;
    size_t rows;
  } pages[] = {
      {{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()}, 0},
      {{std::numeric_limits<int64_t>::max(), 2}, 0},
      {{2, std::numeric_limits<int64_t>::max()}, 0},
      {{0, 2}, 2},
      {{-5, 2}, 2},
      {{1, 0}, 4},
      {{1, -3}, 4},
  };
  for (const auto& c : pages) {
    auto [n, rows] = env_.store->ListTask(kAnn, "", "", false, c.page).value();
    EXPECT_EQ(n, 4) << c.page.Page << "/" << c.page.PageSize;
    EXPECT_EQ(rows.size(), c.rows) << c.page.Page << "/" << c.page.PageSize;
  }
}

TEST_F(StoreTest, RemoveAndClearNeedATypeOfTheOSServiceAndSoftDeleteForceRemovableSuccesses) {
  auto removable = std::make_shared<Removable>("smart");
  StartClient({removable, std::make_shared<Plain>("codec")});
  // No processor for "copy" is registered in this client, so the type is refused although the task
  // exists and belongs to the caller.
  auto foreign = Make(kAnn, "copy", tc::kStatusSuccess);
  EXPECT_EQ(env_.store->RemoveTask(kAnn, foreign.UUID, false).error().msg, "task type not exist");
  EXPECT_EQ(env_.store->ClearTask(kAnn, "copy", "success").error().msg, "task type not exist");

  auto soft = Make(kAnn, "smart", tc::kStatusSuccess);
  // Without force, a success of a type that has a ForceRemoveProcessor is just marked deleted: the
  // row moves to the deleted list and the processor is not called.
  ASSERT_TRUE(env_.store->RemoveTask(kAnn, soft.UUID, false));
  EXPECT_TRUE(env_.Row(soft.UUID)->Deleted);
  EXPECT_EQ(env_.store->ListTask(kAnn, "smart", "", true, {})->first, 1);
  EXPECT_TRUE(removable->removed.empty());

  auto hard = Make(kAnn, "smart", tc::kStatusSuccess);
  // With force, the processor gets the task and the row goes as well.
  ASSERT_TRUE(env_.store->RemoveTask(kAnn, hard.UUID, true));
  EXPECT_FALSE(env_.Row(hard.UUID));
  EXPECT_EQ(removable->removed, std::vector<std::string>{hard.UUID});

  auto running = Make(kAnn, "codec", tc::kStatusProcessing);
  auto running2 = Make(kAnn, "codec", tc::kStatusProcessing);
  // Discards what was published so far, so that the count below covers the clear alone.
  Published();
  // Clearing running tasks deletes their rows at once, without waiting for a worker to stop, and
  // publishes one message for each of the two.
  ASSERT_TRUE(env_.store->ClearTask(kAnn, "codec", "processing"));
  EXPECT_FALSE(env_.Row(running.UUID));
  EXPECT_FALSE(env_.Row(running2.UUID));
  auto pub = Published(2);
  EXPECT_EQ(pub.size(), 2u);
  auto s1 = Make(kAnn, "smart", tc::kStatusSuccess);
  // Clear follows the same rule as an unforced remove: a success of a force-removable type stays
  // as a soft-deleted row.
  ASSERT_TRUE(env_.store->ClearTask(kAnn, "smart", "success"));
  EXPECT_TRUE(env_.Row(s1.UUID)->Deleted);
}

TEST_F(StoreTest, FailureNoticeGoesToTheAudienceOfTheNotifyType) {
  auto failed = Make(kAnn, "copy", tc::kStatusFailed, "备份");
  failed.ErrMsg = "磁盘已满";
  auto group_failed = Make({"ann", "group", "common"}, "copy", tc::kStatusFailed);
  // Type 1 reaches the user, 2 the owner and namespace, 3 everyone. An unknown type such as 9
  // pushes nothing and still returns success, so the number of notices is compared, not just the
  // status.
  struct Case {
    TaskDO task;
    int notify_type;
    std::string audience;
  } cases[] = {
      {failed, 1, "user:ann"},
      {failed, 2, "ugn:ann-main"},
      {failed, 3, "all"},
      {failed, 9, ""},
      // A stored group-space task carries the user name "group".
      {env_.store->GetTask({"bob", "group", "common"}, group_failed.UUID).value(), 1, "user:group"},
  };
  for (const auto& c : cases) {
    auto before = env_.pusher->All().size();
    ASSERT_TRUE(env_.store->PublishTaskStatusChange(c.task, c.notify_type));
    auto all = env_.pusher->All();
    if (c.audience.empty()) {
      EXPECT_EQ(all.size(), before);
      continue;
    }
    ASSERT_EQ(all.size(), before + 1) << c.audience;
    EXPECT_EQ(all.back().audience, c.audience);
    EXPECT_EQ(all.back().notice.EventName, "server_notice");
    // Failure notices are persistent, unlike the progress notice at the end of this test.
    EXPECT_TRUE(all.back().notice.Persist);
  }
  // The first notice belongs to the first case, so its title and error text are those of the
  // failed task. The environment's translator joins key and arguments with bars, which makes the
  // order of the arguments visible.
  auto n = env_.pusher->Of("server_notice").front().notice.Payload;
  EXPECT_EQ(n["title"], "error.task.task_failed_message");
  EXPECT_EQ(n["content"], "error.task.failed|备份|磁盘已满");
  EXPECT_EQ(n["source"], "system");
  EXPECT_EQ(n["type"], "normal");

  // A task that did not fail is no error: the call succeeds and pushes nothing. A failed task
  // without an owner is refused, since its audience cannot be determined.
  auto ok = Make(kAnn, "copy", tc::kStatusSuccess);
  auto before = env_.pusher->All().size();
  ASSERT_TRUE(env_.store->PublishTaskStatusChange(ok, 2));
  EXPECT_EQ(env_.pusher->All().size(), before);
  TaskDO orphan;
  orphan.Status = tc::kStatusFailed;
  EXPECT_FALSE(env_.store->PublishTaskStatusChange(orphan, 2));

  tc::ProgressRecord pr;
  pr.Id = failed.UUID;
  env_.store->PublishProgress(kAnn, 2, pr);
  auto prog = env_.pusher->Of("server_progress_update");
  ASSERT_EQ(prog.size(), 1u);
  EXPECT_FALSE(prog[0].notice.Persist);
  EXPECT_EQ(prog[0].notice.Payload["id"], failed.UUID);
}

// The listed task in its claimed state, as the client hands it to the claim.
TaskDO Claimed(const TaskDO& listed) {
  TaskDO t = listed.Detached();
  t.Status = tc::kStatusProcessing;
  // A start time no other step writes, so finding it in a row proves that a claim changed that
  // row.
  t.StartAt = 4242;
  return t;
}

TEST_F(StoreTest, ClaimWinsOnceAndOnlyWhileTheListedTaskIsStillWaiting) {
  auto t = Make(kAnn, "copy", tc::kStatusWaiting);
  auto listed = env_.store->GetTask(kAnn, t.UUID).value();
  // The claim matches on the row's id as well as uuid and owner, so a listing without an id could
  // not win.
  ASSERT_NE(listed.Id, 0u);
  EXPECT_EQ(env_.store->ClaimTask(Claimed(listed)), true);
  auto row = env_.Row(t.UUID);
  EXPECT_EQ(row->Status, tc::kStatusProcessing);
  EXPECT_EQ(row->StartAt, 4242);
  // The same listing claimed again, by this worker or another: lost, row unchanged.
  auto again = Claimed(listed);
  // A different start time shows whether the losing claim wrote anything: the row must keep 4242
  // and not turn to 1.
  again.StartAt = 1;
  EXPECT_EQ(env_.store->ClaimTask(again), false);
  EXPECT_EQ(env_.Row(t.UUID)->StartAt, 4242);

  struct Case {
    const char* name;
    std::function<void(TaskDO& row)> after_listing;  // what happened to the stored task
    std::function<void(TaskDO& claim)> forge;        // how the claim differs from the listing
    std::string status;                              // the row's status afterwards ("gone": none)
  } cases[] = {
      // A cancel of a waiting task of a non-persistent type removes its row.
      {"cancelled", [&](TaskDO& r) { ASSERT_TRUE(env_.store->CancelTask(kAnn, r.UUID)); }, nullptr, "gone"},
      {"cancelled, row kept",
       [&](TaskDO& r) {
         // Updating as persistent keeps the row, so here the claim meets an existing row in the
         // wrong status; in the case before, it meets no row.
         r.Status = tc::kStatusCancel;
         ASSERT_TRUE(env_.store->UpdateTask(r, true));
       },
       nullptr, tc::kStatusCancel},
      {"paused",
       [&](TaskDO& r) {
         r.Status = tc::kStatusPaused;
         ASSERT_TRUE(env_.store->UpdateTask(r, true));
       },
       nullptr, tc::kStatusPaused},
      {"another owner", nullptr, [](TaskDO& c) { c.UGN = kBob; }, tc::kStatusWaiting},
      {"another row's id", nullptr, [](TaskDO& c) { c.Id += 1000; }, tc::kStatusWaiting},
      {"another uuid", nullptr, [](TaskDO& c) { c.UUID = tc::NewUUID(); }, tc::kStatusWaiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = Make(kAnn, "zip", tc::kStatusWaiting);
    // Taken before the stored task changes, so the claim carries the outdated listing a slow
    // worker would hold. After the change it would no longer test that.
    auto claim = Claimed(made);
    if (c.after_listing) c.after_listing(made);
    if (c.forge) c.forge(claim);
    EXPECT_EQ(env_.store->ClaimTask(claim), false);
    auto after = env_.Row(made.UUID);
    if (c.status == "gone") {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->Status, c.status);
      // A lost claim must leave the start time alone too, not just the status.
      EXPECT_NE(after->StartAt, 4242);
    }
  }
}

TEST_F(StoreTest, OfManySimultaneousClaimsExactlyOneWins) {
  for (int round = 0; round < 5; ++round) {
    auto t = Make(kAnn, "copy", tc::kStatusWaiting);
    // Six claims compete for one waiting row: the first UPDATE to take effect moves it out of
    // "waiting", and the other five then match no row. Each call builds its own claim from t,
    // which the threads merely read. Five rounds give the timing several chances to vary.
    auto race = tc::testing::RaceClaims(6, [&] { return env_.store->ClaimTask(Claimed(t)); });
    EXPECT_EQ(race.won, 1) << round;
    EXPECT_EQ(race.lost, 5) << round;  // a losing claim is an answer, not an error
  }
}

// A recording processor of the OS service's own client.
struct Recording : tc::Processor, tc::RunProcessor {
  explicit Recording(std::string t) : type(std::move(t)) {}
  std::optional<TaskTypeDO> Config() override { return tc::NewTaskTypeDOBuilder().TaskType(type).TaskName(type).Build(); }
  tvl::Status Run(TaskDO& t) override {
    // The client calls Run away from the test's own flow, so the list is guarded and Runs hands
    // out a copy.
    std::lock_guard lk(mu);
    runs.push_back(t.UUID);
    return tvl::Ok();
  }
  std::vector<std::string> Runs() {
    std::lock_guard lk(mu);
    return runs;
  }
  std::string type;
  std::mutex mu;
  std::vector<std::string> runs;
};

TEST_F(StoreTest, TaskCancelledBetweenTheListingAndTheClaimNeverRuns) {
  auto target = Make(kAnn, "copy", tc::kStatusWaiting);
  // The user's cancel lands after the client listed the task and before it claims it.
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  // The hook sees the listed tasks before the client goes on to claim them, which places the
  // cancel exactly between the two steps without relying on timing.
  auto hooked = std::make_shared<tc::testing::HookedStore>(env_.store, [&](const std::vector<TaskDO>& listed) {
    for (const auto& t : listed) {
      if (t.UUID != target.UUID) continue;
      std::lock_guard lk(m);
      // Cancels once only: the row is gone afterwards, and a second cancel would fail the
      // expectation.
      if (cancelled) continue;
      EXPECT_TRUE(env_.store->CancelTask(kAnn, t.UUID));
      cancelled = true;
      cv.notify_all();
    }
  });
  // The client works on the hooked store, not on env_.store directly, which is why StartClient is
  // not used here.
  auto c = tc::TaskCenter::Create(env_.nc, hooked);
  ASSERT_TRUE(c);
  client_ = *c;
  auto proc = std::make_shared<Recording>("copy");
  // The hook and the processor are in place by now, so the first listing of "copy" already passes
  // through the hook.
  client_->RegisterTaskType(proc);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return cancelled; }));
  }
  // Filed after the cancel: listed only once the loop is past the lost claim.
  auto next = std::make_shared<TaskDO>();
  // No uuid is set here; the one used below is what RequestTask left in the task.
  next->UGN = kAnn;
  next->TaskType = "copy";
  ASSERT_TRUE(client_->RequestTask(next));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The row disappears once the task has finished, which serves as the signal that the loop went
  // on after the lost claim. The deadline keeps a stuck client from hanging the test.
  while (env_.Row(next->UUID) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(env_.Row(next->UUID));  // ran to success, and a non-persistent row goes
  client_->Shutdown();
  EXPECT_FALSE(env_.Row(target.UUID));
  // Exactly one run, that of the later task, shows both that the cancelled task was skipped and
  // that losing its claim did not stop the client.
  EXPECT_EQ(proc->Runs(), std::vector<std::string>{next->UUID});
}

}  // namespace
}  // namespace tvl::taskstore
