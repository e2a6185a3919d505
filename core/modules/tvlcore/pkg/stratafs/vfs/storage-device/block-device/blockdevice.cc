/*
 * Serves a mounted block device through the host-directory backend and keeps a process-wide count
 * of assembled backends per device name. A successful Assemble adds one to the count; Destroy, or
 * the destructor if Destroy never ran, takes it away. Only a Destroy that removes the last one
 * asks the OS service to unmount. The two free functions match device names exactly.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/storage-device/block-device/blockdevice.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "common/jsonrec/jsonrec.h"
#include "core/internal/gateway/device.h"

namespace tvl::stratafs::blockdevice {

namespace {

// Assembled backends per device name, for the process.
struct Users {
  // Guards n, which holds only names with at least one backend.
  std::mutex mu;
  std::map<std::string, int> n;
};
Users& TheUsers() {
  static auto* u = new Users();  // kept until exit
  return *u;
}

// One backend less on `name`; true when it was the last.
bool Release(const std::string& name) {
  auto& u = TheUsers();
  std::lock_guard lk(u.mu);
  auto it = u.n.find(name);
  // A name that is not counted has no other user, so the caller may act as the last.
  if (it == u.n.end()) return true;
  // With two backends the first release goes from 2 to 1 and returns false; the second reaches 0,
  // drops the entry and returns true.
  if (--it->second > 0) return false;
  u.n.erase(it);
  return true;
}

}  // namespace

FS::~FS() {
  // Dropped without Destroy: the device stays for the others.
  if (!counted_.empty()) (void)Release(counted_);
}

Status FS::Assemble(std::string_view uuid, const nlohmann::json& config) {
  if (!config.is_object()) return Err(std::string(fs::kErrInvalidArgument));
  if (auto it = config.find("BlockDevice"); it != config.end() && !it->is_null()) {
    auto d = jsonrec::Decode<osentity::BlockDevice>(*it);
    if (!d) return std::unexpected(d.error());
    dev_ = std::move(*d);
  }
  auto st = MountedFS::Assemble(uuid, config);
  // Counted only after the mount succeeded, and once per object, so a repeated Assemble does not
  // raise the count.
  if (st && counted_.empty()) {
    counted_ = dev_.Name;
    auto& u = TheUsers();
    std::lock_guard lk(u.mu);
    ++u.n[counted_];
  }
  return st;
}

std::string FS::ShortUUID() const {
  const std::string& u = UUID();
  return u.size() <= 4 ? u : u.substr(u.size() - 4);
}

std::shared_ptr<fs::FSDescription> FS::Description() {
  auto d = std::make_shared<fs::FSDescription>();
  d->Name = Name();
  d->Desc = DescText();
  d->UUID = UUID();
  // Starts from the stored record, which is replaced only if the live list has the device.
  osentity::BlockDevice rec = dev_;
  if (auto disks = core::gateway::GetDiskInfo(); disks) {
    if (auto found = FindDevice(*disks, dev_.Name)) {
      rec = std::move(*found);
      d->Total = rec.FsSize;
      d->Used = rec.FsUsed;
    }
  }
  // A record that cannot be turned into JSON costs only the ext, not the whole description.
  try {
    d->Ext = jsonrec::ToJson(rec);
  } catch (const std::exception&) {
    d->Ext = nullptr;
  }
  return d;
}

Status FS::Destroy() {
  if (counted_.empty()) return Ok();
  const bool last = Release(counted_);
  // Cleared so that neither a second Destroy nor the destructor releases the same count again.
  counted_.clear();
  if (last) (void)core::gateway::UmountBlockDevice(dev_.Name);
  return Ok();
}

std::optional<osentity::BlockDevice> FindDevice(const std::vector<osentity::DiskInfoRes>& disks,
                                                std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const auto& d : disks) {
    if (!d.DiskInfo) continue;
    if (d.DiskInfo->Name == name) return *d.DiskInfo;
    for (const auto& c : d.DiskInfo->Children) {
      if (c.Name == name) return c;
    }
  }
  return std::nullopt;
}

// Traced: "sdb1" with "sdb" leaves "1", a partition. "nvme0n1p2" with "nvme0n1" leaves "p2", then
// "2". "sdb10" with "sdb1" leaves "0" without a "p", so it stays.
bool GoesWith(std::string_view name, std::string_view gone) {
  if (gone.empty() || !name.starts_with(gone)) return false;
  std::string_view rest = name.substr(gone.size());
  if (rest.empty()) return true;
  // A disk whose name ends in a digit names its partitions with "p" between.
  if (std::isdigit(static_cast<unsigned char>(gone.back()))) {
    if (!rest.starts_with('p')) return false;
    rest.remove_prefix(1);
  }
  // Digits only, at least one: "sdbc" is not a partition of "sdb".
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace tvl::stratafs::blockdevice
