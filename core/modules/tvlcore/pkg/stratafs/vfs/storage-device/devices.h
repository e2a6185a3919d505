// Plugged-in devices as storages of every user: the OS service mounts a block device
// and tells the core; the core offers its mount point as "usb" or "raw-disk" storage
// and drops the storages of a device that went away.
#pragma once

#include <string_view>

#include "common/osentity/disk.h"
#include "common/tvlerrors/error.h"

namespace tvl::stratafs::device {

// Registers the device mounted at `mountpoint` (an appliance path): storage type by
// its transport, uuid the last element of the mount point, the device record kept
// with the mount. Errors are the registry's.
Status MountBlockDevice(const osentity::BlockDevice& dev, std::string_view mountpoint);

// Destroys the device storages of `device_name` and of its partitions (exact names:
// "sdb1" leaves "sdb10"). Returns how many were destroyed.
int UmountBlockDevice(std::string_view device_name);

}  // namespace tvl::stratafs::device
