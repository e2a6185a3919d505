// The OS service's disk calls the device storages use (under "/os/disk").
#pragma once

#include <string_view>
#include <vector>

#include "common/osentity/disk.h"
#include "core/internal/gateway/gateway.h"

namespace tvl::core::gateway {

// GET "/os/disk/info": the disks with their partitions as children (null data: none).
Result<std::vector<osentity::DiskInfoRes>> GetDiskInfo();
// POST "/os/disk/umount?deviceName=…".
Status UmountBlockDevice(std::string_view device_name);

}  // namespace tvl::core::gateway
