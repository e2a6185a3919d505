// The fixture of the reset, power, power-save and update route tests: the routes on a
// running server, the OS service and the update tool's service played by recording
// servers, the mode files and every appliance file in a sandbox root of the test's
// own, a fixed wall clock (UTC) and a pause before the machine goes down that the test
// releases.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/kuputils/kuputils.h"
#include "common/localize/localize.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/tarvehttp/testing/os_settings.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/cmd/device/device.h"
#include "core/modules/tvlcore/cmd/device/power.h"
#include "core/modules/tvlcore/cmd/device/system.h"
#include "core/modules/tvlcore/cmd/device/tests/route_call.h"
#include "core/modules/tvlcore/cmd/device/update.h"

namespace tvl::core::device::testing {

using tarvehttp::testing::Envelope;
using tarvehttp::testing::Recorded;

// 2026-01-02 03:04:05 UTC.
inline constexpr int64_t kNowMs = 1767323045000;

class OpsTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    i18n::Init();
    settings_.emplace(os_.Base(), std::chrono::milliseconds(10000));
    SetMode(osconst::kModeNormal);
    Env env;
    env.admin_user = [] { return std::string("alice"); };
    env.restart_service = [this] {
      restarts_++;
      return Ok();
    };
    env.kup = Kup("127.0.0.1:" + std::to_string(kup_.Port()));
    env.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); };
    env.sleep = [this](std::chrono::milliseconds) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(20), [this] { return released_; });
    };
    base_env_ = env;
    SetEnv(std::move(env));
    auto app = std::make_shared<web::App>();
    struct {
      const char* method;
      const char* path;
      web::Handler h;
    } routes[] = {
        {"POST", "/tvl/tarvelle/device/reset/all", ResetAll},
        {"POST", "/tvl/tarvelle/device/shutdown", ShutdownSystem},
        {"POST", "/tvl/tarvelle/device/restart", RestartSystem},
        {"POST", "/tvl/tarvelle/device/power/save/on", TurnOnPowerSave},
        {"POST", "/tvl/tarvelle/device/power/save/off", TurnOffPowerSave},
        {"POST", "/tvl/tarvelle/device/power/save/status", GetPowerSaveStatus},
        {"GET", "/tvl/tarvelle/device/power/save/auto", GetAutoPowerSave},
        {"POST", "/tvl/tarvelle/device/power/save/auto", SetAutoPowerSave},
        {"POST", "/tvl/tarvelle/device/log/export", ExportLogs},
        {"GET", "/tvl/tarvelle/update/check", CheckModules},
        {"GET", "/tvl/tarvelle/update/download", DownloadModules},
        {"POST", "/tvl/tarvelle/update/download/pause", DownloadModulesPause},
        {"POST", "/tvl/tarvelle/update/download/cancel", DownloadModulesCancel},
        {"POST", "/tvl/tarvelle/update/exec", UpgradeModules},
        {"POST", "/tvl/tarvelle/update/wizard/update", UpdateWizard},
        {"POST", "/tvl/tarvelle/update/wizard/check", CheckWizard},
        {"GET", "/tvl/tarvelle/update/manual/download", ManualDownloadRootfs},
        {"POST", "/tvl/tarvelle/update/manual/exec", ManualUpgradeRootfs},
        {"GET", "/tvl/tarvelle/update/versions", GetTarvelleVersions},
        {"POST", "/tvl/tarvelle/update/auto/enable", EnableAutoUpdate},
    };
    for (auto& r : routes) app->Handle(r.method, r.path, {r.h});
    server_.emplace(app);
  }
  void TearDown() override {
    Release();
    StopAutoPowerSave();
    server_.reset();
    SetEnv({});
    if (localize::Controller) localize::Controller->SetDefaultLang(std::string(localize::kFallbackLang));
    settings_.reset();
    SandboxRootTest::TearDown();
  }

  // The update tool's client at `address`, without pauses between its retries.
  static std::shared_ptr<const kuputils::KupHandler> Kup(const std::string& address) {
    return std::make_shared<kuputils::KupHandler>(
        std::make_shared<web::Client>(),
        kuputils::KupHandler::Options{.address = address, .sleep = [](std::chrono::milliseconds) {}});
  }
  // Replaces members of the fixture's Env.
  void UseEnv(const std::function<void(Env&)>& change) {
    Env e = base_env_;
    change(e);
    SetEnv(std::move(e));
  }

  void SetMode(osconst::Mode m) { Write("/tarvelle-mode", std::to_string(m)); }
  // Lets the power-down task go on.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // A request as the login check leaves it (its "x-username" set).
  Got Call(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& user = "alice", const std::string& content_type = "application/json") {
    return CallRoute(client_, server_->Port(),
                     {.method = method, .target = target, .body = body, .user = user, .content_type = content_type});
  }

  // The requests the OS service got on one path.
  std::vector<Recorded> OSRequests(const std::string& path) {
    std::vector<Recorded> out;
    for (auto& r : os_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  tarvehttp::testing::RecordingServer os_;
  tarvehttp::testing::RecordingServer kup_;
  std::optional<tarvehttp::testing::ScopedOSSettings> settings_;
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  Env base_env_;
  std::atomic<int> restarts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace tvl::core::device::testing
