/*
 * Runs systemctl, sync and reboot as blocking commands; the two unit operations have a time limit
 * and hand their status back, while the reboot sequence has neither.
 */
#include "tarveapt/utils/units.h"

#include <unistd.h>

#include <chrono>

#include "common/sutils/cmd.h"

namespace tvl::kup::utils {

namespace {
constexpr std::chrono::seconds kUnitWait{10};
}

Status RestartTarvelle() {
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"restart", kTarvelleUnit}), kUnitWait));
}

Status StopNATS() {
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"stop", kNatsUnit}), kUnitWait));
}

// The flushes come first because data still in memory could be lost once the reboot starts; a
// failed flush does not hold the reboot back.
void Reboot() {
  ::sync();
  (void)sutils::RunCmd(sutils::Cmd("sync"));
  (void)sutils::RunCmd(sutils::Cmd("reboot"));
}

}  // namespace tvl::kup::utils
