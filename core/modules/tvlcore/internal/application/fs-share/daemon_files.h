// The common steps of the share types that feed an outside daemon (NFS-Ganesha,
// vsftpd, minidlna): which storages may be served, the host folder of a served UFI,
// the checks of the values that go into the daemons' files, and how those files are
// written. Plain functions; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "common/ufi/ufi.h"
#include "core/modules/tvlcore/internal/application/fs-share/vuser.h"

namespace tvl::core::fsshare {

// The daemons' files (appliance paths).
inline constexpr std::string_view kGaneshaConf = "/etc/ganesha/ganesha.conf";
inline constexpr std::string_view kVsftpdConf = "/etc/vsftpd.conf";
inline constexpr std::string_view kVsftpdUserConfDir = "/etc/vsftpd/user_conf";
inline constexpr std::string_view kVsftpdPam = "/etc/pam.d/vsftpd.vuser";
inline constexpr std::string_view kVsftpdUserList = "/etc/vsftpd.user_list";
inline constexpr std::string_view kVsftpdLoginSource = "/etc/vsftpd/vuser_list";
inline constexpr std::string_view kVsftpdLoginDB = "/etc/vsftpd/vuser_list.db";
inline constexpr std::string_view kMinidlnaUnit = "/lib/systemd/system/minidlna.service";
inline constexpr std::string_view kMinidlnaConf = "/etc/minidlna.conf";
inline constexpr std::string_view kMinidlnaDir = "/tarvelle/mnt/system/minidlna";
inline constexpr std::string_view kMinidlnaData = "/tarvelle/mnt/system/minidlna/data";
inline constexpr std::string_view kMinidlnaLog = "/tarvelle/mnt/system/minidlna/log";

inline constexpr std::string_view kKeyUnsupportedStorage = "error.common.unsupported_storage_type";
// "A00500" with "error.common.unsupported_storage_type".
Error ErrUnsupportedStorage();

// Every pool type, "usb", "smb-client", "raw-disk" and "ftp": the storages whose
// folders "nfs" and "dlna" accept. (Only "pool-raw" and "pool-meta" among the pool
// types have a host folder; the others pass here and drop out at the reload.)
bool AcceptedShareStorage(std::string_view storage_type);

// The folder of `u` for the owner, as the daemon sees it: RealPath's appliance path
// placed under the sandbox root (nothing on the appliance). RealPath's error.
Result<std::string> ShareHostFolder(const UGN& ugn, const ufi::UFI& u);

// Writes one whole file at an appliance path with exactly `mode` (whatever the
// umask), through a temporary file and a rename; its folder is made when missing.
Status WriteDaemonFile(std::string_view appliance_path, std::string_view text, mode_t mode);

// True when `v` fits on one line of a daemon's file: no line feed, no other control
// character.
bool IsOneLineValue(std::string_view v);
// IsOneLineValue and no quote of either kind, for a value written between quotes.
bool IsQuotableValue(std::string_view v);

}  // namespace tvl::core::fsshare
