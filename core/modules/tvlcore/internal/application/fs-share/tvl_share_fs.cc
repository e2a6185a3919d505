/*
 * Turns each call on a share type into work for that type's implementation, found through the
 * current share environment. Optional abilities are discovered at run time by a cast; where one is
 * missing, the call falls back to the systemd units or to a reload. Changes to virtual users reach
 * the store first, then the implementation, and then in most paths the service through ReloadSrv,
 * so a restarted service sees the new records. A mutex held while AddVuser checks and creates a
 * name is the only state kept here.
 */
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"

#include <mutex>

#include "common/concurrent/safe_go.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"

namespace tvl::core::fsshare {
namespace {

// The check that a name is free and its creation, as one step.
std::mutex add_mu;

// The environment is asked only for types listed in kImplementedTypes; any other text leaves
// `impl` null and ends in the same error as a type without an implementation. A successful result
// is therefore never null, and callers use it unchecked.
Result<VuserShareFS*> Implementation(std::string_view type) {
  if (type == kWebDAV) return Err(std::string(kErrUnsupported));
  VuserShareFS* impl = nullptr;
  for (auto t : kImplementedTypes)
    if (t == type) impl = CurrentShareEnv().implementation(type);
  if (impl == nullptr) return Err(std::string(kErrUnsupportedType));
  return impl;
}

template <class Capability>
Capability* As(VuserShareFS* impl) {
  // Null when the implementation doesn't have the capability, so `if (auto* h = As<...>(impl))`
  // both tests for it and gives access to it.
  return dynamic_cast<Capability*>(impl);
}

std::vector<Vuser> OfTriple(std::vector<Vuser> list, const UGN& ugn) {
  // Works on the by-value copy and keeps the order of the records that remain.
  std::erase_if(list, [&](const Vuser& v) { return !(v.UGN == ugn); });
  return list;
}

}  // namespace

TvlShareFS& ShareFS() {
  static TvlShareFS fs;
  return fs;
}

Status TvlShareFS::Init() {
  // Both a failed lookup and a failed run end in one log line, such as "samba 初始化 失败: ...", and
  // nothing is passed on, so one broken service can't keep the later ones from starting.
  auto step = [](std::string_view type, const char* what, auto&& run) {
    auto impl = Implementation(type);
    Status st = impl ? run(*impl) : Status(std::unexpected(impl.error()));
    if (!st) log::Errorf("{} {} 失败: {}", type, what, st.error().msg);
  };
  auto init = [](VuserShareFS* impl) { return impl->Init(); };
  auto reload = [](VuserShareFS* impl) {
    // At start-up the substitute for a missing reload is Init, unlike TvlShareFS::ReloadSrv, which
    // restarts the units.
    if (auto* h = As<ReloadSrvHandler>(impl)) return h->ReloadSrv();
    return impl->Init();
  };
  step(kNetatalk, "初始化", init);
  step(kSamba, "初始化", init);
  step(kSFTP, "初始化", init);
  step(kFTP, "重载", reload);
  step(kNFS, "重载", reload);
  step(kDLNA, "初始化", init);
  return Ok();
}

Status TvlShareFS::StartSrv(std::string_view type) {
  auto impl = Implementation(type);
  if (!impl) return std::unexpected(impl.error());
  if (auto* h = As<StartSrvHandler>(*impl)) return h->StartSrv();
  // Checked on the fallback path only; an implementation with its own StartSrv decides for itself
  // whether it needs a user.
  if (GetVusersByType(type).empty()) return Err(ErrUserNotExist());
  return SystemdStartService(ToServiceNames(type));
}

Status TvlShareFS::StopSrv(std::string_view type) {
  auto impl = Implementation(type);
  if (!impl) return std::unexpected(impl.error());
  if (auto* h = As<StopSrvHandler>(*impl)) return h->StopSrv();
  return SystemdStopService(ToServiceNames(type));
}

Status TvlShareFS::ReloadSrv(std::string_view type) {
  auto impl = Implementation(type);
  if (!impl) return std::unexpected(impl.error());
  if (auto* h = As<ReloadSrvHandler>(*impl)) return h->ReloadSrv();
  return SystemdRestartService(ToServiceNames(type));
}

bool TvlShareFS::IsServiceActive(std::string_view type) {
  auto impl = Implementation(type);
  // There is no way to report an error here, so a type that can't be resolved reads as not active.
  if (!impl) return false;
  if (auto* h = As<IsServiceActiveHandler>(*impl)) return h->IsServiceActive();
  return SystemdIsServiceActive(ToServiceNames(type));
}

Result<Vuser> TvlShareFS::AddVuser(const UGN& ugn, std::string_view type, std::string user, std::string password,
                                   bool enabled, std::string ufi, nlohmann::json ext) {
  // Comparing the two tests for emptiness finds exactly one missing value: "ann" with "" is false
  // != true and fails, while two empty texts pass and are generated below.
  if (user.empty() != password.empty()) return Err(ErrParam());
  auto impl = Implementation(type);
  if (!impl) return std::unexpected(impl.error());
  const ShareEnv env = CurrentShareEnv();
  Vuser v{std::string(type), ugn, std::move(user), std::move(password), std::move(ufi), std::move(ext), enabled};
  {
    // A generated name is drawn under the lock too: two adds at once never draw the
    // same free name and hand out two passwords for one record.
    std::lock_guard lk(add_mu);
    if (v.User.empty()) {
      auto gen = NewTmplVuser(ugn);
      if (!gen) return std::unexpected(gen.error());
      v.User = std::move(gen->first);
      v.Password = std::move(gen->second);
    }
    // The folder of a new name is checked by CreateVuser, before it stores anything.
    if (auto st = CheckVuserNames(ugn, v); !st) return std::unexpected(st.error());
    // A failed read counts as a held name, so a store error never leads to creating a record over
    // an existing one. The lookup by owner and type then decides between an update and
    // ErrUserExist.
    auto stored = env.store->Get(v.User);
    if (!stored || *stored) {
      // The name is held: it must be this owner's and of this type.
      if (!GetUGNVuserByTypeAndUsername(ugn, type, v.User)) return Err(ErrUserExist());
      (void)UpdateVuserExt(ugn, type, v.User, v.Ext);
      (void)(enabled ? fsshare::EnableVuser(ugn, type, v.User) : fsshare::DisableVuser(ugn, type, v.User));
    } else {
      if (auto st = CreateVuser(ugn, v); !st) return std::unexpected(st.error());
      if (auto* h = As<AddVuserHandler>(*impl)) {
        if (auto st = h->AddVuser(v); !st) return std::unexpected(st.error());
      }
    }
  }
  // Runs after the lock is released, so a slow service restart doesn't hold up other adds.
  if (auto st = ReloadSrv(type); !st) return std::unexpected(st.error());
  return v;
}

Status TvlShareFS::DelVuser(const UGN& ugn, std::string_view type, const std::string& user) {
  // The record is gone from the store after this, so the copy returned here is what the
  // implementation's handler gets to work with.
  auto v = CleanVuser(ugn, type, user);
  if (!v) return std::unexpected(v.error());
  auto impl = Implementation(type);
  if (!impl) return std::unexpected(impl.error());
  Status first = Ok();
  if (auto* h = As<DelVuserHandler>(*impl)) first = h->DelVuser(*v);
  auto reload = ReloadSrv(type);
  // If the handler failed, its error wins even when the reload failed too; if it succeeded, the
  // reload's result is the answer.
  return first ? reload : first;
}

Status TvlShareFS::EnableVuser(const UGN& ugn, std::string_view type, const std::string& user) {
  auto v = fsshare::EnableVuser(ugn, type, user);
  if (!v) return std::unexpected(v.error());
  auto impl = Implementation(type);
  if (!impl) return std::unexpected(impl.error());
  // The handler takes the place of the reload: no ReloadSrv follows it, so it must bring the
  // change into the running service itself. DisableVuser follows the same rule.
  if (auto* h = As<EnableVuserHandler>(*impl)) return h->EnableVuser(*v);
  return ReloadSrv(type);
}

Status TvlShareFS::DisableVuser(const UGN& ugn, std::string_view type, const std::string& user) {
  auto v = fsshare::DisableVuser(ugn, type, user);
  if (!v) return std::unexpected(v.error());
  auto impl = Implementation(type);
  if (!impl) return std::unexpected(impl.error());
  if (auto* h = As<DisableVuserHandler>(*impl)) return h->DisableVuser(*v);
  return ReloadSrv(type);
}

std::vector<Vuser> TvlShareFS::ListUGNVuser(const UGN& ugn, std::string_view type) {
  return OfTriple(GetVusersByType(type), ugn);
}

std::vector<Vuser> TvlShareFS::ListAllUGNVuser(const UGN& ugn, std::string_view type) {
  return OfTriple(GetAllVusersByType(type), ugn);
}

void TvlShareFS::StopAllSrv() {
  concurrent::TaskGroup group;
  for (auto type : kStoppedTypes) {
    // `type` is captured by value because the loop variable changes while the tasks run.
    group.Go([this, type](std::stop_token) { (void)StopSrv(type); });
  }
  // The tasks use `this`, and callers expect the services to be stopped on return, so the group is
  // waited for here.
  group.Wait();
}

void TvlShareFS::CleanAll() {
  for (auto type : kStoppedTypes) {
    auto impl = Implementation(type);
    if (!impl) continue;
    if (auto* h = As<CleanAllHandler>(*impl)) (void)h->CleanAll();
  }
}

void TvlShareFS::CloseUser(const std::string& username) {
  // Each record is deleted under its own owner triple and type, so the user's records in every
  // namespace and share type are covered. Each deletion brings its own reload: three ftp records
  // mean up to three reloads of ftp.
  for (const auto& v : GetAllVusersByUsername(username)) (void)DelVuser(v.UGN, v.Type, v.User);
}

}  // namespace tvl::core::fsshare
