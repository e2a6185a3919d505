// "raw-disk": a block device on any transport but USB.
#pragma once

#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/block-device/blockdevice.h"

namespace tvl::stratafs::disk {

class DiskFS : public blockdevice::FS {
 public:
  // The device's label, else the disk-name text with the last four characters of the uuid.
  std::string Name() override;

 protected:
  std::string DescText() const override;
};

}  // namespace tvl::stratafs::disk
