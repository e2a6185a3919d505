#include "common/task-center/client.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/log/log.h"

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"

#include <thread>

namespace tvl::taskcenter {

namespace {

std::mutex g_client_mu;
std::shared_ptr<TaskCenter> g_client;

// The crash value's text; writes the crash line. Only inside a catch block.
std::string CrashText(const std::exception_ptr& e) {
  concurrent::ReportCrash(e);
  return concurrent::CrashValue(e);
}

// Takes a task from its run for a control word: marks it finished, stops its progress
// publisher and asks the run to stop. False when it had finished already.
bool StopRun(TaskDO& task) {
  {
    std::lock_guard lk(task.rt->mu);
    if (task.rt->finished) return false;
    task.rt->finished = true;
  }
  task.StopProgressPublisher();
  task.rt->run.request_stop();
  return true;
}

// Calls a processor's control hook; a crash in it becomes its error.
template <class F>
tvl::Status CallHook(F&& hook) {
  try {
    return hook();
  } catch (...) {
    return tvl::Err(CrashText(std::current_exception()));
  }
}

}  // namespace

int AbilityOf(Processor& p) {
  int flag = 0;
  if (dynamic_cast<RunProcessor*>(&p)) flag |= AbilityRun;
  if (dynamic_cast<PauseProcessor*>(&p)) flag |= AbilityPause;
  if (dynamic_cast<ResumeProcessor*>(&p)) flag |= AbilityResume;
  if (dynamic_cast<CancelProcessor*>(&p)) flag |= AbilityCancel;
  if (dynamic_cast<ForceRemoveProcessor*>(&p)) flag |= AbilityForceRemove;
  return flag;
}

// The free run slots of one type in this process. It outlives the loops of the type,
// so that a loop started while tasks of an ended loop still run counts them.
struct TaskCenter::Slots {
  std::mutex m;
  std::condition_variable cv;
  int64_t limit = 0;
  int64_t free = 0;
  bool closing = false;

  bool Acquire() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return free > 0 || closing; });
    if (closing) return false;
    --free;
    return true;
  }
  void Release() {
    {
      std::lock_guard lk(m);
      ++free;
    }
    cv.notify_all();
  }
};

// What a control subscription needs; freed once the subscription has completed.
struct TaskCenter::Control {
  std::weak_ptr<TaskCenter> client;
  std::shared_ptr<TaskDO> task;
  std::shared_ptr<Processor> proc;
};

TaskCenter::TaskCenter(natsasync::Connection nc, std::shared_ptr<TaskCenterHandler> store, Options opts)
    : conn_(std::move(nc)), store_(std::move(store)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = SystemNowMs;
}

TaskCenter::~TaskCenter() { Shutdown(); }

tvl::Result<std::shared_ptr<TaskCenter>> TaskCenter::Create(natsasync::Connection conn,
                                                            std::shared_ptr<TaskCenterHandler> store,
                                                            Options opts) {
  if (!conn) return tvl::Err("nats conn is nil");
  if (!store) return tvl::Err("task center store is nil");
  std::shared_ptr<TaskCenter> c(new TaskCenter(std::move(conn), std::move(store), std::move(opts)));
  natsConnection* nc = c->conn_.Native();
  c->store_->HandleInterruptTask();
  auto* closure = new std::weak_ptr<TaskCenter>(c);
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, nc, kConsumerSubject, &TaskCenter::OnConsumerMsg, closure);
  if (s != NATS_OK) {
    delete closure;
    return tvl::Err(fmt::format("subscribe {}: {}", kConsumerSubject, natsStatus_GetText(s)));
  }
  natsSubscription_SetOnCompleteCB(sub, [](void* p) { delete static_cast<std::weak_ptr<TaskCenter>*>(p); }, closure);
  (void)c->conn_.Flush(std::chrono::milliseconds(2000));
  c->consumer_sub_ = sub;
  return c;
}

void TaskCenter::OnConsumerMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  std::string type(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  auto self = static_cast<std::weak_ptr<TaskCenter>*>(closure)->lock();
  if (!self || type.empty()) return;
  // On the message client's delivery thread: a crash is reported here, never let out.
  concurrent::RunGuarded([&] {
    {
      std::lock_guard lk(self->mu_);
      if (!self->types_.contains(type)) return;
    }
    self->Wake(type);
  });
}

void TaskCenter::OnControlMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  std::string word(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
  auto* ctl = static_cast<Control*>(closure);
  auto self = ctl->client.lock();
  if (!self) return;
  concurrent::RunGuarded([&] { self->OnControl(ctl->task, ctl->proc, word); });
}

void TaskCenter::OnSubComplete(void* closure) { delete static_cast<Control*>(closure); }

template <class F>
void TaskCenter::Spawn(F&& fn) {
  {
    std::lock_guard lk(threads_mu_);
    ++threads_;
  }
  // Through SafeGo: a crash of the task is reported once, the count still drops.
  concurrent::SafeGo([self = shared_from_this(), fn = std::forward<F>(fn)]() mutable {
    struct Done {
      TaskCenter* tc;
      ~Done() {
        {
          std::lock_guard lk(tc->threads_mu_);
          --tc->threads_;
        }
        tc->threads_cv_.notify_all();
      }
    } done{self.get()};
    fn();
  });
}

void TaskCenter::RegisterTaskType(std::shared_ptr<Processor> processor) {
  if (!processor) return;
  std::optional<TaskTypeDO> cfg;
  try {
    cfg = processor->Config();
  } catch (...) {
    CrashText(std::current_exception());
    return;
  }
  if (!cfg || cfg->TaskType.empty() || cfg->TaskName.empty()) return;
  if (cfg->NotifyType == 0) cfg->NotifyType = NotifyUGN;
  if (cfg->RateType == 0) cfg->RateType = RateCount;
  cfg->AbilityFlag = AbilityOf(*processor);
  if (cfg->AbilityFlag == 0) return;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    types_[cfg->TaskType] = *cfg;
    processors_[cfg->TaskType] = processor;
  }
  SlotsOf(cfg->TaskType, cfg->Limit);
  TaskTypeDO type = *cfg;
  Spawn([this, type] {
    (void)store_->SaveTaskType(type);
    Wake(type.TaskType);
  });
}

std::shared_ptr<TaskCenter::Slots> TaskCenter::SlotsOf(const std::string& task_type, int64_t limit) {
  const int64_t n = limit <= 0 ? kDefaultLimit : limit;
  std::lock_guard lk(mu_);
  auto& s = slots_[task_type];
  if (!s) {
    s = std::make_shared<Slots>();
    s->limit = n;
    s->free = n;
    return s;
  }
  {
    std::lock_guard sl(s->m);
    s->free += n - s->limit;
    s->limit = n;
  }
  s->cv.notify_all();
  return s;
}

tvl::Status TaskCenter::RequestTask(std::shared_ptr<TaskDO> task) {
  if (!task) return tvl::Err(kErrTaskEmpty);
  const auto& u = task->UGN;
  if (u.Username.empty() && u.GroupName.empty() && u.Namespace.empty()) return tvl::Err(kErrUgnEmpty);
  if (task->TaskType.empty()) return tvl::Err(kErrTaskTypeEmpty);
  if (task->UUID.empty()) task->UUID = NewUUID();
  task->Status = kStatusWaiting;
  task->StartAt = 0;
  task->EndAt = 0;
  task->Attach(store_, std::nullopt, opts_.now);
  if (auto st = store_->SaveTask(*task); !st) return st;
  const std::string type = task->TaskType;
  {
    std::lock_guard lk(mu_);
    if (!types_.contains(type)) return tvl::Ok();  // served by another process
  }
  Spawn([this, type] { Wake(type); });
  return tvl::Ok();
}

tvl::Status TaskCenter::TriggerTaskConsumer(const std::string& task_type) {
  return conn_.Publish(kConsumerSubject, task_type);
}

tvl::Result<TaskTypeDO> TaskCenter::GetTaskType(const std::string& task_type) const {
  std::lock_guard lk(mu_);
  auto it = types_.find(task_type);
  if (it == types_.end()) return tvl::Err(kErrTaskTypeNotExist);
  return it->second;
}

tvl::Result<std::shared_ptr<Processor>> TaskCenter::GetTaskProcessor(const std::string& task_type) const {
  std::lock_guard lk(mu_);
  auto it = processors_.find(task_type);
  if (it == processors_.end()) return tvl::Err(kErrTaskTypeNotExist);
  return it->second;
}

void TaskCenter::Wake(const std::string& task_type) {
  {
    std::lock_guard lk(mu_);
    if (closing_ || !types_.contains(task_type)) return;
    if (running_.contains(task_type)) {
      // Absorbed by the running loop, which looks once more before it ends.
      woken_.insert(task_type);
      return;
    }
    running_.insert(task_type);
    woken_.erase(task_type);
  }
  Spawn([this, task_type] { ConsumeLoop(task_type); });
}

void TaskCenter::ConsumeLoop(const std::string& task_type) {
  auto end_loop = [&] {
    std::lock_guard lk(mu_);
    running_.erase(task_type);
    woken_.erase(task_type);
  };
  std::shared_ptr<Slots> slots;
  {
    std::lock_guard lk(mu_);
    auto it = types_.find(task_type);
    if (it == types_.end() || closing_) {
      running_.erase(task_type);
      return;
    }
    slots = slots_[task_type];
  }
  std::string lost;  // the task whose claim was just lost
  while (true) {
    if (!slots->Acquire()) return end_loop();
    {
      std::lock_guard lk(mu_);
      woken_.erase(task_type);
    }
    std::vector<TaskDO> found;
    // A crash of the store's listing counts as an empty listing: the loop ends.
    concurrent::RunGuarded([&] { found = store_->ExtractTasksByType(task_type, kStatusWaiting, 1); });
    if (found.empty()) {
      slots->Release();
      std::lock_guard lk(mu_);
      if (woken_.contains(task_type) && !closing_) {
        woken_.erase(task_type);
        continue;  // a wake-up arrived while we looked: look again
      }
      running_.erase(task_type);
      return;
    }
    const Claim claim = ClaimAndRun(task_type, found.front(), slots);
    if (claim == Claim::kRunning) {
      lost.clear();
      continue;
    }
    slots->Release();
    if (claim == Claim::kFailed) {
      // The claim could not be recorded: the task is still "waiting" in the store and
      // would be handed out again at once. Leave it to the next wake-up.
      return end_loop();
    }
    // Lost: the task changed between the listing and the claim; look for the next
    // one. A store that lists the same task as waiting again and refuses it again
    // contradicts itself: stop rather than spin, until the next wake-up.
    if (found.front().UUID == lost) {
      TVL_LOGE("task {} listed as waiting but its claim lost twice: {} left to the next wake-up", lost, task_type);
      return end_loop();
    }
    lost = found.front().UUID;
  }
}

TaskCenter::Claim TaskCenter::ClaimAndRun(const std::string& task_type, const TaskDO& stored,
                                          const std::shared_ptr<Slots>& slots) {
  std::shared_ptr<Processor> proc;
  std::optional<TaskTypeDO> type;
  {
    std::lock_guard lk(mu_);
    if (closing_) return Claim::kFailed;
    auto pt = processors_.find(task_type);
    auto tt = types_.find(task_type);
    if (pt == processors_.end() || tt == types_.end()) return Claim::kFailed;
    proc = pt->second;
    type = tt->second;
  }
  auto task = std::make_shared<TaskDO>(stored.Detached());
  if (type->NewInstance) {
    try {
      if (auto fresh = proc->NewInstance(task->Payload)) proc = fresh;
    } catch (...) {
      // a payload that does not decode leaves the registered processor
    }
  }
  task->Attach(store_, type, opts_.now);
  const bool resumed = !task->CurrentContent.is_null();
  if (!resumed) task->StartAt = opts_.now();
  task->Status = kStatusProcessing;
  {
    std::lock_guard lk(task->rt->mu);
    task->rt->run = std::stop_source();
    // Until its claim is won the task is nobody's run: a control word that reaches the
    // subscription below meanwhile (one meant for another worker's run, or a cancel
    // of the waiting task) finds it finished and is ignored.
    task->rt->finished = true;
    task->rt->run_done = true;
  }

  // Listen for control words before the task shows as processing, so that a word
  // sent as soon as the store shows it is not lost.
  auto unsubscribe = [](natsSubscription* sub) {
    if (sub) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
  };
  auto* ctl = new Control{weak_from_this(), task, proc};
  natsSubscription* sub = nullptr;
  const std::string subject = task->EventUUID();
  if (natsConnection_Subscribe(&sub, conn_.Native(), subject.c_str(), &TaskCenter::OnControlMsg, ctl) != NATS_OK) {
    delete ctl;
    sub = nullptr;
  } else {
    natsSubscription_SetOnCompleteCB(sub, &TaskCenter::OnSubComplete, ctl);
    (void)conn_.Flush(std::chrono::milliseconds(2000));
  }

  auto won = ClaimTask(*task);
  if (!won) {
    TVL_LOGE("task {} claim not recorded: {}", task->UUID, won.error().msg);
    unsubscribe(sub);
    return Claim::kFailed;
  }
  if (!*won) {
    TVL_LOGD("task {} of {} no longer waiting when claimed: skipped", task->UUID, task_type);
    unsubscribe(sub);
    return Claim::kLost;
  }
  {
    std::lock_guard lk(mu_);
    active_.insert(task);
  }
  Spawn([this, task, proc, resumed, sub, slots] { RunTask(task, proc, resumed, sub, slots); });
  return Claim::kRunning;
}

void TaskCenter::RunTask(std::shared_ptr<TaskDO> task, std::shared_ptr<Processor> proc, bool resumed,
                         natsSubscription* control, std::shared_ptr<Slots> slots) {
  tvl::Status result = tvl::Ok();
  std::optional<std::string> crash;
  try {
    auto* resumer = dynamic_cast<ResumeProcessor*>(proc.get());
    auto* runner = dynamic_cast<RunProcessor*>(proc.get());
    if (resumed && resumer != nullptr) {
      result = resumer->Resume(*task);
    } else if (runner != nullptr) {
      result = runner->Run(*task);
    } else {
      crash = "task processor can not run the task";
      concurrent::ReportCrashValue(*crash);
    }
  } catch (...) {
    crash = CrashText(std::current_exception());
  }
  if (control) {
    natsSubscription_Unsubscribe(control);
    natsSubscription_Destroy(control);
  }
  {
    std::unique_lock lk(task->rt->mu);
    if (!task->rt->run.stop_requested() && !task->rt->finished) {
      task->rt->finished = true;
      lk.unlock();
      task->StopProgressPublisher();
      lk.lock();
      if (crash) {
        // A crashed run ends its task as failed instead of leaving it "processing".
        task->Status = kStatusFailed;
        task->ErrMsg = *crash;
      } else if (!result) {
        task->Status = kStatusFailed;
        task->ErrMsg = result.error().msg;
      } else {
        task->Status = kStatusSuccess;
      }
      task->EndAt = opts_.now();
      // A crash of the store is reported; the run still ends and gives its slot back.
      concurrent::RunGuarded([&] { (void)UpdateTask(*task); });
    }
    task->rt->run_done = true;
  }
  task->rt->run_done_cv.notify_all();
  {
    std::lock_guard lk(mu_);
    active_.erase(task);
  }
  slots->Release();
}

void TaskCenter::EndFailed(TaskDO& task, std::string err) {
  task.Status = kStatusFailed;
  task.ErrMsg = std::move(err);
  task.EndAt = opts_.now();
  (void)UpdateTask(task);
}

void TaskCenter::OnControl(const std::shared_ptr<TaskDO>& task, const std::shared_ptr<Processor>& proc,
                           std::string_view word) {
  if (word.size() != 6) return;
  if (word == kControlCancel) {
    auto* canceller = dynamic_cast<CancelProcessor*>(proc.get());
    if (canceller == nullptr) return;
    if (!StopRun(*task)) return;
    tvl::Status st = CallHook([&] { return canceller->Cancel(*task); });
    std::lock_guard lk(task->rt->mu);
    if (!st) {
      // The run's context is cancelled, so the run will not report: end it as failed
      // rather than leaving it "processing" with nobody running it.
      EndFailed(*task, st.error().msg);
      return;
    }
    task->EndAt = opts_.now();
    task->Status = kStatusCancel;
    task->CurrentContent = nullptr;
    (void)UpdateTask(*task);
    return;
  }
  if (word == kControlPaused) {
    auto* pauser = dynamic_cast<PauseProcessor*>(proc.get());
    if (pauser == nullptr) return;
    if (!StopRun(*task)) return;
    {
      std::unique_lock lk(task->rt->mu);
      task->rt->run_done_cv.wait(lk, [&] { return task->rt->run_done; });
    }
    tvl::Status st = CallHook([&] { return pauser->Pause(*task); });
    std::lock_guard lk(task->rt->mu);
    if (!st) {
      // The run has returned already: nobody runs the task any more.
      EndFailed(*task, st.error().msg);
      return;
    }
    task->Status = kStatusPaused;
    (void)UpdateTask(*task);
  }
}

void TaskCenter::StampProgress(TaskDO& task) {
  if (!task.Progress) {
    auto p = std::make_shared<taskcenter::Progress>();
    ProgressRecord rec;
    rec.Id = task.UUID;
    rec.TaskType = task.TaskType;
    rec.TaskTitle = task.TaskTitle;
    rec.Start = opts_.now();
    p->rec_ = rec;
    p->last_time_ = rec.Start;
    task.Progress = p;
  }
  auto& p = *task.Progress;
  std::lock_guard pl(p.mu_);
  p.rec_.Status = task.Status;
  if (p.ugn_ == UserGroupNamespace{}) p.ugn_ = task.UGN;
  if (!p.type_) p.type_ = task.rt->type;
  if (!p.store_) p.store_ = store_;
  if (!p.now_) p.now_ = opts_.now;
}

void TaskCenter::PublishReport(TaskDO& task, int notify_type) {
  task.Progress->Publish(opts_.now());
  (void)store_->PublishTaskStatusChange(task, notify_type);
}

tvl::Status TaskCenter::UpdateTask(TaskDO& task) {
  std::lock_guard lk(task.rt->mu);
  const TaskTypeDO type = task.rt->type.value_or(TaskTypeDO{});
  StampProgress(task);
  // A crash while publishing is reported; the state is still recorded.
  concurrent::RunGuarded([&] { PublishReport(task, type.NotifyType); });
  return store_->UpdateTask(task, type.Persistent);
}

tvl::Result<bool> TaskCenter::ClaimTask(TaskDO& task) {
  // The runtime lock is held across the claim: a control word, possible as soon as
  // the store shows the task processing, reports only after the claim's publication.
  std::lock_guard lk(task.rt->mu);
  const TaskTypeDO type = task.rt->type.value_or(TaskTypeDO{});
  StampProgress(task);
  tvl::Result<bool> won = false;
  try {
    won = store_->ClaimTask(task);
  } catch (...) {
    return tvl::Err(CrashText(std::current_exception()));
  }
  if (!won || !*won) return won;
  // Won: the task is ours to run whatever its publication does, and control words
  // (held on the lock until now) apply to its run.
  task.rt->finished = false;
  task.rt->run_done = false;
  concurrent::RunGuarded([&] { PublishReport(task, type.NotifyType); });
  return true;
}

void TaskCenter::Shutdown(std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<TaskDO>> active;
  std::vector<std::shared_ptr<Slots>> slots;
  {
    std::lock_guard lk(mu_);
    if (!closing_) {
      closing_ = true;
      if (consumer_sub_ != nullptr) {
        natsSubscription_Unsubscribe(consumer_sub_);
        natsSubscription_Destroy(consumer_sub_);
        consumer_sub_ = nullptr;
      }
    }
    active.assign(active_.begin(), active_.end());
    for (auto& [_, s] : slots_) slots.push_back(s);
  }
  for (auto& s : slots) {
    {
      std::lock_guard sl(s->m);
      s->closing = true;
    }
    s->cv.notify_all();
  }
  for (auto& t : active) t->rt->run.request_stop();
  std::unique_lock lk(threads_mu_);
  // A thread of this client may be the one dropping the last reference; it has
  // already counted itself out.
  threads_cv_.wait_for(lk, wait, [&] { return threads_ == 0; });
}

tvl::Result<std::shared_ptr<TaskCenter>> Init(natsasync::Connection nc, std::shared_ptr<TaskCenterHandler> store,
                                             TaskCenter::Options opts) {
  auto c = TaskCenter::Create(std::move(nc), std::move(store), std::move(opts));
  if (!c) return c;
  std::lock_guard lk(g_client_mu);
  g_client = *c;
  return c;
}

std::shared_ptr<TaskCenter> Client() {
  std::lock_guard lk(g_client_mu);
  return g_client;
}

}  // namespace tvl::taskcenter
