// "usb": a block device on the USB transport.
#pragma once

#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/block-device/blockdevice.h"

namespace tvl::stratafs::usb {

class USBFS : public blockdevice::FS {
 public:
  // The device's label, else "USB-" and the last four characters of the uuid.
  std::string Name() override;

 protected:
  std::string DescText() const override;
};

}  // namespace tvl::stratafs::usb
