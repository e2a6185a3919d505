#include "core/modules/tvlcore/cmd/device/update.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <yaml-cpp/yaml.h>

#include "common/kuputils/kuputils.h"
#include "common/osentity/version.h"
#include "common/semver/semver.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/device/device.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::core::device {
namespace {

// The user the update tool works for.
std::string ActingUser(const web::Context& ctx, const Env& env) {
  if (env.mode() == osconst::kModeInitial) return "init";
  return ctx.Header(web::kHeaderUsername);
}

void Pass(web::Context& ctx, const kuputils::Reply& r) {
  ctx.JSON(200, nlohmann::json{{"code", r.code}, {"data", r.data}, {"msg", r.msg}});
}

void Fail(web::Context& ctx, std::string_view msg) { reply::FromError(ctx, Error(std::string(msg))); }

// A boolean query as the update routes read it; `def` when absent or not a boolean.
bool BoolQuery(const web::Context& ctx, std::string_view key, bool def) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  const std::string v = ctx.Query(key);
  for (auto t : kTrue) {
    if (v == t) return true;
  }
  for (auto f : kFalse) {
    if (v == f) return false;
  }
  return def;
}

std::string KupProgram() {
  const char* v = std::getenv(std::string(kKupProgramSetting).c_str());
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kKupProgram);
}

std::string Text(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}

}  // namespace

void CheckModules(web::Context& ctx) {
  Env env = CurrentEnv();
  auto r = env.kup->CheckModules(ActingUser(ctx, env), ctx.Query("type"));
  if (!r) return Fail(ctx, r.error().Text());
  reply::OkData(ctx, nlohmann::json(*r));
}

void DownloadModules(web::Context& ctx) {
  Env env = CurrentEnv();
  Pass(ctx, env.kup->PreDownload(ActingUser(ctx, env), ctx.Query("type"), BoolQuery(ctx, "autoDownload", false)));
}

void DownloadModulesPause(web::Context& ctx) {
  Env env = CurrentEnv();
  Pass(ctx, env.kup->PreDownloadPause(ActingUser(ctx, env)));
}

void DownloadModulesCancel(web::Context& ctx) {
  Env env = CurrentEnv();
  Pass(ctx, env.kup->PreDownloadCancel(ActingUser(ctx, env)));
}

void UpgradeModules(web::Context& ctx) {
  Env env = CurrentEnv();
  Pass(ctx, env.kup->ExecUpdate(ActingUser(ctx, env), ctx.Query("type")));
}

void UpdateWizard(web::Context& ctx) {
  if (auto st = sutils::RunCmd(sutils::Cmd(KupProgram(), {"ri", "rootfs"})); !st) {
    log::Errorf("kup ri rootfs: {}", st.error().Text());
    return Fail(ctx, kMsgWizardUpdateFailed);
  }
  reply::OkData(ctx);
}

Result<std::vector<WizardEntry>> LoadWizard() {
  const std::string path = sutils::RootPath(kWizardFile);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Err("stat " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Err(std::string(kMsgWizardNotAFile));
  auto text = sutils::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  std::vector<WizardEntry> out;
  try {
    const YAML::Node root = YAML::Load(*text);
    const YAML::Node list = root.IsMap() ? root["rootfs"] : YAML::Node();
    if (list && list.IsSequence()) {
      for (const auto& n : list) {
        if (!n.IsMap()) continue;
        WizardEntry e{Text(n, "version"), Text(n, "url"), Text(n, "min-update-src-version"),
                      Text(n, "max-update-src-version"), false};
        if (const YAML::Node d = n["in-dev"]; d && d.IsScalar()) e.in_dev = d.as<bool>(false);
        out.push_back(std::move(e));
      }
    }
  } catch (const YAML::Exception& e) {
    return Err(e.what());
  }
  return out;
}

nlohmann::json WizardOffers(const std::vector<WizardEntry>& entries, std::string_view installed) {
  auto have = semver::Parse(installed, semver::Form::kLoose);
  const semver::Version current = have ? *have : semver::Version{};
  nlohmann::json out = nullptr;
  for (const auto& e : entries) {
    auto lo = semver::Parse(e.min_src, semver::Form::kLoose);
    auto hi = semver::Parse(e.max_src, semver::Form::kLoose);
    if (!lo || !hi) continue;
    if (semver::Compare(*lo, current) <= 0 && semver::Compare(current, *hi) <= 0) {
      out.push_back(nlohmann::json{{"version", e.version}, {"url", e.url}});
    }
  }
  return out;
}

void CheckWizard(web::Context& ctx) {
  auto entries = LoadWizard();
  if (!entries) return Fail(ctx, std::string(kMsgWizardLoadFailed) + entries.error().Text());
  reply::OkData(ctx, WizardOffers(*entries, osentity::GetTarvelleVersion().MajorVersion));
}

void ManualDownloadRootfs(web::Context& ctx) {
  Env env = CurrentEnv();
  if (auto st = env.kup->ManualDownloadRootFS(ActingUser(ctx, env), ctx.Query("url"), ctx.Query("renew")); !st) {
    return reply::FromError(ctx, st.error());
  }
  reply::OkData(ctx);
}

void ManualUpgradeRootfs(web::Context& ctx) {
  Env env = CurrentEnv();
  if (auto st = env.kup->ManualExecUpgradeRootFS(ActingUser(ctx, env)); !st) return Fail(ctx, st.error().Text());
  reply::OkData(ctx);
}

void GetTarvelleVersions(web::Context& ctx) { reply::OkData(ctx, nlohmann::json(osentity::GetTarvelleVersion())); }

void EnableAutoUpdate(web::Context& ctx) {
  const bool enable = BoolQuery(ctx, "enable", true);
  if (auto st = kv::PutSysKV(kAutoUpdateKey, kAutoUpdateKey, kAutoUpdateKey, enable); !st) {
    return reply::FromError(ctx, st.error());
  }
  reply::OkData(ctx);
}

}  // namespace tvl::core::device
