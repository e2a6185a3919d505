/*
 * Implements helpers shared by the storage backends: ids, description JSON, common configuration,
 * an in-memory thumbnail file and a read-only wrapper for an open file. End of data travels as an
 * error recognised by its text; ThumbnailDataFile raises it, and FakeFile turns it into a plain 0
 * for its callers. FakeFile also passes the wrapped file's Stat through ToStdFileInfo.
 */
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/random/random.h"

namespace tvl::stratafs::fs {

// The match is on the whole text, so an error wrapped with a prefix no longer counts as the end.
bool IsEOF(const Error& e) { return e.msg == kEOF; }
std::unexpected<Error> ErrEOF() { return Err(std::string(kEOF)); }

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Joining loses the borders between parts: ("a-b", "c") and ("a", "b-c") give the same id.
std::string StorageID(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (auto p : parts) {
    if (!first) text += '-';
    first = false;
    text.append(p);
  }
  const uint64_t h = XXH3_64bits(text.data(), text.size());
  std::string out;
  // Shifts of 0, 8, 16 and 24 take the low bytes first: a hash ending in 0x12345678 gives
  // "78563412".
  for (int i = 0; i < 4; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((h >> (8 * i)) & 0xff));
    out += b;
  }
  return out;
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
    // Clears an owner kept from an earlier call, so that a configuration without one is refused
    // below.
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
  // With no data and position 0, a later Read meets its end-of-data test.
  pos_ = 0;
  return Ok();
}

Result<size_t> ThumbnailDataFile::Read(std::span<char> buf) {
  // This test also keeps the subtraction below from wrapping after a Seek past the end. For 10
  // bytes and a 4-byte buffer the reads give 4, 4, 2, then EOF.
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
  // The position changes only after this check, so a refused Seek leaves it alone. With 100 bytes,
  // offset -10 and whence 2 give 90.
  if (base + off < 0) return Err("Seek: negative position");
  pos_ = base + off;
  return pos_;
}

Result<TarveFileDetailInfoV2> ThumbnailDataFile::Stat() {
  TarveFileDetailInfoV2 d;
  d.Name = "thumbnail.jpg";
  return d;
}

StdFileInfo ToStdFileInfo(const TarveFileBasicInfoV2& info) {
  // The folder flag outranks Type, so a folder record with another code still gets S_IFDIR and
  // folder permissions.
  uint8_t code = info.IsDir ? static_cast<uint8_t>(osentity::kKindDir) : info.Type;
  uint32_t type = 0;
  switch (code) {
    case osentity::kKindRegular: type = S_IFREG; break;
    case osentity::kKindDir: type = S_IFDIR; break;
    case osentity::kKindCharDevice: type = S_IFCHR; break;
    case osentity::kKindBlockDevice: type = S_IFBLK; break;
    case osentity::kKindNamedPipe: type = S_IFIFO; break;
    case osentity::kKindSocket: type = S_IFSOCK; break;
    case osentity::kKindSymlink: type = S_IFLNK; break;
    default: break;
  }
  return StdFileInfo{info.Name, info.Size, type | osentity::ModeOfKind(code).perm, info.Mtime, info.IsDir};
}

FakeFile::~FakeFile() { (void)Close(); }

Result<size_t> FakeFile::Read(std::span<char> buf) {
  if (closed_) return Err("read of a closed file");
  auto n = f_->Read(buf);
  if (!n && IsEOF(n.error())) return size_t{0};
  return n;
}

Status FakeFile::Close() {
  if (closed_) return Ok();
  // Set before the forwarded Close, so a failing one is reported once and not tried again, not
  // even by the destructor.
  closed_ = true;
  return f_->Close();
}

Result<StdFileInfo> FakeFile::Stat() {
  if (closed_) return Err("stat of a closed file");
  auto st = f_->Stat();
  if (!st) return std::unexpected(st.error());
  return ToStdFileInfo(*st);
}

}  // namespace tvl::stratafs::fs
