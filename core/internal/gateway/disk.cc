#include "core/internal/gateway/disk.h"

#include "common/osentity/jsonrec.h"

namespace tvl::core::gateway {

Result<std::vector<osentity::DiskInfoRes>> GetDiskInfo() {
  tarvehttp::RequestArgs a;
  a.url = tarvehttp::OSURL("/os/disk/info");
  a.method = "GET";
  auto r = tarvehttp::Request(&a);
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  std::vector<osentity::DiskInfoRes> out;
  if (r.data.is_null()) return out;
  if (!r.data.is_array()) return Err(Error("decode reply data: not a list", std::string(tarvehttp::kCodeRequestErr)));
  for (const auto& j : r.data) {
    auto d = jsonrec::Decode<osentity::DiskInfoRes>(j);
    if (!d) return Err(Error("decode reply data: " + d.error().msg, std::string(tarvehttp::kCodeRequestErr)));
    out.push_back(std::move(*d));
  }
  return out;
}

Status UmountBlockDevice(std::string_view device_name) {
  tarvehttp::RequestArgs a;
  a.url = tarvehttp::OSURL("/os/disk/umount");
  a.method = "POST";
  a.query = {{"deviceName", {std::string(device_name)}}};
  return StatusOf(tarvehttp::Request(&a));
}

}  // namespace tvl::core::gateway
