#include "core/modules/tvlcore/cmd/disk/disk.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/jsonrec/jsonrec.h"
#include "common/natsasync/async.h"
#include "common/osentity/disk.h"
#include "common/osentity/system_mode.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/application/application.h"
#include "core/internal/gateway/device.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/verifier/gateway_accounts.h"

namespace tvl::core::disk {
namespace {

std::mutex env_mu;
Env env_set;
std::atomic<bool> first_pool_done{false};

Env Current() {
  Env e;
  {
    std::lock_guard lk(env_mu);
    e = env_set;
  }
  if (!e.mode) e.mode = osentity::CurrentSystemMode;
  if (!e.list_usernames) e.list_usernames = [] { return gateway::ListUsername(); };
  if (!e.start_application) {
    e.start_application = [](std::vector<std::string> users) { application::StartApplicationFor(std::move(users)); };
  }
  if (!e.admin_user) e.admin_user = [] { return verifier::Default().GetAdminUser(); };
  if (!e.publish) e.publish = coreasync::PublishRegisterUser;
  return e;
}

void Ok(web::Context& ctx, nlohmann::json data = nullptr) {
  ctx.JSON(200, nlohmann::json{{"code", codes::kSuccess}, {"data", std::move(data)}, {"msg", "ok"}});
}
void Fail(web::Context& ctx, const Error& e) {
  ctx.JSON(200, nlohmann::json{{"code", codes::kFail}, {"data", nullptr}, {"msg", e.msg}});
}
void ParamErr(web::Context& ctx) {
  ctx.JSON(200, nlohmann::json{{"code", codes::kParamErr},
                               {"data", nullptr},
                               {"msg", i18n::Tr(ctx.Language(), keys::kParamErr)}});
}

}  // namespace

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  env_set = std::move(env);
}

void GetDiskInfo(web::Context& ctx) {
  auto disks = gateway::GetDiskInfo();
  if (!disks) return Fail(ctx, disks.error());
  Ok(ctx, disks->empty() ? nlohmann::json(nullptr) : nlohmann::json(*disks));
}

void CreateStoragePool(web::Context& ctx) {
  osentity::CreateStoragePoolParam p;
  auto body = ctx.ReadJSON();
  if (!body || !body->is_object()) return ParamErr(ctx);
  try {
    p = body->get<osentity::CreateStoragePoolParam>();
  } catch (const std::exception&) {
    return ParamErr(ctx);
  }
  Env env = Current();
  const osconst::Mode before = env.mode();
  // The caller's headers name the owner whose password the OS service checks; the
  // call ends when the caller goes away.
  if (auto st = gateway::CreateStoragePool(ctx, p); !st) return Fail(ctx, st.error());
  if (before == osconst::kModeInitial) AfterFirstPool();
  Ok(ctx);
}

void AfterFirstPool() {
  if (first_pool_done.exchange(true)) return;
  Env env = Current();
  // The first pool of a new appliance: the core's own layer starts now, and every
  // user gets the core's data of a new account.
  std::vector<std::string> users = env.list_usernames();
  env.start_application(users);
  const std::string admin = env.admin_user();
  for (const auto& u : users) {
    (void)env.publish(coreasync::RegisterUserEvent{.Username = u, .IsAdmin = !admin.empty() && admin == u});
  }
}

void WatchModeForFirstPool(osentity::SystemModeListener& listener) {
  static std::once_flag once;
  std::call_once(once, [&listener] {
    listener.OnChange([](osconst::Mode before, osconst::Mode after) {
      if (after == osconst::kModeInitial) {
        first_pool_done = false;
      } else if (before == osconst::kModeInitial && after == osconst::kModeNormal) {
        // Off the listener's thread: the steps ask the OS service.
        concurrent::SafeGo([] { AfterFirstPool(); });
      }
    });
  });
}

}  // namespace tvl::core::disk
