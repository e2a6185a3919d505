/*
 * Answers questions about block devices by running lsblk, udevadm, blkid and hdparm and decoding
 * their output, and mounts or unmounts them with the system's tools. Names are checked before they
 * become command arguments or paths, and most look-ups end in one shared lsblk call. Mounting goes
 * to a folder derived from the device's persistent link, then publishes an event and updates the
 * bay light. Fan requests are passed to a controller that Init attaches from a background task, so
 * they fail until it is there.
 */
#include "os/internal/osservice/disk/disk_handler.h"

#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/led/led.h"
#include "common/localize/localize.h"
#include "common/log/log.h"
#include "common/natsasync/async.h"
#include "common/osentity/system_mode.h"
#include "common/osentity/version.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/task-center/client.h"
#include "os/internal/osservice/disk/fan.h"

namespace tvl::osservice::disk {
namespace fs = std::filesystem;
using osentity::BlockDevice;
using osentity::LsblkInfo;

namespace {

constexpr std::string_view kColumns =
    "NAME,HCTL,TYPE,VENDOR,MODEL,REV,RO,TRAN,SERIAL,SIZE,MOUNTPOINT,LABEL,UUID,FSTYPE,FSVER,FSSIZE,FSUSED,FSUSE%,"
    "FSAVAIL,PARTLABEL,PARTUUID,PTTYPE";

// Runs of blanks count as one separator and no empty words come out, which lets callers pick
// columns by index.
std::vector<std::string> SplitWs(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}
// "/dev/sda1" gives "sda1", and a name without a slash comes back whole.
std::string BaseName(std::string_view p) {
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}
// An empty string is not a number. IsDeviceOrPartitionOf relies on this to refuse a name with
// nothing after the disk's part.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Real time with stop-aware waits.
class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::milliseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    // The predicate never holds, so the wait ends by time or by stop, and the stop token alone
    // tells which. A stop requested beforehand returns false without waiting.
    return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() { return std::make_shared<SteadyClock>(); }

// The older distribution is queried without START; the same flag must reach the decoder so that
// both agree on the columns.
std::string LsblkColumns(bool older) {
  std::string c(kColumns);
  if (!older) c += ",START";
  return c;
}

// Writes the low four bytes of the hash, lowest first, as eight hex digits: a hash ending in
// 11223344 gives "44332211". The same link gives the same digits after a restart, which keeps
// mount folders stable; changing the order would move existing ones.
std::string AutoMountDigits(std::string_view link) {
  const uint64_t h = XXH3_64bits(link.data(), link.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:02x}", static_cast<unsigned>((h >> (8 * i)) & 0xff));
  return out;
}

// A disk name ending in a digit needs a "p" to keep the numbers apart: "sda" and 1 give "sda1",
// "nvme0n1" and 2 give "nvme0n1p2".
std::string PartitionName(std::string_view disk, int64_t number) {
  std::string out(disk);
  if (!out.empty() && std::isdigit(static_cast<unsigned char>(out.back()))) out += 'p';
  return out + std::to_string(number);
}

// A plain prefix test would confuse neighbours. "sda1" belongs to "sda", but "sdaa" leaves "a" and
// does not. For "nvme0n1" the rest must be "p" and digits, so "nvme0n1p2" matches while
// "nvme0n10", leaving "0", does not.
bool IsDeviceOrPartitionOf(std::string_view dev, std::string_view disk) {
  if (disk.empty()) return false;
  if (dev == disk) return true;
  if (!dev.starts_with(disk)) return false;
  std::string_view rest = dev.substr(disk.size());
  if (std::isdigit(static_cast<unsigned char>(disk.back()))) {
    return rest.size() > 1 && rest.front() == 'p' && AllDigits(rest.substr(1));
  }
  return AllDigits(rest);
}

// Keeps the PCI parts of a device path up to the "nvme" folder.
// "/devices/pci0000:00/0000:00:1d.0/0000:03:00.0/nvme/nvme0/nvme0n1" becomes
// "pci0000:00/0000:00:1d.0/0000:03:00.0", which names the slot and not the drive. A path without
// such parts is an error.
Result<std::string> NVMePciPath(std::string_view devpath) {
  const std::string trimmed = std::string(sutils::TrimSpace(devpath));
  std::vector<std::string> kept;
  std::string_view rest = trimmed;
  while (true) {
    auto i = rest.find('/');
    std::string_view part = rest.substr(0, i);
    if (part.starts_with("pci") || part.find(':') != std::string_view::npos) kept.emplace_back(part);
    if (part == "nvme" || i == std::string_view::npos) break;
    rest = rest.substr(i + 1);
  }
  if (kept.empty()) return Err(fmt::format("failed to extract PCI path from devpath: {}", trimmed));
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  return out;
}

Result<LsblkInfo> DecodeLsblkOutput(std::string_view text, bool older,
                                    const std::function<std::string(const std::string&)>& pci_path) {
  auto info = osentity::DecodeLsblk(text, older);
  if (!info) {
    TVL_LOGE("UnmarshalDiskInfo err: {}", info.error().msg);
    return Err(DiskError(kKeyParseInfoFail));
  }
  for (auto& d : info->BlockDevices) {
    // NVMe disks are identified by their PCI path, stored in the Hctl field so that the bay light
    // code reads one field for both kinds. An empty value means the path could not be found.
    // Children are left as decoded.
    if (d.Tran == "nvme") d.Hctl = pci_path ? pci_path(d.Name) : std::string();
  }
  return info;
}

bool IsSystemDisk(const BlockDevice& disk) {
  if (disk.Mountpoint == "/") return true;
  for (const auto& c : disk.Children) {
    if (c.Mountpoint == "/") return true;
  }
  return false;
}

// ZFS volumes ("zd...") are dropped in both modes. Unless `all` is set, read-only and "mmcblk"
// devices go too, and the disk holding "/" is cut down to what can still be used.
std::vector<BlockDevice> FilterListing(std::vector<BlockDevice> devices, bool all) {
  std::erase_if(devices, [](const BlockDevice& d) { return d.Name.starts_with("zd"); });
  if (all) return devices;
  std::erase_if(devices, [](const BlockDevice& d) { return d.RO || d.Name.starts_with("mmcblk"); });
  std::optional<BlockDevice> system;
  std::vector<BlockDevice> out;
  for (auto& d : devices) {
    bool sys = false;
    for (const auto& c : d.Children) sys = sys || c.Mountpoint == "/";
    if (sys) {
      system = std::move(d);
    } else {
      out.push_back(std::move(d));
    }
  }
  if (system) {
    // Only partitions with neither a mount point nor a partition label stay. A system disk with
    // sda1 on "/" and a bare sda2 is listed last with sda2 alone; if nothing remains, the disk is
    // left out.
    std::erase_if(system->Children,
                  [](const BlockDevice& c) { return !c.Mountpoint.empty() || !c.PartLabel.empty(); });
    if (!system->Children.empty()) out.push_back(std::move(*system));
  }
  return out;
}

// No value means that the device must not be mounted: it has no file system, holds swap, a ZFS
// member or a locked LUKS container, or is the EFI partition. A vfat stick with another label is
// mounted normally.
std::optional<MountProgram> MountProgramFor(const BlockDevice& bd, bool older) {
  const std::string& t = bd.FsType;
  if (t.empty() || t == "swap" || t == "zfs_member" || t == "crypto_LUKS") return std::nullopt;
  if (t == "vfat" && bd.Label == "EFI") return std::nullopt;
  if (t == "exfat" && older) return MountProgram{"mount.exfat-fuse", {"-o", "nonempty"}};
  return MountProgram{"mount", {}};
}

Deps DefaultDeps(std::shared_ptr<SettingService> setting, std::function<std::shared_ptr<StorageService>()> storage) {
  Deps d;
  d.setting = std::move(setting);
  // A missing getter is replaced by one that returns null, so callers may invoke `storage` without
  // testing the function itself.
  d.storage = storage ? std::move(storage) : [] { return std::shared_ptr<StorageService>(); };
  d.go = [](std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); };
  // Publishing is best effort: a missing connection or a failed send is logged and does not change
  // the result of the mount or unmount.
  d.publish = [](std::string_view event, const BlockDevice& bd) {
    auto bus = natsasync::Holder();
    if (!bus) {
      TVL_LOGE("publish {}: {}", event, natsasync::kErrNatsConnNil);
      return;
    }
    if (auto st = bus->PublishAsyncEvent(natsasync::kCoreConsumer, event, bd); !st) {
      TVL_LOGE("publish {}: {}", event, st.error().msg);
    }
  };
  d.bay_led = [](const std::string& kind, const std::string& id, int state) {
    led::GetHandler().BlockSetLED(kind, id, {led::kBlue}, state);
  };
  d.bay_leds_off = [] { led::GetHandler().BlockPowerOffAll(); };
  // An unknown mode stays without a value, and Init then behaves as in a mode without special
  // rules.
  d.system_mode = []() -> std::optional<int> {
    auto m = osentity::GetSystemMode();
    if (!m) return std::nullopt;
    return static_cast<int>(*m);
  };
  d.older_distro = [] { return osentity::LinuxDistro == 1; };
  d.request_task = [](std::shared_ptr<taskcenter::TaskDO> t) -> Status {
    auto c = taskcenter::Client();
    if (!c) return Err("task center not ready");
    return c->RequestTask(std::move(t));
  };
  d.tr_default = [](std::string_view key, const std::vector<std::string>& args) -> std::string {
    // Without loaded catalogues the key itself is returned, so a message still identifies its
    // case.
    if (localize::Controller && localize::Controller->HasCatalogues()) return localize::Controller->TrDefault(key, args);
    return std::string(key);
  };
  d.clock = RealClock();
  return d;
}

DiskHandler::DiskHandler(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = RealClock();
}

DiskHandler::~DiskHandler() { stop_.request_stop(); }

// Returns Ok at once; the slow work runs on a task and its failures do not reach the caller. The
// handler must be owned by a shared_ptr, or the weak pointer is empty and the task does nothing.
Status DiskHandler::Init() {
  std::weak_ptr<DiskHandler> weak = weak_from_this();
  auto mode = deps_.system_mode ? deps_.system_mode() : std::nullopt;
  deps_.go([weak, mode] {
    // The task does not keep the handler alive while it waits to start. Once locked, `self` holds
    // it until the task ends, so the members used below stay valid.
    auto self = weak.lock();
    if (!self) return;
    auto fans = std::make_shared<OSFanController>(self->deps_.setting, self->deps_.clock, OSFanController::Options{});
    // In factory and assembly modes neither the driver nor the fans are loaded. The controller is
    // still attached, so fan requests reach it instead of failing as "not exist".
    const bool no_fans = mode && (*mode == osconst::kModeFactory || *mode == osconst::kModeAssembly);
    if (!no_fans) {
      if (auto st = sutils::RunCmd(sutils::Cmd("modprobe", {"it87"})); !st) {
        TVL_LOGE("[风扇管理]载入it87驱动失败:{}", st.error().msg);
      } else {
        TVL_LOGI("[风扇管理]载入it87驱动成功");
        // Loading runs on a task of its own so that attaching the controller and the disk work
        // below do not wait for it.
        self->deps_.go([fans] { fans->LoadFan(); });
      }
    }
    self->AttachFanController(fans);
    if (mode && *mode == osconst::kModePowerSave) fans->TempCloseFan();
    auto disks = self->GetAllDiskInfos(false, false);
    if (!disks) return;
    // Puts each listed disk into standby. The filtered listing is used, so read-only and "mmcblk"
    // devices are not touched; one disk refusing the command does not stop the others.
    for (const auto& d : disks->BlockDevices) (void)sutils::RunCmd(sutils::Cmd("hdparm", {"-y", "/dev/" + d.Name}));
  });
  if (mode && *mode == osconst::kModePowerSave && deps_.bay_leds_off) deps_.bay_leds_off();
  return Ok();
}

Status DiskHandler::Destroy() {
  stop_.request_stop();
  // The stop token and the fan controller are separate, so both have to be told to end.
  if (auto f = FanController()) f->Stop();
  return Ok();
}

void DiskHandler::AttachFanController(std::shared_ptr<OSFanController> fans) {
  std::lock_guard l(fan_mu_);
  fans_ = std::move(fans);
}

// Returns a copy of the pointer taken under the lock. Callers use the controller without holding
// `fan_mu_`, and it stays alive during their call even if another is attached.
std::shared_ptr<OSFanController> DiskHandler::FanController() {
  std::lock_guard l(fan_mu_);
  return fans_;
}

// ---------------------------------------------------------------- listing and look-ups

Result<LsblkInfo> DiskHandler::RunLsblk(std::vector<std::string> args) {
  auto out = sutils::RunCmdWithRes(sutils::Cmd("lsblk", std::move(args)));
  // Text on the error stream counts as failure even when lsblk exits with success, so a partly
  // readable listing is not taken as complete.
  if (!out.ok() || !out.err.empty()) {
    TVL_LOGE("GetDiskInfo error: {}", out.err.empty() ? out.status.error().msg : out.err);
    return Err(DiskError(kKeyQueryInfoFail));
  }
  // Called back for NVMe disks. A failed look-up gives an empty path and leaves the rest of the
  // listing usable.
  return DecodeLsblkOutput(out.out, deps_.older_distro(), [](const std::string& name) -> std::string {
    auto r = sutils::RunCmdWithRes(sutils::Cmd("udevadm", {"info", "--query=path", "--name=/dev/" + name}));
    if (!r.ok()) {
      TVL_LOGE("Failed to get devpath for {}: {}", name, r.err.empty() ? r.status.error().msg : r.err);
      return "";
    }
    auto p = NVMePciPath(r.out);
    return p ? *p : "";
  });
}

// With `flat` lsblk gives partitions as entries of their own instead of children, and the filter
// then sees each of them as a device. Sizes come in bytes.
Result<LsblkInfo> DiskHandler::GetAllDiskInfos(bool all, bool flat) {
  std::vector<std::string> args{"-J"};
  if (flat) args.push_back("-l");
  args.insert(args.end(), {"-b", "-o", LsblkColumns(deps_.older_distro())});
  auto info = RunLsblk(std::move(args));
  if (!info) return info;
  info->BlockDevices = FilterListing(std::move(info->BlockDevices), all);
  return info;
}

// The result is all or nothing: one bad name or a device missing from the output fails the whole
// call.
Result<std::vector<BlockDevice>> DiskHandler::GetDiskInfos(const std::vector<std::string>& names) {
  std::vector<std::string> args{"-J", "-b", "-o", LsblkColumns(deps_.older_distro())};
  for (const auto& n : names) {
    if (!IsKernelName(n)) return Err(DiskError(kKeyNotExist));
    args.push_back("/dev/" + n);
  }
  auto info = RunLsblk(std::move(args));
  if (!info) return Err(info.error());
  // Also covers an empty request: without device arguments lsblk lists the whole machine, which
  // does not match a count of zero.
  if (info->BlockDevices.size() != names.size()) return Err(DiskError(kKeyNotExist));
  return std::move(info->BlockDevices);
}

// With `inverse` the tree is turned round: asking for sda1 gives sda1 at the top with sda as its
// child. Mount needs this form to find the disk behind a partition.
Result<BlockDevice> DiskHandler::GetDiskInfoByName(const std::string& name, bool inverse) {
  if (!IsKernelName(name)) return Err(DiskError(kKeyNotExist));
  std::error_code ec;
  if (!fs::exists(sutils::RootPath("/dev/" + name), ec)) return Err(DiskError(kKeyNotExist));
  std::vector<std::string> args{"-J", "-b", "-o", LsblkColumns(deps_.older_distro())};
  if (inverse) args.push_back("-s");
  args.push_back("/dev/" + name);
  auto info = RunLsblk(std::move(args));
  if (!info) return Err(info.error());
  if (info->BlockDevices.empty()) return Err(DiskError(kKeyNotExist));
  return std::move(info->BlockDevices.front());
}

Result<BlockDevice> DiskHandler::GetDiskInfoByUUID(const std::string& uuid, bool inverse) {
  // A leading dash would make blkid read the value as an option.
  if (uuid.empty() || uuid.front() == '-') return Err(DiskError(kKeyNotExist));
  auto out = sutils::RunCmdWithRes(sutils::Cmd("blkid", {"--uuid", uuid}));
  std::string dev = std::string(sutils::TrimRight(out.out));
  // The decision rests on the output and not on the exit status: no device printed means that no
  // device has this UUID.
  if (dev.empty()) return Err(DiskError(kKeyNotExist));
  return GetDiskInfoByName(BaseName(dev), inverse);
}

Result<BlockDevice> DiskHandler::GetDiskInfoByIdSymlink(const std::string& link, bool inverse) {
  if (!IsKernelName(link)) return Err(DiskError(kKeyQueryInfoFail));
  std::error_code ec;
  auto target = fs::read_symlink(sutils::RootPath("/dev/disk/by-id/" + link), ec);
  if (ec) return Err(DiskError(kKeyQueryInfoFail));
  // The link points to something like "../../sda"; its last part is the kernel name for the usual
  // look-up.
  return GetDiskInfoByName(target.filename().string(), inverse);
}

Result<BlockDevice> DiskHandler::GetDiskInfoByPartNumber(const std::string& disk, int64_t number) {
  auto d = GetDiskInfoByName(disk);
  if (!d) return d;
  for (const auto& c : d->Children) {
    // Walks back over the digits at the end of the name and compares them whole, so both "sda2"
    // and "nvme0n1p2" are number 2, while number 1 does not match "sda12".
    size_t i = c.Name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(c.Name[i - 1]))) --i;
    if (i < c.Name.size() && c.Name.substr(i) == std::to_string(number)) return c;
  }
  return Err(DiskError(kKeyNotExist));
}

Result<std::string> DiskHandler::GetDiskIdSymlink(const std::string& name) {
  if (!IsKernelName(name)) return Err(DiskError(kKeyQueryInfoFail));
  auto out = sutils::RunCmdWithRes(sutils::Cmd("udevadm", {"info", "-q", "symlink", "-n", name}));
  if (!out.ok()) return Err(out.err.empty() ? out.status.error().msg : out.err);
  std::vector<std::string> links;
  for (auto& l : SplitWs(out.out)) {
    if (l.starts_with("disk/by-id") || l.starts_with("zvol")) links.push_back(l);
  }
  if (links.empty()) return Err(DiskError(kKeyQueryInfoFail));
  // A device often has several links and udev promises no order. Sorting makes the choice
  // repeatable, and with it the mount folder derived from the link.
  std::sort(links.begin(), links.end());
  return BaseName(links.front());
}

// Follows the first child down to the end. In an inverse tree that is the whole disk; in a normal
// tree it would be a partition, so the caller must pass the right form. A device without children
// is returned itself.
BlockDevice DiskHandler::FindRootBDWithReverseBD(const BlockDevice& bd) {
  const BlockDevice* cur = &bd;
  while (!cur->Children.empty()) cur = &cur->Children.front();
  return *cur;
}

Result<osentity::HdparmInfo> DiskHandler::GetDiskHdparmInfo(const BlockDevice& bd) {
  if (!IsKernelName(bd.Name)) return Err(DiskError(kKeyNotExist));
  auto out = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("hdparm", {"-C", "/dev/" + bd.Name}), std::chrono::seconds(3)));
  if (!out.ok()) return Err(out.status.error());
  std::istringstream in(out.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("state") == std::string::npos) continue;
    auto f = SplitWs(line);
    // The state is the fourth word: "drive state is:  standby" splits into four words and gives
    // "standby". A shorter line ends in the query error.
    if (f.size() >= 4) return osentity::HdparmInfo{f[3]};
    break;
  }
  return Err(DiskError(kKeyQueryInfoFail));
}

// ---------------------------------------------------------------- mounting

std::vector<MountEntry> DiskHandler::MountTable() { return ReadMountTable(); }

// The folder follows the persistent link and not the kernel name, so a disk that moves from sdb to
// sdc keeps its mount point.
Result<std::string> DiskHandler::GenAutoMountPoint(const std::string& name) {
  auto link = GetDiskIdSymlink(name);
  if (!link || link->empty()) return Err(DiskError(kKeyQueryInfoFail));
  return "/mnt/" + AutoMountDigits(*link);
}

void DiskHandler::LightMountedDisk(const BlockDevice& disk) {
  // The mount table decides, not the outcome of the calling step. Mount can therefore call this
  // after a failure too: the light comes on if another partition of the same disk is mounted.
  if (!deps_.bay_led || !IsDeviceMounted(disk.Name)) return;
  deps_.bay_led(disk.Tran == "nvme" ? std::string(led::kBlockNvme) : std::string(led::kBlockHctl), disk.Hctl,
                led::kStateOn);
}

// Mounts one device and returns its folder. `bd` should come from an inverse look-up, because its
// transport and bay are read from the disk at the end of its tree. A mounted device is a success
// and is announced again.
Result<std::string> DiskHandler::Mount(const BlockDevice& bd) {
  if (!IsKernelName(bd.Name)) return Err(DiskError(kKeyNotExist));
  const BlockDevice disk = FindRootBDWithReverseBD(bd);
  auto finish = [&](const std::string& mp) {
    BlockDevice payload = bd;
    payload.Mountpoint = mp;
    // A partition looked up by its name carries no transport of its own: it is its
    // disk's (the core offers a USB stick's partition as "usb", not as a raw disk).
    if (payload.Tran.empty()) payload.Tran = disk.Tran;
    // An unlabelled USB device is named after its folder: "/mnt/44332211" gives "USB-443". The
    // transport must be filled in first, or a partition would miss this.
    if (payload.Label.empty() && payload.Tran == "usb") payload.Label = "USB-" + BaseName(mp).substr(0, 3);
    if (deps_.publish) {
      // The function is copied so that the task does not depend on the handler still existing.
      auto publish = deps_.publish;
      deps_.go([publish, payload] { publish(kEventMount, payload); });
    }
  };
  if (!bd.Mountpoint.empty()) {
    TVL_LOGI("磁盘已挂载: {}", bd.Name);
    finish(bd.Mountpoint);
    LightMountedDisk(disk);
    return bd.Mountpoint;
  }
  auto prog = MountProgramFor(bd, deps_.older_distro());
  if (!prog) {
    LightMountedDisk(disk);
    return Err(DiskError(kKeyUnsupportedFs));
  }
  auto dir = GenAutoMountPoint(bd.Name);
  if (!dir) {
    LightMountedDisk(disk);
    return Err(dir.error());
  }
  std::error_code ec;
  const std::string host = sutils::RootPath(*dir);
  fs::create_directories(host, ec);
  fs::permissions(host, fs::perms(0755), ec);
  (void)sutils::RunCmd(sutils::Cmd("fuser", {"-k", *dir}));
  // A mount left on the folder would otherwise lie beneath the new one and come back into view
  // after the next unmount.
  if (HasMountPoint(MountTable(), *dir)) (void)sutils::RunCmd(sutils::Cmd("umount", {"-f", *dir}));
  std::vector<std::string> args{"/dev/" + bd.Name, *dir};
  // The extra options follow the device and folder, as in "mount.exfat-fuse /dev/sdb1
  // /mnt/44332211 -o nonempty".
  args.insert(args.end(), prog->extra.begin(), prog->extra.end());
  if (auto st = sutils::RunCmd(sutils::Cmd(prog->program, std::move(args))); !st) {
    TVL_LOGE("挂载失败:{}", st.error().msg);
    LightMountedDisk(disk);
    return Err(DiskError(kKeyMountFail));
  }
  TVL_LOGI("磁盘挂载完成: {}", bd.Name);
  finish(*dir);
  LightMountedDisk(disk);
  return *dir;
}

void DiskHandler::DoUmountByMountPoint(const std::string& dir) {
  (void)sutils::RunCmd(sutils::Cmd("fuser", {"-k", dir}));
  (void)sutils::RunCmd(sutils::Cmd("umount", {"-f", dir}));
  // The table is read again because the first attempt may have failed or removed only the upper of
  // two stacked mounts. There is one more try, not a loop.
  if (HasMountPoint(MountTable(), dir)) (void)sutils::RunCmd(sutils::Cmd("umount", {"-f", dir}));
  // The folder is removed only when the table no longer lists it, so a failed unmount keeps its
  // mount point.
  if (!HasMountPoint(MountTable(), dir)) {
    std::error_code ec;
    fs::remove(sutils::RootPath(dir), ec);  // an empty directory only
  }
}

Status DiskHandler::Umount(const BlockDevice& bd) {
  if (bd.Type == "crypt" && IsKernelName(bd.Name)) (void)sutils::RunCmd(sutils::Cmd("cryptsetup", {"luksClose", bd.Name}));
  if (!bd.Mountpoint.empty()) {
    DoUmountByMountPoint(bd.Mountpoint);
    if (deps_.publish) {
      auto publish = deps_.publish;
      BlockDevice payload = bd;
      deps_.go([publish, payload] { publish(kEventUmount, payload); });
    }
  }
  for (const auto& c : bd.Children) {
    BlockDevice child = c;
    // Partitions often carry no transport in lsblk's output, so the parent's is handed down and
    // the published event can name it.
    child.Tran = bd.Tran;
    if (auto st = Umount(child); !st) return st;
  }
  return Ok();
}

// Works from the mount table and not from lsblk, because the device may already be gone. Its
// partitions are covered too: for "sdb" an entry from /dev/sdb1 matches, one from /dev/sdc1 does
// not.
void DiskHandler::AutoUmount(const std::string& name, const std::string& kind) {
  if (!IsKernelName(name)) return;
  bool found = false;
  // The loop runs over a table read once, so the unmounts inside it do not disturb the iteration.
  for (const auto& m : MountTable()) {
    if (!m.source.starts_with("/dev/") || !IsDeviceOrPartitionOf(m.source.substr(5), name)) continue;
    found = true;
    TVL_LOGI("执行磁盘卸载: {} {}", m.source, m.target);
    DoUmountByMountPoint(m.target);
    if (deps_.publish) {
      BlockDevice payload;
      payload.Tran = kind;
      payload.Name = BaseName(m.source);
      payload.Mountpoint = m.target;
      auto publish = deps_.publish;
      deps_.go([publish, payload] { publish(kEventUmount, payload); });
    }
  }
  // A device pulled out may take its mounts with it before this runs: the core is told
  // all the same, so that it drops the storages of the device and its partitions.
  if (!found && deps_.publish) {
    BlockDevice payload;
    payload.Tran = kind;
    payload.Name = name;
    auto publish = deps_.publish;
    deps_.go([publish, payload] { publish(kEventUmount, payload); });
  }
}

// A disk counts as mounted as soon as one of its partitions is. Sources outside /dev, such as
// network shares, are passed over.
bool DiskHandler::IsDeviceMounted(const std::string& name) {
  for (const auto& m : MountTable()) {
    if (m.source.starts_with("/dev/") && IsDeviceOrPartitionOf(m.source.substr(5), name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- idle strategy

Status DiskHandler::SetDiskIdleStrategy(const osentity::DiskIdleStrategyStruct& s) {
  return deps_.setting->SetSetting(std::string(kSettingGroup), std::string(kSettingIdleStrategy), nlohmann::json(s));
}

Result<osentity::DiskIdleStrategyStruct> DiskHandler::GetDiskIdleStrategy() {
  auto v = deps_.setting->GetSetting(std::string(kSettingGroup), std::string(kSettingIdleStrategy));
  if (!v) return Err(v.error());
  // Two failures are kept apart: the setting could not be read, which passes on its own error, and
  // no strategy was ever stored, which has a fixed text.
  if (!*v) return Err(std::string(kErrNoIdleStrategy));
  return jsonrec::Decode<osentity::DiskIdleStrategyStruct>(**v);
}

// ---------------------------------------------------------------- fans

Result<std::vector<osentity::FanStruct>> DiskHandler::GetFanList() {
  // Still null until Init's task has attached a controller; an early request gets the same error
  // as a machine without fans.
  auto f = FanController();
  if (!f) return Err(DiskError(kKeyFanNotExist));
  return f->GetFanList();
}

Result<osentity::FanStrategyStruct> DiskHandler::GetFanStrategy(const std::string& sensor) {
  auto f = FanController();
  if (!f) return Err(DiskError(kKeyFanNotExist));
  return f->GetFanStrategy(sensor);
}

Status DiskHandler::SetFanStrategy(const std::string& sensor, const osentity::FanStrategyStruct& s) {
  auto f = FanController();
  if (!f) return Err(DiskError(kKeyFanNotExist));
  return f->SetFanStrategy(sensor, s);
}

void DiskHandler::TempCloseFan() {
  // Without a controller there is nothing to close, and the call ends silently.
  if (auto f = FanController()) f->TempCloseFan();
}

}  // namespace tvl::osservice::disk
