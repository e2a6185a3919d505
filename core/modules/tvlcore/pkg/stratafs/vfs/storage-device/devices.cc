/*
 * Offers mounted block devices as storages of the shared owner and withdraws them again. Mounting
 * derives a uuid from the mount point, packs it with the device record into a registry
 * configuration and has the registry load it. Unmounting walks the registry's USB and raw-disk
 * lists and destroys the storages whose device name matches. No state is kept here, so the
 * registry's lists decide what an unmount can find.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/devices.h"

#include "common/jsonrec/jsonrec.h"
#include "common/sutils/path.h"
#include "common/ufi/ufi.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/block-device/blockdevice.h"

namespace tvl::stratafs::device {

Status MountBlockDevice(const osentity::BlockDevice& dev, std::string_view mountpoint) {
  std::string root = sutils::CleanPath(std::string(mountpoint));
  auto slash = root.rfind('/');
  // "/media/1234ABCD" gives "1234ABCD"; "/" would give an empty uuid and is refused below.
  std::string uuid = slash == std::string::npos ? root : root.substr(slash + 1);
  if (root.empty() || root == "/" || uuid.empty()) return Err(std::string(fs::kErrInvalidArgument));
  vfs::VFSConfigs rec;
  rec.UGN = vfs::SharedOwner();
  rec.StorageType = vfs::GetStorageType(dev.Tran);
  rec.UUID = uuid;
  rec.Configs = nlohmann::json{{"BlockDevice", jsonrec::ToJson(dev)},
                               {"storageType", rec.StorageType},
                               {"uuid", uuid},
                               {"root", root}};
  auto v = vfs::LoadFromConfig(std::move(rec));
  if (!v) return std::unexpected(v.error());
  return Ok();
}

int UmountBlockDevice(std::string_view device_name) {
  int n = 0;
  for (std::string_view type : {ufi::kUSB, ufi::kRawDisk}) {
    for (const auto& v : vfs::ListFS(vfs::SharedOwner(), type)) {
      std::string name;
      // The backend's own record comes first, then the stored description; with neither, the name
      // stays empty.
      if (auto* b = dynamic_cast<blockdevice::FS*>(v->Backend())) {
        name = b->Device().Name;
      } else if (const auto& d = v->Configs().VfsDesc; d && d->Ext.is_object()) {
        name = d->Ext.value("name", "");
      }
      if (!blockdevice::GoesWith(name, device_name)) continue;
      (void)vfs::Destroy(v);
      ++n;
    }
  }
  if (n == 0) core::log::Debugf("unmount of {}: no storage of it", device_name);
  return n;
}

}  // namespace tvl::stratafs::device
