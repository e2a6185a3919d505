/*
 * Maps a share type to its systemd units and tells whether its users are Linux accounts; both are
 * exact, case-sensitive matches, so "FTP" gives no units and false.
 */
#include "core/modules/tvlcore/internal/application/fs-share/share_type.h"

namespace tvl::core::fsshare {

std::vector<std::string> ToServiceNames(std::string_view type) {
  if (type == kFTP) return {"vsftpd"};
  if (type == kNFS) return {"nfs-ganesha"};
  if (type == kDLNA) return {"minidlna"};
  if (type == kSamba) return {"smbd", "nmbd"};
  if (type == kNetatalk) return {"netatalk"};
  if (type == kWebDAV) return {"webdav"};
  return {};
}

bool WithLinuxUser(std::string_view type) { return type == kFTP || type == kSamba || type == kNetatalk; }

}  // namespace tvl::core::fsshare
