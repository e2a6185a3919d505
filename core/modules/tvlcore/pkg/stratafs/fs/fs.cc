#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

#include <chrono>
#include <cstring>

#include "common/random/random.h"

namespace tvl::stratafs::fs {

bool IsEOF(const Error& e) { return e.msg == kEOF; }
std::unexpected<Error> ErrEOF() { return Err(std::string(kEOF)); }

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::ordered_json ToOrderedJSON(const FSDescription& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = d.Name;
  j["desc"] = d.Desc;
  j["uuid"] = d.UUID;
  j["total"] = d.Total;
  j["used"] = d.Used;
  j["ext"] = nlohmann::ordered_json::parse(d.Ext.dump());
  return j;
}

void to_json(nlohmann::json& j, const FSDescription& d) {
  j = nlohmann::json{{"name", d.Name}, {"desc", d.Desc}, {"uuid", d.UUID},
                     {"total", d.Total}, {"used", d.Used}, {"ext", d.Ext}};
}

void from_json(const nlohmann::json& j, FSDescription& d) {
  d.Name = j.value("name", "");
  d.Desc = j.value("desc", "");
  d.UUID = j.value("uuid", "");
  d.Total = j.value("total", int64_t{0});
  d.Used = j.value("used", int64_t{0});
  d.Ext = j.contains("ext") ? j.at("ext") : nlohmann::json(nullptr);
}

Status CommonParameters::Assemble(std::string_view uuid, const nlohmann::json& config) {
  try {
    if (!config.is_object()) return Err("json: cannot unmarshal into CommonParameters");
    UGN.reset();
    if (auto it = config.find("ugn"); it != config.end() && !it->is_null()) {
      UGN = it->get<UserGroupNamespace>();
    }
    if (auto it = config.find("mountTime"); it != config.end() && it->is_number()) MountTime = it->get<int64_t>();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  if (!UGN) return Err(std::string(kErrInvalidArgument));
  UUID = uuid.empty() ? random::NewUUID() : std::string(uuid);
  MountTime = NowMillis();
  return Ok();
}

Status ThumbnailDataFile::Close() {
  data_.clear();
  data_.shrink_to_fit();
  pos_ = 0;
  return Ok();
}

Result<size_t> ThumbnailDataFile::Read(std::span<char> buf) {
  if (pos_ >= static_cast<int64_t>(data_.size())) return ErrEOF();
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

Result<int64_t> ThumbnailDataFile::Seek(int64_t off, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = pos_; break;
    case 2: base = static_cast<int64_t>(data_.size()); break;
    default: return Err("Seek: invalid whence");
  }
  if (base + off < 0) return Err("Seek: negative position");
  pos_ = base + off;
  return pos_;
}

Result<TarveFileDetailInfoV2> ThumbnailDataFile::Stat() {
  TarveFileDetailInfoV2 d;
  d.Name = "thumbnail.jpg";
  return d;
}

}  // namespace tvl::stratafs::fs
