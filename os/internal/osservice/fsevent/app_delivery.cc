// The app-event side of FSEventHandler: rows in the space's "tarve_app_event", the
// three priority pipes of the task stream, the request to the app with its retries,
// the reload after a start and the nightly clean.
#include <random>

#include <fmt/format.h>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/concurrent/worker_pool.h"
#include "common/db/crud.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/natsasync/bus.h"
#include "os/internal/osservice/fsevent/app_events.h"
#include "os/internal/osservice/fsevent/fsevent_handler.h"

namespace tvl::fsevent {

namespace {

using usermodel::AppEvent;

// 604,800,000 ms, the age past which CleanUpOldAppEvents drops finished rows.
constexpr int64_t kWeekMillis = int64_t(7) * 24 * 3600 * 1000;

}  // namespace

// Milliseconds since the epoch. A clock given in deps_ replaces the system clock for the row times
// written here and for the limit of the clean.
int64_t FSEventHandler::Now() const {
  if (deps_.now_millis) return deps_.now_millis();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Falls back from the injected translator to the global controller and last to the key itself, so
// a row's res_msg is never left without text merely because no translator is set up.
std::string FSEventHandler::Tr(std::string_view key, const std::vector<std::string>& args) const {
  if (deps_.translate) return deps_.translate(key, args);
  if (localize::Controller) return localize::Controller->TrDefault(key, args);
  return std::string(key);
}

// Runs fn once after the delay, through the injected timer if there is one, otherwise on a
// goroutine-like task that sleeps and calls fn only if the sleep was not cut short.
void FSEventHandler::RunAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (deps_.after) {
    deps_.after(delay, std::move(fn));
    return;
  }
  auto self = shared_from_this();
  // Counted before the launch, so the task is already visible to whoever waits for the count; End
  // gives it back on every way out, also when fn throws.
  TaskStarted();
  concurrent::SafeGo([self, delay, fn = std::move(fn)] {
    struct End {
      FSEventHandler* h;
      ~End() { h->TaskEnded(); }
    } end{self.get()};
    if (self->SleepFor(self->stop_.get_token(), delay)) fn();
  });
}

// Queues only the owner triple and the row id; ExecSpreadEvent reads the row again when the
// message arrives. A failed publish is logged and leaves the row as it is, for ReloadNow to find.
void FSEventHandler::PublishSpread(std::string_view pipe, const osentity::UserGroupNamespace& ugn, uint64_t id) {
  if (!deps_.message) return;
  SpreadPipeStruct m{.ugn = ugn, .spreadEventId = id};
  if (auto r = deps_.message->JetStreamPublish(std::string(pipe), m.ToJSON()); !r)
    TVL_LOGD("app event {} of {} not queued on {}: {}", id, ugn.String(), pipe, r.error().msg);
}

// The common space plus two spaces for each user: two users give five entries. Without users the
// list is empty, common space included, and callers take that as nothing to do.
std::vector<osentity::UserGroupNamespace> FSEventHandler::AllSpaces() {
  std::vector<osentity::UserGroupNamespace> out;
  auto names = deps_.users ? deps_.users->ListUsername() : std::vector<std::string>{};
  if (names.empty()) return out;
  out.push_back({.Username = "group", .GroupName = "group", .Namespace = "common"});
  for (const auto& u : names) {
    out.push_back({.Username = u, .GroupName = u, .Namespace = "main"});
    out.push_back({.Username = u, .GroupName = u, .Namespace = "private"});
  }
  return out;
}

// ---- Rows of a change -----------------------------------------------------------------

void FSEventHandler::NewAppSpreadEvent(osentity::FileEvent ev) {
  // An injected sink takes the event over completely: no rows are written and nothing is queued.
  if (deps_.app_events) {
    deps_.app_events(std::move(ev));
    return;
  }
  if (ev.UFI.empty() || !ev.UGN || !deps_.rdb) return;
  auto apps = deps_.miniapp ? deps_.miniapp() : nullptr;
  if (!apps) return;
  const std::string ext = ExtOfUFI(ev.UFI);
  auto regs = apps->GetUserAppEvent(*ev.UGN, ev.Action, MediaTypesOfExt(ext), ev.AppCodeLimit);
  if (regs.empty()) return;
  // Holds `apps` by reference, so it must not be kept beyond this call.
  AppEventLookup lookup = [&apps](const std::string& code, int64_t type, const std::string& media) {
    return apps->GetAppEvent(code, type, media);
  };
  // One row for each registration that ConvertAppEvent accepts; the others are dropped without a
  // trace.
  std::vector<AppEvent> rows;
  for (const auto& reg : regs)
    if (auto row = ConvertAppEvent(reg, ev, ext, lookup)) rows.push_back(std::move(*row));
  if (rows.empty()) return;
  const osentity::UserGroupNamespace ugn = *ev.UGN;
  Status st = deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    // A newer event of the file replaces the older rows of the same app and event
    // only: another app's delivery, pending or not, is not lost.
    for (auto& row : rows) {
      // All deletes run before the first insert. In a single loop, a second row of this batch with
      // the same file, app and event would delete the one just inserted.
      auto d = db::Delete(h, AppEvent::Def(), "WHERE \"ufi\" = ? AND \"app_code\" = ? AND \"event_code\" = ?",
                          {row.UFI, row.AppCode, row.EventCode});
      if (!d) return Err(d.error());
    }
    for (auto& row : rows)
      if (auto i = db::Insert(h, AppEvent::Def(), row); !i) return i;
    return Ok();
  });
  if (!st) {
    TVL_LOGE("任务事件入库失败：{}", st.error().msg);
    return;
  }
  // Queued only after the rows are stored, since a consumer may pick the message up at once and
  // looks the row up by id. A priority without a first pipe leaves its row unqueued.
  for (const auto& row : rows)
    if (auto pipe = FirstPipeOf(row.Priority)) PublishSpread(*pipe, ugn, static_cast<uint64_t>(row.ID));
}

// ---- Delivery ---------------------------------------------------------------------------

void FSEventHandler::UpdateAppEvent(const osentity::UserGroupNamespace& ugn, int64_t id,
                                    const std::vector<std::string>& cols, const db::Params& vals) {
  // A column whose new value is empty or zero keeps its stored value.
  std::string set = "\"updated_at\" = ?";
  // The parameters must follow the order of the placeholders: updated_at, the columns that are
  // kept, then the id. With status, finish_time and an empty res_msg, three columns are set and
  // four values bound.
  db::Params p{Now()};
  // vals is indexed by the position in cols, so it must hold at least as many values.
  for (size_t i = 0; i < cols.size(); ++i) {
    const db::Value& v = vals[i];
    if (auto* n = std::get_if<int64_t>(&v); n && *n == 0) continue;
    if (auto* s = std::get_if<std::string>(&v); s && s->empty()) continue;
    set += ", " + db::QuoteIdent(cols[i]) + " = ?";
    p.push_back(v);
  }
  p.push_back(id);
  Status st = deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    auto r = h.Exec(fmt::format("UPDATE {} SET {} WHERE \"id\" = ?", db::QuoteIdent(usermodel::kTableAppEvent), set),
                    p);
    if (!r) return Err(r.error());
    return Ok();
  });
  if (!st) TVL_LOGD("app event {} of {} not updated: {}", id, ugn.String(), st.error().msg);
}

// Runs one delivery attempt: marks the row as delivering, asks the app and waits for its answer,
// then closes the row or puts it back to waiting and queues it again.
void FSEventHandler::ExecSpreadEvent(const osentity::UserGroupNamespace& ugn, uint64_t app_event_id) {
  if (!deps_.rdb) return;
  const int64_t id = static_cast<int64_t>(app_event_id);
  std::optional<AppEvent> row;
  Status st = deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    auto r = db::First(h, AppEvent::Def(), "WHERE \"id\" = ?", {id});
    if (!r) return Err(r.error());
    row = std::move(*r);
    // The row may be gone by now, for instance replaced by a newer event of the same file. The
    // message then ends without a delivery.
    if (!row) return Ok();
    // Stored before the request goes out, so a process that ends in the middle leaves a status
    // ReloadNow picks up. start_time is renewed on each attempt, and the clean measures age by it.
    row->Status = kAppEventDelivering;
    row->StartTime = Now();
    auto u = h.Exec(fmt::format("UPDATE {} SET \"status\" = ?, \"start_time\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
                                db::QuoteIdent(usermodel::kTableAppEvent)),
                    {int64_t{kAppEventDelivering}, row->StartTime, Now(), id});
    if (!u) return Err(u.error());
    return Ok();
  });
  if (!st || !row) return;

  std::string body;
  try {
    body = AppEventBody(ugn, *row);
  } catch (const std::exception&) {
    return;
  }
  auto timeout = deps_.opts.delivery_timeout ? deps_.opts.delivery_timeout(row->Priority) : DeliveryTimeoutOf(row->Priority);
  natsasync::Connection nc = deps_.message ? deps_.message->GetNatsConn() : natsasync::Connection();
  // A steady clock, so a change of the system time cannot distort the duration, which is used for
  // the log only.
  auto began = std::chrono::steady_clock::now();
  AppReply reply = RequestApp(nc, row->AppCode, row->EventCode, body, timeout);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  const std::string& app = row->AppCode;
  const std::string& desc = row->Description;
  const std::string& ufi = row->UFI;
  // The columns of a row that is finished. Each call below must list its values in this order.
  const std::vector<std::string> cols3{"status", "finish_time", "res_msg"};

  switch (reply.kind) {
    case AppReply::kTimeout:
      TVL_LOGD("[{}]-[{}]任务<-超时:[{}][耗时:{}]", app, desc, ufi, ms);
      // A timeout closes the row at once, unlike kNoReply, which is tried again.
      UpdateAppEvent(ugn, id, cols3, {int64_t{kAppEventFailed}, Now(), Tr(kKeyEventTimeout)});
      return;
    case AppReply::kReply:
      if (!reply.status) break;  // no status: handled below
      if (*reply.status == kReplyHandled) {
        TVL_LOGD("[{}]-[{}]任务<-成功:[{}][耗时:{}]", app, desc, ufi, ms);
        UpdateAppEvent(ugn, id, cols3, {int64_t{kAppEventDone}, Now(), reply.text});
        return;
      }
      // Tested against the count read at the start of this attempt. At the limit the answer falls
      // through to the next branch and the row fails.
      if (*reply.status == kReplyRetry && row->RetryTimes < kMaxAppRetry) {
        TVL_LOGD("[{}]-[{}]任务<-失败:[{}], 稍后重试, 原因:[{}][耗时:{}]", app, desc, ufi, reply.text, ms);
        // Written before the message is queued again, so the next attempt reads the raised count.
        // The other order could let it run with the old one.
        UpdateAppEvent(ugn, id, {"status", "retry_times", "res_msg"},
                       {int64_t{kAppEventWaiting}, row->RetryTimes + 1, reply.text});
        PublishSpread(RetryPipeOf(row->Priority), ugn, app_event_id);
        return;
      }
      if (*reply.status == kReplyRetry || *reply.status == kReplyGiveUp) {
        TVL_LOGD("[{}]-[{}]任务<-失败:[{}], 原因:[{}][耗时:{}]", app, desc, ufi, reply.text, ms);
        UpdateAppEvent(ugn, id, cols3, {int64_t{kAppEventFailed}, Now(), reply.text});
        return;
      }
      break;
    case AppReply::kNoReply:
      // Silence and "retry" answers raise the same retry_times, each against its own limit: a row
      // with two "retry" answers that then gets no reply is stored with 3.
      if (row->RetryTimes < kMaxAppNoReply) {
        const int64_t n = row->RetryTimes + 1;
        TVL_LOGD("[{}]-[{}]任务<-未响应:[{}], 稍后重试, [耗时:{}]", app, desc, ufi, ms);
        UpdateAppEvent(ugn, id, {"status", "retry_times", "res_msg"},
                       {int64_t{kAppEventWaiting}, n, Tr(kKeyAppNoResp, {std::to_string(n)})});
        auto pipe = RetryPipeOf(row->Priority);
        // An injected timer may fire after the handler is gone; the weak pointer then makes the
        // call do nothing and the row stays waiting.
        std::weak_ptr<FSEventHandler> weak = weak_from_this();
        RunAfter(deps_.opts.no_reply_retry, [weak, pipe, ugn, app_event_id] {
          if (auto self = weak.lock()) self->PublishSpread(pipe, ugn, app_event_id);
        });
      } else {
        TVL_LOGD("[{}]-[{}]任务<-未响应:[{}], [耗时:{}]", app, desc, ufi, ms);
        UpdateAppEvent(ugn, id, cols3,
                       {int64_t{kAppEventFailed}, Now(), Tr(kKeyAppNoRespFinally, {std::to_string(kMaxAppNoReply)})});
      }
      return;
  }
  // A reply without a status (or with an unknown one) is a failure the app may
  // recover from: it counts like a "retry" answer, so the row never stays delivering.
  if (row->RetryTimes < kMaxAppRetry) {
    TVL_LOGD("[{}]-[{}]任务<-失败:[{}], 稍后重试, 原因:[{}][耗时:{}]", app, desc, ufi, reply.text, ms);
    UpdateAppEvent(ugn, id, {"status", "retry_times", "res_msg"},
                   {int64_t{kAppEventWaiting}, row->RetryTimes + 1, reply.text});
    PublishSpread(RetryPipeOf(row->Priority), ugn, app_event_id);
  } else {
    TVL_LOGD("[{}]-[{}]任务<-失败:[{}], 原因:[{}][耗时:{}]", app, desc, ufi, reply.text, ms);
    UpdateAppEvent(ugn, id, cols3, {int64_t{kAppEventFailed}, Now(), reply.text});
  }
}

// ---- The pipes ----------------------------------------------------------------------------

Status FSEventHandler::HandleSpreadTaskMsg(natsasync::Msg msg) {
  // Acknowledged whatever comes of it: a failed delivery is queued again as a new
  // message.
  struct Guard {
    natsasync::Msg& m;
    ~Guard() { (void)m.Ack(); }
  } guard{msg};
  // A message that does not parse is acknowledged by the guard too, so it is not delivered again.
  auto m = SpreadPipeStruct::FromJSON(msg.Data());
  if (!m) return std::unexpected(m.error());
  // Returns only after the app has answered or the request has run out, and the acknowledgement
  // follows that. The consumer's ack wait has to cover this time, or JetStream delivers the
  // message again meanwhile.
  ExecSpreadEvent(m->ugn, m->spreadEventId);
  return Ok();
}

// Binds one durable consumer and gives it a loop of its own. If binding fails, the error is logged
// and that pipe has no loop.
void FSEventHandler::SubscribeSpreadTask(const ConsumerSpec& spec) {
  const std::string durable(spec.durable);
  auto bound = js_.PullSubscribe(std::string(kTaskStream), durable, std::string(spec.subject));
  if (!bound) {
    TVL_LOGE("subscribe {} err: {}", durable, bound.error().msg);
    return;
  }
  // The handler keeps the subscription and the loop gets a plain pointer, so the subscription has
  // to live until the loop has ended.
  natsasync::PullSubscription* sub = KeepSubscription(std::move(bound));
  const bool high = spec.subject == kSubjHigh;
  loops_.emplace_back([this, sub, high, st = stop_.get_token()] {
    concurrent::RunGuarded([&] { SpreadLoop(st, sub, high); });
  });
}

void FSEventHandler::SpreadLoop(std::stop_token st, natsasync::PullSubscription* sub, bool high) {
  // The generator, options and hooks live in this frame, which is sound because Run works through
  // them before the function returns.
  std::minstd_rand rng(std::random_device{}());
  natsasync::PullLoopOptions o{.batch = 1,
                               .wait = deps_.opts.pull_wait,
                               .backoff_min = deps_.opts.backoff_min,
                               .backoff_max = deps_.opts.backoff_max};
  natsasync::PullHooks hooks{
      .on_messages =
          [this, st, high, &rng](std::vector<natsasync::Msg> msgs) {
            // Only the high pipe gives way to load. The message has been pulled but not
            // acknowledged while the loop pauses.
            if (high) {
              int busy = deps_.busy->GetTarvelleBusyStatus();
              if (busy == 1) {
                (void)SleepFor(st, std::chrono::milliseconds(rng() % 2000));
              } else if (busy >= 2) {
                // Pauses at least once, then again for as long as the status reads 2. A stop ends
                // the pausing, and the message is still handed on below.
                do {
                  TVL_LOGD("系统资源繁忙,延后处理");
                  if (!SleepFor(st, deps_.opts.busy_pause)) break;
                } while (deps_.busy->GetTarvelleBusyStatus() == 2);
              }
            }
            for (natsasync::Msg& m : msgs) {
              auto self = shared_from_this();
              // The pool task runs after this callback has returned and `msgs` is gone, so it owns
              // the message through a shared holder.
              auto held = std::make_shared<natsasync::Msg>(std::move(m));
              // Counted before queueing. If the pool refuses the task, its lambda never runs and
              // the count is given back below instead.
              TaskStarted();
              bool queued = concurrent::GoPool([self, held] {
                concurrent::RunGuarded([&] { (void)self->HandleSpreadTaskMsg(std::move(*held)); });
                self->TaskEnded();
              });
              if (!queued) TaskEnded();
            }
          },
      .on_error = [this](const std::string&, std::chrono::milliseconds) { pull_errors_.fetch_add(1); },
      .next = {}};
  sub->Run(st, o, hooks);
}

// ---- Reload and clean -----------------------------------------------------------------------

void FSEventHandler::ReloadEvent() {
  // Blocks the calling thread for the delay and gives up if the sleep is cut short.
  if (!SleepFor(stop_.get_token(), deps_.opts.reload_delay)) return;
  if (!deps_.rdb || !deps_.rdb->CheckServerReady()) return;
  if (AllSpaces().empty()) return;
  TVL_LOGD("[事件重载]重载未完成的事件");
  auto self = shared_from_this();
  // Counted before the launch, as in RunAfter, with End giving the count back.
  TaskStarted();
  concurrent::SafeGo([self] {
    struct End {
      FSEventHandler* h;
      ~End() { h->TaskEnded(); }
    } end{self.get()};
    (void)self->ReloadNow();
  });
}

// Queues the unfinished rows of every space again and returns the spaces it went through,
// including those with nothing to reload. The rows themselves are not changed.
std::vector<osentity::UserGroupNamespace> FSEventHandler::ReloadNow() {
  auto spaces = AllSpaces();
  if (spaces.empty() || !deps_.rdb) return {};
  // Waiting rows have lost their queue message only when the stream holds none.
  std::vector<int64_t> statuses{kAppEventDelivering};
  // Without a stream, or when its consumers cannot be listed, only delivering rows are reloaded,
  // because a waiting row may still have its message and would be delivered twice.
  if (js_) {
    if (auto list = js_.Consumers(std::string(kTaskStream))) {
      uint64_t pending = 0;
      // Summed over all consumers of the stream, so a backlog in any one holds the waiting rows
      // back: 0, 0 and 3 give 3, and only delivering rows are reloaded.
      for (const auto& c : *list) pending += c.num_pending;
      if (pending == 0) statuses.push_back(kAppEventWaiting);
    }
  }
  std::string marks = db::Marks(statuses.size());
  // One value for each placeholder in `marks`; both come from `statuses` after it is complete.
  db::Params p(statuses.begin(), statuses.end());
  for (const auto& ugn : spaces) {
    std::vector<std::pair<int64_t, std::optional<int16_t>>> rows;
    Status st = deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      auto r = h.Query(fmt::format("SELECT \"id\", \"priority\" FROM {} WHERE \"status\" IN ({}) ORDER BY \"id\"",
                                   db::QuoteIdent(usermodel::kTableAppEvent), marks),
                       p);
      if (!r) return Err(r.error());
      for (int i = 0; i < r->Size(); ++i) {
        // A NULL priority stays empty instead of turning into 0, so FirstPipeOf can tell the two
        // apart.
        std::optional<int16_t> prio;
        if (!r->IsNull(i, 1)) prio = static_cast<int16_t>(r->Int(i, 1));
        rows.emplace_back(r->Int(i, 0), prio);
      }
      return Ok();
    });
    // A space that cannot be read is passed over and the others are still reloaded.
    if (!st || rows.empty()) continue;
    TVL_LOGI("[任务重载]将为[{}]空间重载{}个任务", ugn.String(), rows.size());
    for (const auto& [id, prio] : rows)
      if (auto pipe = FirstPipeOf(prio)) PublishSpread(*pipe, ugn, static_cast<uint64_t>(id));
  }
  return spaces;
}

// Deletes done and failed rows whose last attempt began more than a week ago. Waiting and
// delivering rows stay whatever their age, since they still have to be delivered.
void FSEventHandler::CleanUpOldAppEvents() {
  TVL_LOGD("开始清理旧事件(一周前)...");
  if (!deps_.rdb) return;
  const int64_t limit = Now() - kWeekMillis;
  for (const auto& ugn : AllSpaces()) {
    Status st = deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      // The comparison is strict: a row started exactly a week ago is kept until the next run.
      auto d = db::Delete(h, AppEvent::Def(), "WHERE \"start_time\" < ? AND \"status\" IN (?, ?)",
                          {limit, int64_t{kAppEventFailed}, int64_t{kAppEventDone}});
      if (!d) return Err(d.error());
      return Ok();
    });
    if (!st) {
      TVL_LOGE("清理旧事件失败: {}", st.error().msg);
      // Unlike in ReloadNow, the first error ends the whole run; the spaces after it keep their
      // old rows until the next one.
      return;
    }
  }
}

}  // namespace tvl::fsevent
