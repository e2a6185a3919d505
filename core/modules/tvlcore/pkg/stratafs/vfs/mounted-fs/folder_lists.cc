/*
 * Caches the name lists of host folders in a linked list ordered by last use, with a running byte
 * total. Find compares the stored stamp with the caller's fresh status and drops a list that no
 * longer fits; Keep evicts from the back until the new list fits; Forget drops lists by folder.
 * Whatever removes an entry must also take its size off the total, under the same lock.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/folder_lists.h"

#include <time.h>

#include <algorithm>

namespace tvl::stratafs::mountedfs {
namespace {

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool Same(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Estimates the heap use of a list. Names with a capacity up to 15 are taken to lie inside the
// string object, which sizeof(ListedName) already covers; a capacity of 20 adds 21 bytes.
size_t BytesOf(const NameList& names) {
  size_t n = sizeof(NameList) + names.capacity() * sizeof(ListedName);
  for (const auto& e : names) n += e.name.capacity() > 15 ? e.name.capacity() + 1 : 0;
  return n;
}

}  // namespace

int64_t CoarseNowNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return Ns(t);
}

std::shared_ptr<const NameList> FolderLists::Find(const std::string& host_dir, std::string_view view,
                                                  const struct stat& dir) {
  std::lock_guard lk(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->host_dir != host_dir || it->view != view) continue;
    if (it->dev != dir.st_dev || it->ino != dir.st_ino || !Same(it->ctime, dir.st_ctim) ||
        !Same(it->mtime, dir.st_mtim)) {
      bytes_ -= it->bytes;
      lru_.erase(it);
      return nullptr;
    }
    // splice relinks the node without copying it, so the hit is now at the front. The caller gets
    // a share of the list, which outlives a later eviction.
    lru_.splice(lru_.begin(), lru_, it);
    ++hits_;
    return lru_.front().names;
  }
  return nullptr;
}

void FolderLists::Keep(const std::string& host_dir, std::string_view view, const struct stat& dir,
                       int64_t listed_at_ns, std::shared_ptr<const NameList> names) {
  if (!names) return;
  size_t bytes = BytesOf(*names) + host_dir.size() + view.size() + sizeof(Kept);
  std::lock_guard lk(mu_);
  int64_t newest = std::max(Ns(dir.st_ctim), Ns(dir.st_mtim));
  // With a margin of 2 s and a listing begun at 10 s, a folder last changed at 8 s is refused and
  // one changed at 7.9 s is kept.
  if (newest >= listed_at_ns - limits_.settle_ns) return;
  // This guarantees that the eviction below ends with enough room: an emptied cache can take the
  // new list.
  if (bytes > limits_.max_bytes || limits_.max_lists == 0) return;
  // An older list for the same folder and view goes first, so its bytes do not push out other
  // lists.
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->host_dir == host_dir && it->view == view) {
      bytes_ -= it->bytes;
      lru_.erase(it);
      break;
    }
  }
  while (!lru_.empty() && (lru_.size() >= limits_.max_lists || bytes_ + bytes > limits_.max_bytes)) DropOldest();
  lru_.push_front(Kept{host_dir, std::string(view), dir.st_dev, dir.st_ino, dir.st_ctim, dir.st_mtim, bytes,
                       std::move(names)});
  bytes_ += bytes;
  ++builds_;
}

void FolderLists::Forget(std::string_view host_dir) {
  std::lock_guard lk(mu_);
  // Does not stop at the first match, as one folder may be kept under several views.
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->host_dir == host_dir) {
      bytes_ -= it->bytes;
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

void FolderLists::Reset(Limits limits) {
  std::lock_guard lk(mu_);
  lru_.clear();
  bytes_ = 0;
  builds_ = hits_ = 0;
  limits_ = limits;
}

FolderLists::Counts FolderLists::Stats() const {
  std::lock_guard lk(mu_);
  return Counts{builds_, hits_, lru_.size(), bytes_};
}

void FolderLists::DropOldest() {
  // Needs a non-empty list; the size must be read before the entry is gone.
  bytes_ -= lru_.back().bytes;
  lru_.pop_back();
}

FolderLists& ProcessFolderLists() {
  static FolderLists* lists = new FolderLists(FolderLists::Limits{});  // kept until exit
  return *lists;
}

}  // namespace tvl::stratafs::mountedfs
