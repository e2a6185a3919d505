// The LAN share types: which systemd units stand for each and whether its virtual
// users are also Linux accounts.
//
//   ToServiceNames("samba");   // {"smbd", "nmbd"}
//   WithLinuxUser("ftp");      // true
//
// Plain functions over constants; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::core::fsshare {

using ShareType = std::string;

inline constexpr std::string_view kFTP = "ftp";
inline constexpr std::string_view kNFS = "nfs";
inline constexpr std::string_view kDLNA = "dlna";
inline constexpr std::string_view kSamba = "samba";
inline constexpr std::string_view kNetatalk = "netatalk";
inline constexpr std::string_view kSFTP = "sftp";
inline constexpr std::string_view kWebDAV = "webdav";

// "webdav" has no implementation: every operation but the status query fails so.
inline constexpr std::string_view kErrUnsupported = "unsupported";
// A share type outside the table.
inline constexpr std::string_view kErrUnsupportedType = "unsupported fs share type";

// The six types that have an implementation, in the order the facade starts them.
inline constexpr std::array<std::string_view, 6> kImplementedTypes = {kNetatalk, kSamba, kSFTP, kFTP, kNFS, kDLNA};
// The types that the device reset and power save stop, and clean, in this order.
inline constexpr std::array<std::string_view, 6> kStoppedTypes = {kNetatalk, kFTP, kWebDAV, kSamba, kNFS, kDLNA};

// The systemd units of a type, in order: "ftp" vsftpd, "nfs" nfs-ganesha, "dlna"
// minidlna, "samba" smbd then nmbd, "netatalk" netatalk, "webdav" webdav; none for
// "sftp" (served in process) and for any text outside the table.
std::vector<std::string> ToServiceNames(std::string_view type);

// True for "ftp", "samba" and "netatalk": their virtual users are Linux accounts too.
bool WithLinuxUser(std::string_view type);

}  // namespace tvl::core::fsshare
