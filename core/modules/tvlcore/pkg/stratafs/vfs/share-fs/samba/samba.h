// "smb-client": a share of another SMB server, mounted with the kernel's CIFS client
// under "/mnt/<uuid>" and served as that host directory.
//
// The uuid comes from host, user and share alone (SambaUUID), so one share of one
// account always has one mount point. Several spaces may mount the same share: the
// mount point is mounted by the first of them and unmounted with the last (a count
// per mount point, kept for the process); a space that joins a mount already made
// must still pass the server's login with its own password. A backend that is
// dropped without Destroy (a second assemble of a registered mount) gives its share
// of the count back and leaves the mount alone.
//
// The password reaches the mount program only in its environment (PASSWD), never on
// a command line or in a log; the configuration kept in the mount-config file holds
// it sealed under the device key (StoredConfig).
//
// Thread-safe after Assemble; Assemble and Destroy of all SMB mounts are serialised.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::stratafs::samba {

inline constexpr std::string_view kName = "SAMBA";
inline constexpr std::string_view kErrParam = "参数错误";
inline constexpr std::string_view kErrAssemble = "SAMBA客户端建立失败";
// The configuration key of the sealed password (hex of the AES-GCM sealed form).
inline constexpr std::string_view kSealedPasswordKey = "passwordSealed";

// The uuid of a share: the XXH3-64 (seed 0) of host "-" user "-" share, its four
// low-order bytes as hex, least significant byte first, two lower-case digits each.
std::string SambaUUID(std::string_view host, std::string_view user, std::string_view share);

// Whether `host`, `user` and `share` may be placed into the mount's source and option
// list: a host of letters, digits, ".", "-", ":" (IPv6) or "_"; a user without ",",
// "=", "/", "\\" or control characters; a share without "/", "\\", "," or control
// characters. Empty user or share pass (the server decides).
bool ValidMountValues(std::string_view host, std::string_view user, std::string_view share);

// Timing of the outside calls (tests shorten them).
struct Limits {
  std::chrono::milliseconds probe{5000};   // connect and session of the probe
  std::chrono::milliseconds umount{10000};  // a force unmount, then killed
  std::chrono::milliseconds mount{60000};   // the mount program, then killed
};
void SetLimits(Limits l);
Limits CurrentLimits();

class Samba : public mountedfs::MountedFS, public fs::StoredConfigFS {
 public:
  Samba() = default;
  ~Samba() override;
  Samba(const Samba&) = delete;
  Samba& operator=(const Samba&) = delete;

  // Decodes the configuration ("参数错误" when it is no object of the record's
  // shape), computes the uuid, runs the common parameters (their error returned:
  // no "ugn"), then mounts the share on "/mnt/<uuid>" or joins the mount another space
  // made there. Any mount failure: "SAMBA客户端建立失败" (the program's error output
  // logged as "挂载失败:%v"). The host-directory Assemble's error is returned as is.
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
  std::string Name() override { return std::string(kName); }
  // "SAMBA", "user@host/share", the uuid, sizes 0, ext {"isAccessible": the probe}.
  std::shared_ptr<fs::FSDescription> Description() override;
  // Unmounts ("umount -f", bounded) when this is the last space on the mount point.
  // Never fails.
  Status Destroy() override;

  // The configuration to keep in the mount-config file: the one given, with the
  // password sealed under the device key in place of the clear one. When the key
  // cannot be had the password is left out (the mount then fails to come back and
  // says so in the log rather than storing it in the clear).
  nlohmann::json StoredConfig() const override;

  const std::string& Host() const { return host_; }
  const std::string& User() const { return user_; }
  const std::string& Share() const { return share_; }
  const std::string& MountPoint() const { return mount_point_; }

 private:
  fs::CommonParameters common_;
  nlohmann::json config_;
  std::string host_, user_, password_, share_, mount_point_;
  bool holds_ = false;  // counted on the mount point
};

}  // namespace tvl::stratafs::samba
