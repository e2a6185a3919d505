// iSCSI volumes: a sparse ZFS volume per disk, exported as one target of the SCSI
// target daemon `tgt`.
//
// A volume of the owner triple {user, group, namespace} on a pool is the dataset
// {pool}/{user}/{namespace}/zvol_<creation time in ms>; its device is
// /dev/zvol/<dataset>; its target is described in
// /etc/tgt/conf.d/{pool}-{volume}.conf. Every target carries a CHAP account of its own
// (user name and a generated secret) and the initiator list of the setting
// TARVELLE_ISCSI_INITIATORS (blank- or comma-separated addresses; every initiator when
// unset). The target file holds the secret, so it is written 0600 through a temporary
// file and a rename.
//
// Callers validate the owner triple and the pool name before they reach here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"

namespace tvl::zvoltool {

inline constexpr std::string_view kTGTUnit = "tgt";
inline constexpr std::string_view kTGTConfDir = "/etc/tgt/conf.d";
inline constexpr std::string_view kZvolPrefix = "zvol_";
inline constexpr int kDeviceTries = 10;

struct ZVOL {
  osentity::UserGroupNamespace UGN;
  std::string PoolName;
  // The size as the caller gave it; in a listing, the space still available to the
  // volume as zfs prints it. Never in JSON.
  std::string Size;
  uint64_t SizeInBytes = 0;
  std::string DevName;
  std::string ZVOLName;
  std::string IQN;
  std::string Current;
  // The target's CHAP account (read back from the target file in a listing).
  std::string ChapUser;
  std::string ChapSecret;

  // {pool}/{user}/{namespace}/{volume}
  std::string Dataset() const;
  // "/dev/zvol/" and the dataset (an appliance path).
  std::string DevicePath() const;
  // "/etc/tgt/conf.d/{pool}-{volume}.conf" (an appliance path).
  std::string TargetFile() const;
};

// "ugn", "poolName", "sizeInBytes", "devName", "zvolName", "iqn", "current",
// "chapUser", "chapSecret".
nlohmann::json ToJson(const ZVOL& z);

// A human-readable byte count: a decimal number (a fraction allowed, "," ignored) and
// an optional unit, case ignored: none or "b"; k m g t p e (powers of 1000) and ki mi
// gi ti pi ei (powers of 1024), each optionally followed by "b".
Result<uint64_t> ParseBytes(std::string_view text);

// True for "zvol_" followed by decimal digits.
bool IsValidZVOLName(std::string_view name);

// "iqn.YYYY-MM.<authority>:<pool>-<ms>", the month in the local time zone.
std::string MakeIQN(const std::string& pool, int64_t created_ms);

// The target file's text.
std::string TargetConfig(const ZVOL& z, const std::vector<std::string>& initiators);

struct Options {
  // Unix milliseconds (default: the system clock).
  std::function<int64_t()> now_ms;
  // Restarts the named systemd unit within the limit (default: systemctl restart).
  std::function<Status(std::string_view unit, std::chrono::milliseconds limit)> restart_unit;
  // Waits between device checks (default: sleeps).
  std::function<void(std::chrono::milliseconds)> sleep;
  // A fresh CHAP secret (default: 16 characters of the kernel's random source).
  std::function<std::string()> chap_secret;
  // Allowed initiators; empty: every initiator (default: the setting).
  std::vector<std::string> initiators;
  bool initiators_set = false;
};

// The setting's initiators (only addresses and networks: digits, hex, ".", ":", "/").
std::vector<std::string> InitiatorsFromEnv();

class ISCSIManager {
 public:
  ISCSIManager();
  explicit ISCSIManager(Options o);

  // Every volume of the pool, of all owners, in the order of the listing.
  Result<std::vector<ZVOL>> ListZVOL(const std::string& pool) const;
  Result<ZVOL> FindZVOL(const std::string& pool, const std::string& name) const;
  Result<ZVOL> CreateZVOL(const std::string& user, const std::string& group, const std::string& ns,
                          const std::string& pool, const std::string& size) const;
  // Removes the target file, restarts tgt and destroys the dataset (of the given
  // triple, not of the listing); every step runs, the failures are reported together.
  Status DeleteZVOL(const std::string& user, const std::string& group, const std::string& ns, ZVOL z) const;

 private:
  Status waitForDevice(const ZVOL& z, int tries) const;
  Status createTGTConfig(const ZVOL& z) const;
  Status deleteTGTConfig(const ZVOL& z) const;
  Status restartTGTService() const;
  Result<ZVOL> newZVOL(const std::string& pool, const std::string& size) const;

  Options o_;
};

// The kernel's name of the volume's device (the last element of the resolved link).
Result<std::string> getZvolDevice(const ZVOL& z);
// The IQN of a volume from the time in its name; "invalid zvol name" otherwise.
Result<std::string> parseIQNByZVOLName(const ZVOL& z);

}  // namespace tvl::zvoltool
