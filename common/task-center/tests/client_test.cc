/*
 * Tests the task-center client end to end against a NATS server, with an in-memory store in place
 * of a real one. A test registers a processor for a type, files tasks and waits for the stored
 * status to change. The processors share a Probe, which records runs and decides how they behave:
 * held at a gate, failing or throwing. Control words and wake-ups travel over the bus, while the
 * hooked and crashing stores force races and errors at chosen moments.
 */
#include "common/sutils/testing/wait.h"
#include "common/task-center/client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/task-center/testing/hooked_store.h"
#include "common/task-center/testing/memory_store.h"

namespace tvl::taskcenter {
namespace {

using namespace std::chrono_literals;
using testing::HookedStore;
using testing::MemoryStore;

// What the test processors saw; shared by every instance of one test.
struct Probe {
  // Guards the counters, the lists and gate_open. The settings that shape a run, from work to
  // run_error apart from gate_open, are read without it, so a test sets them before it registers
  // the type.
  std::mutex mu;
  // The _any variant is needed because Body's wait also takes the run's context, which plain
  // condition_variable can't do.
  std::condition_variable_any cv;
  int running = 0;
  int max_running = 0;
  std::vector<std::string> started;  // uuids in start order
  std::vector<std::string> resumed;
  bool gate_open = false;  // runs that wait on the gate end when it opens
  std::chrono::milliseconds work{0};
  bool wait_for_gate = false;
  bool cancel_fails = false;
  bool pause_fails = false;
  bool run_throws = false;
  std::string run_error;

  // The gate never closes again, so runs that reach it later pass straight through.
  void Open() {
    std::lock_guard lk(mu);
    gate_open = true;
    cv.notify_all();
  }
  // Counts runs ever started, including finished ones but not resumed ones. Returns false when the
  // limit passes first.
  bool WaitStarted(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return started.size() >= n; });
  }
};

// Body of a run: counts concurrency, saves a resume point, waits for the gate or the
// run's context, then returns as the probe says.
tvl::Status Body(Probe& p, TaskDO& task, bool resuming) {
  {
    std::lock_guard lk(p.mu);
    ++p.running;
    // Updated under the same lock as running, so a short overlap between two runs can't be missed.
    p.max_running = std::max(p.max_running, p.running);
    (resuming ? p.resumed : p.started).push_back(task.UUID);
    p.cv.notify_all();
  }
  // Saved before any waiting, so a task paused at the gate already has {"at": 5} to be stored.
  task.SaveCurrentContent(nlohmann::json{{"at", 5}});
  auto ctx = task.GetTaskCtx();
  if (p.work.count() > 0) std::this_thread::sleep_for(p.work);
  // A resumed run skips the gate, so the pause test can finish without opening it.
  if (p.wait_for_gate && !resuming) {
    std::unique_lock lk(p.mu);
    // Ends on the open gate, a stop of the context or after 20 seconds. The result is not looked
    // at, so a stopped run returns Ok like a finished one.
    p.cv.wait_for(lk, ctx, 20s, [&] { return p.gate_open; });
  }
  {
    // Counted down before the throw and the error return below, so a failing run doesn't stay in
    // running.
    std::lock_guard lk(p.mu);
    --p.running;
  }
  if (p.run_throws) throw std::runtime_error("disk vanished");
  if (!p.run_error.empty()) return tvl::Err(p.run_error);
  return tvl::Ok();
}

// Holds what the processors have in common. Each derived type adds operations by inheriting their
// interfaces, and the registration test checks that the ability flags follow from these.
struct BaseProc : Processor {
  BaseProc(std::shared_ptr<Probe> p, TaskTypeDO t) : probe(std::move(p)), type(std::move(t)) {}
  std::optional<TaskTypeDO> Config() override { return type; }
  std::shared_ptr<Probe> probe;
  TaskTypeDO type;
};

// Offers all four operations. Run and Resume share Body and differ only in the list they record
// the uuid in and in waiting at the gate.
struct FullProc : BaseProc, RunProcessor, PauseProcessor, ResumeProcessor, CancelProcessor {
  using BaseProc::BaseProc;
  tvl::Status Run(TaskDO& t) override { return Body(*probe, t, false); }
  tvl::Status Resume(TaskDO& t) override { return Body(*probe, t, true); }
  tvl::Status Pause(TaskDO&) override {
    if (probe->pause_fails) return tvl::Err("cannot pause");
    return tvl::Ok();
  }
  tvl::Status Cancel(TaskDO&) override {
    if (probe->cancel_fails) return tvl::Err("cannot cancel");
    return tvl::Ok();
  }
};

struct RunOnlyProc : BaseProc, RunProcessor {
  using BaseProc::BaseProc;
  tvl::Status Run(TaskDO& t) override { return Body(*probe, t, false); }
};

struct CancelOnlyProc : BaseProc, CancelProcessor {
  using BaseProc::BaseProc;
  tvl::Status Cancel(TaskDO&) override { return tvl::Ok(); }
};

// Fills in a task name as well, since a type without one is not registered. The default is
// non-persistent, so a successful task's row disappears and tests wait for "gone".
TaskTypeDO Type(std::string name, int64_t limit = 0, bool persistent = false) {
  return NewTaskTypeDOBuilder().TaskType(name).TaskName(name + " task").Limit(limit).Persistent(persistent).Build();
}

// Each test gets its own server, connection, store and client. The members are declared so that
// the connection and client are destroyed before the server they talk to.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    auto c = natsasync::Dial(server_.url(), 5s);
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    auto tc = TaskCenter::Create(conn_, store_);
    ASSERT_TRUE(tc);
    client_ = *tc;
  }
  void TearDown() override {
    // Opened before Shutdown, which waits for runs: a run still held at the gate would otherwise
    // delay the end of the test.
    if (probe_) probe_->Open();
    if (client_) client_->Shutdown();
    client_.reset();
  }

  // Files a task for a fixed user and returns it even when the request fails, so a test can go on
  // to use its UUID.
  std::shared_ptr<TaskDO> Request(const std::string& type, const std::string& title = "t") {
    auto t = NewTaskDOBuilder().UGN({"ann", "ann", "main"}).TaskType(type).TaskTitle(title).Build();
    EXPECT_TRUE(client_->RequestTask(t));
    return t;
  }
  // Sends a control word to one task, on the subject that its EventUUID gives. The flush pushes
  // the word out before the test goes on.
  void Send(const std::shared_ptr<TaskDO>& t, const std::string& word) {
    auto subject = t->EventUUID();
    ASSERT_TRUE(conn_.Publish(subject, word));
    (void)conn_.Flush(2s);
  }

  natsasync::testing::NatsServer server_;
  natsasync::Connection conn_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<TaskCenter> client_;
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
};

TEST_F(ClientTest, RequestTaskRefusesIncompleteTasks) {
  EXPECT_EQ(client_->RequestTask(nullptr).error().msg, "task is empty");
  // The first case lacks both values and expects the ugn error, which fixes the order of the
  // checks: ugn first, then type.
  struct Case {
    UserGroupNamespace ugn;
    std::string type, err;
  } cases[] = {
      {{}, "", "ugn is empty"},
      {{}, "copy", "ugn is empty"},
      {{"ann", "ann", "main"}, "", "taskType is empty"},
  };
  for (const auto& c : cases) {
    auto t = NewTaskDOBuilder().UGN(c.ugn).TaskType(c.type).Build();
    auto st = client_->RequestTask(t);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().msg, c.err);
  }
}

TEST_F(ClientTest, RegistrationNeedsANamedTypeAndAtLeastOneOperation) {
  struct ConfigOnly : BaseProc {
    using BaseProc::BaseProc;
  };
  // The first two must be refused: "nothing" has a config but no operation, and "noname" can run
  // but has no task name. One operation is enough, as "cancel-only" shows.
  client_->RegisterTaskType(std::make_shared<ConfigOnly>(probe_, Type("nothing")));
  client_->RegisterTaskType(std::make_shared<RunOnlyProc>(probe_, NewTaskTypeDOBuilder().TaskType("noname").Build()));
  client_->RegisterTaskType(std::make_shared<CancelOnlyProc>(probe_, Type("cancel-only")));
  client_->RegisterTaskType(std::make_shared<FullProc>(probe_, Type("full")));
  EXPECT_EQ(client_->GetTaskType("nothing").error().msg, "task type not exist");
  EXPECT_FALSE(client_->GetTaskProcessor("noname"));
  auto c = client_->GetTaskType("cancel-only");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AbilityFlag, AbilityCancel);
  EXPECT_EQ(c->NotifyType, NotifyUGN);
  EXPECT_EQ(c->RateType, RateCount);
  EXPECT_EQ(client_->GetTaskType("full")->AbilityFlag, AbilityRun | AbilityPause | AbilityResume | AbilityCancel);
}

TEST_F(ClientTest, InitSettlesTasksLeftProcessing) {
  // A fresh store, because SetUp's client already used store_. The count of 1 below therefore
  // comes from this Create alone.
  auto store = std::make_shared<MemoryStore>();
  TaskDO left;
  left.UUID = "left";
  left.TaskType = "x";
  left.Status = kStatusProcessing;
  ASSERT_TRUE(store->SaveTask(left));
  auto tc = TaskCenter::Create(conn_, store);
  ASSERT_TRUE(tc);
  EXPECT_EQ(store->interrupt_calls(), 1);
  EXPECT_EQ(store->Get("left")->Status, kStatusFailed);
}

TEST_F(ClientTest, LimitOneRunsTasksStrictlyOneAfterAnotherOldestFirst) {
  // Gives each run a duration, so that two runs at once would show up as max_running 2.
  probe_->work = 20ms;
  std::vector<std::shared_ptr<TaskDO>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(Request("one"));  // filed before the type is served
  client_->RegisterTaskType(std::make_shared<RunOnlyProc>(probe_, Type("one", 1)));
  for (auto& t : tasks) ASSERT_TRUE(store_->WaitStatus(t->UUID, "gone"));
  std::lock_guard lk(probe_->mu);
  EXPECT_EQ(probe_->max_running, 1);
  // Tasks were filed in this order and the store lists by rising id, so the start order must match
  // it exactly.
  std::vector<std::string> want;
  for (auto& t : tasks) want.push_back(t->UUID);
  EXPECT_EQ(probe_->started, want);
}

TEST_F(ClientTest, TypeLimitCapsConcurrentRunsAcrossWakeUps) {
  struct Case {
    int64_t limit;
    // The number of runs expected at once. Limit 3 gives 3, while limit 0 does not mean unlimited:
    // the client falls back to 10.
    int want;
  } cases[] = {{3, 3}, {0, 10}};
  for (const auto& c : cases) {
    auto probe = std::make_shared<Probe>();
    // Holds every run, so the number running can only grow until the cap stops it.
    probe->wait_for_gate = true;
    const std::string name = "cap" + std::to_string(c.limit);
    client_->RegisterTaskType(std::make_shared<RunOnlyProc>(probe, Type(name, c.limit)));
    // Two tasks run; the loop finds nothing more and ends while they still run.
    std::vector<std::shared_ptr<TaskDO>> tasks{Request(name), Request(name)};
    // With limit 3, two runs now hold slots and six more tasks follow, eight in all. Only one of
    // the six may start. If the new loop forgot the first two, five would run.
    ASSERT_TRUE(probe->WaitStarted(2));
    std::this_thread::sleep_for(50ms);
    // A new loop starts for the next tasks: the two running ones still count.
    for (int i = 0; i < c.want + 3; ++i) tasks.push_back(Request(name));
    ASSERT_TRUE(probe->WaitStarted(c.want));
    // Leaves time for a run too many to start. Without the pause the equality checks could pass
    // too early.
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lk(probe->mu);
      EXPECT_EQ(probe->running, c.want) << name;
      EXPECT_EQ(probe->started.size(), static_cast<size_t>(c.want)) << name;
    }
    // Each finished run frees its slot, so the remaining tasks must follow without another
    // wake-up, still within the cap.
    probe->Open();
    for (auto& t : tasks) ASSERT_TRUE(store_->WaitStatus(t->UUID, "gone"));
    std::lock_guard lk(probe->mu);
    EXPECT_EQ(probe->max_running, c.want) << name;
    EXPECT_EQ(probe->started.size(), tasks.size());
  }
}

TEST_F(ClientTest, TaskFiledWhileTheLoopWaitsForASlotIsPickedUp) {
  probe_->wait_for_gate = true;
  client_->RegisterTaskType(std::make_shared<RunOnlyProc>(probe_, Type("slot", 1)));
  auto first = Request("slot");
  ASSERT_TRUE(probe_->WaitStarted(1));
  auto second = Request("slot");
  auto third = Request("slot");
  // The only slot is taken, so the second task must still be unclaimed after this pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(store_->Get(second->UUID)->Status, kStatusWaiting);
  // No wake-up is sent here. The two waiting tasks must start just because the first run gave back
  // its slot.
  probe_->Open();
  for (auto& t : {first, second, third}) ASSERT_TRUE(store_->WaitStatus(t->UUID, "gone"));
}

TEST_F(ClientTest, OutcomesOfARunAreRecorded) {
  struct Case {
    std::string name;
    bool persistent;
    bool throws;
    std::string error;
    std::string status, err_msg;
  } cases[] = {
      {"ok-persistent", true, false, "", kStatusSuccess, ""},
      {"error", false, false, "no space left", kStatusFailed, "no space left"},
      // A crash ends the task as failed instead of leaving it "processing".
      {"crash", false, true, "", kStatusFailed, "disk vanished"},
  };
  for (const auto& c : cases) {
    auto probe = std::make_shared<Probe>();
    probe->run_throws = c.throws;
    probe->run_error = c.error;
    client_->RegisterTaskType(std::make_shared<RunOnlyProc>(probe, Type(c.name, 0, c.persistent)));
    auto t = Request(c.name);
    ASSERT_TRUE(store_->WaitStatus(t->UUID, c.status)) << c.name;
    auto row = store_->Get(t->UUID);
    EXPECT_EQ(row->ErrMsg, c.err_msg) << c.name;
    EXPECT_GT(row->StartAt, 0) << c.name;
    // Equal times are allowed, since a run without work can start and end within one tick.
    EXPECT_GE(row->EndAt, row->StartAt) << c.name;
  }
}

TEST_F(ClientTest, ProcessorWithoutRunEndsItsTaskAsFailed) {
  // The type can be registered because it has Cancel, yet its task has nothing to run and must end
  // as failed, not wait forever.
  client_->RegisterTaskType(std::make_shared<CancelOnlyProc>(probe_, Type("cannot-run")));
  auto t = Request("cannot-run");
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusFailed));
}

TEST_F(ClientTest, PauseThenResumeContinuesFromTheResumePoint) {
  probe_->wait_for_gate = true;
  client_->RegisterTaskType(std::make_shared<FullProc>(probe_, Type("media", 0, true)));
  auto t = Request("media");
  ASSERT_TRUE(probe_->WaitStarted(1));
  // The word is sent only once the run has started and the store shows the claim, so the pause
  // meets a task that is really in progress.
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusProcessing));
  Send(t, "paused");
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusPaused));
  EXPECT_EQ(store_->Get(t->UUID)->CurrentContent, (nlohmann::json{{"at", 5}}));
  const int64_t started_at = store_->Get(t->UUID)->StartAt;

  // The store's resume: back to waiting, then a wake-up on the bus.
  store_->SetWaiting(t->UUID, false);
  ASSERT_TRUE(client_->TriggerTaskConsumer("media"));
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusSuccess));
  std::lock_guard lk(probe_->mu);
  EXPECT_EQ(probe_->resumed, std::vector<std::string>{t->UUID});
  // Still one start: the second leg went through Resume and did not begin the work again.
  EXPECT_EQ(probe_->started.size(), 1u);
  EXPECT_EQ(store_->Get(t->UUID)->StartAt, started_at);  // a resumed task keeps its start
}

TEST_F(ClientTest, CancelEndsTheRunAndRemovesANonPersistentTask) {
  probe_->wait_for_gate = true;
  client_->RegisterTaskType(std::make_shared<FullProc>(probe_, Type("cancel-me")));
  auto t = Request("cancel-me");
  ASSERT_TRUE(probe_->WaitStarted(1));
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusProcessing));
  Send(t, "cancel");
  // The type is non-persistent, so a recorded cancel removes the row. The status has to be read
  // from the list of reported changes.
  ASSERT_TRUE(store_->WaitStatus(t->UUID, "gone"));
  auto changes = store_->StatusChanges();
  EXPECT_EQ(changes.back(), t->UUID + ":cancel");
  // Only the control word reported the end: the run's own end did not.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(store_->StatusChanges().back(), t->UUID + ":cancel");
}

TEST_F(ClientTest, FailedCancelOrPauseEndsTheTaskAsFailed) {
  for (const char* word : {"cancel", "paused"}) {
    auto probe = std::make_shared<Probe>();
    // Keeps the run busy, so the control word arrives before the task can end by itself.
    probe->wait_for_gate = true;
    probe->cancel_fails = true;
    probe->pause_fails = true;
    const std::string name = std::string("refuse-") + word;
    client_->RegisterTaskType(std::make_shared<FullProc>(probe, Type(name)));
    auto t = Request(name);
    ASSERT_TRUE(probe->WaitStarted(1));
    ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusProcessing));
    Send(t, word);
    ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusFailed)) << word;
    // The stored message is the error of the operation that refused: "cancel" gives "cannot
    // cancel" and "paused" gives "cannot pause".
    EXPECT_EQ(store_->Get(t->UUID)->ErrMsg, std::string("cannot ") + (word[0] == 'c' ? "cancel" : "pause"));
    // TearDown opens only the fixture's own probe, so this local one must be opened here.
    probe->Open();
  }
}

TEST_F(ClientTest, ControlWordsWithoutTheOperationOrOfAnotherShapeAreIgnored) {
  probe_->wait_for_gate = true;
  client_->RegisterTaskType(std::make_shared<RunOnlyProc>(probe_, Type("plain", 0, true)));
  auto t = Request("plain");
  ASSERT_TRUE(probe_->WaitStarted(1));
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusProcessing));
  // This processor has neither Pause nor Cancel, so the first two words have no operation to call.
  // The last two are not control words at all.
  for (const char* w : {"paused", "cancel", "cancelled", "stop"}) Send(t, w);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(store_->Get(t->UUID)->Status, kStatusProcessing);
  // The run was not disturbed by the words, so it must still be able to end as a success.
  probe_->Open();
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusSuccess));
}

TEST_F(ClientTest, WakeUpOnTheBusStartsTheLoopOfTheProcessThatServesTheType) {
  // A second process that files tasks of a type it does not serve.
  auto c2 = natsasync::Dial(server_.url(), 5s);
  ASSERT_TRUE(c2);
  auto other = TaskCenter::Create(*c2, store_);
  ASSERT_TRUE(other);
  client_->RegisterTaskType(std::make_shared<RunOnlyProc>(probe_, Type("remote", 0, true)));
  // The registration's loop looks once, finds nothing and ends.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (store_->extract_calls() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // The listing is counted while it runs, so the loop needs a little longer to see the empty
  // result and end.
  std::this_thread::sleep_for(50ms);
  auto t = NewTaskDOBuilder().UGN({"bob", "bob", "main"}).TaskType("remote").Build();
  ASSERT_TRUE((*other)->RequestTask(t));
  std::this_thread::sleep_for(100ms);
  // Filing through a client that doesn't serve the type starts nothing in the other one. Only the
  // wake-up below does.
  EXPECT_EQ(store_->Get(t->UUID)->Status, kStatusWaiting);
  ASSERT_TRUE((*other)->TriggerTaskConsumer("remote"));
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusSuccess));
  (*other)->Shutdown();
}

TEST_F(ClientTest, ClaimThatCannotBeRecordedLeavesTheTaskWaiting) {
  // Set before the task is filed, so each claim made until the switch is turned back gets an
  // error.
  store_->FailUpdates(true);
  client_->RegisterTaskType(std::make_shared<RunOnlyProc>(probe_, Type("flaky", 0, true)));
  auto t = Request("flaky");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(store_->Get(t->UUID)->Status, kStatusWaiting);
  {
    std::lock_guard lk(probe_->mu);
    // The run must not start before its claim is recorded, otherwise the same task could run again
    // later.
    EXPECT_TRUE(probe_->started.empty());
  }
  store_->FailUpdates(false);
  // The failed claim left the row waiting, so one wake-up is enough to have it listed and claimed
  // again.
  ASSERT_TRUE(client_->TriggerTaskConsumer("flaky"));
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusSuccess));
}

TEST_F(ClientTest, FinalStateReportPublishesTheProgressAsFinished) {
  struct Counting : BaseProc, RunProcessor {
    using BaseProc::BaseProc;
    tvl::Status Run(TaskDO& t) override {
      t.StartProgress(4);
      // Stops at 2 of 4, or half. The final report must still show Current 4 and Percent "1", so
      // the client completes the progress itself on success.
      t.IncrementProgress(2);
      return tvl::Ok();
    }
  };
  auto type = Type("count", 0, true);
  type.NotifyPercentInterval = 0.9;
  client_->RegisterTaskType(std::make_shared<Counting>(probe_, type));
  auto t = Request("count");
  ASSERT_TRUE(store_->WaitStatus(t->UUID, kStatusSuccess));
  auto last = store_->Progresses().back().progress;
  EXPECT_EQ(last.Status, kStatusSuccess);
  EXPECT_EQ(last.Percent, "1");
  EXPECT_EQ(last.Current, 4);
  EXPECT_EQ(store_->Get(t->UUID)->Progress->Snapshot().Status, kStatusSuccess);
}

// Waits (bounded) until the condition holds; checked every few milliseconds.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = 10s) {
  return sutils::testing::WaitUntil(cond, limit, 2ms);
}

TEST_F(ClientTest, TaskCancelledOrPausedAfterTheListingIsSkippedAndNeverRuns) {
  // Both states take the task out of waiting, which is what makes ClaimTask answer false.
  for (const std::string status : {kStatusCancel, kStatusPaused}) {
    SCOPED_TRACE(status);
    auto store = std::make_shared<MemoryStore>();
    auto probe = std::make_shared<Probe>();
    // The moment between the listing and the claim: a user cancels or pauses the task.
    std::string target;
    std::atomic<bool> changed{false};
    auto hooked = std::make_shared<HookedStore>(store, [&](const std::vector<TaskDO>& listed) {
      for (const auto& t : listed) {
        // The exchange lets only the first listing of the target change its status, so later
        // listings leave it alone.
        if (t.UUID == target && !changed.exchange(true)) store->SetStatus(t.UUID, status);
      }
    });
    TaskDO waiting;
    waiting.UGN = {"ann", "ann", "main"};
    // Set before the client exists, because the hook reads target from the client's thread.
    waiting.UUID = target = NewUUID();
    waiting.TaskType = "held";
    waiting.Status = kStatusWaiting;
    ASSERT_TRUE(store->SaveTask(waiting));
    auto tc = TaskCenter::Create(conn_, hooked);
    ASSERT_TRUE(tc);
    auto client = *tc;
    client->RegisterTaskType(std::make_shared<FullProc>(probe, Type("held", 0, true)));
    ASSERT_TRUE(Eventually([&] { return changed.load(); }));
    // Filed after the listing, so listed after that claim: the loop goes on past it.
    auto next = NewTaskDOBuilder().UGN({"ann", "ann", "main"}).TaskType("held").Build();
    ASSERT_TRUE(client->RequestTask(next));
    // A success here shows that the loop survived the lost claim and went on to serve the type.
    ASSERT_TRUE(store->WaitStatus(next->UUID, kStatusSuccess));
    // Ends the client's work before the checks below, and before the locals used by the hook go
    // out of scope.
    client->Shutdown();

    EXPECT_EQ(store->Get(target)->Status, status);
    std::lock_guard lk(probe->mu);
    EXPECT_EQ(probe->started, std::vector<std::string>{next->UUID});
    EXPECT_TRUE(probe->resumed.empty());
    // Quietly: the skipped task got no report of any state.
    for (const auto& change : store->StatusChanges()) EXPECT_FALSE(change.starts_with(target)) << change;
  }
}

TEST_F(ClientTest, TwoWorkersRacingForOneTaskRunItOnce) {
  auto store = std::make_shared<MemoryStore>();
  TaskDO waiting;
  waiting.UGN = {"ann", "ann", "main"};
  waiting.UUID = NewUUID();
  waiting.TaskType = "race";
  waiting.Status = kStatusWaiting;
  ASSERT_TRUE(store->SaveTask(waiting));
  // Neither worker claims before both have listed the task as waiting. Each worker's
  // listings are counted: one after its claim shows the claim is behind it.
  std::mutex m;
  std::condition_variable cv;
  int listed_by = 0;
  std::array<std::atomic<int>, 2> listings{};
  // Builds one hook per worker. The index is copied because the parameter ends with this call,
  // while the shared state is captured by reference and outlives the workers' loops.
  auto barrier = [&](int worker) {
    return [&, worker](const std::vector<TaskDO>& listed) {
      ++listings[worker];
      // Listings without the task pass through. They come after a claim, and counting them would
      // spoil listed_by.
      if (listed.empty() || listed.front().UUID != waiting.UUID) return;
      std::unique_lock lk(m);
      ++listed_by;
      cv.notify_all();
      // Whoever lists first sleeps here until the second arrives. The 10 second bound keeps a
      // broken test from hanging.
      cv.wait_for(lk, 10s, [&] { return listed_by >= 2; });
    };
  };
  auto c2 = natsasync::Dial(server_.url(), 5s);
  ASSERT_TRUE(c2);
  std::vector<std::shared_ptr<TaskCenter>> workers;
  // Each worker has its own connection, like two separate processes, but both hooks lead to the
  // same store, where the claim is decided.
  for (const natsasync::Connection& nc : {conn_, *c2}) {
    // The size before the push is the worker's index: 0 for the first, 1 for the second.
    auto tc = TaskCenter::Create(nc, std::make_shared<HookedStore>(store, barrier(static_cast<int>(workers.size()))));
    ASSERT_TRUE(tc);
    workers.push_back(*tc);
  }
  for (auto& w : workers) w->RegisterTaskType(std::make_shared<RunOnlyProc>(probe_, Type("race", 0, true)));
  ASSERT_TRUE(store->WaitStatus(waiting.UUID, kStatusSuccess));
  ASSERT_TRUE(Eventually([&] { return listings[0] >= 2 && listings[1] >= 2; }));
  for (auto& w : workers) w->Shutdown();  // waits for every run either worker started
  {
    std::lock_guard lk(m);
    // Shows that the race took place: both held the task as waiting, so the single start below is
    // due to the claim and not to timing.
    EXPECT_EQ(listed_by, 2);
  }
  std::lock_guard lk(probe_->mu);
  EXPECT_EQ(probe_->started, std::vector<std::string>{waiting.UUID});
}

// A store whose publications crash: the push hub it hands progress and notices to is
// gone and throws.
struct CrashingStore : MemoryStore {
  // Atomic because the test switches these while the client's threads are reading them.
  std::atomic<bool> crash_progress{false};
  std::atomic<bool> crash_cancel_report{false};
  std::mutex m;
  std::condition_variable cv;
  int crashes = 0;

  // Counts and notifies before throwing, so a waiting thread learns of the crash even though the
  // caller never gets a return value. The lock is released before both.
  void Crash() {
    {
      std::lock_guard lk(m);
      ++crashes;
    }
    cv.notify_all();
    throw std::runtime_error("push hub gone");
  }
  bool WaitCrashes(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return crashes >= n; });
  }
  void PublishProgress(const UserGroupNamespace& ugn, int notify_type, const ProgressRecord& progress) override {
    if (crash_progress) Crash();
    MemoryStore::PublishProgress(ugn, notify_type, progress);
  }
  tvl::Status PublishTaskStatusChange(const TaskDO& task, int notify_type) override {
    // Only the report of a cancel crashes. Reports of other states still reach the base store, so
    // the run can start normally.
    if (crash_cancel_report && task.Status == kStatusCancel) Crash();
    return MemoryStore::PublishTaskStatusChange(task, notify_type);
  }
};

TEST_F(ClientTest, CrashingPublicationsAreCaughtAndTheStatesStillRecorded) {
  auto store = std::make_shared<CrashingStore>();
  auto tc = TaskCenter::Create(conn_, store);
  ASSERT_TRUE(tc);
  auto client = *tc;

  // On the periodic progress publisher's thread, and in the run's final report.
  struct Publishing : BaseProc, RunProcessor {
    Publishing(std::shared_ptr<Probe> p, TaskTypeDO t, std::shared_ptr<CrashingStore> s)
        : BaseProc(std::move(p), std::move(t)), store(std::move(s)) {}
    tvl::Status Run(TaskDO& t) override {
      t.StartProgress(10);
      // Holds the run until a publication has crashed. That one must come from the periodic
      // publisher, because the final report can't happen before Run returns.
      return store->WaitCrashes(1) ? tvl::Ok() : tvl::Err("the publisher never published");
    }
    std::shared_ptr<CrashingStore> store;
  };
  auto type = Type("periodic", 0, true);
  type.NotifyTimeInterval = 5;
  store->crash_progress = true;
  client->RegisterTaskType(std::make_shared<Publishing>(probe_, type, store));
  auto t = NewTaskDOBuilder().UGN({"ann", "ann", "main"}).TaskType("periodic").Build();
  ASSERT_TRUE(client->RequestTask(t));
  // crash_progress is still on at this point, so the final progress report crashes too, and the
  // success must be recorded all the same.
  ASSERT_TRUE(store->WaitStatus(t->UUID, kStatusSuccess));
  store->crash_progress = false;

  // In the report of a cancel, on the message client's delivery thread.
  store->crash_cancel_report = true;
  auto probe = std::make_shared<Probe>();
  probe->wait_for_gate = true;
  client->RegisterTaskType(std::make_shared<FullProc>(probe, Type("cancelled", 0, true)));
  auto c = NewTaskDOBuilder().UGN({"ann", "ann", "main"}).TaskType("cancelled").Build();
  ASSERT_TRUE(client->RequestTask(c));
  ASSERT_TRUE(probe->WaitStarted(1));
  ASSERT_TRUE(store->WaitStatus(c->UUID, kStatusProcessing));
  // The count still includes the crashes of the first part, so the wait below asks for one more
  // than this.
  const int before = [&] {
    std::lock_guard lk(store->m);
    return store->crashes;
  }();
  Send(c, "cancel");
  ASSERT_TRUE(store->WaitCrashes(before + 1));
  // The cancel is stored although its report threw: a lost notice must not lose the state.
  ASSERT_TRUE(store->WaitStatus(c->UUID, kStatusCancel));
  store->crash_cancel_report = false;

  // Still serving: the next task of the type runs to its end.
  probe->Open();
  auto after = NewTaskDOBuilder().UGN({"ann", "ann", "main"}).TaskType("cancelled").Build();
  ASSERT_TRUE(client->RequestTask(after));
  ASSERT_TRUE(store->WaitStatus(after->UUID, kStatusSuccess));
  client->Shutdown();
}

}  // namespace
}  // namespace tvl::taskcenter
