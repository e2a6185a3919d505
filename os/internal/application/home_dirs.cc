/*
 * Deletes the directories directly under /home, with their contents, when the pool tool reports no
 * storage pool. By default AnyPoolOrUnknown answers first and ends the job if a pool exists or the
 * tool fails; RemoveHomeDirs then walks one top-level directory at a time and hands the entries to
 * RemoveEntry. Device numbers are compared at both levels, so what lies on another file system
 * than /home is kept.
 */
#include "os/internal/application/home_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/log/log.h"
#include "common/osentity/owner_triple.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"

namespace tvl::application {

namespace {

// The device of the folder being cleared; nftw's callback has no user pointer.
thread_local dev_t g_top_dev = 0;

int RemoveEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  // FTW_MOUNT keeps the walk on one file system; a mount point itself is skipped too.
  if (st->st_dev != g_top_dev) return 0;
  // FTW_DEPTH reports a directory after its contents, as FTW_DP, when rmdir can succeed.
  if (type == FTW_DP) {
    if (::rmdir(path) != 0) TVL_LOGW("remove home dir {} failed", path);
  } else if (::unlink(path) != 0) {
    TVL_LOGW("remove home file {} failed", path);
  }
  // Zero continues the walk after a failure too, so one stuck entry does not keep the rest.
  return 0;
}

}  // namespace

bool AnyPoolOrUnknown() {
  auto out = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("zpool", {"list", "-H", "-o", "name"}), std::chrono::seconds(10)));
  if (!out.ok()) return true;
  // With no pool the tool prints this line instead of names.
  const auto b = out.out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  const auto e = out.out.find_last_not_of(" \t\r\n");
  return out.out.substr(b, e - b + 1) != "no pools available";
}

int RemoveHomeDirs(const PoolProbe& pool_exists) {
  if (pool_exists && pool_exists()) {
    TVL_LOGI("a storage pool exists; /home is left as it is");
    return 0;
  }
  const std::string home = sutils::RootPath(osentity::kHomeRoot);
  struct stat hs{};
  if (::lstat(home.c_str(), &hs) != 0 || !S_ISDIR(hs.st_mode)) return 0;
  DIR* d = ::opendir(home.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = home + "/" + name;
    struct stat st{};
    // lstat does not follow links, so a link to a directory is skipped like a plain file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_dev != hs.st_dev) {
      TVL_LOGI("home dir {} is a mount point; kept", path);
      continue;
    }
    g_top_dev = hs.st_dev;
    ::nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    // The walk's result is not used; a directory counts once its path is gone.
    if (::access(path.c_str(), F_OK) != 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace tvl::application
