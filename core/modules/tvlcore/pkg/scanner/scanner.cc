/*
 * Starts scans of stored scanner configurations and lists the configurations and their history. A
 * trigger looks up the configuration and the handler for its event type, writes a history row
 * marked running, and returns while a background run calls the handler and records the outcome.
 * For scan events the handler only requests a task; the task processor later walks the configured
 * path and emits one add event per file. Handlers, environment and the count of running triggers
 * share one mutex-guarded holder.
 */
#include "core/modules/tvlcore/pkg/scanner/scanner.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/concurrent/safe_go.h"
#include "common/db/crud.h"
#include "common/task-center/client.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::core::scanner {
namespace {

using model::AppScanConfig;
using model::AppScanHistory;

// One mutex guards all the fields. It is not recursive, so no code may call CurrentEnv or
// HandlerOf while holding it.
struct Holder {
  std::mutex mu;
  std::condition_variable idle;
  std::map<int, TriggerFunc> handlers;
  Env env;
  int running = 0;  // runs started and not yet recorded
};

// The holder is never deleted, so a background run that ends during shutdown still finds a live
// mutex and condition variable.
Holder& H() {
  static Holder* h = new Holder();  // used until the process ends
  return *h;
}

// Returns a copy with the unset members filled in. The stored Env keeps its gaps, so defaults are
// worked out again on each call, and callers use the copy without holding the lock.
Env CurrentEnv() {
  std::lock_guard lk(H().mu);
  Env e = H().env;
  if (e.pool == nullptr) e.pool = &rdb::DefaultPool();
  if (!e.request_task) {
    e.request_task = [](std::shared_ptr<taskcenter::TaskDO> t) -> Status {
      auto c = taskcenter::Client();
      // The client is looked up when a task is requested, not when the Env is taken, so an Env
      // copied before the task center starts still works afterwards.
      if (!c) return Err("task center not started");
      return c->RequestTask(std::move(t));
    };
  }
  if (!e.add_event) {
    e.add_event = [](const UGN& ugn, const std::string& app_code, const std::string& ufi) -> Status {
      return gateway::GenerateUFIAddEvent(ugn, app_code, ufi);
    };
  }
  return e;
}

// Hands out a copy of the function so that it runs outside the lock; HandlerScanEvent itself needs
// the lock through CurrentEnv.
std::optional<TriggerFunc> HandlerOf(int type) {
  std::lock_guard lk(H().mu);
  auto it = H().handlers.find(type);
  if (it == H().handlers.end()) return std::nullopt;
  return it->second;
}

std::string Tr(std::string_view key) { return i18n::TrDefault(key); }

// LIMIT and OFFSET of a page counted from 1 (a page below 1 is the first).
db::Params PageParams(int64_t page, int64_t page_size) {
  // Page 3 of size 20 gives LIMIT 20 OFFSET 40; page 0 becomes page 1 with offset 0. A negative
  // size becomes LIMIT 0, which yields no rows.
  if (page < 1) page = 1;
  if (page_size < 0) page_size = 0;
  return {page_size, page_size * (page - 1)};
}

// The status returned is that of the request, so the history row can read done before the scan
// itself has run.
TriggerResult HandlerScanEvent(const UGN& ugn, const AppScanConfig& cfg) {
  auto env = CurrentEnv();
  ScanEventTaskProcessor p(cfg);
  auto task = taskcenter::NewTaskDOBuilder()
                  .UGN(ugn)
                  .TaskType(std::string(kTaskTypeScanEvent))
                  .TaskTitle(Tr("message.task.scanner_task"))
                  .Build();
  task->Payload = p.Payload();
  return {nullptr, env.request_task(task)};
}

TriggerResult HandlerRsync(const UGN&, const AppScanConfig&) { return {}; }

// The background part of a trigger: the handler, then the history row and the
// scanner's last scan time in one transaction.
void FinishTrigger(Env env, UGN ugn, AppScanConfig cfg, AppScanHistory hist, TriggerFunc fn) {
  TriggerResult res;
  try {
    res = fn(ugn, cfg);
  } catch (const std::exception& e) {
    // An exception becomes a failed result, so the history row still leaves the running state and
    // carries the message.
    res = {nullptr, Err(e.what())};
  }
  // One timestamp serves both rows, so the history entry and its scanner agree on the last scan
  // time.
  int64_t now = db::NowMillis();
  auto st = env.pool->Exec(ugn, [&](db::Handle& h) -> Status {
    hist.LastScanTimestamp = now;
    hist.Status = res.status ? kHistoryDone : kHistoryFailed;
    hist.Payload = res.payload.is_null() ? std::nullopt : std::optional<nlohmann::json>(res.payload);
    hist.ErrMsg = res.status ? std::string() : res.status.error().msg;
    if (auto s = db::Save(h, AppScanHistory::Def(), hist); !s) return Err(s.error());
    cfg.LastScanTimestamp = now;
    if (auto s = db::Save(h, AppScanConfig::Def(), cfg); !s) return Err(s.error());
    return Ok();
  });
  // The caller of the trigger has long been answered, so a failed write can only be logged.
  if (!st) log::Errorf("scanner {} history: {}", cfg.ID, st.error().msg);
}

}  // namespace

// Replaces the whole Env. A trigger already under way keeps the pool it copied at its start.
void SetEnv(Env env) {
  std::lock_guard lk(H().mu);
  H().env = std::move(env);
}

// Replaces the whole handler map, so handlers added through RegisterHandler have to be registered
// after this call.
void Init() {
  try {
    std::map<int, TriggerFunc> m;
    m[kTriggerScanEvent] = HandlerScanEvent;
    m[kTriggerRsync] = HandlerRsync;
    std::lock_guard lk(H().mu);
    H().handlers = std::move(m);
  } catch (...) {
  }
}

// A second registration for the same type replaces the first; runs already started keep their own
// copy.
void RegisterHandler(int trigger_event_type, TriggerFunc f) {
  std::lock_guard lk(H().mu);
  H().handlers[trigger_event_type] = std::move(f);
}

// An unknown id is no error: it gives an empty optional, while an error means the read itself
// failed.
Result<std::optional<AppScanConfig>> GetScannerById(const UGN& ugn, uint64_t id) {
  std::optional<AppScanConfig> out;
  auto st = CurrentEnv().pool->Exec(ugn, [&](db::Handle& h) -> Status {
    auto r = db::First(h, AppScanConfig::Def(), "WHERE \"id\" = ?", {static_cast<int64_t>(id)});
    if (!r) return Err(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// False covers a failed read as well as a missing row.
bool IfScannerExistById(const UGN& ugn, uint64_t id) {
  auto r = GetScannerById(ugn, id);
  return r && r->has_value();
}

// Ok means that the run was started, not that it succeeded; the outcome is found in the history
// row.
Status TriggerScanner(const UGN& ugn, uint64_t id, int trigger_mode) {
  auto env = CurrentEnv();
  auto cfg = GetScannerById(ugn, id);
  if (!cfg) return std::unexpected(cfg.error());
  if (!cfg->has_value()) return Err(std::string(kErrNoScanner));
  auto fn = HandlerOf((*cfg)->TriggerEventType);
  // An empty function registered for the type is refused like a missing one.
  if (!fn || !*fn) return Err(std::string(kErrNoHandler));
  AppScanHistory hist;
  hist.AppScanConfigID = static_cast<int64_t>(id);
  hist.TriggerMode = static_cast<model::TriggerMode>(trigger_mode);
  hist.Status = kHistoryRunning;
  hist.ErrMsg = std::string();
  hist.LastScanTimestamp = db::NowMillis();
  // The running row is stored before the run starts, and a failure here means that no handler is
  // called.
  auto st = env.pool->Exec(ugn, [&](db::Handle& h) { return db::Insert(h, AppScanHistory::Def(), hist); });
  if (!st) return st;
  {
    // Counted before the launch, so a WaitIdle right after this function returns cannot miss the
    // run.
    std::lock_guard lk(H().mu);
    ++H().running;
  }
  // Everything is captured by value because the run outlives this call. Done lowers the count in
  // its destructor, after FinishTrigger has written its rows and also when that throws.
  concurrent::SafeGo([env, ugn, c = **cfg, hist, f = *fn] {
    struct Done {
      ~Done() {
        std::lock_guard lk(H().mu);
        if (--H().running == 0) H().idle.notify_all();
      }
    } done;
    FinishTrigger(env, ugn, c, hist, f);
  });
  return Ok();
}

// Returns true at once when nothing is running and false when the limit passes first. It covers
// triggers only, not the scan tasks they requested.
bool WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(H().mu);
  return H().idle.wait_for(lk, limit, [] { return H().running == 0; });
}

// An empty filter is left out of the query, and a failed query gives an empty list.
std::vector<AppScanConfig> ListScanner(const UGN& ugn, std::string_view app_code, std::string_view storage_type,
                                       int64_t page, int64_t page_size) {
  std::string tail = "WHERE TRUE";
  db::Params params;
  if (!app_code.empty()) {
    tail += " AND \"app_code\" = ?";
    params.emplace_back(std::string(app_code));
  }
  if (!storage_type.empty()) {
    tail += " AND \"storage_type\" = ?";
    params.emplace_back(std::string(storage_type));
  }
  // Parameters must follow the placeholders' order: app code "notes" alone with page 2 of size 10
  // binds "notes", 10, 10. The id breaks ties in created_at, so that rows keep a fixed order
  // across pages.
  tail += " ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT ? OFFSET ?";
  for (auto& p : PageParams(page, page_size)) params.push_back(p);
  std::vector<AppScanConfig> out;
  auto st = CurrentEnv().pool->Exec(ugn, [&](db::Handle& h) -> Status {
    auto r = db::Find(h, AppScanConfig::Def(), tail, params);
    if (!r) return Err(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return {};
  return out;
}

Result<std::vector<AppScanHistory>> GetScanHistory(const UGN& ugn, uint64_t id, int64_t page, int64_t page_size) {
  auto cfg = GetScannerById(ugn, id);
  // Checked first so that an unknown scanner is an error rather than an empty history; a failed
  // lookup gets the same message.
  if (!cfg || !cfg->has_value()) return Err(std::string(kErrNoScanner));
  db::Params params{static_cast<int64_t>(id)};
  for (auto& p : PageParams(page, page_size)) params.push_back(p);
  std::vector<AppScanHistory> out;
  auto st = CurrentEnv().pool->Exec(ugn, [&](db::Handle& h) -> Status {
    auto r = db::Find(h, AppScanHistory::Def(),
                      "WHERE \"app_scan_config_id\" = ? ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT ? OFFSET ?",
                      params);
    if (!r) return Err(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// The type name is the constant HandlerScanEvent puts on its tasks; the two must stay equal.
std::optional<taskcenter::TaskTypeDO> ScanEventTaskProcessor::Config() {
  auto t = taskcenter::NewTaskTypeDOBuilder()
               .TaskType(std::string(kTaskTypeScanEvent))
               .TaskName(Tr("message.task.scanner_task"))
               .NotifyType(taskcenter::NotifyUGN)
               .Limit(10)
               .Persistent(false)
               .NewInstance(true)
               .Build();
  t.NotifyIncrement = true;
  // The count's placeholder is kept in the text (its own "%d" as the argument): each
  // notice puts the count of files scanned so far into it.
  t.NotifyIncrementTotalTmpl = i18n::TrDefault("message.notify.scanner_task_result", {"%d"});
  return t;
}

nlohmann::json ScanEventTaskProcessor::Payload() const {
  return {{"appScanConfig", cfg_ ? AppScanConfig::Def().ToJson(*cfg_) : nlohmann::json()}};
}

// Reads back what Payload wrote. An unusable payload still yields a processor, but one without a
// configuration, which Run refuses.
std::shared_ptr<taskcenter::Processor> ScanEventTaskProcessor::NewInstance(const nlohmann::json& payload) {
  auto p = std::make_shared<ScanEventTaskProcessor>();
  if (payload.is_object()) {
    auto it = payload.find("appScanConfig");
    if (it != payload.end() && it->is_object()) {
      AppScanConfig c;
      if (AppScanConfig::Def().FromJson(*it, c)) p->cfg_ = std::move(c);
    }
  }
  return p;
}

Status ScanEventTaskProcessor::Run(taskcenter::TaskDO& task) {
  if (!cfg_) return Err(std::string(kErrScanTask));
  auto env = CurrentEnv();
  const std::string app = cfg_->AppCode.value_or("");
  auto u = ufi::NewUFIFromSerialize(cfg_->ScanPUFI);
  if (!u) return Err(Tr(keys::kParamErr));
  stratafs::vfs::VFSConfigs rec;
  rec.UGN = task.UGN;
  rec.StorageType = u->StorageType;
  rec.UUID = u->UUID;
  auto v = stratafs::vfs::LoadFromConfig(std::move(rec));
  if (!v) return Err(Tr(keys::kParamErr));
  stratafs::fs::FS* backend = (*v)->Backend();
  const std::string root = u->FullPath.empty() ? "/" : u->FullPath;
  bool is_dir = true;
  // The root is taken to be a folder without asking the backend.
  if (root != "/") {
    auto info = stratafs::vfs::Stat(backend, root);
    if (!info) return Err(Tr("error.fs.path_not_exist"));
    is_dir = info->IsDir;
  }
  // A path to a single file is one step of progress, and here a failed event fails the task.
  if (!is_dir) {
    task.StartProgress(1);
    if (auto st = env.add_event(task.UGN, app, cfg_->ScanPUFI); !st) return st;
    task.IncrementProgress(1);
    return Ok();
  }
  // Every file below the folder, depth-first in listing order, until a cancel.
  std::stop_token stop = task.GetTaskCtx();
  auto each_file = [&](const std::function<void(const std::string&)>& fn) {
    bool first = true;
    (void)stratafs::vfs::WalkDir(
        backend, root,
        [&](const std::string& path, const stratafs::vfs::TvlDirEntry* entry, const Error* err)
            -> stratafs::vfs::WalkResult {
          if (stop.stop_requested()) return stratafs::vfs::WalkAction::kSkipAll;
          // The walk's first callback is for the starting folder itself, so it is passed over.
          if (first) {
            first = false;
            return stratafs::vfs::WalkAction::kContinue;
          }
          // An unreadable entry is skipped and the walk goes on.
          if (err != nullptr || entry == nullptr) return stratafs::vfs::WalkAction::kContinue;
          auto info = entry->Info();
          if (!info || info->IsDir) return stratafs::vfs::WalkAction::kContinue;
          fn(path);
          return stratafs::vfs::WalkAction::kContinue;
        });
  };
  // The files are counted first: a progress without a total publishes nothing, and
  // with it each replayed file is published as "n files scanned".
  int64_t total = 0;
  // Folders do not count: a folder with x and sub/y gives a total of 2.
  each_file([&](const std::string&) { ++total; });
  // A cancel during the count leaves before any event is sent, and the task ends with Ok.
  if (stop.stop_requested()) return Ok();
  task.StartProgress(total);
  // A failed event is ignored so that the remaining files are still announced, and progress
  // advances for that file too.
  each_file([&](const std::string& path) {
    (void)env.add_event(task.UGN, app, ufi::NewUFI(u->StorageType, u->UUID, path).Serialize());
    task.IncrementProgress(1);
  });
  return Ok();
}

}  // namespace tvl::core::scanner
