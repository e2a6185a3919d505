/*
 * Starts the task store through the holder on fake services that lead to a test database and a
 * test bus, then follows tasks through it. One scenario runs in order: a start without connection
 * fails, a task is left in processing, a good start marks it failed, a new task fails in its
 * processor and is pushed as a notice, and a further start changes nothing. The order matters,
 * because the leftover row has to exist before the store starts.
 */
#include "os/internal/application/taskstore_init.h"

#include <gtest/gtest.h>

#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/pkg/taskstore/testing/store_env.h"

namespace tvl::application {
namespace {

namespace tc = taskcenter;
namespace fakes = osservice::fakes;

// The fakes of the container with the store's real servers behind them.
class SysRDB : public fakes::FakeRDB {
 public:
  SysRDB(taskstore::testing::StoreEnv* env, std::shared_ptr<fakes::Journal> j) : FakeRDB("rdb", std::move(j)), env_(env) {}
  // Sends the store's transactions to the environment's database, so rows written by the store can
  // be read back through env.
  Status ExecSys(const std::function<Status(db::Handle&)>& fn) override { return env_->Tx(fn); }

 private:
  taskstore::testing::StoreEnv* env_;
};
class Pushes : public fakes::FakeNotification {
 public:
  using FakeNotification::FakeNotification;
  Status PublishToUGN(const osentity::UserGroupNamespace& ugn, const osentity::CommonNotify& n) override {
    // Keeps the space and the event name as one string, for example "ann-main server_notice".
    events.push_back(ugn.String() + " " + n.EventName);
    return Ok();
  }
  std::vector<std::string> events;
};
class Bus : public fakes::FakeMessage {
 public:
  Bus(natsasync::Connection nc, std::shared_ptr<fakes::Journal> j) : FakeMessage("message", std::move(j)), nc_(nc) {}
  natsasync::Connection GetNatsConn() override { return nc_; }

 private:
  natsasync::Connection nc_;
};

// Registers the type smart and fails each run, so the error text can be followed into the task
// row.
struct Failing : tc::Processor, tc::RunProcessor {
  std::optional<tc::TaskTypeDO> Config() override { return tc::NewTaskTypeDOBuilder().TaskType("smart").TaskName("自检").Build(); }
  tvl::Status Run(tc::TaskDO&) override { return tvl::Err("disk gone"); }
};

TEST(TaskStoreInitTest, StartsTheStoreAndTheOSClientOnceOnTheServices) {
  taskstore::testing::StoreEnv env;
  auto st = env.Open();
  ASSERT_TRUE(st) << st.error().msg;
  auto j = std::make_shared<fakes::Journal>();
  auto rdb = std::make_shared<SysRDB>(&env, j);
  auto pushes = std::make_shared<Pushes>("notification", j);

  TaskStoreHolder holder;
  // An empty connection is an error and leaves the holder empty, so the later Init with a real
  // connection can still succeed.
  EXPECT_FALSE(holder.Init(rdb, pushes, std::make_shared<Bus>(natsasync::Connection(), j)));
  EXPECT_EQ(holder.Store(), nullptr);

  // A task left running by an earlier start.
  tc::TaskDO left;
  left.UGN = {"ann", "ann", "main"};
  left.UUID = "left";
  left.TaskType = "smart";
  left.Status = tc::kStatusWaiting;
  // Saved as waiting first and then updated to processing, the state of a task whose process ended
  // in the middle of its run.
  ASSERT_TRUE(env.store->SaveTask(left));
  left.Status = tc::kStatusProcessing;
  ASSERT_TRUE(env.store->UpdateTask(left, false));

  int registered = 0;
  ASSERT_TRUE(holder.Init(rdb, pushes, std::make_shared<Bus>(env.nc, j), [&](tc::TaskCenter& c) {
    ++registered;
    c.RegisterTaskType(std::make_shared<Failing>());
  }));
  ASSERT_NE(holder.Store(), nullptr);
  // Nobody is working on that task any more, so the start closes it as failed instead of leaving
  // it in processing.
  EXPECT_EQ(env.Row("left")->Status, tc::kStatusFailed);
  EXPECT_EQ(env.Row("left")->ErrMsg, "执行中断");

  // The OS service's own processors run its tasks; a failure is pushed to the space.
  auto t = tc::NewTaskDOBuilder().UGN({"ann", "ann", "main"}).TaskType("smart").TaskTitle("sda").Build();
  ASSERT_TRUE(tc::Client()->RequestTask(t));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The task runs in the background, so its row is polled for up to ten seconds. The row is tested
  // for existence first, as it may not be written yet.
  while (std::chrono::steady_clock::now() < until && !(env.Row(t->UUID) && env.Row(t->UUID)->Status == "failed"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(env.Row(t->UUID)->ErrMsg, "disk gone");
  EXPECT_NE(std::find(pushes->events.begin(), pushes->events.end(), "ann-main server_notice"), pushes->events.end());

  ASSERT_TRUE(holder.Init(rdb, pushes, std::make_shared<Bus>(env.nc, j), [&](tc::TaskCenter&) { ++registered; }));
  // The second call passed a different registration function; the count staying at 1 shows it was
  // not run.
  EXPECT_EQ(registered, 1);
  // Stops the client while the environment it works on still exists; env is destroyed only at the
  // end of the test.
  tc::Client()->Shutdown();
}

}  // namespace
}  // namespace tvl::application
