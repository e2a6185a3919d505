#include "common/osentity/disk.h"

#include <charconv>
#include <set>

namespace tvl::osentity {
namespace {

// A decimal 64-bit integer, or 0 when the text is not one (the empty text included).
int64_t ParseSize(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Copies every field but the links.
BlockDevice CopyFields(const BlockDeviceDebian11& d) {
  BlockDevice b;
  b.Name = d.Name;
  b.Hctl = d.Hctl;
  b.Type = d.Type;
  b.Vendor = d.Vendor;
  b.Model = d.Model;
  b.Rev = d.Rev;
  b.RO = d.RO;
  b.Tran = d.Tran;
  b.Serial = d.Serial;
  b.Size = d.Size;
  b.Mountpoint = d.Mountpoint;
  b.Label = d.Label;
  b.UUID = d.UUID;
  b.FsType = d.FsType;
  b.FsVer = d.FsVer;
  b.FsSize = ParseSize(d.FsSize);
  b.FsUsed = ParseSize(d.FsUsed);
  b.FsUsePercent = d.FsUsePercent;
  b.FsAvail = ParseSize(d.FsAvail);
  b.PartLabel = d.PartLabel;
  b.PartUUID = d.PartUUID;
  b.PTType = d.PTType;
  b.Start = d.Start;
  b.Pools = d.Pools;
  return b;
}

// The parent chain upwards, each parent without children. `seen` holds the devices
// already on the chain, so a loop ends instead of recursing for ever.
std::shared_ptr<const BlockDevice> ConvertParent(const BlockDeviceDebian11* p,
                                                 std::set<const BlockDeviceDebian11*>& seen) {
  if (p == nullptr || !seen.insert(p).second) return nullptr;
  auto out = std::make_shared<BlockDevice>(CopyFields(*p));
  out->Parent = ConvertParent(p->Parent.get(), seen);
  return out;
}

BlockDevice ConvertDown(const BlockDeviceDebian11& d, std::shared_ptr<const BlockDevice> parent,
                        std::set<const BlockDeviceDebian11*>& seen) {
  BlockDevice b = CopyFields(d);
  b.Parent = std::move(parent);
  if (!seen.insert(&d).second) return b;  // a child list that holds its own ancestor
  // The children's parent: this device without its children (no ownership loop).
  auto self = std::make_shared<BlockDevice>(b);
  for (const auto& c : d.Children) b.Children.push_back(ConvertDown(c, self, seen));
  seen.erase(&d);
  return b;
}

}  // namespace

BlockDevice ConvertBlockDeviceDebian11ToBlockDevice(const BlockDeviceDebian11& dev) {
  std::set<const BlockDeviceDebian11*> up{&dev};
  auto parent = ConvertParent(dev.Parent.get(), up);
  std::set<const BlockDeviceDebian11*> down;
  return ConvertDown(dev, std::move(parent), down);
}

Result<LsblkInfo> DecodeLsblk(std::string_view text, bool older_distribution) {
  if (!older_distribution) return jsonrec::Parse<LsblkInfo>(text);
  auto old = jsonrec::Parse<LsblkInfoDebian11>(text);
  if (!old) return Err(old.error());
  LsblkInfo out;
  out.BlockDevices.reserve(old->BlockDevices.size());
  for (const auto& d : old->BlockDevices) out.BlockDevices.push_back(ConvertBlockDeviceDebian11ToBlockDevice(d));
  return out;
}

}  // namespace tvl::osentity
