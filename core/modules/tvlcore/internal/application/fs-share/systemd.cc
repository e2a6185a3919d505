/*
 * Builds systemctl calls and runs them one unit after another through the share environment's
 * runner. Start and stop share EachUnit; restart has its own loop because it clears each unit's
 * failed state first.
 */
#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"

#include "common/sutils/fileio.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"

namespace tvl::core::fsshare {
namespace {

sutils::Command Systemctl(const std::string& verb, const std::string& unit) {
  return sutils::WithTimeout(sutils::Cmd("systemctl", {verb, "--system", unit}), kSystemctlLimit);
}

// Stops at the first failure: units already handled keep their new state and later ones are not
// touched.
Status EachUnit(const std::vector<std::string>& units, const std::string& verb) {
  const ShareEnv env = CurrentShareEnv();
  for (const auto& u : units) {
    if (auto st = RunStatus(env, Systemctl(verb, u)); !st) return st;
  }
  return Ok();
}

}  // namespace

bool SystemdIsServiceActive(const std::vector<std::string>& units) {
  const ShareEnv env = CurrentShareEnv();
  for (const auto& u : units) {
    auto out = env.run(Systemctl("is-active", u));
    // The answer ends in a newline, so "active\n" is trimmed before the comparison.
    if (!out.ok() || sutils::TrimSpace(out.out) != "active") return false;
  }
  return true;
}

Status SystemdStartService(const std::vector<std::string>& units) { return EachUnit(units, "start"); }

Status SystemdStopService(const std::vector<std::string>& units) { return EachUnit(units, "stop"); }

Status SystemdRestartService(const std::vector<std::string>& units) {
  const ShareEnv env = CurrentShareEnv();
  // reset-failed also clears systemd's start-limit counter; without it, a unit that was started
  // too often would have its restart refused.
  for (const auto& u : units) {
    (void)env.run(sutils::Cmd("systemctl", {"reset-failed", u}));
    if (auto st = RunStatus(env, Systemctl("restart", u)); !st) return st;
  }
  return Ok();
}

}  // namespace tvl::core::fsshare
