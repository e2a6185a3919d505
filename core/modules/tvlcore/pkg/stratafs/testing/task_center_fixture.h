// The shared set-up of the task tests: pool spaces of a sandbox root (SpacesTest), a
// real NATS server and the real task-center client over it, its tasks kept in memory.
//
//   class CopyTaskTest : public testing::TaskCenterTest {
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(StartTaskCenter({std::make_shared<SFSCopyTaskProcessor>()}));
//       CopyEnv env;
//       env.request_task = [this](auto t) { return RequestTask(t); };
//       SetCopyEnv(env);
//     }
//     void TearDown() override { StopTaskCenter(); SetCopyEnv({}); TaskCenterTest::TearDown(); }
//   };
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/task-center/client.h"
#include "common/task-center/testing/memory_store.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"

namespace tvl::stratafs::testing {

// Holds a run after its first block (the run's block hook calls Hold) until the run
// is stopped, or 10 s have passed.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  void Hold(std::stop_token ctx) {
    {
      std::lock_guard lk(mu);
      if (reached) return;
      reached = true;
      cv.notify_all();
    }
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !ctx.stop_requested() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Whether a run reached the gate within 10 s.
  bool WaitReached() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return reached; });
  }
};

class TaskCenterTest : public SpacesTest {
 protected:
  // Sets up the spaces, starts the server and the client with these task types.
  // Call from SetUp through ASSERT_NO_FATAL_FAILURE.
  void StartTaskCenter(const std::vector<std::shared_ptr<taskcenter::Processor>>& types) {
    ASSERT_NO_FATAL_FAILURE(SpacesTest::SetUp());
    ASSERT_TRUE(nats_.Start());
    auto c = natsasync::Dial(nats_.url(), std::chrono::seconds(5));
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    auto tc = taskcenter::TaskCenter::Create(conn_, store_);
    ASSERT_TRUE(tc);
    task_center_ = *tc;
    for (const auto& t : types) task_center_->RegisterTaskType(t);
  }
  // Shuts the client down: no task runs after this. A test calls it before it takes
  // away what its tasks use; TearDown calls it too.
  void StopTaskCenter() {
    if (task_center_) task_center_->Shutdown();
    task_center_.reset();
  }
  void TearDown() override {
    StopTaskCenter();
    SpacesTest::TearDown();
  }

  // Files a task with the client, remembering it as the last one (from any thread).
  Status RequestTask(std::shared_ptr<taskcenter::TaskDO> t) {
    {
      std::lock_guard lk(last_mu_);
      last_uuid_ = t->UUID;
    }
    return task_center_->RequestTask(std::move(t));
  }
  std::string LastTask() {
    std::lock_guard lk(last_mu_);
    return last_uuid_;
  }
  void ForgetLastTask() {
    std::lock_guard lk(last_mu_);
    last_uuid_.clear();
  }
  // The end of the last task, by the store's status changes (the rows of finished
  // tasks that are not kept go away): "success", "failed", "cancel" or "timeout".
  std::string WaitLastTask(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      const std::string uuid = LastTask();
      for (const auto& c : store_->StatusChanges()) {
        for (const char* s : {taskcenter::kStatusSuccess, taskcenter::kStatusFailed, taskcenter::kStatusCancel}) {
          if (c != uuid + ":" + s) continue;
          // A change is published before its row is written: a failure's message is
          // read once the row holds it.
          if (std::string_view(s) == taskcenter::kStatusFailed) {
            EXPECT_TRUE(store_->WaitStatus(uuid, s));
          }
          return s;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "timeout";
  }
  // The error text of the last task's row ("" without a row).
  std::string ErrMsg() {
    auto t = store_->Get(LastTask());
    return t ? t->ErrMsg : "";
  }

  natsasync::testing::NatsServer nats_;
  natsasync::Connection conn_;
  std::shared_ptr<taskcenter::testing::MemoryStore> store_ = std::make_shared<taskcenter::testing::MemoryStore>();
  std::shared_ptr<taskcenter::TaskCenter> task_center_;

 private:
  std::mutex last_mu_;
  std::string last_uuid_;
};

}  // namespace tvl::stratafs::testing
