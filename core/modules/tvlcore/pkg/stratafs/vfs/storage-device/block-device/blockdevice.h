// The base of the device storages ("usb", "raw-disk"): a block device that the OS
// service mounted on the host, offered as the host directory of its mount point.
// Every file operation is the host-directory backend's; a device adds its name, a
// description with its size and usage from the OS service's disk list, and the
// unmount at the OS service when the mount is destroyed.
//
// Several backends of one device may live at once (two first loads that raced; the
// registry keeps one and ends the other): the device is unmounted by the Destroy of
// the last of them that assembled, never while another still serves it.
//
// Device names are compared exactly: a device matches a listed disk of the same name
// or a partition of it with the same name, never a longer name that merely begins
// with it (sdb1 is not sdb10).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/disk.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

namespace tvl::stratafs::blockdevice {

class FS : public mountedfs::MountedFS {
 public:
  FS() = default;
  ~FS() override;
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Decodes "BlockDevice" (the device record), then the host directory's "storageType",
  // "uuid" and "root" (the mount point).
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
  // Name, the type's text, the uuid, the file-system size and usage of the listed
  // device, and its record as ext. When the disk list cannot be had or does not list
  // the device, the stored record stands in with size and usage 0: a mount keeps
  // loading and listing while the OS service is away.
  std::shared_ptr<fs::FSDescription> Description() override;
  // Asks the OS service to unmount the device when no other backend of it is
  // assembled; its answer is dropped. Never fails; a second call does nothing.
  Status Destroy() override;

  const osentity::BlockDevice& Device() const { return dev_; }

 protected:
  // The last four characters of the uuid (all of it when shorter).
  std::string ShortUUID() const;
  virtual std::string DescText() const = 0;

  osentity::BlockDevice dev_;

 private:
  std::string counted_;  // the device name this backend is counted under
};

// The listed record of the device named `name`: a disk of that name, or a partition of
// that name among a disk's children; none when not listed.
std::optional<osentity::BlockDevice> FindDevice(const std::vector<osentity::DiskInfoRes>& disks,
                                                std::string_view name);

// True when the device `name` goes away with the device `gone`: the same device, or a
// partition of it ("sdb" takes "sdb1"; "nvme0n1" takes "nvme0n1p2"; "sdb1" never takes
// "sdb10").
bool GoesWith(std::string_view name, std::string_view gone);

}  // namespace tvl::stratafs::blockdevice
