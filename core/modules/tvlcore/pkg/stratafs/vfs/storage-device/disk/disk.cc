/*
 * Supplies the display name and description of a raw-disk storage, a device label taking
 * precedence over the translated name.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/disk/disk.h"

#include "core/internal/i18n/i18n.h"

namespace tvl::stratafs::disk {

std::string DiskFS::Name() {
  return dev_.Label.empty() ? core::i18n::TrDefault("message.fs.disk_name", {ShortUUID()}) : dev_.Label;
}

std::string DiskFS::DescText() const { return core::i18n::TrDefault("message.fs.disk_desc"); }

}  // namespace tvl::stratafs::disk
