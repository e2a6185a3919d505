/*
 * Turns disk hot-plug events into mounts and unmounts. An event's device path is cut down to the
 * kernel name; for an "add", that name is looked up as a BlockDevice and handed to DoMount, which
 * walks the device and its children and leaves storage-pool members unmounted. A USB file system
 * that mounts is then checked for a recovery flag, which can run the reset. Outside effects go
 * through the functions in Deps, which DefaultDeps binds to the process's services. The disk
 * service has to exist before Register, because the scan started there uses it.
 */
#include "os/internal/application/udev/udev.h"


#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/concurrent/safe_go.h"
#include "common/led/led.h"
#include "common/log/log.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/container.h"

namespace tvl::udev {
namespace fs = std::filesystem;
using osentity::BlockDevice;

namespace {
// Keeps what follows the last slash: "/dev/sda" gives "sda", and a path without a slash comes back
// whole.
std::string Name(const std::string& devpath) {
  auto i = devpath.rfind('/');
  return i == std::string::npos ? devpath : devpath.substr(i + 1);
}
// An empty file yields an empty string; nullopt is kept for a file that cannot be opened.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Gives udev up to 10 s to work off its queued events, so that the lookup that follows finds the
// device's partitions and properties. The result is dropped: after a timeout the lookup goes ahead
// with what is there.
void Settle() { (void)sutils::RunCmd(sutils::Cmd("udevadm", {"settle", "--timeout=10"})); }
}  // namespace

void AutoMount::Led(const BlockDevice& bd, int state) {
  if (d_.bay_led) d_.bay_led(bd.Tran == "nvme" ? std::string(led::kBlockNvme) : std::string(led::kBlockHctl), bd.Hctl, state);
}

void AutoMount::AutoMountUsbDev(const std::string& devpath) {
  Settle();
  auto bd = d_.disk->GetDiskInfoByName(Name(devpath));
  if (!bd) {
    TVL_LOGE("AutoMountUsbDev err: {}", bd.error().msg);
    return;
  }
  DoMount(*bd);
}

void AutoMount::AutoMountDiskDev(const std::string& devpath) {
  Settle();
  auto bd = d_.disk->GetDiskInfoByName(Name(devpath));
  if (!bd) {
    TVL_LOGE("AutoMountDiskDev err: {}", bd.error().msg);
    return;
  }
  // The slow blink stays on unless DoMount finds a pool member, which turns the LED steady.
  Led(*bd, led::kStateBlinkSlow);
  DoMount(*bd);
}

void AutoMount::AutoUmountUsbDev(const std::string& devpath) { d_.disk->AutoUmount(Name(devpath), "usb"); }
void AutoMount::AutoUmountDiskDev(const std::string& devpath) { d_.disk->AutoUmount(Name(devpath), "sata"); }

// Depth-first walk over the device tree. A pool member ends the walk at its node, so neither it
// nor its partitions are mounted.
void AutoMount::DoMount(const BlockDevice& bd) {
  // Asked again for each node, so a storage service that comes up later counts from then on; while
  // it is null no device is held back.
  auto storage = d_.storage ? d_.storage() : nullptr;
  if (storage && storage->IsDiskInStoragePool(bd, false)) {
    Led(bd, led::kStateOn);
    return;
  }
  // A failed mount does not end the walk: a partitioned disk may have nothing to mount itself
  // while its children do.
  auto mp = d_.disk->Mount(bd);
  if (mp && bd.Tran == "usb") CheckRecovery(*mp);
  for (const auto& c : bd.Children) {
    BlockDevice child = c;
    // The LED call and the USB test in the recursion read these two fields, so a partition has to
    // carry its disk's values.
    child.Hctl = bd.Hctl;
    child.Tran = bd.Tran;
    DoMount(child);
  }
}

bool AutoMount::RecoveryFlagMatches(const std::string& mount_point) {
  const std::string flag = sutils::RootPath(mount_point) + "/" + std::string(kRecoveryFlag);
  std::error_code ec;
  if (!fs::is_regular_file(flag, ec)) return false;
  const std::string serial = d_.serial ? d_.serial() : "";
  // Without a serial number there is nothing to prove the flag is meant for this
  // appliance: it never resets it.
  if (serial.empty()) return false;
  auto text = ReadFile(flag);
  if (!text) return false;
  const std::string content = std::string(sutils::TrimSpace(*text));
  // With serial "AB12", a flag file holding "AB12" and a newline matches, while "ab12" does not.
  return !content.empty() && content == serial;
}

void AutoMount::CheckRecovery(const std::string& mount_point) {
  if (!RecoveryFlagMatches(mount_point)) return;
  TVL_LOGW("recovery flag found on {}: resetting the appliance", mount_point);
  if (d_.reset) d_.reset();
}

// The callbacks and the scan task hold a bare pointer to this object, so it must outlive them.
void AutoMount::Register(osservice::SystemService& system) {
  auto self = this;
  system.UdevRegister("usb", "add", [self](const std::string& p) { self->AutoMountUsbDev(p); });
  system.UdevRegister("usb", "remove", [self](const std::string& p) { self->AutoUmountUsbDev(p); });
  system.UdevRegister("sata", "add", [self](const std::string& p) { self->AutoMountDiskDev(p); });
  system.UdevRegister("sata", "remove", [self](const std::string& p) { self->AutoUmountDiskDev(p); });
  system.UdevRegister("nvme", "add", [self](const std::string& p) { self->AutoMountDiskDev(p); });
  system.UdevRegister("nvme", "remove", [self](const std::string& p) { self->AutoUmountDiskDev(p); });
  // Disks attached before this point take the same path as new ones. The handlers are registered
  // first, so a disk that arrives during the scan is not missed, though it may be handled twice.
  d_.go([self] {
    auto list = self->d_.disk->GetAllDiskInfos(false, false);
    if (!list) {
      TVL_LOGD("获取磁盘信息失败: {}", list.error().msg);
      return;
    }
    for (const auto& bd : list->BlockDevices) {
      // Partitions are not started from here; DoMount reaches them as children of their disk.
      if (bd.Type != "disk") continue;
      if (bd.Tran == "usb") {
        self->AutoMountUsbDev("/dev/" + bd.Name);
      } else {
        self->AutoMountDiskDev("/dev/" + bd.Name);
      }
    }
  });
}

Deps DefaultDeps() {
  Deps d;
  auto* svc = osservice::GetTvlService();
  d.disk = svc ? svc->disk : nullptr;
  d.storage = []() -> std::shared_ptr<osservice::StorageService> {
    auto* s = osservice::GetTvlService();
    return s ? s->storage : nullptr;
  };
  d.bay_led = [](const std::string& kind, const std::string& id, int state) {
    led::GetHandler().BlockSetLED(kind, id, {led::kBlue}, state);
  };
  d.serial = [] { return std::string(sutils::TrimSpace(osentity::GetTarvelleSN())); };
  // The results of these steps are ignored, so one that fails does not keep the later ones, or the
  // reboot, from running.
  d.reset = [] {
    (void)osentity::SetSystemMode(osconst::kModeInitial);
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("systemctl", {"stop", "nats-server"}), std::chrono::seconds(10)));
    std::error_code ec;
    fs::remove(sutils::RootPath(kRootBackup), ec);
    (void)sutils::RunCmd(sutils::Cmd("rm", {"-rf", sutils::RootPath(kSystemData)}));
    // The delay on a separate task lets the reset return to its caller before the machine goes
    // down; sync writes the removals to disk first.
    concurrent::SafeGo([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      (void)sutils::RunCmd(sutils::Cmd("sync"));
      (void)sutils::RunCmd(sutils::Cmd("reboot"));
    });
  };
  d.go = [](std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); };
  return d;
}

void RegisterHandler() {
  auto* svc = osservice::GetTvlService();
  if (!svc || !svc->system || !svc->disk) {
    TVL_LOGE("udev handlers: system or disk service missing");
    return;
  }
  // The system handler calls the callbacks registered here until the process ends: the
  // mounter they use is a process-wide value, built once and never destroyed.
  static AutoMount* mounter = new AutoMount(DefaultDeps());
  mounter->Register(*svc->system);
}

}  // namespace tvl::udev
