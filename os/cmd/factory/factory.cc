#include "os/cmd/factory/factory.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/osentity/system_mode.h"
#include "common/product/board_config.h"
#include "common/restjson/restjson.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/pkg/utils/utils.h"

namespace tvl::factory {

namespace {

std::mutex g_factory_lock;  // one finish at a time, from the mode check to the reply
std::atomic<long> g_power_off_delay_ms{3000};

std::string Setting(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

void Answer(web::Context& ctx, std::string_view code, std::string_view msg) {
  ctx.JSON(200, restjson::Response<>{std::string(code), std::nullopt, std::string(msg)});
}

void Fail(web::Context& ctx, std::string_view msg) { Answer(ctx, codes::kFail, msg); }

// The routes of these sets serve the production line's tools on the device itself.
void LoopbackOnly(web::Context& ctx) {
  const std::string ip = ctx.RemoteIP();
  if (ip.starts_with("127.") || ip == "::1" || ip == "::ffff:127.0.0.1") return;
  ctx.JSON(403, restjson::Response<>{std::string(codes::kForbidden), std::nullopt, "forbidden"});
  ctx.Abort();
}

void PowerOffLater() {
  const auto delay = std::chrono::milliseconds(g_power_off_delay_ms.load());
  concurrent::SafeGo([delay] {
    std::this_thread::sleep_for(delay);
    if (auto st = sutils::RunCmd(sutils::Cmd("shutdown", {"-h", "now"})); !st) {
      TVL_LOGE("shutdown failed: {}", st.error().Text());
    }
  });
}

// The shared finish: from mode `from_done` (already reached: `done_msg`) to `target`.
void Finish(web::Context& ctx, osconst::Mode target, std::string_view done_msg) {
  const AutoTestState t = ReadAutoTestState();
  if (t.running) return Fail(ctx, kMsgTestRunning);
  if (!t.passed) return Fail(ctx, kMsgTestFailed);
  std::lock_guard l(g_factory_lock);
  auto mode = osentity::GetSystemMode();
  if (!mode) return Fail(ctx, kMsgModeAbnormal);
  if (*mode == target) return Fail(ctx, done_msg);
  if (auto st = osentity::SetSystemMode(target); !st) return Fail(ctx, kMsgModeSetErr);
  PowerOffLater();
  Answer(ctx, codes::kSuccess, "ok");
}

constexpr std::string_view kModelFixScript =
    "dmidecode -t system | awk '/^System Information/{s=1;next} s&&/^[^ \\t]/{s=0} "
    "s&&$1==\"Product\"&&$2==\"Name:\"{$1=\"\";$2=\"\";sub(/^ +/,\"\");print;exit}'";

}  // namespace

AutoTestState ReadAutoTestState() {
  auto text = sutils::ReadFile(sutils::RootPath(Setting(kAutoTestStateSetting, kAutoTestStateDefault)));
  AutoTestState s;
  if (!text) return s;
  const std::string_view word = sutils::TrimSpace(*text);
  s.running = word == "running";
  s.passed = word == "passed";
  return s;
}

void SetPowerOffDelayForTesting(std::chrono::milliseconds d) { g_power_off_delay_ms = d.count(); }

void RegisterFactoryRoutes(web::RouteGroup& os) {
  os.AnyMethod(kRouteBoardFinish, {LoopbackOnly, [](web::Context& ctx) {
                                     Finish(ctx, osconst::kModeAssembly, kMsgAssemblySet);
                                   }});
}

void RegisterCombineRoutes(web::RouteGroup& os) {
  os.AnyMethod(kRouteCombineFinish, {LoopbackOnly, [](web::Context& ctx) {
                                       Finish(ctx, osconst::kModeInitial, kMsgInitialSet);
                                     }});
}

void StartSSHForTest() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const char* unit : {"ssh", "ssh.socket"}) {
    auto c = sutils::Cmd("systemctl", {"start", unit});
    c.deadline = deadline;
    (void)sutils::RunCmd(std::move(c));
  }
}

osentity::MDNSInfo FactoryMDNSInfo() {
  osentity::MDNSInfo info;
  info.Type = std::string(kFactoryMDNSType);
  info.Port = 40000;
  info.Text = {{"sn", osutils::GetSN()}};
  return info;
}

void AddFactoryMDNS(const std::shared_ptr<osservice::NetworkService>& network) {
  if (!network) {
    TVL_LOGI("factory mDNS record skipped: no network service");
    return;
  }
  (void)network->AddMDNSService(FactoryMDNSInfo());
}

std::string BuiltInBoardConfig(std::string_view name) {
  std::string y = "main-board:\n";
  y += "  name: \"" + std::string(name) + "\"\n";
  y += "  homepage: \"" + Setting(kHomepageSetting, kHomepageDefault) + "\"\n";
  y += "  osName: \"VANTERHOLM OS\"\n  brandName: \"VANTERHOLM\"\n  brandNameEn: \"VANTERHOLM\"\n";
  y += "  channel: \"1002\"\n  manufacturer:\n    name: \"VANTERHOLM\"\n    logo: true\n";
  y += "  primary-visual: true\n  interfaces: []\n  sata:\n";
  const char* hctls[] = {"4:0:0:0", "3:0:0:0", "2:0:0:0", "1:0:0:0", "0:0:0:0"};
  for (int i = 0; i < 5; ++i) y += fmt::format("    - hctl: \"{}\"\n      slotNum: {}\n", hctls[i], i + 1);
  y += "  resetBtn:\n    gpio: \"\"\n    register: \"\"\n    on: \"\"\n    off: \"\"\n  leds:\n";
  for (int i = 0; i < 6; ++i) {
    std::string label = i < 5 ? fmt::format("hctl:{}", hctls[i]) : "system";
    y += fmt::format(
        "    - label: \"{}\"\n      blue:\n        register: \"{}\"\n        on: \"1\"\n        off: \"0\"\n"
        "      red:\n        register: \"{}\"\n        on: \"1\"\n        off: \"0\"\n",
        label, 2 * i + 1, 2 * i + 2);
  }
  return y;
}

std::string DoModelFix() {
  auto res = sutils::RunScriptWithRes(kModelFixScript);
  if (!res.ok()) return "";
  const std::string product(sutils::TrimSpace(res.out));
  std::string model = "ZQ9 MAX";
  if (product == "ZQ9") {
    TVL_LOGD("设置Vantrholm ZQ9型号配置");
    model = "ZQ9";
  } else if (product == "ZQ9 MAX") {
    TVL_LOGD("设置Vantrholm ZQ9 MAX型号配置");
  } else {
    TVL_LOGD("设置Vantrholm 默认型号配置");
  }
  (void)sutils::WriteFileAtomic(sutils::RootPath(kBoardConfigFile), BuiltInBoardConfig(model), 0664);
  return model;
}

void ModelFixIfBrand() {
  auto board = product::LoadConfig();
  if (!board || !*board || (*board)->BrandName != kBrandModelFix) return;
  DoModelFix();
}

}  // namespace tvl::factory
