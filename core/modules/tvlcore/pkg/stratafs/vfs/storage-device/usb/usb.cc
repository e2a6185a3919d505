/*
 * Names a USB storage by its label or an untranslated "USB-" fallback, and looks up its translated
 * description.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/usb/usb.h"

#include "core/internal/i18n/i18n.h"

namespace tvl::stratafs::usb {

std::string USBFS::Name() { return dev_.Label.empty() ? "USB-" + ShortUUID() : dev_.Label; }

std::string USBFS::DescText() const { return core::i18n::TrDefault("message.fs.usb_desc"); }

}  // namespace tvl::stratafs::usb
