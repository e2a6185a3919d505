// The core's claim of a listed task, through the OS service's real task routes on the
// real task store (PostgreSQL): the store decides, the adapter carries its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/web/server.h"
#include "core/internal/tarvehttp/request.h"
#include "common/task-center/testing/claim_race.h"
#include "core/modules/tvlcore/pkg/coretask/coretask.h"
#include "os/cmd/task/routes_task.h"
#include "os/internal/pkg/taskstore/testing/store_env.h"

namespace tvl::core::coretask {
namespace {

namespace tc = taskcenter;
using namespace std::chrono_literals;

const tc::UserGroupNamespace kAnn{"ann", "ann", "main"};

class CoreTaskClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = env_.Open();
    ASSERT_TRUE(st) << st.error().msg;
    auto app = std::make_shared<web::App>();
    cmd::task::RegisterTaskRoutesWith(app->Group("/os").Group(cmd::task::kGroupTask), [this] {
      return serving_.load() ? env_.store : nullptr;
    });
    server_ = std::make_unique<web::Server>(app);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    server_->Start();
    saved_ = tarvehttp::GetOSSettings();
    tarvehttp::OSSettings s;
    s.base_url = "http://127.0.0.1:" + std::to_string(*port);
    s.deadline = 10s;
    tarvehttp::SetOSSettings(s);
  }
  void TearDown() override {
    tarvehttp::SetOSSettings(saved_);
    if (server_) server_->Shutdown(2s);
  }
  // A stored task in the status, as the adapter's listing gives it, claimed.
  tc::TaskDO Stored(const std::string& status) {
    tc::TaskDO t;
    t.UGN = kAnn;
    t.UUID = tc::NewUUID();
    t.TaskType = "tarvelle_sfs_copy";
    t.Status = status;
    EXPECT_TRUE(env_.store->SaveTask(t));
    t.Status = tc::kStatusProcessing;
    t.StartAt = 77;
    return t;
  }

  taskstore::testing::StoreEnv env_;
  std::atomic<bool> serving_{true};
  std::unique_ptr<web::Server> server_;
  tarvehttp::OSSettings saved_;
  TaskCenter adapter_;
};

TEST_F(CoreTaskClaim, AWaitingTaskIsWonOnceAndATaskNoLongerWaitingIsLost) {
  auto t = Stored(tc::kStatusWaiting);
  EXPECT_EQ(adapter_.ClaimTask(t), true);
  EXPECT_EQ(env_.Row(t.UUID)->Status, tc::kStatusProcessing);
  EXPECT_EQ(env_.Row(t.UUID)->StartAt, 77);
  EXPECT_EQ(adapter_.ClaimTask(t), false);

  for (const char* status : {tc::kStatusCancel, tc::kStatusPaused}) {
    auto other = Stored(status);
    EXPECT_EQ(adapter_.ClaimTask(other), false) << status;
    EXPECT_EQ(env_.Row(other.UUID)->Status, status);
  }
  // No answer from the store is an error, not a lost claim: the task stays waiting.
  serving_ = false;
  auto w = Stored(tc::kStatusWaiting);
  auto r = adapter_.ClaimTask(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "task store not ready");
  EXPECT_EQ(env_.Row(w.UUID)->Status, tc::kStatusWaiting);
}

TEST_F(CoreTaskClaim, OfSimultaneousClaimsThroughTheRoutesExactlyOneWins) {
  auto t = Stored(tc::kStatusWaiting);
  auto race = tc::testing::RaceClaims(6, [&] { return adapter_.ClaimTask(t); });
  EXPECT_EQ(race.won, 1);
  EXPECT_EQ(race.lost, 5);
}

// A start of the core settles what an earlier run of it left "processing" (killed
// mid-copy): its own types only, at once, so that the user can retry. A task the new
// run has claimed since its start stays its own.
TEST_F(CoreTaskClaim, StartMarksTheProcessingTasksOfTheCoresOwnTypesFailed) {
  auto copy = Stored(tc::kStatusProcessing);
  tc::TaskDO codec;
  codec.UGN = kAnn;
  codec.UUID = tc::NewUUID();
  codec.TaskType = "codec_offline_transcode";
  codec.Status = tc::kStatusProcessing;
  ASSERT_TRUE(env_.store->SaveTask(codec));
  auto waiting = Stored(tc::kStatusWaiting);
  std::this_thread::sleep_for(5ms);  // the rows above were changed before the start
  TaskCenter::Options o;
  o.interrupt_retry = 50ms;
  TaskCenter adapter(o);
  adapter.HandleInterruptTask();
  // Claimed by this run right after its start.
  ASSERT_EQ(adapter.ClaimTask(waiting), true);
  ASSERT_TRUE(adapter.WaitInterruptSettled(20s));
  EXPECT_EQ(env_.Row(copy.UUID)->Status, tc::kStatusFailed);
  EXPECT_EQ(env_.Row(copy.UUID)->ErrMsg, "执行中断");
  EXPECT_EQ(env_.Row(codec.UUID)->Status, tc::kStatusProcessing);  // the OS service's own
  EXPECT_EQ(env_.Row(waiting.UUID)->Status, tc::kStatusProcessing);
  EXPECT_TRUE(env_.store->RetryTask(kAnn, copy.UUID));
}

// The start is never held: while the store cannot answer (not built yet, database
// down) the settling asks again on its own task, and marks once it can.
TEST_F(CoreTaskClaim, StartAsksAgainUntilTheStoreAnswers) {
  auto copy = Stored(tc::kStatusProcessing);
  std::this_thread::sleep_for(5ms);
  serving_ = false;
  TaskCenter::Options o;
  o.interrupt_retry = 50ms;
  o.interrupt_retry_max = 100ms;
  TaskCenter adapter(o);
  adapter.HandleInterruptTask();
  EXPECT_FALSE(adapter.WaitInterruptSettled(300ms));
  EXPECT_EQ(env_.Row(copy.UUID)->Status, tc::kStatusProcessing);
  serving_ = true;
  ASSERT_TRUE(adapter.WaitInterruptSettled(20s));
  EXPECT_EQ(env_.Row(copy.UUID)->Status, tc::kStatusFailed);

  // An adapter that goes while the store still cannot answer stops asking.
  serving_ = false;
  auto brief = std::make_unique<TaskCenter>(o);
  brief->HandleInterruptTask();
  brief.reset();
}

}  // namespace
}  // namespace tvl::core::coretask
