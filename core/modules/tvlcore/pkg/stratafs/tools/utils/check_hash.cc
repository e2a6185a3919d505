/*
 * Finds files by hash in two steps: a query for matching inodes in one pool's node table, then a
 * request for the records of those inodes. The level picks the column and the pool name the table,
 * both settled before the database is touched. The database pool and the record source come from a
 * replaceable environment guarded by a mutex.
 */
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/check_hash.h"

#include <mutex>

#include "common/db/handle.h"
#include "common/osentity/file_meta.h"
#include "core/internal/gateway/files.h"

namespace tvl::stratafs::utils {
namespace {

std::mutex env_mu;
CheckHashEnv& EnvRef() {
  static auto* e = new CheckHashEnv();
  return *e;
}
// Returns a copy, so the lock is not held during the query; a replacement made meanwhile affects
// later calls only. The pool pointer is borrowed and must outlive the calls using it.
CheckHashEnv Env() {
  std::lock_guard lk(env_mu);
  return EnvRef();
}

}  // namespace

void to_json(nlohmann::json& j, const SameFileInfo& v) {
  j = nlohmann::json{{"haveSame", v.HaveSame}, {"fileInfos", v.FileInfos}};
}

void SetCheckHashEnv(CheckHashEnv env) {
  std::lock_guard lk(env_mu);
  EnvRef() = std::move(env);
}

Result<SameFileInfo> CheckHash(const osentity::UserGroupNamespace& space, std::string_view pool_name,
                               std::string_view hash, std::string_view level) {
  std::string column;
  if (level == "1" || level == "2" || level == "3") {
    column = "hash" + std::string(level);
  } else {
    return Err(std::string(kErrHashLevel));
  }
  // The table name is built from the pool name: only names the system creates.
  if (!pool_name.empty() && !osentity::IsValidPoolName(pool_name)) return Err("invalid pool name");
  const std::string table = osentity::DynamicTableName(osentity::kTableMetaNode, pool_name);
  auto env = Env();
  core::rdb::PoolI& pool = env.pool ? *env.pool : core::rdb::DefaultPool();
  std::vector<uint64_t> inodes;
  auto st = pool.Exec(space, [&](db::Handle& h) -> Status {
    // Identifiers cannot be bound as parameters, so table and column are quoted into the text; the
    // hash is bound.
    auto rows = h.Query("SELECT inode FROM " + db::QuoteIdent(table) + " WHERE " + db::QuoteIdent(column) + " = ?",
                        {std::string(hash)});
    if (!rows) return std::unexpected(rows.error());
    for (int r = 0; r < rows->Size(); ++r) inodes.push_back(static_cast<uint64_t>(rows->Int(r, 0)));
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  SameFileInfo out;
  if (inodes.empty()) return out;
  auto infos = env.file_infos ? env.file_infos(space, pool_name, inodes)
                              : core::gateway::GetFileInfosByInodesV2(space, pool_name, inodes);
  if (!infos) return std::unexpected(infos.error());
  // Set only once the records have arrived, so a failed request yields an error, not a half-filled
  // answer.
  out.HaveSame = true;
  out.FileInfos = std::move(*infos);
  return out;
}

}  // namespace tvl::stratafs::utils
