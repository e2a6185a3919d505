/*
 * Runs each camera as a chain of stages on a background task and keeps the last started chain per
 * camera in a process-wide registry. StartCamera copies the record and hands it to doStartup,
 * which creates the context, starts the receiver and then the other stages, and registers the
 * chain; the task then waits for that context to end. Stopping goes through the registry:
 * StopChain closes the relay port and cancels the context. Ended chains stay registered, so Live
 * tells them from running ones. The mutex guards the map alone and is not held while stages start
 * or stop.
 */
#include "core/modules/tvlcore/internal/application/nvr/nvr.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/sutils/root.h"
#include "core/internal/application/hooks.h"
#include "core/internal/gateway/network.h"
#include "core/internal/log/log.h"

namespace tvl::core::nvr {
namespace {

using nvrconfig::CameraConfig;
using Record = std::shared_ptr<CameraConfig>;
// Owner, namespace and name kept apart, so no two spaces' cameras share a key.
using Key = std::tuple<std::string, std::string, std::string>;

Key KeyOf(const osentity::UserGroupNamespace& ugn, std::string_view name) {
  return {ugn.Owner(), ugn.Namespace, std::string(name)};
}

struct Registry {
  std::mutex mu;
  std::map<Key, Record> cameras;
};

Registry& Reg() {
  static Registry r;
  return r;
}

// Returns its own shared reference, so the record stays valid after the lock is released even if
// another start replaces the entry.
Record Lookup(const osentity::UserGroupNamespace& ugn, std::string_view name) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  auto it = r.cameras.find(KeyOf(ugn, name));
  return it == r.cameras.end() ? nullptr : it->second;
}

bool Live(const Record& rec) { return rec && rec->Ctx && !rec->Ctx->Done(); }

// Closes the running chain's relay port and ends its context.
void StopChain(const Record& rec, bool log_line) {
  if (!rec || !rec->Ctx) return;
  // The port is looked up through the context, and 0 means there is none to close.
  if (const int port = nvrpkg::RedirectPort(rec->Ctx); port != 0) (void)gateway::DisablePorts({port}, true, true);
  if (log_line) log::Debugf("摄像头[{}]正在关闭工作流", rec->CameraName);
  if (rec->CancelFunc) rec->CancelFunc();
}

template <class S>
Status StartStages(const Record& rec, std::vector<S>& list) {
  for (auto& s : list) {
    // Nameless entries are the placeholders that assembly puts into empty lists; they have nothing
    // to start.
    if (s.Name.empty()) continue;
    if (!s.Plugin) return Err(std::string(nvrconfig::kErrMedia));
    // Each stage gets a context derived from the camera's, so one cancel of the camera context
    // reaches them all.
    auto [ctx, cancel] = nvrpkg::WithCancel(rec->Ctx);
    s.CtxCancel = {ctx, cancel};
    // Stages started earlier are not undone here; StartCamera cancels the camera context when the
    // start fails.
    if (auto st = s.Start(ctx); !st) return st;
  }
  return {};
}

Status doStartup(const Record& rec) {
  auto [ctx, cancel] = nvrpkg::NewCtxWithCacheMap();
  // Stored before any step that can fail, so that StartCamera has something to cancel after an
  // early return.
  rec->Ctx = ctx;
  rec->CancelFunc = cancel;
  (void)nvrpkg::SetValueToCtx(ctx, nvrpkg::kCacheCameraName, rec->CameraName);
  (void)nvrpkg::SetValueToCtx(ctx, nvrpkg::kCacheCameraUGN, rec->UGN.Owner() + "-" + rec->UGN.Namespace);
  auto [rctx, rcancel] = nvrpkg::WithCancel(ctx);
  rec->ReceiverConfig.CtxCancel = {rctx, rcancel};
  if (auto s = rec->ReceiverConfig.Start(ctx); !s) return s;
  // The receiver may report success and still have no relay port; no further stage is started in
  // that case.
  if (nvrpkg::RedirectPort(ctx) == 0) return Err(std::string(nvrconfig::kErrMedia));
  if (auto s = StartStages(rec, rec->DetectorConfig); !s) return s;
  if (auto s = StartStages(rec, rec->RecorderConfig); !s) return s;
  if (auto s = StartStages(rec, rec->ViewerConfig); !s) return s;
  if (auto s = StartStages(rec, rec->StorageConfig); !s) return s;
  if (auto s = StartStages(rec, rec->NotifierConfig); !s) return s;
  log::Debugf("摄像头[{}]添加上下文缓存", rec->CameraName);
  Record previous;
  {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    auto& slot = r.cameras[KeyOf(rec->UGN, rec->CameraName)];
    // Registered only after every stage has started, so a failed start leaves the earlier chain in
    // place. The old record is swapped out under the lock and stopped after it, which keeps the
    // port call out of the locked section.
    previous = std::exchange(slot, rec);
  }
  // A chain of the same camera that still runs would no longer be reachable.
  if (Live(previous)) StopChain(previous, true);
  return {};
}

Status doShutdown(const CameraConfig& c) {
  if (auto rec = Lookup(c.UGN, c.CameraName); rec && rec->Ctx) StopChain(rec, true);
  return {};
}

Status doDel(const CameraConfig& c, bool clean_storage) {
  if (auto rec = Lookup(c.UGN, c.CameraName); rec && rec->Ctx) StopChain(rec, false);
  if (clean_storage) {
    // The name becomes part of a path that is deleted recursively; an empty name or ".." would
    // point at a different folder.
    if (!nvrconfig::ValidCameraName(c.CameraName) || c.CameraName.empty())
      return Err(std::string(nvrconfig::kErrBadName));
    std::error_code ec;
    // A folder that does not exist is no error for remove_all, so a camera without recordings can
    // be deleted too.
    std::filesystem::remove_all(sutils::RootPath(nvrplugins::RecordFolder(c.UGN, c.CameraName)), ec);
    if (ec) return Err(ec.message());
  }
  return nvrconfig::DeleteCameraConfig(c.UGN.Username, c.UGN.GroupName, c.UGN.Namespace, c.CameraName);
}

Status doDiffRestart(const CameraConfig& stored, const CameraConfig& next) {
  auto running = Lookup(next.UGN, next.CameraName);
  // A camera that is not running is left stopped; the new record is already saved for its next
  // start.
  if (!Live(running)) return {};
  // Compares the JSON forms, so contexts and the owner triple play no part in the decision.
  if (nlohmann::json(stored) == nlohmann::json(next)) return {};
  // The old chain ends before the new one starts. If that start then fails in the background, the
  // failure is only logged and the camera stays stopped.
  StopChain(running, true);
  return StartCamera(next);
}

}  // namespace

Status StartCamera(const CameraConfig& c) {
  if (!c.ReceiverConfig.Plugin) return Err(std::string(nvrconfig::kErrMedia));
  auto rec = std::make_shared<CameraConfig>(c);
  // The copy may come from a running record. With its cancel function kept, an exception early in
  // doStartup would make the handler below end that other chain.
  rec->Ctx = nullptr;
  rec->CancelFunc = nullptr;
  concurrent::SafeGo([rec] {
    try {
      if (auto s = doStartup(rec); !s) {
        log::Errorf("摄像头[{}]启动失败：{}", rec->CameraName, s.error().msg);
        if (rec->CancelFunc) rec->CancelFunc();
        return;
      }
      log::Debugf("摄像头[{}]已启动", rec->CameraName);
      // Blocks this task until the chain is cancelled; the captured rec keeps the record alive
      // meanwhile.
      rec->Ctx->Wait();
      log::Debugf("摄像头[{}]已停止", rec->CameraName);
    } catch (...) {
      if (rec->CancelFunc) rec->CancelFunc();
    }
  });
  return {};
}

Status StopCamera(std::string_view username, std::string_view groupname, std::string_view ns,
                  std::string_view name) {
  auto c = nvrconfig::GetCameraConfig(username, groupname, ns, name);
  if (!c) return Err(c.error());
  // The stored JSON carries no owner triple, and without it the registry lookup would use the
  // wrong key.
  c->UGN = {std::string(username), std::string(groupname), std::string(ns)};
  return doShutdown(*c);
}

Status DelCamera(std::string_view username, std::string_view groupname, std::string_view ns, std::string_view name,
                 bool clean_storage) {
  auto c = nvrconfig::GetCameraConfig(username, groupname, ns, name);
  if (!c) return Err(c.error());
  c->UGN = {std::string(username), std::string(groupname), std::string(ns)};
  return doDel(*c, clean_storage);
}

Status DiffUpdateCameraStream(std::string_view username, std::string_view groupname, std::string_view ns,
                              std::string_view name, CameraConfig next) {
  auto stored = nvrconfig::GetCameraConfig(username, groupname, ns, name);
  if (!stored) return Err(stored.error());
  stored->UGN = {std::string(username), std::string(groupname), std::string(ns)};
  // Space and name come from the arguments, so the new record can neither move nor rename the
  // camera.
  next.UGN = stored->UGN;
  next.CameraName = std::string(name);
  // With update set, the build neither refuses the existing name nor saves, hence the separate
  // save. The old record was read beforehand, so the comparison at the end still sees the previous
  // settings.
  if (auto s = nvrconfig::BuildCameraConfig(next, true); !s) return s;
  if (auto s = nvrconfig::SaveCameraConfig(next); !s) return s;
  return doDiffRestart(*stored, next);
}

void StopAllCamera(const std::vector<std::string>& usernames) {
  if (usernames.empty()) return;
  for (const auto& u : usernames) {
    for (auto ns : {osentity::kNamespaceMain, osentity::kNamespacePrivate}) {
      // The status is dropped because a space without cameras also reports an error, with an empty
      // list.
      auto [list, err] = nvrconfig::GetAllCameraConfig(u, u, ns);
      for (const auto& c : list) (void)StopCamera(u, u, ns, c.CameraName);
    }
  }
  // The second pass catches chains the first could not find, such as those in other spaces or
  // without a stored row. They are collected under the lock and stopped after it.
  std::vector<Record> live;
  {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    for (const auto& [k, rec] : r.cameras)
      if (Live(rec)) live.push_back(rec);
  }
  for (const auto& rec : live) StopChain(rec, true);
}

void InstallHooks() { application::Hooks().stop_all_camera = StopAllCamera; }

std::shared_ptr<const CameraConfig> RunningCamera(const osentity::UserGroupNamespace& ugn, std::string_view name) {
  auto rec = Lookup(ugn, name);
  return Live(rec) ? rec : nullptr;
}

// Counts live chains one by one, since the size of the map includes ended ones.
size_t RunningCount() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  size_t n = 0;
  for (const auto& [k, rec] : r.cameras)
    if (Live(rec)) ++n;
  return n;
}

}  // namespace tvl::core::nvr
