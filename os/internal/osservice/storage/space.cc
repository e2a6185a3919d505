/*
 * Creates and destroys the ZFS datasets behind user and group spaces, together with their mount
 * folders, monitor entries and database schema. The user and group methods prepare the parent
 * dataset and hand each space to CreateSpace or DestroySpace, which do the actual work.
 * DestroySpace also serves as the undo step of a failed creation, so it copes with a space that is
 * only partly there. For that reason creation first refuses a dataset that exists already: the
 * undo would otherwise destroy it. Independent steps run in parallel, and each group of tasks is
 * waited for before its result is used.
 */
#include "os/internal/osservice/storage/space.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/osentity/file_meta.h"
#include "common/random/random.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/pkg/log/log.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::osservice::storage {
namespace {

namespace fs = std::filesystem;
using osentity::UserGroupNamespace;

Status Zfs(std::vector<std::string> args) {
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("zfs", std::move(args)),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(60))));
}

std::string PoolOr(const std::string& pool) { return pool.empty() ? std::string(osentity::kSysPool) : pool; }

// Whether a dataset exists; an error when `zfs` could not tell (timed out, failed for
// another reason), which must never be taken for "absent".
Result<bool> DatasetExists(const std::string& dataset) {
  auto r = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("zfs", {"list", "-H", "-o", "name", dataset}), std::chrono::seconds(60)));
  if (r.ok()) return true;
  // The exit status alone does not tell absence from other failures, so the message decides. An
  // unknown wording ends as an error and stops the caller, rather than passing for a free name.
  if (r.err.find("dataset does not exist") != std::string::npos) return false;
  return Err("cannot tell whether " + dataset + " exists: " + (r.err.empty() ? r.status.error().Text() : r.err));
}

// For log lines. Doubled braces print as single ones, so the parts x, y and z give "{x y z}".
std::string SpaceText(const UserGroupNamespace& u) {
  return fmt::format("{{{} {} {}}}", u.Username, u.GroupName, u.Namespace);
}

}  // namespace

bool RemoveEmptyTree(const std::string& dir) {
  std::error_code ec;
  // Does not follow links: a symbolic link counts as content and stays, even when it points to an
  // empty folder.
  auto st = fs::symlink_status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) return true;
  if (st.type() != fs::file_type::directory) return false;
  bool empty = true;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // Goes on after a child that has to stay, so empty siblings are still removed. With an empty
    // "a" and a file in "b", "a" goes, "b" stays and the result is false.
    if (!RemoveEmptyTree(e.path().string())) empty = false;
  }
  if (ec || !empty) return false;
  // Removes only an empty folder; a file that appeared since the walk makes it fail and survives.
  return fs::remove(dir, ec) && !ec;
}

// Builds dataset and schema side by side and undoes both when either fails. The two tasks use the
// locals by reference, so the function must not return before Wait.
Status SpaceDatasets::CreateSpace(const UserGroupNamespace& ugn, const std::string& pool_in) {
  const std::string pool = PoolOr(pool_in);
  const std::string dataset = ugn.DatasetName(pool);
  auto exists = DatasetExists(dataset);
  if (!exists) return Err(exists.error());
  if (*exists) return Err("space dataset " + dataset + " exists already");
  const std::string mount = ugn.GetRealPrefix(pool);
  // zfs and the messages get the plain mount path, while the file calls of this process use the
  // path from RootPath.
  const std::string host_mount = sutils::RootPath(mount);

  concurrent::ErrGroup g;
  concurrent::SafeGoWithErrGroup(g, [&]() -> Status {
    // Only an empty folder may stand where the dataset is mounted.
    if (!RemoveEmptyTree(host_mount)) return Err("mount folder " + mount + " is not empty");
    if (auto st = sutils::MkdirAll(host_mount, 0755); !st) return st;
    // Creating the dataset also mounts it, so the monitor registered after it sees the mounted
    // space and not the bare folder.
    if (auto st = Zfs({"create", "-o", "mountpoint=" + mount, dataset}); !st) return st;
    if (!deps_.add_monitor) {
      TVL_LOGI("file monitor not there yet; space {} not registered", ugn.String());
      return Ok();
    }
    return deps_.add_monitor(ugn, pool);
  });
  concurrent::SafeGoWithErrGroup(g, [&]() -> Status {
    if (!deps_.migrate_schema) return Err("database not ready");
    return deps_.migrate_schema(ugn, pool);
  });
  // The undo runs only after Wait, when no task can still be adding something. A dataset that was
  // never created is simply skipped by DestroySpace.
  if (auto st = g.Wait(); !st) {
    (void)DestroySpace(ugn, pool);
    return st;
  }
  // The folders come after the mount; made earlier, they would lie hidden beneath it.
  std::vector<std::string> dirs;
  for (auto f : kDefaultFolders) dirs.push_back(host_mount + std::string(f));
  concurrent::ErrGroup folders;
  for (const auto& d : dirs) {
    concurrent::SafeGoWithErrGroup(folders, [d]() -> Status {
      // Only an interrupted call is repeated. Other failures, such as a folder that exists, are
      // ignored: a missing default folder does not undo the space.
      while (::mkdir(d.c_str(), 0755) != 0 && errno == EINTR) {
      }
      return Ok();
    });
  }
  (void)folders.Wait();
  return Ok();
}

Status SpaceDatasets::DestroySpace(const UserGroupNamespace& ugn, const std::string& pool_in) {
  const std::string pool = PoolOr(pool_in);
  const std::string dataset = ugn.DatasetName(pool);
  auto exists = DatasetExists(dataset);
  if (!exists) return Err(exists.error());
  if (*exists) {
    // Takes snapshots, child datasets and dependent clones along and unmounts by force.
    auto st = Zfs({"destroy", "-Rfr", dataset});
    auto after = DatasetExists(dataset);
    // The second lookup decides, not the command: a dataset that is gone counts as destroyed even
    // if zfs reported an error, and one whose state cannot be read counts as still there. The
    // message prefers the command's error, then that of the lookup.
    if (!after || *after) {
      std::string why = !st ? st.error().Text() : !after ? after.error().Text() : std::string("still there");
      TVL_LOGE("destroy space dataset {}: {}", dataset, why);
      return Err("cannot remove space " + ugn.String() + " on " + pool + ": " + why);
    }
  }
  if (deps_.delete_monitor) {
    // Only logged, because the dataset is already gone and the rest still has to be cleaned up.
    if (auto st = deps_.delete_monitor(ugn, pool); !st) TVL_LOGE("DeleteFSEventMonitor err: {}", st.error().Text());
  }
  std::error_code ec;
  // The cache goes with its contents, unlike the mount folder below, where files found after the
  // unmount are kept.
  fs::remove_all(sutils::RootPath(ugn.GetSysCachePrefix(pool)), ec);
  if (!RemoveEmptyTree(sutils::RootPath(ugn.GetRealPrefix(pool)))) {
    TVL_LOGW("mount folder {} of a removed space is not empty; kept", ugn.GetRealPrefix(pool));
  }
  if (!deps_.db_ready || !deps_.db_ready()) return Ok();
  // A schema name carries no pool, so a user's schema serves that user's space on several pools.
  // It is dropped whole with the system pool; elsewhere only the tables named after the pool go. A
  // group space lives on a single pool, so its schema always goes whole.
  if (pool == osentity::kSysPool || ugn.GroupName == osentity::kGroupOwner) {
    return deps_.drop_schema ? deps_.drop_schema(ugn.SchemaName()) : Ok();
  }
  if (!deps_.drop_tables) return Ok();
  return deps_.drop_tables(ugn.SchemaName(), {osentity::TarveEdge::DynamicTable(pool),
                                              osentity::TarveNode::DynamicTable(pool),
                                              osentity::TarveTrash::DynamicTable(pool)});
}

Status SpaceDatasets::AddUserStorageSpace(const std::string& pool_in, const std::string& user) {
  const std::string pool = PoolOr(pool_in);
  const UserGroupNamespace spaces[] = {{user, user, std::string(osentity::kNamespaceMain)},
                                       {user, user, std::string(osentity::kNamespacePrivate)}};
  // Both names are checked before anything is created, because the undo below destroys both
  // spaces, whichever of them failed.
  for (const auto& s : spaces) {
    auto exists = DatasetExists(s.DatasetName(pool));
    if (!exists) return Err(exists.error());
    if (*exists) return Err("space dataset " + s.DatasetName(pool) + " exists already");
  }
  const std::string parent = pool + "/" + user;
  // Lets the undo remove the parent only if this call created it; an earlier one may hold other
  // datasets or a quota.
  bool made_parent = false;
  auto parent_exists = DatasetExists(parent);
  if (!parent_exists) return Err(parent_exists.error());
  if (!*parent_exists) {
    // Has to exist before the tasks start, as zfs create without -p refuses a dataset whose parent
    // is missing.
    if (auto st = Zfs({"create", "-o", "mountpoint=none", parent}); !st) return st;
    made_parent = true;
  }
  concurrent::ErrGroup g;
  for (const auto& s : spaces) {
    concurrent::SafeGoWithErrGroup(g, [this, s, pool]() -> Status {
      TVL_LOGI("存储池[{}]添加空间:{}", pool, SpaceText(s));
      return CreateSpace(s, pool);
    });
  }
  if (auto st = g.Wait(); !st) {
    TVL_LOGE("AddUserStorageSpace err: {}", st.error().Text());
    // Each failed space removed itself; a space that succeeded beside it goes too.
    for (const auto& s : spaces) (void)DestroySpace(s, pool);
    if (made_parent) (void)Zfs({"destroy", parent});
    return st;
  }
  return Ok();
}

Status SpaceDatasets::DelUserStorageSpace(const std::string& pool_in, const std::string& user) {
  const std::string pool = PoolOr(pool_in);
  const UserGroupNamespace spaces[] = {{user, user, std::string(osentity::kNamespaceMain)},
                                       {user, user, std::string(osentity::kNamespacePrivate)}};
  concurrent::ErrGroup g;
  for (const auto& s : spaces) {
    concurrent::SafeGoWithErrGroup(g, [this, s, pool]() -> Status {
      TVL_LOGI("存储池[{}]删除空间:{}", pool, SpaceText(s));
      return DestroySpace(s, pool);
    });
  }
  // The parent is touched only when both spaces are gone; after an error it stays for another
  // attempt.
  if (auto st = g.Wait(); !st) {
    TVL_LOGE("DelUserStorageSpace err: {}", st.error().Text());
    return st;
  }
  // Not recursive: a dataset left below the parent keeps it.
  (void)Zfs({"destroy", pool + "/" + user});
  return Ok();
}

Status SpaceDatasets::AddGroupStorageSpace(const std::string& pool_in, const std::string& ns, uint64_t quota) {
  const std::string pool = PoolOr(pool_in);
  const std::string parent = pool + "/" + std::string(osentity::kGroupOwner);
  // The parent is shared by the group spaces of the pool, so neither a failed creation nor
  // DelGroupStorageSpace removes it.
  auto parent_exists = DatasetExists(parent);
  if (!parent_exists) return Err(parent_exists.error());
  if (!*parent_exists) {
    if (auto st = Zfs({"create", "-o", "mountpoint=none", parent}); !st) return st;
  }
  UserGroupNamespace ugn{std::string(osentity::kGroupOwner), std::string(osentity::kGroupOwner), ns};
  TVL_LOGI("存储池[{}]添加空间:{}", pool, SpaceText(ugn));
  if (auto st = CreateSpace(ugn, pool); !st) {
    TVL_LOGE("AddGroupStorageSpace err: {}", st.error().Text());
    return st;
  }
  // With 0 the property is left alone, as a new dataset starts without a quota. If setting one
  // fails, the space is destroyed again, so no space stays behind without its requested limit.
  if (quota != 0) {
    if (auto st = Zfs({"set", "quota=" + std::to_string(quota), ugn.DatasetName(pool)}); !st) {
      (void)DestroySpace(ugn, pool);
      return st;
    }
  }
  return Ok();
}

Status SpaceDatasets::DelGroupStorageSpace(const std::string& pool_in, const std::string& ns) {
  const std::string pool = PoolOr(pool_in);
  UserGroupNamespace ugn{std::string(osentity::kGroupOwner), std::string(osentity::kGroupOwner), ns};
  TVL_LOGI("存储池[{}]删除空间:{}", pool, SpaceText(ugn));
  if (auto st = DestroySpace(ugn, pool); !st) {
    TVL_LOGD("DelGroupStorageSpace err: {}", st.error().Text());
    return st;
  }
  return Ok();
}

}  // namespace tvl::osservice::storage
