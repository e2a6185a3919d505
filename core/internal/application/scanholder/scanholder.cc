/*
 * Starts scanner runs and reads scanners and their run records from the owner's space. A trigger
 * loads the scanner, picks the handler for its TriggerEventType, inserts a running record and
 * leaves the rest to a background task, which calls the handler and saves the outcome. mu_ guards
 * the handler map and running_, and is not held during handler or database calls. The running_
 * count lets WaitIdle, and through it the destructor, wait for tasks that still use this object.
 */
#include "core/internal/application/scanholder/scanholder.h"

#include <chrono>
#include <thread>

#include "common/concurrent/safe_go.h"
#include "common/db/crud.h"
#include "common/task-center/client.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"

namespace tvl::core::application::scanholder {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Page 3 of size 20 gives LIMIT 20 OFFSET 40. A page below 1 reads as page 1, and a negative size
// becomes LIMIT 0, which returns no rows. The id breaks ties between equal creation times, so
// their order does not vary between queries.
std::string PageTail(const restjson::Pagination& p) {
  int64_t size = p.PageSize < 0 ? 0 : p.PageSize;
  int64_t page = p.Page < 1 ? 1 : p.Page;
  return " ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT " + std::to_string(size) + " OFFSET " +
         std::to_string((page - 1) * size);
}

// Queues the task that announces the scanned folder's files to the app.
std::pair<nlohmann::json, Status> ScanEvent(const UGN& owner, const AppScanConfig& sc) {
  auto client = taskcenter::Client();
  if (!client) return {nullptr, Err("task center not started")};
  auto task = taskcenter::NewTaskDOBuilder()
                  .UGN(owner)
                  .TaskType(std::string(kTaskTypeScanEvent))
                  .TaskTitle(i18n::TrDefault("message.task.scanner_task"))
                  .Payload(AppScanConfig::Def().ToJson(sc))
                  .Build();
  return {nullptr, client->RequestTask(task)};
}

}  // namespace

ScannerHolder::ScannerHolder(rdb::PoolI* pool) : pool_(pool) {}

// Background tasks hold a plain this pointer, so destruction waits for them, for at most 30
// seconds.
ScannerHolder::~ScannerHolder() { (void)WaitIdle(std::chrono::seconds(30)); }

rdb::PoolI& ScannerHolder::Pool() { return pool_ ? *pool_ : rdb::DefaultPool(); }

void ScannerHolder::SetHandler(int16_t trigger_type, Handler h) {
  std::lock_guard lk(mu_);
  handlers_[trigger_type] = std::move(h);
}

Status ScannerHolder::TriggerScanner(const UGN& owner, int64_t id, int16_t trigger_mode) {
  std::optional<AppScanConfig> sc;
  auto read = Pool().Exec(owner, [&](db::Handle& h) -> Status {
    auto r = db::First(h, AppScanConfig::Def(), "WHERE \"id\" = ?", {id});
    if (!r) return std::unexpected(r.error());
    sc = std::move(*r);
    return Ok();
  });
  if (!sc) return Err(std::string(kErrNoScanner));
  Handler handler;
  {
    // The handler is copied out so that it can run without the lock, and a later SetHandler does
    // not affect this run.
    std::lock_guard lk(mu_);
    auto it = handlers_.find(sc->TriggerEventType);
    if (it == handlers_.end()) return Err(std::string(kErrNoHandler));
    handler = it->second;
  }
  AppScanHistory run;
  run.AppScanConfigID = id;
  run.TriggerMode = trigger_mode;
  run.Status = kStatusRunning;
  run.LastScanTimestamp = NowMs();
  auto ins = Pool().Exec(owner, [&](db::Handle& h) { return db::Insert(h, AppScanHistory::Def(), run); });
  if (!ins) return ins;
  {
    // Counted before the launch; counted inside the task, WaitIdle could see zero while a run was
    // about to start.
    std::lock_guard lk(mu_);
    ++running_;
  }
  concurrent::SafeGo([this, owner, handler, sc = *sc, run]() mutable {
    std::pair<nlohmann::json, Status> res{nullptr, Ok()};
    // A std::exception becomes a failed run with its text as the message, so the record still gets
    // its final status.
    try {
      res = handler(owner, sc);
    } catch (const std::exception& e) {
      res = {nullptr, Err(e.what())};
    }
    // One end time replaces the start time in the run record and also goes to the scanner row, so
    // the two agree.
    const int64_t now = NowMs();
    run.LastScanTimestamp = now;
    run.Status = res.second ? kStatusDone : kStatusFailed;
    if (!res.second) run.ErrMsg = res.second.error().msg;
    // A null payload, as ScanEvent returns, leaves the record's own default in place.
    if (!res.first.is_null()) run.Payload = res.first;
    auto st = Pool().Exec(owner, [&](db::Handle& h) -> Status {
      if (auto r = db::Save(h, AppScanHistory::Def(), run); !r) return std::unexpected(r.error());
      auto u = h.Exec("UPDATE \"" + std::string(model::kTableAppScanConfig) +
                          "\" SET \"last_scan_timestamp\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
                      {now, now, static_cast<int64_t>(sc.ID)});
      if (!u) return std::unexpected(u.error());
      return Ok();
    });
    // The caller already has its result, so a failed save can only be logged.
    if (!st) log::Errorf("scanner {} run: {}", sc.ID, st.error().msg);
    // Notifying under the lock keeps a waiting destructor from destroying cv_ before notify_all
    // has returned.
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
  });
  return Ok();
}

std::vector<AppScanConfig> ScannerHolder::ListScanner(const UGN& owner, const std::string& app_code,
                                                      const std::string& storage_type,
                                                      const restjson::Pagination& page) {
  std::vector<AppScanConfig> out;
  std::string where;
  db::Params params;
  if (!app_code.empty()) {
    where += " WHERE \"app_code\" = ?";
    params.push_back(app_code);
  }
  // Parameters are pushed in the order of their placeholders. With both filters the text is WHERE
  // "app_code" = ? AND "storage_type" = ?; with this one alone it begins with WHERE.
  if (!storage_type.empty()) {
    where += where.empty() ? " WHERE " : " AND ";
    where += "\"storage_type\" = ?";
    params.push_back(storage_type);
  }
  (void)Pool().Exec(owner, [&](db::Handle& h) -> Status {
    auto r = db::Find(h, AppScanConfig::Def(), where + PageTail(page), params);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return Ok();
  });
  return out;
}

Result<std::vector<AppScanHistory>> ScannerHolder::GetScanHistory(const UGN& owner, int64_t id,
                                                                  const restjson::Pagination& page) {
  bool found = false;
  std::vector<AppScanHistory> out;
  auto st = Pool().Exec(owner, [&](db::Handle& h) -> Status {
    auto n = db::Count(h, AppScanConfig::Def(), "WHERE \"id\" = ?", {id});
    if (!n) return std::unexpected(n.error());
    // The count tells a missing scanner from one that has no runs yet, which gives an empty list.
    found = *n > 0;
    if (!found) return Ok();
    auto r = db::Find(h, AppScanHistory::Def(), "WHERE \"app_scan_config_id\" = ?" + PageTail(page), {id});
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!found) return Err(std::string(kErrNoScanner));
  if (!st) return std::unexpected(st.error());
  return out;
}

bool ScannerHolder::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The predicate is tested before waiting, so an idle holder returns true at once, even with a
  // zero limit.
  return cv_.wait_for(lk, limit, [&] { return running_ == 0; });
}

ScannerHolder& Holder() {
  // Made once on first use and not deleted, so its destructor does not run at process exit.
  static auto* h = [] {
    auto* x = new ScannerHolder();
    x->SetHandler(1, ScanEvent);
    x->SetHandler(2, [](const UGN&, const AppScanConfig&) { return std::pair<nlohmann::json, Status>{nullptr, Ok()}; });
    return x;
  }();
  return *h;
}

}  // namespace tvl::core::application::scanholder
