#include "core/modules/tvlwebdav/davfs.h"

#include "common/concurrent/blocking.h"
#include "common/sutils/path.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::tvlwebdav {

std::string CleanRooted(std::string_view name) {
  std::string p = "/";
  p.append(name);
  return sutils::CleanPath(p);
}

Result<std::vector<FileInfo>> WebdavFile::Readdir(int count) {
  auto entries = file_->Readdir(count);
  if (!entries) return std::unexpected(entries.error());
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    FileInfo fi;
    static_cast<osentity::TarveFileBasicInfoV2&>(fi) = std::move(e);
    out.push_back(std::move(fi));
  }
  return out;
}

Result<FileInfo> WebdavFile::Stat() { return file_->Stat(); }

Result<stratafs::vfs::VFSPtr> WebdavFS::Mount() {
  std::lock_guard lk(mu_);
  if (vfs_) return vfs_;
  stratafs::configs::VFSConfigs rec;
  rec.UGN = ugn_;
  rec.StorageType = pufi_.StorageType;
  rec.UUID = pufi_.UUID;
  concurrent::ScopedBlocking blocking;
  auto v = stratafs::vfs::LoadFromConfig(std::move(rec));
  if (!v) return std::unexpected(v.error());
  vfs_ = *v;
  return vfs_;
}

std::string WebdavFS::StoragePath(std::string_view name) const {
  return sutils::JoinPath({pufi_.FullPath, CleanRooted(name)});
}

Status WebdavFS::Mkdir(std::string_view name, uint32_t mode) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  concurrent::ScopedBlocking blocking;
  return (*v)->Backend()->Mkdir(StoragePath(name), mode);
}

Result<std::unique_ptr<WebdavFile>> WebdavFS::OpenFile(std::string_view name, int flags, uint32_t mode) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  concurrent::ScopedBlocking blocking;
  auto f = (*v)->Backend()->OpenFile(StoragePath(name), flags, mode);
  if (!f) return std::unexpected(f.error());
  return std::make_unique<WebdavFile>(std::move(*f));
}

Status WebdavFS::RemoveAll(std::string_view name) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  concurrent::ScopedBlocking blocking;
  return (*v)->Backend()->RemoveAll(StoragePath(name));
}

Status WebdavFS::Rename(std::string_view from, std::string_view to) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  concurrent::ScopedBlocking blocking;
  return (*v)->Backend()->Rename(StoragePath(from), StoragePath(to));
}

Result<FileInfo> WebdavFS::Stat(std::string_view name) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  concurrent::ScopedBlocking blocking;
  return (*v)->Stat(StoragePath(name));
}

}  // namespace tvl::tvlwebdav
