// The search of a space by a content fingerprint (package metatools): which files of
// the space carry a given level hash in the node rows of a pool.
//
// The rows are read from the node table of the pool that the caller names (the
// system pool's own table for an empty name or "syspool", the table of that pool
// otherwise), in the caller's space schema; the file records of the matching inodes
// come from the OS service for that same pool. Thread-safe; no state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::stratafs::utils {

inline constexpr std::string_view kErrHashLevel = "hash级别错误";

// The answer of CheckHash: "haveSame", and "fileInfos" (the OS service's records of
// the matching inodes, as it sent them; JSON null when nothing matched).
struct SameFileInfo {
  bool HaveSame = false;
  nlohmann::json FileInfos;  // null or a list
};
void to_json(nlohmann::json& j, const SameFileInfo& v);

// What CheckHash reaches outside (tests replace it).
struct CheckHashEnv {
  // The database pool; null: the core's pool.
  core::rdb::PoolI* pool = nullptr;
  // The file records of inodes of a pool; empty: the OS service's
  // "/os/fs/file/infos/by/inodes".
  std::function<Result<nlohmann::json>(const osentity::UserGroupNamespace&, std::string_view pool,
                                       const std::vector<uint64_t>& inodes)>
      file_infos;
};
void SetCheckHashEnv(CheckHashEnv env);

// The files of `space` whose hash of `level` ("1", "2" or "3") equals `hash` exactly.
// Errors: "hash级别错误" for any other level (nothing read); an invalid pool name
// (nothing read); the database's error; the OS service's reply message. No match:
// HaveSame false and FileInfos null, without asking the OS service.
Result<SameFileInfo> CheckHash(const osentity::UserGroupNamespace& space, std::string_view pool_name,
                               std::string_view hash, std::string_view level);

}  // namespace tvl::stratafs::utils
