// The storage id of a cloud-drive mount: one account of one provider mounted in one
// space always gets the same id. Header-only.
#pragma once

#include <string>
#include <string_view>

#include "common/osentity/owner_triple.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::netdisk {

// The first 8 lower-case hex digits of the XXH3-64 of owner (the group name, else the
// user name), namespace, storage type and account name joined by "-", the hash's bytes
// least significant first (fs::StorageID): "u-main-alipan-nick" for the user u with no
// group in the main space.
inline std::string CloudStorageID(const osentity::UserGroupNamespace& owner, std::string_view storage_type,
                                  std::string_view account) {
  const std::string& who = owner.GroupName.empty() ? owner.Username : owner.GroupName;
  return fs::StorageID({who, owner.Namespace, storage_type, account});
}

}  // namespace tvl::stratafs::netdisk
