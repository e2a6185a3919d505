#include "core/modules/tvlcore/pkg/stratafs/vfs/handles.h"

#include <atomic>

#include "common/ufi/ufi.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::vfs {
namespace {

std::atomic<HandleManager*> table{nullptr};

bool SameOwner(const osentity::UserGroupNamespace& a, const osentity::UserGroupNamespace& b) {
  return a.Username == b.Username && a.GroupName == b.GroupName && a.Namespace == b.Namespace;
}

}  // namespace

void FileHandle::CloseOnce() {
  std::lock_guard lk(mu_);
  if (!in_use_) return;
  in_use_ = false;
  (void)file_->Close();  // its result is not reported: the number is freed anyway
}

Result<int> HandleManager::OpenWith(const osentity::UserGroupNamespace& owner, const Opener& open) {
  int fd;
  {
    std::lock_guard lk(mu_);
    if (!free_fds_.empty()) {
      fd = free_fds_.back();
      free_fds_.pop_back();
    } else if (next_fd_ <= kMaxFD) {
      fd = next_fd_++;
    } else {
      return std::unexpected(Error(std::string(kErrTooManyFiles)));
    }
  }
  auto f = open();
  std::lock_guard lk(mu_);
  if (!f) {
    // The number goes back where it came from.
    if (fd == next_fd_ - 1) {
      --next_fd_;
    } else {
      free_fds_.push_back(fd);
    }
    return std::unexpected(f.error());
  }
  handles_[fd] = std::make_shared<FileHandle>(fd, owner, std::move(*f));
  return fd;
}

Result<int> HandleManager::OpenFile(const osentity::UserGroupNamespace& owner, std::string_view ufi_text, int flag,
                                    uint32_t mode, bool avatar, std::string_view thumbnail_type) {
  auto u = ufi::NewUFIFromSerialize(ufi_text);
  if (!u) return std::unexpected(u.error());
  configs::VFSConfigs rec;
  rec.UGN = owner;
  rec.StorageType = u->StorageType;
  rec.UUID = u->UUID;
  auto v = LoadFromConfig(std::move(rec));
  if (!v) return std::unexpected(v.error());
  VFSPtr mount = *v;
  std::string path = u->FullPath, thumb(thumbnail_type);
  return OpenWith(owner, [&]() -> Result<fs::FilePtr> {
    if (avatar) return mount->Avatar(path);
    if (!thumb.empty()) return mount->Thumbnail(path, osentity::ThumbnailType(thumb));
    return mount->Backend()->OpenFile(path, flag, mode);
  });
}

Result<FileHandlePtr> HandleManager::GetFile(int fd, const osentity::UserGroupNamespace& owner) {
  std::lock_guard lk(mu_);
  auto it = handles_.find(fd);
  if (it == handles_.end() || !SameOwner(it->second->Owner(), owner))
    return std::unexpected(Error("文件描述符错误: " + std::to_string(fd)));
  return it->second;
}

Status HandleManager::CloseFile(int fd, const osentity::UserGroupNamespace& owner) {
  FileHandlePtr h;
  {
    std::lock_guard lk(mu_);
    auto it = handles_.find(fd);
    if (it == handles_.end() || !SameOwner(it->second->Owner(), owner))
      return std::unexpected(Error("文件描述符无效: " + std::to_string(fd)));
    h = std::move(it->second);
    handles_.erase(it);
  }
  // A request still working on the handle finishes first; later ones see it closed.
  h->CloseOnce();
  std::lock_guard lk(mu_);
  free_fds_.push_back(fd);
  return Ok();
}

HandleManager* Handles() { return table.load(); }

void InitHandles() {
  HandleManager* expected = nullptr;
  auto* fresh = new HandleManager();  // kept until exit
  if (!table.compare_exchange_strong(expected, fresh)) delete fresh;
}

void ResetHandlesForTest() {
  // The old table is kept (a request may still hold it) among the retired ones, which
  // stay reachable until exit; a fresh one takes its place.
  static std::mutex mu;
  static auto* retired = new std::vector<HandleManager*>();  // kept until exit
  HandleManager* old = table.exchange(new HandleManager());
  if (old == nullptr) return;
  std::lock_guard lk(mu);
  retired->push_back(old);
}

}  // namespace tvl::stratafs::vfs
